#pragma once
// Database access for the cached messages: the conversions between the message record and its
// `im_message` row, the bookkeeping of locally deleted messages and cleared rooms that keeps them
// from coming back, the time block of a stored message, and the batch store of a download.
//
// Nothing here takes a lock of AppData; callers hold the connection for reading.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "command/message_records.h"
#include "common/common_error.h"
#include "database/db.h"
#include "entity/im_message.h"

namespace veko::repository::im_message_repository {

using MessageModel = entity::im_message::Model;

// An `im_message` row with the table's `thumbnail_path`, which the entity model does not carry.
struct MessageRow {
    MessageModel model;
    std::optional<std::string> thumbnail_path;

    bool operator==(const MessageRow&) const = default;
};

// ---- conversions ----

// Record to row for `login_uid`: the body as compact text with sorted keys, the marks as text,
// the thumbnail path found in the body when trusted_thumbnail_path keeps it, send status "success".
MessageRow message_resp_to_model(MessageResp&& resp, const std::string& login_uid);

// "thumbnailPath" when the body is an object that has it (its text, or none when not a string),
// otherwise "thumbnail_path" when it is a string.
std::optional<std::string> thumbnail_path_from_body(const Json& body);

// {"<type>":{"count":n,"userMarked":b},...}
std::string serialize_message_marks(const MessageMarks& marks);

// Row to record. A stored body or marks text that does not parse is logged at debug level and
// replaced (the body by {"content": <the text>}, the marks by none); the row's thumbnail path
// fills an object body's missing or empty "thumbnailPath".
MessageResp build_message_responses(MessageRow&& row, std::optional<std::string> old_msg_id = std::nullopt);

// The application's data folder, under which each user's media lives in userData/{uid}/. Set at
// start-up; until then no thumbnail path that came from outside is kept.
void set_media_data_folder(std::filesystem::path app_data_dir);

// A thumbnail path from a body that came from outside (a download, a server's echo, a pushed
// message): kept only when it is absolute and its canonical form lies inside the user's own media
// folder, so a peer cannot make the page load a local file of its choosing.
std::optional<std::string> trusted_thumbnail_path(std::optional<std::string> path, const std::string& login_uid);

// Body fields in which a client notes files of its own computer. In a body from the server they
// are another client's, and would let a sender pick a local file for this one to show.
bool names_a_local_file(std::string_view field);

// An object body without those fields.
void drop_local_file_fields(Json& body);

// Pairs each row, in order, with its stored thumbnail path. Runs one statement per 8000 rows, so
// no list is long enough to exceed SQLite's limit on bound parameters.
db::DbResult<std::vector<MessageRow>> query_thumbnail_path(db::Executor& db, std::vector<MessageModel>&& rows);

// ---- deleted and cleared bookkeeping ----

inline constexpr std::string_view kCreateDeletedMessageTable =
    "CREATE TABLE IF NOT EXISTS im_deleted_message (\n"
    "            id TEXT NOT NULL,\n"
    "            room_id TEXT NOT NULL,\n"
    "            login_uid TEXT NOT NULL,\n"
    "            deleted_at INTEGER NOT NULL,\n"
    "            PRIMARY KEY (id, login_uid)\n"
    "        )";
inline constexpr std::string_view kCreateRoomClearRecordTable =
    "CREATE TABLE IF NOT EXISTS im_room_clear_record (\n"
    "            room_id TEXT NOT NULL,\n"
    "            login_uid TEXT NOT NULL,\n"
    "            cleared_at INTEGER NOT NULL,\n"
    "            last_cleared_msg_id TEXT,\n"
    "            PRIMARY KEY (room_id, login_uid)\n"
    "        )";

// Whether the creation statement of im_deleted_message (resp. im_room_clear_record) has
// succeeded on the database file that is open now. Process-wide; not tied to a file, so a switch
// of the file must reset them. A flag is set only by a creation that ran outside a transaction,
// so a rolled-back transaction can never take a table away behind a set flag.
extern std::atomic<bool> deleted_message_table_ready;
extern std::atomic<bool> clear_record_table_ready;

// Clears both flags, so the next use creates the two tables in the newly opened file.
void reset_table_init_flags();

// Create the table unless its flag says it exists. Inside a transaction the statement runs but
// the flag stays clear (the creation may still be rolled back).
db::DbResult<void> ensure_deleted_message_table(db::Executor& db);
db::DbResult<void> ensure_room_clear_record_table(db::Executor& db);
// Both; callers that store in a transaction run this on the connection before they begin.
db::DbResult<void> ensure_bookkeeping_tables(db::Executor& db);

// The value of a message id that is a number: optional sign, decimal digits (leading zeros
// allowed), within the signed 64-bit range; none for every other text.
std::optional<std::int64_t> numeric_message_id(std::string_view id);

// True when the message must not be stored: it was deleted locally by `login_uid`, or its room
// was cleared and it is not newer than the clearing (by send time, or by numeric id).
db::DbResult<bool> deleted_message_filter(db::Executor& db, const std::string& message_id, const std::string& room_id,
                                          const std::string& login_uid, std::optional<std::int64_t> send_time);

// Writes `thumbnail_path` of the message (NULL when absent); no matching row is no error.
db::DbResult<void> update_thumbnail_path(db::Executor& db, const std::string& message_id, const std::string& login_uid,
                                         const std::optional<std::string>& path);

// ---- time blocks ----

inline constexpr std::int64_t kTimeBlockGapMs = 600000;

// The time block of a message sent at `send_time` whose room's previous message was sent at
// `previous` (none: no earlier message): 1, the gap when it is at least ten minutes, else none.
std::optional<std::int64_t> time_block_after(std::optional<std::int64_t> previous, std::int64_t send_time);

// The time block from the newest stored message of the room and user with another id and an
// earlier send time. Fails with "Failed to find last message: " and the cause.
CResult<std::optional<std::int64_t>> find_last_message(db::Executor& db, const std::string& room_id,
                                                       const std::string& message_id, const std::string& login_uid,
                                                       std::int64_t send_time);

// The newest `send_time` stored for the room and user; none when there is no row or it is NULL.
db::DbResult<std::optional<std::int64_t>> newest_send_time(db::Executor& db, const std::string& room_id,
                                                           const std::string& login_uid);

// ---- storing one message ----

// Replaces the stored row of the message (keeping a stored thumbnail path when the row brings
// none) and fills in its time block; a message the bookkeeping rejects is returned unchanged and
// nothing is written. Run it in a transaction.
CResult<MessageRow> save_message_row(db::Executor& tx, MessageRow row);

// ---- keyword searches ----

// The text without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);
// Unicode lower case, one character at a time.
std::string unicode_lower(std::string_view text);
// `JSON_EXTRACT(body, '<path>')` that reads a body which is not JSON as NULL instead of failing
// the whole statement (a recall stores its body as the page gives it).
std::string body_member_sql(std::string_view path);

// ---- the download's store ----

inline constexpr std::size_t kDownloadChunkSize = 50;
inline constexpr std::chrono::milliseconds kBatchSaveTimeLimit{120000};

// What a store of many chunks in one transaction learns once rather than asking in every chunk.
// Each part only spares a chunk a statement whose answer it already knows; nothing else writes
// meanwhile, since the store holds the write transaction.
struct BatchHints {
    bool any_deleted = true;  // im_deleted_message may list messages of these accounts
    bool any_cleared = true;  // im_room_clear_record may hold rooms of these accounts
    // Present when the cache held no row of these accounts as the store began: the ids stored
    // since, by login uid, which are then the only rows a chunk can find stored.
    std::optional<std::unordered_map<std::string, std::unordered_set<std::string>>> stored_keys;
};

// Stores one chunk (at most a few hundred rows) in the caller's transaction: rows the filter
// rejects are dropped; of rows with the same key the later one wins; each kept row replaces the
// stored row of its key, keeping a stored thumbnail path when it brings none.
CResult<void> save_messages_batch(db::Executor& db, std::vector<MessageRow> rows, BatchHints* hints = nullptr);

// Stores the rows in chunks of 50 (logging each chunk when there are more than one) within
// `time_limit` for the whole call; past it fails with "Batch save messages operation timeout,
// please check database connection status".
CResult<void> save_messages_in_batches(db::Executor& db, std::vector<MessageRow> rows,
                                       std::chrono::milliseconds time_limit = kBatchSaveTimeLimit);

}  // namespace veko::repository::im_message_repository
