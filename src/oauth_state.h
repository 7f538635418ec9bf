#pragma once
// The second managed state object: the handle of the local sign-in callback listener while one
// runs. Its lock is held only to take out or put in the handle, never while waiting.

#include <memory>
#include <mutex>

namespace veko {

class OAuthListener;  // command/oauth_command.h

struct OAuthServerState {
    std::mutex mutex;
    std::shared_ptr<OAuthListener> listener;
};

}  // namespace veko
