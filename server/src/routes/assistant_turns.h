#pragma once
// What the answer stream keeps of a question: the question at once, the answer once it has been
// sent whole. A stopped answer is kept by the client through save-generated-content instead.

#include "routes/routes.h"

#include <functional>
#include <string>

namespace veko::devserver::routes {

using KeepAnswer = std::function<void(const std::string& answer, const std::string& reasoning)>;

// For a conversation of `uid`: counts one use of its model (403 when none is left), stores the
// question and answers the function that stores the answer. A conversation id that names no
// stored conversation is answered without being kept (empty function); one of another user is
// refused with 403.
KeepAnswer begin_assistant_turn(Services& s, const std::string& uid, const std::string& conversation_id,
                                const std::string& question);

}  // namespace veko::devserver::routes
