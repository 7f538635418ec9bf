/*
 * Stores messages with their marks and client ids, and turns them into the JSON that clients
 * receive. Ids ascend with insertion, and list_messages() uses them as its paging cursor: it reads
 * a page of rows, fetches the marks for that id range in a second query and joins the two while
 * writing text. JSON is appended to one string by hand, so each helper must leave its part
 * complete and put commas only between elements. The functions open no transaction themselves;
 * steps that belong together need one from the caller.
 */
#include "store/messages.h"

#include "store/sql.h"
#include "util/json_text.h"


#include <unordered_map>

namespace veko::devserver::store {
namespace {

// Writes an object keyed by mark type, such as {"1":{"count":2,"userMarked":true}}, or {} without
// marks. Types must not repeat in `marks`, or the object would have duplicate keys; the queries
// here ensure that by grouping on the type.
void append_marks(std::string& out, const std::vector<Mark>& marks) {
    out += '{';
    bool first = true;
    for (const auto& mark : marks) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += std::to_string(mark.type);
        out += R"(":{"count":)";
        out += std::to_string(mark.count);
        out += R"(,"userMarked":)";
        out += mark.user_marked ? "true" : "false";
        out += '}';
    }
    out += '}';
}

// A message from a row of (id, room_id, from_uid, sender name, type, body, send_time, update_time).
MessageRow read_message_row(SQLite::Statement& q) {
    MessageRow row;
    row.id = q.getColumn(0).getInt64();
    row.room_id = q.getColumn(1).getInt64();
    row.from_uid = q.getColumn(2).getString();
    row.nickname = q.getColumn(3).getString();
    row.type = q.getColumn(4).getInt();
    // A NULL body stays unset, which append_message_json() writes as null, distinct from an empty
    // string.
    if (!q.getColumn(5).isNull()) row.body = q.getColumn(5).getString();
    row.send_time = q.getColumn(6).getInt64();
    row.update_time = q.getColumn(7).getInt64();
    return row;
}

// Marks of the messages in (after_id, last_id] of the rooms `uid` belongs to, by message id.
std::unordered_map<std::int64_t, std::vector<Mark>> marks_in_range(SQLite::Database& db, const std::string& uid,
                                                                   std::int64_t after_id, std::int64_t last_id) {
    // One query covers a whole page instead of one per message. The comparison in SUM yields 0 or
    // 1 per mark: if three users including `uid` set type 1, the count is 3 and the sum 1, so
    // user_marked is true. Messages without marks have no entry in the map.
    std::unordered_map<std::int64_t, std::vector<Mark>> marks;
    SQLite::Statement q(db, R"sql(
SELECT mm.msg_id, mm.mark_type, COUNT(*), SUM(mm.uid = ?1)
FROM message_marks mm
JOIN messages m ON m.id = mm.msg_id
JOIN room_members rm ON rm.room_id = m.room_id AND rm.uid = ?1
WHERE mm.msg_id > ?2 AND mm.msg_id <= ?3
GROUP BY mm.msg_id, mm.mark_type
ORDER BY mm.msg_id, mm.mark_type)sql");
    bind_all(q, uid, after_id, last_id);
    while (q.executeStep()) {
        marks[q.getColumn(0).getInt64()].push_back(
            Mark{q.getColumn(1).getInt(), static_cast<std::uint32_t>(q.getColumn(2).getInt64()),
                 q.getColumn(3).getInt64() > 0});
    }
    return marks;
}

}  // namespace

MessageRow insert_message(SQLite::Database& db, std::int64_t room_id, const std::string& from_uid, int type,
                          const std::optional<std::string>& body_json, std::int64_t send_time) {
    // The inner MAX is the aggregate over the table, the outer one picks the larger of two values.
    // An empty table gives max(0 + 1, kFirstMessageId); later the highest id plus one wins.
    execute(db, R"sql(
INSERT INTO messages (id, room_id, from_uid, type, body, send_time, update_time)
VALUES ((SELECT MAX(COALESCE(MAX(id), 0) + 1, ?1) FROM messages), ?2, ?3, ?4, ?5, ?6, ?6))sql",
            kFirstMessageId, room_id, from_uid, type, body_json, send_time);

    MessageRow row;
    // The id was computed inside the statement, so it is read back from the connection. This
    // relies on `id` being the table's rowid and must come before another insert on this
    // connection.
    row.id = db.getLastInsertRowid();
    row.room_id = room_id;
    row.from_uid = from_uid;
    row.type = type;
    row.body = body_json;
    row.send_time = send_time;
    row.update_time = send_time;
    SQLite::Statement name(db, "SELECT name FROM users WHERE uid = ?");
    name.bind(1, from_uid);
    // Without a matching user the nickname stays empty and the message is still returned.
    if (name.executeStep()) row.nickname = name.getColumn(0).getString();
    return row;
}

// OR IGNORE lets a repeated mark that meets the table's unique key pass without an error or a
// second row, so a request can be retried.
void add_mark(SQLite::Database& db, std::int64_t msg_id, const std::string& uid, int mark_type) {
    execute(db, "INSERT OR IGNORE INTO message_marks (msg_id, uid, mark_type) VALUES (?, ?, ?)", msg_id, uid, mark_type);
}

void remove_mark(SQLite::Database& db, std::int64_t msg_id, const std::string& uid, int mark_type) {
    execute(db, "DELETE FROM message_marks WHERE msg_id = ? AND uid = ? AND mark_type = ?", msg_id, uid, mark_type);
}

void record_client_id(SQLite::Database& db, std::int64_t msg_id, const std::string& from_uid,
                      const std::string& client_id) {
    // There is no OR IGNORE here, unlike add_mark(): a conflicting client id is not silently
    // dropped.
    execute(db, "INSERT INTO message_client_ids (msg_id, from_uid, client_id) VALUES (?, ?, ?)", msg_id, from_uid,
            client_id);
}

std::optional<MessageRow> find_by_client_id(SQLite::Database& db, const std::string& from_uid,
                                            const std::string& client_id) {
    // Client ids are looked up per sender, so two users may use the same one without finding each
    // other's message.
    SQLite::Statement q(db, "SELECT msg_id FROM message_client_ids WHERE from_uid = ? AND client_id = ?");
    bind_all(q, from_uid, client_id);
    if (!q.executeStep()) return std::nullopt;
    auto row = find_message(db, q.getColumn(0).getInt64());
    // find_message() doesn't read the client id, so it is filled in here.
    if (row) row->client_msg_id = client_id;
    return row;
}

std::optional<MessageRow> find_message(SQLite::Database& db, std::int64_t id) {
    // The LEFT JOIN and COALESCE return a message even if its sender has no user row, with an
    // empty nickname.
    SQLite::Statement q(db, R"sql(
SELECT m.id, m.room_id, m.from_uid, COALESCE(u.name, ''), m.type, m.body, m.send_time, m.update_time
FROM messages m LEFT JOIN users u ON u.uid = m.from_uid
WHERE m.id = ?)sql");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return read_message_row(q);
}

// The row keeps its id, room, sender and send time, while type and body are overwritten, so the
// original content is gone from it. An unknown id updates nothing. Marks are left as they are.
void recall_message(SQLite::Database& db, std::int64_t id, const std::string& recall_uid, std::int64_t now) {
    std::string body = R"({"recallUid":)";
    json_text::append_string(body, recall_uid);
    body += '}';
    execute(db, "UPDATE messages SET type = ?, body = ?, update_time = ? WHERE id = ?", msg_type::kRecall, body, now, id);
}

// The single-message counterpart of marks_in_range(), with the same counting but no check that the
// viewer belongs to the room.
std::vector<Mark> marks_of(SQLite::Database& db, std::int64_t msg_id, const std::string& viewer_uid) {
    std::vector<Mark> marks;
    SQLite::Statement q(db,
                        "SELECT mark_type, COUNT(*), SUM(uid = ?2) FROM message_marks WHERE msg_id = ?1 "
                        "GROUP BY mark_type ORDER BY mark_type");
    bind_all(q, msg_id, viewer_uid);
    while (q.executeStep()) {
        marks.push_back(Mark{q.getColumn(0).getInt(), static_cast<std::uint32_t>(q.getColumn(1).getInt64()),
                             q.getColumn(2).getInt64() > 0});
    }
    return marks;
}

// Appends one message object to `out`. The ids are written as JSON strings, the type and times as
// numbers. The sender's uid appears three times, as creator, updater and in fromUser.
void append_message_json(std::string& out, const MessageRow& row, const std::vector<Mark>& marks) {
    out += R"({"createId":)";
    json_text::append_string(out, row.from_uid);
    out += R"(,"createTime":)";
    out += std::to_string(row.send_time);
    out += R"(,"updateId":)";
    json_text::append_string(out, row.from_uid);
    out += R"(,"updateTime":)";
    out += std::to_string(row.update_time);
    out += R"(,"fromUser":{"uid":)";
    json_text::append_string(out, row.from_uid);
    out += R"(,"nickname":)";
    json_text::append_string(out, row.nickname);
    out += R"(},"message":{"id":")";
    out += std::to_string(row.id);
    out += R"(","roomId":")";
    out += std::to_string(row.room_id);
    out += R"(","type":)";
    out += std::to_string(row.type);
    out += R"(,"body":)";
    // The stored body goes in verbatim and unescaped, so it must already be valid JSON:
    // {"content":"hi"} becomes a nested object, not a string. A malformed body would break the
    // whole list it is part of.
    out += row.body ? *row.body : std::string("null");
    out += R"(,"messageMarks":)";
    append_marks(out, marks);
    out += R"(,"sendTime":)";
    out += std::to_string(row.send_time);
    // Without a client id the key is left out altogether rather than written as null.
    if (row.client_msg_id) {
        out += R"(,"clientMsgId":)";
        json_text::append_string(out, *row.client_msg_id);
    }
    out += R"(},"oldMsgId":null,"timeBlock":null})";
}

MessageList list_messages(SQLite::Database& db, const std::string& uid, std::int64_t after_id,
                          std::optional<std::size_t> limit) {
    // Walks the messages in id order and keeps those of the user's rooms (CROSS JOIN fixes that
    // join order): a page then costs its own rows, where the planner's own choice would sort every
    // remaining message for each page. One row more than asked tells whether another page follows.
    SQLite::Statement q(db, R"sql(
SELECT m.id, m.room_id, m.from_uid, u.name, m.type, m.body, m.send_time, m.update_time,
       (SELECT c.client_id FROM message_client_ids c WHERE c.msg_id = m.id AND m.from_uid = ?1)
FROM messages m
CROSS JOIN room_members rm ON rm.room_id = m.room_id AND rm.uid = ?1
CROSS JOIN users u ON u.uid = m.from_uid
WHERE m.id > ?2
ORDER BY m.id
LIMIT ?3)sql");
    // SQLite takes a negative LIMIT as no limit.
    bind_all(q, uid, after_id, limit ? static_cast<std::int64_t>(*limit) + 1 : std::int64_t{-1});

    std::vector<MessageRow> rows;
    if (limit) rows.reserve(*limit + 1);
    while (q.executeStep()) {
        rows.push_back(read_message_row(q));
        // The subquery yields a client id only for the user's own messages, so other senders'
        // client ids are not disclosed.
        if (!q.getColumn(8).isNull()) rows.back().client_msg_id = q.getColumn(8).getString();
    }

    MessageList list;
    // With a limit of 50 the query asks for 51 rows. Getting 51 drops the last and sets `more`; 50
    // or fewer means the end was reached.
    if (limit && rows.size() > *limit) {
        rows.resize(*limit);
        list.more = true;
    }
    list.count = rows.size();
    // Taken after the cut, so the dropped row opens the next page. An empty page returns the
    // caller's own after_id, leaving its position unchanged.
    list.last_id = rows.empty() ? after_id : rows.back().id;

    // The call inside decltype is never run; it only names the map type, so an empty page skips
    // the marks query.
    auto marks = rows.empty() ? decltype(marks_in_range(db, uid, 0, 0)){} : marks_in_range(db, uid, after_id, list.last_id);
    static const std::vector<Mark> none;

    // Two bytes for the brackets, then per message 300 for the fixed text plus body and nickname;
    // 4 is the length of "null". A 24-byte body and a 9-byte name give 333. Too low a guess costs
    // only a reallocation.
    std::size_t estimate = 2;
    for (const auto& row : rows) estimate += 300 + (row.body ? row.body->size() : 4) + row.nickname.size();
    list.json.reserve(estimate);
    list.json += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) list.json += ',';
        auto it = marks.find(rows[i].id);
        append_message_json(list.json, rows[i], it == marks.end() ? none : it->second);
    }
    list.json += ']';
    return list;
}

std::uint64_t count_messages(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, R"sql(
SELECT COUNT(*) FROM messages m
JOIN room_members rm ON rm.room_id = m.room_id AND rm.uid = ?1)sql");
    q.bind(1, uid);
    // COUNT(*) yields exactly one row even when nothing matches, so the step's result needs no
    // check.
    q.executeStep();
    return static_cast<std::uint64_t>(q.getColumn(0).getInt64());
}

}  // namespace veko::devserver::store
