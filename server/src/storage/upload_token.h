#pragma once
// Upload credentials: a signed, expiring statement of who may upload what: one key, or the keys
// under a prefix ending in "/". Signed with a key made at start, so a credential lives as long as
// the server run that issued it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace veko::devserver::storage {

struct UploadGrant {
    std::string uid;
    std::string keys;  // one key, or a prefix ending in "/"

    bool covers(const std::string& key) const {
        return keys.empty() ? false : keys.back() == '/' ? key.size() > keys.size() && key.rfind(keys, 0) == 0 : key == keys;
    }
};

class UploadTokens {
public:
    using Clock = std::function<std::int64_t()>;  // ms since the epoch
    UploadTokens(std::int64_t ttl_ms, Clock clock);

    std::string issue(const std::string& uid, const std::string& keys) const;
    // The grant of a valid, unexpired credential; nullopt otherwise (`why` says what is wrong).
    std::optional<UploadGrant> check(const std::string& token, std::string& why) const;

private:
    std::string sign(const std::string& payload) const;
    std::string key_;
    std::int64_t ttl_ms_;
    Clock clock_;
};

}  // namespace veko::devserver::storage
