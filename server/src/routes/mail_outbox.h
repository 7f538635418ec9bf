/*
 * Keeps one process-wide, in-memory record of codes by e-mail and purpose and of picture texts by
 * key; writers and readers share one mutex, and lookups hand back copies, or nullopt for an
 * unknown key.
 */
#pragma once
// What would have been sent by e-mail, and the texts of picture codes, for the test control.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace veko::devserver::routes {

class MailOutbox {
public:
    static MailOutbox& instance() {
        static MailOutbox outbox;
        return outbox;
    }
    void remember_code(const std::string& email, const std::string& purpose, const std::string& code) {
        std::lock_guard lock(mutex_);
        // Only the latest code per address and purpose survives; a new one overwrites it.
        codes_[{email, purpose}] = code;
    }
    std::optional<std::string> code(const std::string& email, const std::string& purpose) const {
        std::lock_guard lock(mutex_);
        auto it = codes_.find({email, purpose});
        if (it == codes_.end()) return std::nullopt;
        return it->second;
    }
    void remember_picture(const std::string& key, const std::string& text) {
        std::lock_guard lock(mutex_);
        // Once 10001 entries are held, the next call empties the whole map first, so older
        // pictures vanish together.
        if (pictures_.size() > 10000) pictures_.clear();
        pictures_[key] = text;
    }
    std::optional<std::string> picture(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = pictures_.find(key);
        if (it == pictures_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> codes_;
    std::map<std::string, std::string> pictures_;
};

}  // namespace veko::devserver::routes
