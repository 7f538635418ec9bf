#pragma once
// The commands of the local message cache: storing, sending, paging, deleting and recalling
// messages, the cache statistics, and the message download with the guard every caller goes
// through (check_user_init_and_fetch_messages in message_sync.h) that lets one download run at a
// time and, unless a full sync is asked for, none within 10 s of the start of the last one that
// ended well.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app_data.h"
#include "bridge/channel.h"
#include "command/command_result.h"
#include "command/message_records.h"
#include "command/message_sync.h"
#include "common/json_read.h"
#include "common/result.h"
#include "repository/im_message_repository.h"

namespace veko {

// ---- storing and sending ----

// Stores one row through db_write_lock and one transaction per attempt, trying again (after 80 ms,
// then 160 ms, without holding a lock) while SQLite reports the database locked or busy; at most
// three attempts. `operation` names the caller in the two log lines. The error is the text the
// command fails with.
Result<repository::im_message_repository::MessageRow, std::string> save_with_lock_retry(
    AppData& app_data, std::string_view operation, const repository::im_message_repository::MessageRow& row);

// Stores a message the page received (or changed) for the signed-in user; answers null.
CommandResult save_msg(AppData& app_data, MessageResp data);

struct ChatMessageReq {
    std::string id;  // the page's own id for the message, until the server gives it one
    std::optional<std::string> room_id;
    std::optional<std::uint8_t> msg_type;
    std::optional<Json> body;
    std::optional<bool> skip;
    std::optional<bool> is_temp;
    std::optional<bool> is_push_message;
};
json_read::R<ChatMessageReq> read_chat_message_req(const Json& value);
// The request body: all seven keys in order, absent values as null.
OrderedJson to_json(const ChatMessageReq& req);

// Stores the message as "pending" and starts the send in the background; answers null. The send
// answers the stored record on `success` once the server took the message (the row then carries
// the server's id and body), or the local id on `error` when the server refused it, the request
// failed, or a step after it did.
CommandResult send_msg(AppData& app_data, ChatMessageReq data, fw::Channel success, fw::Channel error);

// ---- paging ----

// The cursor-page keys, read from the object that carries them.
struct CursorPageParam {
    std::uint32_t page_size = 0;
    std::string cursor;  // empty: the first page
    std::optional<std::string> create_id;
    std::optional<std::int64_t> create_time;
    std::optional<std::int64_t> update_time;
};
json_read::R<CursorPageParam> read_cursor_page_param(const Json& object);

struct CursorPageMessageParam {
    std::string room_id;
    CursorPageParam page;
};
json_read::R<CursorPageMessageParam> read_cursor_page_message_param(const Json& value);

// {cursor, isLast, list, total}: the room's messages of the signed-in user below the cursor, the
// highest numeric ids first, listed by send time.
CommandResult page_msg(AppData& app_data, const CursorPageMessageParam& param);

// ---- deleting, recalling, statistics ----

CommandResult delete_message(AppData& app_data, const std::string& message_id, const std::optional<std::string>& room_id);
CommandResult delete_room_messages(AppData& app_data, const std::string& room_id);
CommandResult update_message_recall_status(AppData& app_data, const std::string& message_id, std::uint8_t message_type,
                                           const std::string& message_body);
CommandResult debug_message_stats(AppData& app_data);

// ---- the download ----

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
