#pragma once
// Chat messages and their marks, and the JSON form clients receive them in (the message record:
// createId, createTime, updateId, updateTime, fromUser, message, oldMsgId, timeBlock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

// Message type numbers used by the demo data and the checks on sent messages.
namespace msg_type {
inline constexpr int kText = 1;
inline constexpr int kRecall = 2;
inline constexpr int kImage = 3;
inline constexpr int kFile = 4;
inline constexpr int kSystem = 8;
// Written by the server itself (a recall leaves a notice, the system announces); never sent.
inline bool server_only(int type) { return type == kRecall || type == kSystem; }
}  // namespace msg_type

// Server message ids all have the same number of digits, so that comparing them as text (as the
// desktop client's local paging does) agrees with comparing them as numbers.
inline constexpr std::int64_t kFirstMessageId = 100000000001;

struct MessageRow {
    std::int64_t id = 0;
    std::int64_t room_id = 0;
    std::string from_uid;
    std::string nickname;
    int type = 0;
    std::optional<std::string> body;  // JSON text
    std::int64_t send_time = 0;
    std::int64_t update_time = 0;
    std::optional<std::string> client_msg_id;  // shown to its sender only
};

struct Mark {
    int type = 0;
    std::uint32_t count = 0;
    bool user_marked = false;
};

// Stores a message under the next server id and returns it as stored.
MessageRow insert_message(SQLite::Database& db, std::int64_t room_id, const std::string& from_uid, int type,
                          const std::optional<std::string>& body_json, std::int64_t send_time);

void add_mark(SQLite::Database& db, std::int64_t msg_id, const std::string& uid, int mark_type);
void remove_mark(SQLite::Database& db, std::int64_t msg_id, const std::string& uid, int mark_type);

// Notes the sender's own id of a stored message.
void record_client_id(SQLite::Database& db, std::int64_t msg_id, const std::string& from_uid,
                      const std::string& client_id);
// The message `from_uid` sent under its own id `client_id`, with that id; none when there is none.
std::optional<MessageRow> find_by_client_id(SQLite::Database& db, const std::string& from_uid,
                                            const std::string& client_id);

// The message with that id, as stored; none when there is no such message.
std::optional<MessageRow> find_message(SQLite::Database& db, std::int64_t id);

// Turns the message into a recall notice (type kRecall, the recaller in its body), so every list
// after it shows the recall instead of the message.
void recall_message(SQLite::Database& db, std::int64_t id, const std::string& recall_uid, std::int64_t now);

// Marks of one message as `viewer_uid` sees them.
std::vector<Mark> marks_of(SQLite::Database& db, std::int64_t msg_id, const std::string& viewer_uid);

void append_message_json(std::string& out, const MessageRow& row, const std::vector<Mark>& marks);

// The messages of every room `uid` belongs to, in ascending id order, starting after `after_id`,
// at most `limit` of them (all when absent), written as a JSON array.
struct MessageList {
    std::string json;  // "[…]"
    std::size_t count = 0;
    std::int64_t last_id = 0;
    bool more = false;  // more messages follow the last one written
};
MessageList list_messages(SQLite::Database& db, const std::string& uid, std::int64_t after_id,
                          std::optional<std::size_t> limit);

std::uint64_t count_messages(SQLite::Database& db, const std::string& uid);

}  // namespace veko::devserver::store
