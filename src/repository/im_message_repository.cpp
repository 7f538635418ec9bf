/*
 * Stores chat messages in im_message and turns them from server responses into rows and back. Each
 * store path first drops messages that the account has deleted or cleared, then carries over a
 * thumbnail path already stored, deletes the old row and inserts the new one. Single messages go
 * through one filter and save, downloads through chunked statements that share hints about what
 * the tables hold. Two process-wide flags remember that the bookkeeping tables exist, and a
 * mutex-guarded folder limits which thumbnail paths are accepted. The text helpers for keyword
 * search work on UTF-8 without relying on valid input.
 */
#include "repository/im_message_repository.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>

#include "common/decimal.h"
#include "entity/entity.h"
#include "log/log.h"

namespace veko::repository::im_message_repository {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::im_message_repository";
// The conversions report unreadable stored JSON under the command module that answers the rows.
constexpr const char* kConversionTarget = "veko_app_lib::command::message_command";

namespace message = entity::im_message;

// Rows per statement where a statement binds parameters per row. SQLite refuses more than 32766
// parameters, and an OR chain deeper than 1000 terms; 400 rows keep every such statement (at most
// 14 parameters a row) far below both.
constexpr std::size_t kRowsPerStatement = 400;

// The second hash is mixed with shifted bits of the first, so the pair (a, b) and the pair (b, a)
// get different hashes as a rule, and two equal parts do not cancel to zero as they would with a
// plain XOR.
struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.first);
        return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
using Key = std::pair<std::string, std::string>;  // (id, login_uid)
template <typename V>
using KeyMap = std::unordered_map<Key, V, KeyHash>;

// Only ASCII white space counts (space and the codes 9 to 13). Empty text is blank too, which lets
// the conversions treat an empty stored column like a missing one instead of trying to parse it.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// "(id = ? AND login_uid = ?) OR ..." for `count` rows.
std::string key_terms(std::size_t count) {
    // A count of 2 gives "(id = ? AND login_uid = ?) OR (id = ? AND login_uid = ?)". A count of 0
    // gives an empty string, which cannot stand after WHERE, so callers must ask for at least one
    // row.
    std::string out;
    out.reserve(count * 32);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += " OR ";
        out += "(id = ? AND login_uid = ?)";
    }
    return out;
}

// Runs `run(sql_list, params)` for the values grouped by login uid: `params` holds the login uid
// and then at most kRowsPerStatement values, `sql_list` as many "?" for an IN list.
template <typename Run>
db::DbResult<void> per_login_uid(const std::map<std::string, std::vector<std::string>>& groups, Run run) {
    // With 900 values for one account, `run` is called with 400, 400 and 100 of them. An empty map
    // or an empty list calls it not at all, and callers use that to skip a lookup. The first
    // failure ends the whole walk, leaving the effects of earlier calls in place.
    for (const auto& [login_uid, values] : groups) {
        for (std::size_t begin = 0; begin < values.size(); begin += kRowsPerStatement) {
            std::size_t n = std::min(kRowsPerStatement, values.size() - begin);
            db::Params params;
            params.reserve(n + 1);
            // The login uid has to be the first parameter: the SQL of the callbacks names it
            // before the IN list, and several callbacks read it back from `params.front()` to
            // learn whose batch they are handling.
            params.emplace_back(login_uid);
            std::string marks;
            marks.reserve(n * 3);
            for (std::size_t i = begin; i < begin + n; ++i) {
                marks += i == begin ? "?" : ", ?";
                params.emplace_back(values[i]);
            }
            if (auto done = run(marks, params); !done) return done;
        }
    }
    return {};
}

// The stored thumbnail paths (not NULL) of the given keys, one statement per kRowsPerStatement.
template <typename GetKey>
db::DbResult<KeyMap<std::string>> stored_thumbnail_paths(db::Executor& db, std::size_t count, GetKey key_at) {
    // `key_at(i)` gives the (id, login_uid) pair of row i. Ids are bound before uids because
    // `key_terms` writes its marks in that order; a full batch of 400 rows binds 800 parameters.
    KeyMap<std::string> found;
    for (std::size_t begin = 0; begin < count; begin += kRowsPerStatement) {
        std::size_t n = std::min(kRowsPerStatement, count - begin);
        db::Params params;
        params.reserve(n * 2);
        for (std::size_t i = begin; i < begin + n; ++i) {
            const auto& [id, login_uid] = key_at(i);
            params.emplace_back(id);
            params.emplace_back(login_uid);
        }
        auto rows =
            db.fetch_all("SELECT id, login_uid, thumbnail_path FROM im_message WHERE " + key_terms(n), params);
        if (!rows) return unexpected(std::move(rows).error());
        for (const auto& row : *rows) {
            auto id = row.get<std::string>("id");
            if (!id) return unexpected(std::move(id).error());
            auto login_uid = row.get<std::string>("login_uid");
            if (!login_uid) return unexpected(std::move(login_uid).error());
            auto path = row.get_opt_text("thumbnail_path");
            if (!path) return unexpected(std::move(path).error());
            // A row whose path is NULL is left out, so for the caller it looks the same as a key
            // without a row.
            if (*path) found.emplace(Key{std::move(*id), std::move(*login_uid)}, std::move(**path));
        }
    }
    return found;
}

// Once the flag is set, a call costs one atomic load. Inside a transaction the flag stays unset
// and the statement runs again on the next call, and two threads may also both get past the check,
// so the statement must tolerate a table that already exists.
db::DbResult<void> ensure_table(db::Executor& db, std::atomic<bool>& flag, std::string_view statement) {
    if (flag.load()) return {};
    auto created = db.execute(statement);
    if (!created) return unexpected(std::move(created).error());
    // A creation inside a transaction may yet be rolled back; only one outside it is for good.
    if (!dynamic_cast<db::Transaction*>(&db)) flag.store(true);
    return {};
}

// Whether a message passes the clear record of its room (false: drop it).
db::DbResult<bool> cleared_away(const db::Row& record, const std::string& message_id,
                                std::optional<std::int64_t> send_time) {
    // True tells the caller to leave the message out; both filters act on it that way. With
    // `cleared_at` 1000, a message sent at 1000 is left out by time alone, while one sent at 1001,
    // or without a send time, goes on to the comparison of ids.
    auto cleared_at = record.get_i64("cleared_at");
    if (!cleared_at) return unexpected(std::move(cleared_at).error());
    if (send_time && *send_time <= *cleared_at) return true;
    auto last = record.get_opt_text("last_cleared_msg_id");
    if (!last) return unexpected(std::move(last).error());
    // Without a last cleared id the time was the only criterion, so the message stays.
    if (!*last) return false;
    auto id = numeric_message_id(message_id);
    auto last_id = numeric_message_id(**last);
    // Ids are compared as numbers because as text "9" would sort after "10". If either id is not
    // numeric there is no order to go by, and the message is kept.
    return id && last_id && *id <= *last_id;
}

// The kept rows of a chunk, in order: the filter's verdict for every row, with two statements
// per kRowsPerStatement rows instead of two per row.
bool stored_since(const BatchHints& hints, const MessageModel& m) {
    // Tells whether an earlier chunk of the same run has already stored this key. It dereferences
    // `stored_keys`, so the caller has to check first that the hints hold it.
    auto uid = hints.stored_keys->find(m.login_uid);
    return uid != hints.stored_keys->end() && uid->second.count(m.id) > 0;
}

// Works in three passes: collect the deleted ids, look up the clear records of the rooms still in
// question, then move the surviving rows out in their old order. Null hints mean nothing is known
// and both lookups are made; hints that rule out both kinds of record return the rows untouched.
CResult<std::vector<MessageRow>> filter_rows(db::Executor& db, std::vector<MessageRow>&& rows, const BatchHints* hints) {
    if (auto created = ensure_deleted_message_table(db); !created) return unexpected(std::move(created).error());
    if (hints && !hints->any_deleted && !hints->any_cleared) return std::move(rows);

    // login uid -> ids listed as deleted
    std::unordered_map<std::string, std::unordered_set<std::string>> deleted;
    // Stays empty when the hints say that nothing is listed as deleted. `per_login_uid` then runs
    // no statement and the later passes see no listed row.
    std::map<std::string, std::vector<std::string>> ids;
    if (!hints || hints->any_deleted)
        for (const auto& row : rows) ids[row.model.login_uid].push_back(row.model.id);
    auto listed_ids = per_login_uid(ids, [&](const std::string& marks, const db::Params& params) -> db::DbResult<void> {
        auto found = db.fetch_all("SELECT id FROM im_deleted_message WHERE login_uid = ? AND id IN (" + marks + ")", params);
        if (!found) return unexpected(std::move(found).error());
        auto& set = deleted[std::get<std::string>(params.front().value())];
        for (const auto& r : *found) {
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(std::move(id).error());
            set.insert(std::move(*id));
        }
        return {};
    });
    if (!listed_ids) return unexpected(std::move(listed_ids).error());

    // The verdict is kept by index, since the final pass needs it again. Rooms are gathered only
    // from rows not listed, so a room whose messages are all deleted costs no clear-record lookup.
    std::vector<bool> listed(rows.size(), false);
    // login uid -> rooms of the rows that are not listed as deleted
    std::map<std::string, std::vector<std::string>> rooms;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& m = rows[i].model;
        auto d = deleted.find(m.login_uid);
        listed[i] = d != deleted.end() && d->second.count(m.id) > 0;
        if (!listed[i]) rooms[m.login_uid].push_back(m.room_id);
    }

    std::map<Key, db::Row> clear_records;  // (room id, login uid)
    // Emptying the map here switches off both the table creation and the query below.
    if (hints && !hints->any_cleared) rooms.clear();
    if (!rooms.empty()) {
        if (auto created = ensure_room_clear_record_table(db); !created) return unexpected(std::move(created).error());
    }
    for (auto& [login_uid, list] : rooms) {
        // Each message added its room, so a chunk of 400 messages from 2 rooms holds 400 entries.
        // `std::unique` removes only neighbours, hence the sort; afterwards the IN list needs just
        // 2 marks.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    auto records = per_login_uid(rooms, [&](const std::string& marks, const db::Params& params) -> db::DbResult<void> {
        auto found = db.fetch_all(
            "SELECT room_id, cleared_at, last_cleared_msg_id FROM im_room_clear_record "
            "WHERE login_uid = ? AND room_id IN (" + marks + ")",
            params);
        if (!found) return unexpected(std::move(found).error());
        const auto& login_uid = std::get<std::string>(params.front().value());
        for (auto& r : *found) {
            auto room = r.get<std::string>("room_id");
            if (!room) return unexpected(std::move(room).error());
            // The row is kept whole because `cleared_away` reads its columns later, once for each
            // message of the room.
            clear_records.emplace(Key{std::move(*room), login_uid}, std::move(r));
        }
        return {};
    });
    if (!records) return unexpected(std::move(records).error());

    std::vector<MessageRow> kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (listed[i]) continue;
        const auto& m = rows[i].model;
        auto record = clear_records.find(Key{m.room_id, m.login_uid});
        if (record != clear_records.end()) {
            auto drop = cleared_away(record->second, m.id, m.send_time);
            if (!drop) return unexpected(std::move(drop).error());
            if (*drop) continue;
        }
        // The move comes last: `m` refers into this row and its texts are needed for the lookup
        // above.
        kept.push_back(std::move(rows[i]));
    }
    return kept;
}

// Of rows with the same key only the last stays, at its own place.
void keep_last_of_each_key(std::vector<MessageRow>& rows) {
    // For the ids A, B, A of one account the map ends as A at 2 and B at 1, so the result is B, A.
    // Later assignments overwrite earlier ones, which is what makes the last row win.
    KeyMap<std::size_t> last;
    last.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) last[Key{rows[i].model.id, rows[i].model.login_uid}] = i;
    // As many keys as rows means no duplicates, and the vector is left as it is.
    if (last.size() == rows.size()) return;
    std::vector<MessageRow> out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (last[Key{rows[i].model.id, rows[i].model.login_uid}] == i) out.push_back(std::move(rows[i]));
    }
    rows = std::move(out);
}

// The model's 13 columns and the thumbnail path, so one statement writes the whole row.
constexpr std::string_view kInsertColumns =
    "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, message_marks, "
    "create_time, update_time, login_uid, send_status, time_block, thumbnail_path) VALUES ";
// Must agree with the column list, the marks in `insert_statement` and the values pushed by
// `append_insert_params`. A full batch of 400 rows binds 5600 parameters.
constexpr std::size_t kInsertColumnCount = 14;

// Builds one INSERT with a group of marks per row, separated by commas. With 0 rows the text would
// end after VALUES and not be valid SQL, so it is called only for batches that hold a row.
std::string insert_statement(std::size_t rows) {
    static const std::string one = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    std::string sql(kInsertColumns);
    sql.reserve(sql.size() + rows * (one.size() + 2));
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) sql += ", ";
        sql += one;
    }
    return sql;
}

// The order of the pushes is the order of `kInsertColumns`; a column added or moved there must be
// added or moved here, or values land in the wrong columns. Texts are moved out, so the row, its
// key included, must not be read afterwards. Missing optional texts are bound as NULL.
void append_insert_params(db::Params& params, MessageRow& row) {
    auto& m = row.model;
    params.emplace_back(std::move(m.id));
    params.emplace_back(std::move(m.uid));
    params.emplace_back(m.nickname ? db::Param(std::move(*m.nickname)) : db::Param(db::null));
    params.emplace_back(std::move(m.room_id));
    params.emplace_back(m.send_time);
    params.emplace_back(m.message_type);
    params.emplace_back(m.body ? db::Param(std::move(*m.body)) : db::Param(db::null));
    params.emplace_back(m.message_marks ? db::Param(std::move(*m.message_marks)) : db::Param(db::null));
    params.emplace_back(m.create_time);
    params.emplace_back(m.update_time);
    params.emplace_back(std::move(m.login_uid));
    params.emplace_back(std::move(m.send_status));
    params.emplace_back(m.time_block);
    params.emplace_back(row.thumbnail_path ? db::Param(std::move(*row.thumbnail_path)) : db::Param(db::null));
}

}  // namespace

// ---- conversions ----

namespace {

// `app_data_dir` is read and written only under `mutex`, as setting it and checking a path may
// happen on different threads.
struct MediaFolder {
    std::mutex mutex;
    std::filesystem::path app_data_dir;
};

// A function-local static is built on first use, and C++ makes that first use thread-safe, so it
// does not depend on the initialization order of other globals.
MediaFolder& media_folder() {
    static MediaFolder folder;
    return folder;
}

}  // namespace

void set_media_data_folder(std::filesystem::path app_data_dir) {
    auto& f = media_folder();
    std::lock_guard lock(f.mutex);
    f.app_data_dir = std::move(app_data_dir);
}

// Gives the path back unchanged, not in its resolved form, if it resolves to a place strictly
// below userData/<login_uid> in the media folder. Every other outcome, including a failed file
// system query, is nullopt, so callers cannot tell a refused path from a missing one.
std::optional<std::string> trusted_thumbnail_path(std::optional<std::string> path, const std::string& login_uid) {
    if (!path || path->empty() || login_uid.empty()) return std::nullopt;
    // A uid that is not one plain folder name could itself climb out of userData.
    if (login_uid == "." || login_uid == ".." || login_uid.find('/') != std::string::npos ||
        login_uid.find('\0') != std::string::npos)
        return std::nullopt;
    std::filesystem::path root;
    {
        // The folder is copied under the lock and the lock released before the file system is
        // queried, so a slow disk does not hold up `set_media_data_folder`.
        auto& f = media_folder();
        std::lock_guard lock(f.mutex);
        root = f.app_data_dir;
    }
    // Until a folder has been set, no path is accepted.
    if (root.empty()) return std::nullopt;
    std::filesystem::path candidate(*path);
    // A relative path would be resolved against the working directory of the process. A NUL byte
    // would end the name early in system calls, so the file opened could differ from the one
    // compared here.
    if (!candidate.is_absolute() || path->find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // Both sides are resolved the same way, with symbolic links and ".." worked out, so that they
    // can be compared part by part. The weak form also accepts a path whose last parts do not
    // exist yet.
    auto folder = std::filesystem::weakly_canonical(root / "userData" / login_uid, ec);
    if (ec) return std::nullopt;
    auto resolved = std::filesystem::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    // For the folder /d/userData/u1, the file /d/userData/u1/a.jpg gives "a.jpg" and passes.
    // /d/userData/u10/a.jpg gives "../u10/a.jpg" and is refused, where a plain prefix test of the
    // strings would have let it through. The folder itself gives "." and is refused too.
    auto rel = resolved.lexically_relative(folder);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return path;
}

bool names_a_local_file(std::string_view field) {
    return field == "thumbnailPath" || field == "thumbnail_path" || field == "localPath" || field == "path";
}

// Removes matching members from the top level only; nested objects and arrays are left alone, and
// a body that is not an object is not changed. `erase` returns the next position, so the loop
// advances only when nothing was erased.
void drop_local_file_fields(Json& body) {
    if (!body.is_object()) return;
    for (auto it = body.begin(); it != body.end();) {
        if (names_a_local_file(it.key())) it = body.erase(it);
        else ++it;
    }
}

std::optional<std::string> thumbnail_path_from_body(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    // The camel-case name decides as soon as it is present: if its value is null or a number, the
    // result is empty and "thumbnail_path" is not consulted. An empty string is returned as it is.
    if (auto it = body.find("thumbnailPath"); it != body.end()) {
        if (it->is_string()) return it->get<std::string>();
        return std::nullopt;
    }
    if (auto it = body.find("thumbnail_path"); it != body.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Writes the text by hand, which fixes the order of the two members: one mark gives
// {"1":{"count":2,"userMarked":true}}, no marks give {}. The key still goes through the JSON
// writer for its quotes and escapes.
std::string serialize_message_marks(const MessageMarks& marks) {
    std::string out = "{";
    bool first = true;
    for (const auto& [type, mark] : marks) {
        if (!first) out += ',';
        first = false;
        // With the `replace` handler, invalid UTF-8 becomes the replacement character instead of
        // making `dump` throw.
        out += Json(type).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += R"(:{"count":)";
        out += std::to_string(mark.count);
        out += R"(,"userMarked":)";
        out += mark.user_marked ? "true" : "false";
        out += '}';
    }
    out += '}';
    return out;
}

// Takes the response apart by moving its texts, so the caller must not use it afterwards. The
// stored account is the `login_uid` passed in, the status is fixed to "success", and a missing
// message or room id becomes an empty string rather than a failure.
MessageRow message_resp_to_model(MessageResp&& resp, const std::string& login_uid) {
    Message& msg = resp.message;
    MessageRow row;
    if (msg.body) {
        row.model.body = msg.body->dump(-1, ' ', false, Json::error_handler_t::replace);
        // The path is lifted out of the body into its own column, but only if it lies in the
        // folder of this account; otherwise the column gets no value from this message.
        row.thumbnail_path = trusted_thumbnail_path(thumbnail_path_from_body(*msg.body), login_uid);
    }
    if (msg.message_marks) row.model.message_marks = serialize_message_marks(*msg.message_marks);
    row.model.id = msg.id ? std::move(*msg.id) : std::string();
    row.model.uid = std::move(resp.from_user.uid);
    row.model.nickname = std::move(resp.from_user.nickname);
    row.model.room_id = msg.room_id ? std::move(*msg.room_id) : std::string();
    row.model.send_time = msg.send_time;
    row.model.message_type = msg.type;
    row.model.create_time = resp.create_time;
    row.model.update_time = resp.update_time;
    row.model.login_uid = login_uid;
    row.model.send_status = "success";
    row.model.time_block = resp.time_block;
    return row;
}

// The way back from a stored row. Unreadable JSON in a column does not fail the message: a bad
// body is wrapped, bad marks are left out, and both are logged at debug level.
MessageResp build_message_responses(MessageRow&& row, std::optional<std::string> old_msg_id) {
    MessageModel& m = row.model;

    std::optional<Json> body;
    if (m.body && !blank(*m.body)) {
        try {
            body = Json::parse(*m.body);
        } catch (const Json::exception& e) {
            VK_DEBUG(kConversionTarget, "Failed to parse message body JSON for message {}: {}", m.id, e.what());
            // A body that is plain text such as hello comes out as {"content":"hello"}, so the
            // reader still gets an object with the text in it.
            body = Json::object({{"content", *m.body}});
        }
    }
    // The path column only fills a gap: it is put into an object body if that has no
    // `thumbnailPath`, or one that is not a string or is empty. A path already in the body stays.
    if (body && body->is_object() && row.thumbnail_path && !row.thumbnail_path->empty()) {
        auto it = body->find("thumbnailPath");
        if (it == body->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            (*body)["thumbnailPath"] = *row.thumbnail_path;
    }

    std::optional<MessageMarks> marks;
    if (m.message_marks && !blank(*m.message_marks)) {
        auto parsed = entity::parse_json_rejecting_duplicate_keys(*m.message_marks);
        // A parse failure and a failure to read the marks are brought into one result, so a single
        // branch reports both. Marks that parse to an empty map are left absent as well.
        json_read::R<MessageMarks> read =
            parsed ? read_message_marks(*parsed) : json_read::R<MessageMarks>(unexpected(parsed.error()));
        if (!read)
            VK_DEBUG(kConversionTarget, "Failed to parse message marks JSON for message {}: {}", m.id, read.error());
        else if (!read->empty())
            marks = std::move(*read);
    }

    MessageResp resp;
    // This is a copy and must come before the id is moved into `resp.message` below. The
    // response's `create_time` is filled from the send time of the row, not from its own creation
    // time.
    resp.create_id = m.id;
    resp.create_time = m.send_time;
    resp.from_user.uid = std::move(m.uid);
    resp.from_user.nickname = std::move(m.nickname);
    resp.message.id = std::move(m.id);
    resp.message.room_id = std::move(m.room_id);
    resp.message.type = m.message_type;
    resp.message.body = std::move(body);
    resp.message.message_marks = std::move(marks);
    resp.message.send_time = m.send_time;
    resp.old_msg_id = std::move(old_msg_id);
    resp.time_block = m.time_block;
    return resp;
}

// Joins the stored thumbnail paths to models that were loaded without them, keeping order and
// number. Keys without a stored path get an empty one.
db::DbResult<std::vector<MessageRow>> query_thumbnail_path(db::Executor& db, std::vector<MessageModel>&& rows) {
    std::vector<MessageRow> out;
    if (rows.empty()) return out;
    // The pair holds references into `rows`, which works because the models are moved out only
    // after this lookup has finished.
    auto paths = stored_thumbnail_paths(db, rows.size(), [&](std::size_t i) {
        return std::pair<const std::string&, const std::string&>(rows[i].id, rows[i].login_uid);
    });
    if (!paths) return unexpected(std::move(paths).error());
    out.reserve(rows.size());
    for (auto& m : rows) {
        MessageRow row{std::move(m), std::nullopt};
        // The path is copied, not moved, since the same key may occur again further on in the
        // list. The key is read from `row.model` because `m` has been moved from.
        if (auto it = paths->find(Key{row.model.id, row.model.login_uid}); it != paths->end())
            row.thumbnail_path = it->second;
        out.push_back(std::move(row));
    }
    return out;
}

// ---- deleted and cleared bookkeeping ----

std::atomic<bool> deleted_message_table_ready{false};
// Both flags belong to the process, not to a connection. After a switch to another database they
// would still claim that its tables exist, until `reset_table_init_flags` clears them.
std::atomic<bool> clear_record_table_ready{false};

void reset_table_init_flags() {
    deleted_message_table_ready.store(false);
    clear_record_table_ready.store(false);
    VK_INFO(kTarget, "Table initialization flags have been reset");
}

db::DbResult<void> ensure_deleted_message_table(db::Executor& db) {
    return ensure_table(db, deleted_message_table_ready, kCreateDeletedMessageTable);
}

db::DbResult<void> ensure_room_clear_record_table(db::Executor& db) {
    return ensure_table(db, clear_record_table_ready, kCreateRoomClearRecordTable);
}

// Stops at the first failure, so the clear-record table is attempted only when the deleted-message
// table is there.
db::DbResult<void> ensure_bookkeeping_tables(db::Executor& db) {
    if (auto created = ensure_deleted_message_table(db); !created) return created;
    return ensure_room_clear_record_table(db);
}

std::optional<std::int64_t> numeric_message_id(std::string_view id) { return parse_decimal<std::int64_t>(id); }

// The test for a single message, with the same verdicts as `filter_rows` gives for many: true
// means leave it out. The deleted list is asked first, so the clear record is read only for a
// message that is not on it.
db::DbResult<bool> deleted_message_filter(db::Executor& db, const std::string& message_id, const std::string& room_id,
                                          const std::string& login_uid, std::optional<std::int64_t> send_time) {
    if (auto created = ensure_deleted_message_table(db); !created) return unexpected(std::move(created).error());
    auto deleted = db.fetch_optional("SELECT 1 FROM im_deleted_message WHERE id = ? AND login_uid = ? LIMIT 1",
                                     {message_id, login_uid});
    if (!deleted) return unexpected(std::move(deleted).error());
    if (*deleted) return true;

    if (auto created = ensure_room_clear_record_table(db); !created) return unexpected(std::move(created).error());
    auto record = db.fetch_optional(
        "SELECT cleared_at, last_cleared_msg_id FROM im_room_clear_record WHERE room_id = ? AND login_uid = ? LIMIT 1",
        {room_id, login_uid});
    if (!record) return unexpected(std::move(record).error());
    if (!*record) return false;
    return cleared_away(**record, message_id, send_time);
}

// Does not report whether a row was hit: an UPDATE that matches no key succeeds with nothing
// changed.
db::DbResult<void> update_thumbnail_path(db::Executor& db, const std::string& message_id, const std::string& login_uid,
                                         const std::optional<std::string>& path) {
    auto r = db.execute("UPDATE im_message SET thumbnail_path = ? WHERE id = ? AND login_uid = ?",
                        {path, message_id, login_uid});
    if (!r) return unexpected(std::move(r).error());
    return {};
}

// ---- time blocks ----

std::optional<std::int64_t> time_block_after(std::optional<std::int64_t> previous, std::int64_t send_time) {
    // The first message of a room gets 1. Otherwise the gap itself is the value: sent exactly
    // `kTimeBlockGapMs` after the previous message it yields `kTimeBlockGapMs`, one less yields
    // none. A message older than `previous` has a negative gap and yields none too.
    if (!previous) return 1;
    std::int64_t gap = send_time - *previous;
    if (gap >= kTimeBlockGapMs) return gap;
    return std::nullopt;
}

// The result is the time block for the message, not the earlier message itself. The search leaves
// out the message's own id, so a stored copy does not count as its predecessor, and the strict <
// passes over others with the same send time. Rows without a send time fail that comparison and
// are never picked.
CResult<std::optional<std::int64_t>> find_last_message(db::Executor& db, const std::string& room_id,
                                                       const std::string& message_id, const std::string& login_uid,
                                                       std::int64_t send_time) {
    auto row = db.fetch_optional(
        "SELECT send_time FROM im_message WHERE room_id = ? AND login_uid = ? AND id <> ? AND send_time < ? "
        "ORDER BY send_time DESC LIMIT 1",
        {room_id, login_uid, message_id, send_time});
    if (!row) return unexpected(CommonError::wrap("Failed to find last message", row.error()));
    if (!*row) return time_block_after(std::nullopt, send_time);
    auto previous = (*row)->get_i64("send_time");
    if (!previous) return unexpected(CommonError::wrap("Failed to find last message", previous.error()));
    return time_block_after(*previous, send_time);
}

// Empty if the room has no rows, or if none of them has a send time: SQLite sorts NULL below every
// number, so in descending order such a row comes first only when there is nothing else.
db::DbResult<std::optional<std::int64_t>> newest_send_time(db::Executor& db, const std::string& room_id,
                                                           const std::string& login_uid) {
    auto row = db.fetch_optional(
        "SELECT send_time FROM im_message WHERE room_id = ? AND login_uid = ? ORDER BY send_time DESC LIMIT 1",
        {room_id, login_uid});
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return std::optional<std::int64_t>();
    return (*row)->get<std::optional<std::int64_t>>("send_time");
}

// ---- storing one message ----

CResult<MessageRow> save_message_row(db::Executor& tx, MessageRow row) {
    // Replaces the row by delete and insert, so the caller should pass a transaction: after a
    // failure past the delete, only a rollback brings the old row back. The row is returned with
    // the thumbnail path and time block that were written.
    MessageModel& m = row.model;
    auto rejected = deleted_message_filter(tx, m.id, m.room_id, m.login_uid, m.send_time);
    if (!rejected) return unexpected(CommonError(std::move(rejected).error()));
    // A message that was deleted or cleared is returned unchanged as a success, without anything
    // being written. The caller cannot tell this from a stored one by the result.
    if (*rejected) return row;

    auto stored = entity::find_by_key<message::Entity>(tx, {m.id, m.login_uid});
    if (!stored) return unexpected(CommonError::wrap("Failed to find message", stored.error()));

    // Has to come before the delete, which takes the stored path with it. A path that the new row
    // brings along wins, and the query is skipped.
    if (!row.thumbnail_path) {
        auto kept = tx.fetch_optional("SELECT thumbnail_path FROM im_message WHERE id = ? AND login_uid = ? LIMIT 1",
                                      {m.id, m.login_uid});
        if (!kept) return unexpected(CommonError(std::move(kept).error()));
        if (*kept) {
            auto path = (*kept)->get_opt_text("thumbnail_path");
            if (!path) return unexpected(CommonError(std::move(path).error()));
            row.thumbnail_path = std::move(*path);
        }
    }

    if (*stored) {
        auto deleted = entity::delete_where<message::Entity>(tx, entity::key_condition<message::Entity>(),
                                                             {m.id, m.login_uid});
        if (!deleted) return unexpected(CommonError::wrap("Failed to delete existing message", deleted.error()));
    }

    // A block that came with the message is kept, and a message without a send time gets none, as
    // there is no gap to measure.
    if (!m.time_block && m.send_time) {
        auto block = find_last_message(tx, m.room_id, m.id, m.login_uid, *m.send_time);
        if (!block) return unexpected(std::move(block).error());
        m.time_block = *block;
    }

    auto inserted = entity::insert<message::Entity>(tx, entity::to_active<message::Entity>(m));
    if (!inserted) return unexpected(CommonError(std::move(inserted).error()));
    // The model has no field for the path, so the entity insert cannot write it and a second
    // statement on the same key does.
    if (auto written = update_thumbnail_path(tx, m.id, m.login_uid, row.thumbnail_path); !written)
        return unexpected(CommonError(std::move(written).error()));
    return row;
}

// ---- keyword searches ----

namespace {

// Goes beyond ASCII, for example to the no-break space (0xA0) and the ideographic space (0x3000).
// The zero-width space 0x200B is just past the range that ends at 0x200A and does not count.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length; an invalid byte counts as itself, one byte long.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The caller must keep `i` below the size. The high bits of the first byte give the length:
    // for E4 BD A0 it is 3, the first byte contributes 4, and adding six bits each time gives
    // 0x13D and then 0x4F60.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // Covers a stray continuation byte and a sequence cut off by the end of the text. The length
    // is never 0, so loops that step by it do advance.
    if (len == 0 || i + len > s.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        // Only the first byte of a broken sequence is consumed; decoding resumes at the very next
        // byte, so a valid character after it is not swallowed.
        if ((cont & 0xC0) != 0x80) return {b, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len};
}

// The counterpart of `decode_at`: the size of the code point picks one to four bytes. 0xE9 becomes
// 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Made once and kept for the life of the process, apart from the global locale, so lower-casing
// beyond ASCII does not depend on the user's settings. If the system has neither locale the result
// is null, and `unicode_lower` then changes ASCII letters only.
locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}  // namespace

// Works inwards from both ends and leaves space between words alone. Text made up only of space is
// used up by the first loop; the second then does not run and the result is empty.
std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode_at(text, begin);
        if (!unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Stepping back over continuation bytes may stop at a byte whose character does not reach
        // `end`. Such a broken tail is no space, so trimming stops there.
        auto [c, len] = decode_at(text, start);
        if (start + len != end || !unicode_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        auto [c, len] = decode_at(text, i);
        // A valid character of 0x80 or above takes at least two bytes, so a length of 1 with such
        // a value can only be an invalid byte. Encoding it as a code point would change the text.
        if (len == 1 && c >= 0x80) {
            out += text[i];  // not UTF-8: kept as it is
        } else {
            // One code point is mapped to one, but its lower form may need a different number of
            // bytes, so offsets in the result need not fit the original text.
            char32_t lower = c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c)))
                             : loc     ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc))
                                       : c;
            append_utf8(out, lower);
        }
        i += len;
    }
    return out;
}

std::string body_member_sql(std::string_view path) {
    // JSON_EXTRACT raises an error on malformed JSON, which would fail the whole search because of
    // one plain-text body; the CASE yields NULL for such a row instead. The path is placed between
    // single quotes as it is, not bound, so it has to be a fixed path such as $.content without a
    // quote in it.
    return fmt::format("CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '{}') END", path);
}

// ---- the download's store ----

CResult<void> save_messages_batch(db::Executor& db, std::vector<MessageRow> rows, BatchHints* hints) {
    // Order matters here: filter, remove duplicates, look up the stored rows, delete them, carry
    // over their paths, insert. Unlike `save_message_row` it computes no time blocks; rows keep
    // the one they came with. It opens no transaction, so undoing a partial save is up to the
    // caller.
    auto filtered = filter_rows(db, std::move(rows), hints);
    if (!filtered) return unexpected(std::move(filtered).error());
    std::vector<MessageRow> kept = std::move(*filtered);
    if (kept.empty()) return {};
    // A server list that holds one message twice would otherwise make the insert fail on the key.
    keep_last_of_each_key(kept);

    // The stored rows of these keys, with their thumbnail paths; none to look for when the store
    // began on an empty cache and stored none of these keys since.
    std::map<std::string, std::vector<std::string>> ids;
    // The lookup is skipped only if the hints hold a key set and no row of this chunk is in it.
    // One repeated key is enough to look up the whole chunk.
    const bool may_be_stored = !hints || !hints->stored_keys ||
                               std::any_of(kept.begin(), kept.end(), [&](const MessageRow& r) {
                                   return stored_since(*hints, r.model);
                               });
    if (may_be_stored)
        for (const auto& row : kept) ids[row.model.login_uid].push_back(row.model.id);
    // An entry means that the row exists, even when its path is NULL and the optional empty. The
    // delete below depends on this, as it goes by the keys found here.
    KeyMap<std::optional<std::string>> stored;
    auto looked_up = per_login_uid(ids, [&](const std::string& marks, const db::Params& params) -> db::DbResult<void> {
        auto found = db.fetch_all("SELECT id, thumbnail_path FROM im_message WHERE login_uid = ? AND id IN (" + marks + ")",
                                  params);
        if (!found) return unexpected(std::move(found).error());
        const auto& login_uid = std::get<std::string>(params.front().value());
        for (const auto& r : *found) {
            auto id = r.get<std::string>("id");
            if (!id) return unexpected(std::move(id).error());
            auto path = r.get_opt_text("thumbnail_path");
            if (!path) return unexpected(std::move(path).error());
            stored.emplace(Key{std::move(*id), login_uid}, std::move(*path));
        }
        return {};
    });
    if (!looked_up) return unexpected(std::move(looked_up).error());

    if (!stored.empty()) {
        std::map<std::string, std::vector<std::string>> existing;
        for (const auto& [key, path] : stored) existing[key.second].push_back(key.first);
        auto deleted = per_login_uid(existing, [&](const std::string& marks, const db::Params& params) -> db::DbResult<void> {
            auto r = db.execute("DELETE FROM im_message WHERE login_uid = ? AND id IN (" + marks + ")", params);
            if (!r) return unexpected(std::move(r).error());
            return {};
        });
        if (!deleted) return unexpected(CommonError::wrap("Failed to delete existing messages", deleted.error()));
        VK_DEBUG(kTarget, "Deleted {} existing messages", stored.size());
    }

    for (auto& row : kept) {
        // A path from the new row wins over the stored one. Moving the stored path is fine because
        // each key occurs only once in `kept` by now.
        if (row.thumbnail_path) continue;
        if (auto it = stored.find(Key{row.model.id, row.model.login_uid}); it != stored.end())
            row.thumbnail_path = std::move(it->second);
    }

    // Noted before the insert moves the rows' texts away.
    if (hints && hints->stored_keys)
        for (const auto& row : kept) (*hints->stored_keys)[row.model.login_uid].insert(row.model.id);
    // 1000 rows become three statements with 400, 400 and 200 groups of marks.
    for (std::size_t begin = 0; begin < kept.size(); begin += kRowsPerStatement) {
        std::size_t n = std::min(kRowsPerStatement, kept.size() - begin);
        db::Params params;
        params.reserve(n * kInsertColumnCount);
        for (std::size_t i = begin; i < begin + n; ++i) append_insert_params(params, kept[i]);
        auto inserted = db.execute(insert_statement(n), params);
        if (!inserted) return unexpected(CommonError::wrap("Failed to batch insert messages", inserted.error()));
    }
    return {};
}

namespace {

// Whether any account of the rows has rows of `table`.
db::DbResult<bool> any_row_of(db::Executor& db, std::string_view table, const std::vector<std::string>& uids) {
    // Asks for at most one row per account and stops at the first hit. The table name is joined
    // into the SQL, since SQLite cannot bind names, so it must be a fixed name from the code.
    for (const auto& uid : uids) {
        auto found = db.fetch_optional("SELECT 1 FROM " + std::string(table) + " WHERE login_uid = ? LIMIT 1", {uid});
        if (!found) return unexpected(std::move(found).error());
        if (*found) return true;
    }
    return false;
}

// Taken once before the first chunk and relied on for the whole run, so nothing else may add rows
// for these accounts to the three tables meanwhile. The bookkeeping tables are created first,
// because probing a missing table would be an error.
db::DbResult<BatchHints> batch_hints(db::Executor& db, const std::vector<MessageRow>& rows) {
    std::vector<std::string> uids;
    for (const auto& row : rows)
        if (std::find(uids.begin(), uids.end(), row.model.login_uid) == uids.end()) uids.push_back(row.model.login_uid);
    if (auto created = ensure_deleted_message_table(db); !created) return unexpected(std::move(created).error());
    if (auto created = ensure_room_clear_record_table(db); !created) return unexpected(std::move(created).error());
    BatchHints hints;
    auto deleted = any_row_of(db, "im_deleted_message", uids);
    if (!deleted) return unexpected(std::move(deleted).error());
    auto cleared = any_row_of(db, "im_room_clear_record", uids);
    if (!cleared) return unexpected(std::move(cleared).error());
    auto stored = any_row_of(db, "im_message", uids);
    if (!stored) return unexpected(std::move(stored).error());
    hints.any_deleted = *deleted;
    hints.any_cleared = *cleared;
    // An empty set means that the cache began empty and the run can track its own keys. No set at
    // all means older rows exist, and each chunk has to look for them.
    if (!*stored) hints.stored_keys.emplace();
    return hints;
}

}  // namespace

CResult<void> save_messages_in_batches(db::Executor& db, std::vector<MessageRow> rows,
                                       std::chrono::milliseconds time_limit) {
    const std::size_t total = rows.size();
    if (total == 0) return {};

    // The steady clock is used because a change of the system time must not shorten or stretch the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    // The limit also cuts a running statement short, not only the gap between chunks.
    if (auto set = db.set_deadline(deadline); !set) return unexpected(CommonError(std::move(set).error()));
    // Lifts the deadline on every way out of the function. Left in place, it would also cut short
    // later, unrelated statements on this executor. A failure to lift it is ignored, as a
    // destructor has no way to return it.
    struct Lift {
        db::Executor& db;
        ~Lift() { (void)db.set_deadline(std::nullopt); }
    } lift{db};
    auto timed_out = [&] {
        if (std::chrono::steady_clock::now() < deadline) return false;
        VK_ERROR(kTarget, "Batch save messages timeout");
        return true;
    };
    auto timeout_error = [] {
        return CommonError::general("Batch save messages operation timeout, please check database connection status");
    };

    if (total <= kDownloadChunkSize) {
        // A list that fits in one chunk is saved without hints, so each lookup is made for it.
        auto saved = save_messages_batch(db, std::move(rows));
        // Time is checked before the result: a statement cut short by the deadline comes back as a
        // database error, and the caller should see the timeout instead. A save that finished too
        // late is reported as a timeout as well.
        if (timed_out()) return unexpected(timeout_error());
        if (!saved) return saved;
        VK_INFO(kTarget, "Message processing completed, total {} items", total);
        return {};
    }

    // Has to run before the loop, which moves the rows, login uids included, out of the vector.
    auto hints = batch_hints(db, rows);
    if (!hints) return unexpected(CommonError(std::move(hints).error()));

    std::size_t number = 0;
    for (std::size_t begin = 0; begin < total; begin += kDownloadChunkSize) {
        if (timed_out()) return unexpected(timeout_error());
        ++number;
        std::size_t n = std::min(kDownloadChunkSize, total - begin);
        VK_INFO(kTarget, "Processing batch {} of messages, total {} items", number, n);
        std::vector<MessageRow> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                                      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin + n)));
        // The same hints go to every chunk and gather the stored keys, so a message that turns up
        // again in a later chunk is found and replaced instead of failing on the key.
        auto saved = save_messages_batch(db, std::move(chunk), &*hints);
        if (!saved) {
            // As above, an expired deadline takes precedence over the error it caused; other
            // errors carry the batch number, which counts from 1.
            if (timed_out()) return unexpected(timeout_error());
            return unexpected(CommonError::wrap(fmt::format("Failed to process batch {} of messages", number),
                                                saved.error()));
        }
    }
    // The check at the top of the loop does not cover the last chunk, so running over the limit
    // there is caught here.
    if (timed_out()) return unexpected(timeout_error());
    VK_INFO(kTarget, "All message batch processing completed, total {} items", total);
    return {};
}

}  // namespace veko::repository::im_message_repository
