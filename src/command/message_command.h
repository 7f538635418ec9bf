#pragma once
// The message download: the `sync_messages` command and the guard every caller goes through
// (check_user_init_and_fetch_messages in message_sync.h) that lets one download run at a time and,
// unless a full sync is asked for, none within 10 s of the start of the last one that ended well.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app_data.h"
#include "command/command_result.h"
#include "command/message_sync.h"
#include "common/json_read.h"
#include "common/result.h"

namespace veko {

struct SyncMessagesParam {
    std::optional<bool> async_data;  // "asyncData", default true
    std::optional<bool> full_sync;   // "fullSync", default false
    std::optional<std::string> uid;  // "uid", default the signed-in user
};

// An object with the optional keys (null = absent, others ignored) or an array of the three
// values in that order.
json_read::R<SyncMessagesParam> read_sync_messages_param(const Json& value);

// The shared entry of the command and of the download after a reconnection. A uid other than the
// signed-in one is refused: the request client holds the signed-in user's tokens, so the server's
// answer is that user's messages.
Result<void, std::string> sync_messages_core(AppData& app_data, std::optional<SyncMessagesParam> param);

// Answers null, or the error text of the download.
CommandResult sync_messages(AppData& app_data, std::optional<SyncMessagesParam> param);

// The download itself: the message list from the server, time blocks, and one transaction holding
// every row and the account's `is_init` = false. Fails leaving the cache as it was.
CResult<void> fetch_all_messages(ImRequestClient& client, const db::Connection& conn, const std::string& uid,
                                 bool async_data);

// The guard's clock. The cooldown is measured on the monotonic one, so a wall clock set back or
// forward neither blocks nor repeats downloads; the log shows wall-clock times.
struct MessageSyncClock {
    std::function<std::int64_t()> monotonic_ms;
    std::function<std::int64_t()> epoch_ms;
};

// For tests: another clock (an empty one restores the real clocks), and forgetting the last start.
void set_message_sync_clock(MessageSyncClock clock);
void reset_message_sync_cooldown();

}  // namespace veko
