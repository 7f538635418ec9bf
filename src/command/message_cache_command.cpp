// The message cache's commands other than the download: save_msg, send_msg and its background
// send, page_msg, the deletions, the recall and the statistics.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "command/message_command.h"
#include "command/server_call.h"
#include "command/token_helper.h"
#include "core/text.h"
#include "database/db.h"
#include "entity/entity.h"
#include "log/log.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
namespace message = entity::im_message;
using repo::MessageModel;
using repo::MessageRow;

constexpr const char* kTarget = "veko_app_lib::command::message_command";
// The recall logs its progress lines under this target and its failures under kTarget, so a log
// filter by target must name both to follow one recall.
constexpr const char* kRepoTarget = "veko_app_lib::repository::im_message_repository";
// The two lines of the store retry, one target for database writes whoever the caller is.
constexpr const char* kWriteTarget = "veko_app_lib::database::write";

// The count includes the first try, so a store that stays locked waits twice, 80 ms and then 160
// ms, before its third and last try.
constexpr int kMaxStoreAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{80};

// Wall-clock milliseconds since the epoch. The clock can be set back while the program runs, so
// two calls in a row need not give rising values.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Works on the error's display text, lower-cased so that its letter case does not matter. The
// match is on the whole phrase: "database table is locked" does not count, and a failure whose
// text has neither phrase is not retried.
bool names_locked_database(const std::string& text) {
    const std::string lower = fw::to_lower(text);
    return lower.find("database is locked") != std::string::npos || lower.find("database is busy") != std::string::npos;
}

// One attempt at storing a row, with no waiting of its own; save_with_lock_retry calls it again
// when the database was locked. The write lock covers everything up to the commit and is released
// on return, so a retry's pause never holds other writers back.
CResult<MessageRow> store_once(AppData& app_data, const MessageRow& row) {
    // The write lock is taken before the connection guard. Code that needs both should keep this
    // order, since taking them the other way round could leave two threads waiting for each other.
    std::lock_guard write(*app_data.db_write_lock);
    auto conn = app_data.db_conn->read();
    // Created outside the transaction, so a rollback never takes a table away behind its flag.
    if (auto created = repo::ensure_bookkeeping_tables(**conn); !created)
        return unexpected(CommonError(std::move(created).error()));
    // Declared after the connection guard and therefore destroyed before it, so a rollback on an
    // early return still finds the connection held.
    auto tx = (*conn)->begin();
    if (!tx) return unexpected(CommonError(std::move(tx).error()));
    auto stored = repo::save_message_row(*tx, row);
    if (!stored) return stored;  // the transaction rolls back as it goes
    // SQLite can report a busy database as late as the commit, so its result is passed on like
    // that of the statements and can lead to a retry.
    if (auto committed = tx->commit(); !committed) return unexpected(CommonError(std::move(committed).error()));
    return stored;
}

// The page's result of one send, answered on exactly one of its channels.
struct SendTask {
    // Starts as the row send_msg stored. After an accepted send its body, and possibly its
    // thumbnail path, are overwritten from the server's echo.
    MessageRow row;
    // The id the page gave the message. It is kept apart because the stored row may be renamed to
    // the server's id, while the page still knows the message by this one.
    std::string local_id;
    std::string login_uid;
    ChatMessageReq req;
    fw::Channel success;
    fw::Channel error;
    // Shared ownership, because the task runs on after send_msg has returned and must keep the
    // connection and the request client alive by itself.
    std::shared_ptr<fw::RwLock<db::Connection>> db_conn;
    std::shared_ptr<fw::Mutex<ImRequestClient>> request_client;
};

// Rewrites the local row after the server's answer. When the server's copy is already stored under
// the new id (its push or a download came first) the local row is folded into it, so no "pending"
// row stays beside it.
CResult<MessageModel> write_send_outcome(db::Executor& db, const SendTask& task, MessageModel updated,
                                         const std::optional<std::string>& thumbnail) {
    // A reference into `updated`, so `updated` must not be moved from while new_id is still needed
    // by the statements below.
    const std::string& new_id = updated.id;
    // The ids are equal after a failed send, or when the server kept the local id. There is then
    // no second row to look for, and the plain update at the end does the work.
    if (new_id != task.local_id) {
        auto existing = entity::find_by_key<message::Entity>(db, {new_id, task.login_uid});
        if (!existing) return unexpected(CommonError(std::move(existing).error()));
        if (*existing) {
            // Gathers the steps of the fold so that their database errors are converted in one
            // place. A delete without the following update would lose the send's outcome, so the
            // caller passes a transaction when the id changes.
            auto merged = [&]() -> db::DbResult<void> {
                auto removed = db.execute("DELETE FROM im_message WHERE id = ? AND login_uid = ?",
                                          {task.local_id, task.login_uid});
                if (!removed) return unexpected(std::move(removed).error());
                auto r = db.execute(
                    "UPDATE im_message SET body = ?, send_status = ?, time_block = ? WHERE id = ? AND login_uid = ?",
                    {updated.body, updated.send_status, updated.time_block, new_id, task.login_uid});
                if (!r) return unexpected(std::move(r).error());
                // The stored copy may already hold a downloaded thumbnail; only a path of ours replaces it.
                if (thumbnail) return repo::update_thumbnail_path(db, new_id, task.login_uid, thumbnail);
                return {};
            }();
            if (!merged) return unexpected(CommonError(std::move(merged).error()));
            // The answer starts from the stored copy and takes over the same three columns the
            // UPDATE wrote. A column added to one list has to be added to the other, or the page
            // would be told something the database does not hold.
            MessageModel row = std::move(**existing);
            row.body = updated.body;
            row.send_status = updated.send_status;
            row.time_block = updated.time_block;
            return row;
        }
    }
    // Serves both outcomes. With local id "t1" and server id "900" the row's key changes from t1
    // to 900; after a failed send new_id is still "t1", so the id is set to itself and just the
    // other columns change.
    auto r = db.execute(
        "UPDATE im_message SET id = ?, body = ?, send_status = ?, time_block = ? WHERE id = ? AND login_uid = ?",
        {new_id, updated.body, updated.send_status, updated.time_block, task.local_id, task.login_uid});
    if (!r) return unexpected(CommonError(std::move(r).error()));
    // The row has been renamed by now, so the path has to be written under new_id; the local id
    // would no longer find it.
    if (auto written = repo::update_thumbnail_path(db, new_id, task.login_uid, thumbnail); !written)
        return unexpected(CommonError(std::move(written).error()));
    return updated;
}

// Runs in the background and owns everything it needs: it sends the request, stores changed
// tokens, brings the local row in line with the reply and then answers the page. Each way out
// sends on exactly one channel, so a new early return must send as well.
void send_message_task(SendTask task) {
    // Taken before the request, which may leave other tokens in the client, so that persist_tokens
    // gets the earlier pair to compare with. Both token helpers are given the mutex itself, so
    // they are called while this function does not hold it.
    const TokenPair before = read_tokens(*task.request_client);
    // Three states are told apart: an error, a success without a message, and a success with one.
    // Just the last counts as accepted below.
    ImRequestClient::RequestResult<MessageResp> reply = std::optional<MessageResp>();
    {
        // The client stays locked for the whole request, so other users of the same mutex wait for
        // it. The block ends before the database work, which does not need the client.
        auto client = task.request_client->lock();
        // The echo is read with a key given twice refused at every level, as the record demands.
        std::optional<MessageResp> echoed;
        auto sent = client->request_reading(UrlKind::SendMsg, to_json(task.req), std::nullopt,
                                            [&](const std::string& text) -> Result<ApiEnvelope, std::string> {
                                                // Clears what an earlier run of this reader may have
                                                // left, so that a message from one response text
                                                // cannot be taken for the answer in the next.
                                                echoed.reset();
                                                auto doc = entity::parse_json_rejecting_duplicate_keys(text);
                                                if (!doc) return unexpected("error decoding response body: " + doc.error());
                                                auto env = read_api_envelope(std::move(*doc));
                                                // An unreadable envelope, or one without data, goes
                                                // back as it is. `echoed` stays empty then, so even
                                                // a request that counts as successful is treated as
                                                // not accepted.
                                                if (!env || !env->data) return env;
                                                auto resp = read_message_resp(*env->data);
                                                // The message leaves through the captured `echoed`
                                                // and not through the return value, so the envelope
                                                // no longer has to carry the data.
                                                env->data.reset();
                                                if (!resp) return unexpected("error decoding response body: " + resp.error());
                                                echoed = std::move(*resp);
                                                return env;
                                            });
        if (sent) reply = std::move(echoed);
        else reply = unexpected(std::move(sent).error());
    }
    // Called for failed sends too, since the tokens may have changed even though the message did
    // not get through.
    persist_tokens(before, *task.request_client, *task.db_conn, task.login_uid);

    const bool accepted = reply.ok() && reply->has_value();
    std::optional<std::string> new_id;
    if (accepted) {
        Message& echoed = (**reply).message;
        new_id = echoed.id;
        // After an accepted send the server's body replaces the local one completely: an echo
        // without a body leaves the stored body null. A failed send skips this block and keeps the
        // text the user wrote.
        task.row.model.body.reset();
        if (echoed.body) {
            task.row.model.body = echoed.body->dump(-1, ' ', false, Json::error_handler_t::replace);
            // The echoed path is taken over only if it passes the check for this user. Otherwise
            // the path send_msg derived from the page's own body stays.
            if (auto path = repo::trusted_thumbnail_path(repo::thumbnail_path_from_body(*echoed.body), task.login_uid))
                task.row.thumbnail_path = std::move(path);
        }
    }

    auto outcome = [&]() -> CResult<MessageRow> {
        auto conn = task.db_conn->read();
        db::Executor& db = **conn;
        // Read again instead of relying on task.row, because the message may have been deleted
        // while the request was under way. In that case nothing is written and the page gets the
        // local id on the error channel.
        auto stored = entity::find_by_key<message::Entity>(db, {task.local_id, task.login_uid});
        if (!stored) return unexpected(CommonError::wrap("Failed to find message", stored.error()));
        if (!*stored) return unexpected(CommonError::general("Message not found"));

        // Starting from the stored row keeps columns that changed since the send began; just the
        // time block, status, body and id are overwritten here.
        MessageModel updated = std::move(**stored);
        // Worked out while the row is still stored under its local id, which is the id passed to
        // the lookup. It therefore has to come before write_send_outcome renames the row.
        if (task.row.model.send_time) {
            auto block = repo::find_last_message(db, updated.room_id, task.local_id, task.login_uid,
                                                 *task.row.model.send_time);
            if (!block) return unexpected(std::move(block).error());
            updated.time_block = *block;
        }
        updated.send_status = accepted ? "success" : "fail";
        updated.body = task.row.model.body;
        if (accepted) {
            // An echo without an id ends here before anything is written, so the stored row keeps
            // the state send_msg gave it.
            if (!new_id) return unexpected(CommonError::request("Message ID is None for successful status"));
            updated.id = *new_id;
        }
        std::optional<std::string> thumbnail = task.row.thumbnail_path;
        if (new_id && *new_id != task.local_id) {
            // Folding two rows into one must not stop half-way.
            auto tx = (*conn)->begin();
            if (!tx) return unexpected(CommonError(std::move(tx).error()));
            auto written = write_send_outcome(*tx, task, std::move(updated), thumbnail);
            if (!written) return unexpected(std::move(written).error());
            if (auto committed = tx->commit(); !committed) return unexpected(CommonError(std::move(committed).error()));
            return MessageRow{std::move(*written), thumbnail};
        }
        // The id does not change on this path, so no second row can be involved and the statements
        // run directly on the connection.
        auto written = write_send_outcome(db, task, std::move(updated), thumbnail);
        if (!written) return unexpected(std::move(written).error());
        return MessageRow{std::move(*written), thumbnail};
    }();

    // The page learns just which message failed; the reason goes to the log. This also covers a
    // message the server accepted but whose local row could not be updated.
    if (!outcome) {
        VK_ERROR(kTarget, "{}", outcome.error().debug());
        task.error.send(OrderedJson(task.local_id));
        return;
    }
    if (!accepted) {
        // Refused or not delivered: the page hears it on the error channel, with the id it knows.
        task.error.send(OrderedJson(task.local_id));
        return;
    }
    // The stored row for the answer, with the thumbnail a stored copy may have had.
    MessageRow answer = std::move(*outcome);
    // The connection is taken anew, as the guard inside the lambda above is already gone. A failed
    // lookup is no reason to report a failed send: the answer then goes out without a thumbnail.
    if (!answer.thumbnail_path) {
        auto conn = task.db_conn->read();
        std::vector<MessageModel> one{answer.model};
        if (auto paired = repo::query_thumbnail_path(**conn, std::move(one)); paired && !paired->empty())
            answer.thumbnail_path = paired->front().thumbnail_path;
    }
    // The row may carry the server's id by now, so the local id is passed beside it.
    task.success.send(to_json(repo::build_message_responses(std::move(answer), task.local_id)));
}

// ---- paging ----

// The room's number of rows for the user: kept per room by triggers, or counted where a file
// lacks the table.
db::DbResult<std::int64_t> room_message_count(db::Executor& db, const std::string& room_id, const std::string& uid) {
    // A query that succeeds without a row means the room has no messages and gives 0. A query that
    // fails, for instance because the table does not exist, falls through to counting the messages
    // themselves.
    auto kept = db.fetch_optional(
        "SELECT message_count FROM im_message_room_count WHERE login_uid = ? AND room_id = ? LIMIT 1", {uid, room_id});
    if (kept) {
        if (!*kept) return std::int64_t{0};
        return (*kept)->get_i64("message_count");
    }
    return entity::count<message::Entity>(db, "WHERE room_id = ? AND login_uid = ?", {room_id, uid});
}

// A negative total is raised to 0 before the cast, since -1 as an unsigned 64-bit number would
// reach the page as 18446744073709551615.
OrderedJson page_answer(const std::string& cursor, bool is_last, OrderedJson list, std::int64_t total) {
    OrderedJson out = OrderedJson::object();
    out["cursor"] = cursor;
    out["isLast"] = is_last;
    out["list"] = std::move(list);
    out["total"] = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    return out;
}

// A deletion of rows and the bookkeeping row that keeps them from coming back.
struct Deletion {
    // Creates the bookkeeping table that record_sql writes to, so the two have to name the same
    // table.
    db::DbResult<void> (*ensure_table)(db::Executor&);
    // SQL text whose placeholders are filled from `params` in order; record_sql and record_params
    // form a second, separate pair. Values belong in the parameters and not in the text.
    std::string where;
    db::Params params;
    std::string record_sql;
    db::Params record_params;
    std::string delete_failed;  // the log line's text before the error, per failing step
    std::string record_failed;
};

// Deletes and records in one transaction: a deleted message without its record would come back
// with the next download. The bookkeeping table is made before it, so a rollback cannot take the
// table away behind its flag. Answers the number of deleted rows, or the error text (logged).
Result<std::uint64_t, std::string> delete_with_record(const db::Connection& conn, const Deletion& d) {
    auto failed = [](const std::string& step, CommonError e) -> Result<std::uint64_t, std::string> {
        VK_ERROR(kTarget, "{}: {}", step, e.display());
        return unexpected(e.display());
    };
    if (auto created = d.ensure_table(*conn); !created) return failed(d.record_failed, std::move(created).error());
    auto tx = conn->begin();
    if (!tx) return failed(d.delete_failed, std::move(tx).error());
    // Matching no rows is not an error: the result is then 0 and the record is still written,
    // which also covers a message that is not stored here yet.
    auto deleted = entity::delete_where<message::Entity>(*tx, d.where, d.params);
    if (!deleted) return failed(d.delete_failed, std::move(deleted).error());
    auto recorded = tx->execute(d.record_sql, d.record_params);
    // Returning before the commit undoes the deletion above as well, so the rows stay when their
    // record cannot be written.
    if (!recorded) return failed(d.record_failed, std::move(recorded).error());
    if (auto committed = tx->commit(); !committed) return failed(d.record_failed, std::move(committed).error());
    return *deleted;
}

// The preview of a body in the statistics: at most 200 bytes, cut before a character that would
// not fit whole.
std::string body_preview(const std::string& body) {
    constexpr std::size_t kMax = 200;
    if (body.size() <= kMax) return body;
    // The byte at `end` is the first one cut off. In UTF-8 a byte of the form 10xxxxxx continues a
    // character, so `end` moves back to that character's first byte. A three-byte character at 199
    // to 201 makes it go from 200 to 199, and the character is dropped whole.
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    // The dots come on top of the limit, so a shortened preview can be up to 203 bytes long.
    return body.substr(0, end) + "...";
}

// Parses without exceptions, so a body that is not JSON, or is JSON but no object, simply gives
// false. The name must be a string with at least one character that is not white space: "a.txt"
// counts, "  " does not.
bool has_file_name(const std::optional<std::string>& body) {
    if (!body) return false;
    Json parsed = Json::parse(*body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto it = parsed.find("fileName");
    if (it == parsed.end() || !it->is_string()) return false;
    const auto& name = it->get_ref<const std::string&>();
    return std::any_of(name.begin(), name.end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

// ---- storing ----

Result<MessageRow, std::string> save_with_lock_retry(AppData& app_data, std::string_view operation,
                                                     const MessageRow& row) {
    // The loop has no end condition of its own; every pass returns or goes on to the next attempt.
    for (int attempt = 0;; ++attempt) {
        auto stored = store_once(app_data, row);
        if (stored) return std::move(*stored);
        std::string text = stored.error().display();
        // `attempt` counts from 0. Attempts 0 and 1 may be repeated, but for attempt 2 the test 3
        // < 3 fails and the error is returned. An error of another kind returns at once, as
        // repeating it would not help.
        if (names_locked_database(text) && attempt + 1 < kMaxStoreAttempts) {
            auto delay = kRetryStep * (attempt + 1);
            VK_WARN(kWriteTarget, "[{}] database locked (attempt {}), retrying in {}ms", operation, attempt + 1,
                    delay.count());
            // Blocks the calling thread. The write lock and the connection were released when
            // store_once returned, so whoever holds the database can finish in the meantime.
            std::this_thread::sleep_for(delay);
            continue;
        }
        VK_ERROR(kWriteTarget, "[{}] database write failed: {}", operation, text);
        return unexpected(std::move(text));
    }
}

CommandResult save_msg(AppData& app_data, MessageResp data) {
    // Stored under the id '' it would be a row no page can name, and every such save would
    // replace the last one.
    if (!data.message.id || data.message.id->empty()) return unexpected(std::string("save_msg needs the message's id"));
    MessageRow row = repo::message_resp_to_model(std::move(data), signed_in_uid(app_data));
    auto stored = save_with_lock_retry(app_data, "save_msg", row);
    if (!stored) return unexpected(std::move(stored).error());
    return OrderedJson(nullptr);
}

json_read::R<ChatMessageReq> read_chat_message_req(const Json& value) {
    // The reader collects errors, so one check after the last field is enough, and `req` must not
    // be used before it. The 7 matches the number of fields read here and has to change with them.
    RecordReader r(value, "struct ChatMessageReq", 7);
    ChatMessageReq req;
    req.id = r.required<std::string>("id", json_read::as_string);
    req.room_id = r.optional<std::string>("roomId", json_read::as_string);
    req.msg_type = r.optional<std::uint8_t>("msgType", json_read::as_u8);
    req.body = r.optional<Json>("body", [](const Json& v) -> json_read::R<Json> { return v; });
    req.skip = r.optional<bool>("skip", json_read::as_bool);
    req.is_temp = r.optional<bool>("isTemp", json_read::as_bool);
    req.is_push_message = r.optional<bool>("isPushMessage", json_read::as_bool);
    if (!r.ok()) return unexpected(r.error());
    return req;
}

OrderedJson to_json(const ChatMessageReq& req) {
    OrderedJson out = OrderedJson::object();
    out["id"] = req.id;
    out["roomId"] = optional_json(req.room_id);
    out["msgType"] = optional_json(req.msg_type);
    // A missing body is sent as an explicit null, so the key is present either way. The key names
    // are the same ones read_chat_message_req accepts.
    out["body"] = req.body ? to_ordered_json(*req.body) : OrderedJson(nullptr);
    out["skip"] = optional_json(req.skip);
    out["isTemp"] = optional_json(req.is_temp);
    out["isPushMessage"] = optional_json(req.is_push_message);
    return out;
}

// Stores the message as "pending" first and returns once that is done; the result of the sending
// arrives later on one of the channels. If storing fails, the error is the return value, nothing
// is sent and neither channel is used.
CommandResult send_msg(AppData& app_data, ChatMessageReq data, fw::Channel success, fw::Channel error) {
    const std::string uid = signed_in_uid(app_data);
    // One reading of the clock for send, create and update time, so that the three agree exactly
    // in a new row.
    const std::int64_t now = now_ms();

    MessageRow row;
    row.model.id = data.id;
    row.model.uid = uid;
    row.model.room_id = data.room_id.value_or("");
    row.model.send_time = now;
    row.model.message_type = data.msg_type;
    if (data.body) {
        // Written compactly with non-ASCII text left as it is. Invalid UTF-8 is replaced, where
        // the library's default would throw an exception.
        row.model.body = data.body->dump(-1, ' ', false, Json::error_handler_t::replace);
        row.thumbnail_path = repo::thumbnail_path_from_body(*data.body);
    }
    row.model.create_time = now;
    row.model.update_time = now;
    row.model.login_uid = uid;
    row.model.send_status = "pending";

    auto stored = save_with_lock_retry(app_data, "send_msg", row);
    if (!stored) return unexpected(std::move(stored).error());
    VK_INFO(kTarget, "Message saved to local database, ID: {}", data.id);

    // Braced initialisers are evaluated from left to right, so data.id is copied into local_id
    // before `data` is moved into req. Swapping these two fields in SendTask would copy an id that
    // has already been moved from.
    SendTask task{std::move(*stored), data.id,  uid, std::move(data), std::move(success), std::move(error),
                  app_data.db_conn, app_data.request_client};
    // The lambda is mutable because it moves its task out when it runs, so it can do its work just
    // once.
    fw::runtime::spawn([task = std::move(task)]() mutable { send_message_task(std::move(task)); });
    return OrderedJson(nullptr);
}

// ---- paging ----

json_read::R<CursorPageParam> read_cursor_page_param(const Json& object) {
    RecordReader r(object, "struct CursorPageParam", 5);
    CursorPageParam page;
    page.page_size = r.required<std::uint32_t>("pageSize", json_read::as_u32);
    page.cursor = r.required<std::string>("cursor", json_read::as_string);
    page.create_id = r.optional<std::string>("createId", json_read::as_string);
    page.create_time = r.optional<std::int64_t>("createTime", json_read::as_i64);
    page.update_time = r.optional<std::int64_t>("updateTime", json_read::as_i64);
    if (!r.ok()) return unexpected(r.error());
    return page;
}

json_read::R<CursorPageMessageParam> read_cursor_page_message_param(const Json& value) {
    // Checked before the readers start, so that a value of the wrong shape is reported under the
    // outer record's name.
    if (!value.is_object()) return unexpected(json_read::invalid_type(value, "struct CursorPageMessageParam"));
    RecordReader r(value, "struct CursorPageMessageParam", 1);
    CursorPageMessageParam param;
    param.room_id = r.required<std::string>("roomId", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    // The paging fields lie beside roomId in the same object, as in
    // {"roomId":"7","pageSize":20,"cursor":""}, not in a nested one. A bad roomId is reported
    // before a bad paging field.
    auto page = read_cursor_page_param(value);
    if (!page) return unexpected(std::move(page).error());
    param.page = std::move(*page);
    return param;
}

// Reads backwards from the newest message or from the cursor by id, then puts the page in order of
// send time and works out a time block per row. An empty cursor asks for the newest page, and the
// total covers the whole room whatever the page.
CommandResult page_msg(AppData& app_data, const CursorPageMessageParam& param) {
    const std::string uid = signed_in_uid(app_data);
    const auto& page = param.page;

    std::int64_t total = 0;
    std::vector<MessageRow> rows;
    std::string cursor;
    bool is_last = true;
    {
        // The guard lives for this block only, because the loop further down takes the connection
        // again for its own lookups.
        auto conn = app_data.db_conn->read();
        db::Executor& db = **conn;
        auto counted = room_message_count(db, param.room_id, uid);
        if (!counted) return unexpected("Failed to query message count: " + counted.error().text);
        total = *counted;

        // Ids compare by their numeric value, as they are ordered, with the text as a tiebreak
        // among ids of one value; so a page never skips what lies between it and the previous one.
        std::string where = "WHERE room_id = ? AND login_uid = ?";
        db::Params params{param.room_id, uid};
        if (!page.cursor.empty()) {
            // Written so that the index on the numeric id can seek to the cursor.
            where += " AND CAST(id AS INTEGER) <= CAST(? AS INTEGER) AND (CAST(id AS INTEGER) < CAST(? AS INTEGER) OR id < ?)";
            // The cursor is bound three times, once per placeholder. For cursor "250" a row with
            // id 249 passes and 251 does not; a row whose id also has the value 250 passes just if
            // its text sorts before "250", as "0250" does. The cursor row itself is therefore not
            // repeated.
            params.emplace_back(page.cursor);
            params.emplace_back(page.cursor);
            params.emplace_back(page.cursor);
        }
        // Rows still under a local id never reached the server: their id says nothing of their
        // place, so they come with the newest page, placed by their send time.
        const std::string unsent = "send_status IN ('pending', 'fail') AND CAST(id AS INTEGER) = 0";
        where += " AND NOT (" + unsent + ")";
        where += " ORDER BY CAST(id AS INTEGER) DESC, id DESC LIMIT ?";
        // Bound last because LIMIT is the last placeholder; the condition on unsent rows added in
        // between has none.
        params.emplace_back(static_cast<std::int64_t>(page.page_size));
        auto found = entity::find<message::Entity>(db, where, params);
        if (!found) return unexpected("Failed to query message list: " + found.error().text);

        // Counted before the unsent rows are added, as they would make a short page look full.
        // With a page size of 20, 19 rows mean the end, while 20 mean there may be more; if there
        // are none, the next page comes back empty and is marked last.
        const std::size_t n = found->size();
        is_last = n == 0 || n < page.page_size;
        // The order is descending, so the last row has the lowest id, and the next page continues
        // below it. Read after the unsent rows were appended, it could be a local id with no place
        // in that order.
        if (!is_last) cursor = found->back().id;
        if (page.cursor.empty()) {
            // The page size does not limit this query, so the newest page can hold more rows than
            // were asked for.
            auto local = entity::find<message::Entity>(db, "WHERE room_id = ? AND login_uid = ? AND " + unsent,
                                                        {param.room_id, uid});
            if (!local) return unexpected("Failed to query message list: " + local.error().text);
            for (auto& row : *local) found->push_back(std::move(row));
        }
        if (found->empty()) return page_answer("", true, OrderedJson::array(), total);
        auto paired = repo::query_thumbnail_path(db, std::move(*found));
        if (!paired) return command_error(CommonError(std::move(paired).error()));
        rows = std::move(*paired);
    }

    // Rows without a send time count as 0 and come first. The sort is stable, so rows with the
    // same time keep the order they had.
    std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& b) {
        return a.model.send_time.value_or(0) < b.model.send_time.value_or(0);
    });
    OrderedJson list = OrderedJson::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // These values are copied out because the row is moved into build_message_responses just
        // below and is needed for the time block afterwards.
        const std::string room_id = rows[i].model.room_id;
        const std::string id = rows[i].model.id;
        const auto send_time = rows[i].model.send_time;
        MessageResp resp = repo::build_message_responses(std::move(rows[i]));
        // The first row of a page gets 1 without a lookup. Later rows are looked up by their send
        // time, and a row without one keeps what the response was built with.
        if (i == 0) {
            resp.time_block = 1;
        } else if (send_time) {
            auto conn = app_data.db_conn->read();
            auto block = repo::find_last_message(**conn, room_id, id, uid, *send_time);
            if (!block) return command_error(block.error());
            resp.time_block = *block;
        }
        list.push_back(to_json(resp));
    }
    return page_answer(cursor, is_last, std::move(list), total);
}

// ---- deleting ----

CommandResult delete_message(AppData& app_data, const std::string& message_id, const std::optional<std::string>& room_id) {
    const std::string uid = signed_in_uid(app_data);
    auto conn = app_data.db_conn->read();
    db::Executor& db = **conn;

    std::string room;
    if (room_id) {
        // With the room given, the message need not be stored here: the deletion is recorded even
        // if it removes nothing. Without it the room has to come from the stored row, so a missing
        // row is an error.
        room = *room_id;
    } else {
        auto stored = entity::find_by_key<message::Entity>(db, {message_id, uid});
        if (!stored) return command_error(CommonError(std::move(stored).error()));
        if (!*stored) return unexpected(std::string("消息不存在或房间信息缺失"));
        room = (*stored)->room_id;
    }

    // The record is keyed by message and user, so deleting the same message again refreshes its
    // room and time instead of failing on the existing record.
    auto deleted = delete_with_record(
        *conn, {repo::ensure_deleted_message_table, "WHERE id = ? AND login_uid = ?", {message_id, uid},
                "INSERT INTO im_deleted_message (id, room_id, login_uid, deleted_at)\n"
                "         VALUES (?, ?, ?, ?)\n"
                "         ON CONFLICT(id, login_uid) DO UPDATE SET room_id = excluded.room_id, deleted_at = excluded.deleted_at",
                {message_id, room, uid, now_ms()}, fmt::format("Failed to delete message {}", message_id),
                fmt::format("Failed to record deletion for message {} in room {}", message_id, room)});
    if (!deleted) return unexpected(std::move(deleted).error());
    VK_INFO(kTarget, "Deleted message {} for current user {} from local database", message_id, uid);
    return OrderedJson(nullptr);
}

CommandResult delete_room_messages(AppData& app_data, const std::string& room_id) {
    const std::string uid = signed_in_uid(app_data);
    auto conn = app_data.db_conn->read();
    db::Executor& db = **conn;

    // Read before the deletion, after which the room has no ids left to look at. The cast makes
    // 105 larger than 98, where as text "98" would win, and an id that does not begin with a
    // number counts as 0.
    auto last = db.fetch_optional(
        "SELECT MAX(CAST(id AS INTEGER)) as max_id FROM im_message WHERE room_id = ? AND login_uid = ?", {room_id, uid});
    std::optional<std::int64_t> max_id;
    // MAX over no rows still gives one row, holding NULL. An empty room therefore leaves max_id
    // unset, and the clear is recorded without a last message id.
    if (last && *last) {
        const db::Value* v = (*last)->find("max_id");
        if (v) {
            auto decoded = db::decode_value<std::optional<std::int64_t>>(v, "max_id");
            // A value that cannot be decoded is put back into `last`, so that the check below
            // handles it together with a failed query.
            if (!decoded) last = unexpected(std::move(decoded).error());
            else max_id = *decoded;
        }
    }
    if (!last) {
        CommonError e(std::move(last).error());
        VK_ERROR(kTarget, "Failed to query last message id for room {}: {}", room_id, e.display());
        return command_error(e);
    }
    std::optional<std::string> last_cleared = max_id ? std::optional<std::string>(std::to_string(*max_id)) : std::nullopt;

    auto deleted = delete_with_record(
        *conn, {repo::ensure_room_clear_record_table, "WHERE room_id = ? AND login_uid = ?", {room_id, uid},
                "INSERT INTO im_room_clear_record (room_id, login_uid, cleared_at, last_cleared_msg_id)\n"
                "         VALUES (?, ?, ?, ?)\n"
                "         ON CONFLICT(room_id, login_uid) DO UPDATE SET cleared_at = excluded.cleared_at, "
                "last_cleared_msg_id = excluded.last_cleared_msg_id",
                {room_id, uid, now_ms(), last_cleared}, fmt::format("Failed to delete messages for room {}", room_id),
                fmt::format("Failed to record room clear for room {} (user {})", room_id, uid)});
    if (!deleted) return unexpected(std::move(deleted).error());
    VK_INFO(kTarget, "Deleted {} messages for room {} (user {})", *deleted, room_id, uid);
    // Answers the number of deleted rows, unlike delete_message, which answers null; a room that
    // was already empty gives 0.
    return OrderedJson(*deleted);
}

// ---- recall ----

CommandResult update_message_recall_status(AppData& app_data, const std::string& message_id, std::uint8_t message_type,
                                           const std::string& message_body) {
    const std::string uid = signed_in_uid(app_data);
    auto conn = app_data.db_conn->read();
    db::Executor& db = **conn;

    VK_INFO(kRepoTarget, "[RECALL] Updating message recall status in database, message_id: {}", message_id);
    auto failed = [&](const CommonError& e) -> CommandResult {
        VK_ERROR(kTarget, "❌ [RECALL] Failed to update message recall status: {}", e.display());
        return command_error(e);
    };
    // The key includes the signed-in user, so copies of the message kept for other accounts in the
    // same database are left alone.
    auto stored = entity::find_by_key<message::Entity>(db, {message_id, uid});
    if (!stored) return failed(CommonError::wrap("Failed to find message", stored.error()));
    if (!*stored) return failed(CommonError::general("Message not found"));

    // Built from the stored row, with just the type, body and update time set anew. The send time
    // is not touched, so the recalled message keeps its place in the room.
    auto active = entity::to_active<message::Entity>(**stored);
    active.message_type.set(message_type);
    active.body.set(message_body);
    active.update_time.set(now_ms());
    auto updated = entity::update<message::Entity>(db, active);
    if (!updated) return failed(CommonError::wrap("Failed to update message recall status", updated.error()));
    VK_INFO(kRepoTarget, "[RECALL] Successfully updated message recall status in database, message_id: {}", message_id);
    return OrderedJson(nullptr);
}

// ---- statistics ----

CommandResult debug_message_stats(AppData& app_data) {
    const std::string uid = signed_in_uid(app_data);
    auto conn = app_data.db_conn->read();
    db::Executor& db = **conn;

    OrderedJson out = OrderedJson::object();
    auto total = entity::count<message::Entity>(db, "WHERE login_uid = ?", {uid});
    if (!total) return unexpected("查询总消息数失败: " + total.error().text);
    out["total_messages"] = *total;
    // Covers the types 0 to 10 with one query each and leaves out those without messages. Rows of
    // a higher type, or with none, count in the total alone, so the type counts can add up to less
    // than it.
    for (int type = 0; type <= 10; ++type) {
        auto n = entity::count<message::Entity>(db, "WHERE login_uid = ? AND message_type = ?", {uid, type});
        if (!n) return unexpected(fmt::format("查询类型 {} 消息数失败: {}", type, n.error().text));
        if (*n != 0) out["type_" + std::to_string(type)] = *n;
    }
    auto samples = entity::find<message::Entity>(
        db, "WHERE login_uid = ? AND (message_type = 4 OR message_type = 6) ORDER BY send_time DESC LIMIT 5", {uid});
    if (!samples) return unexpected("查询样例消息失败: " + samples.error().text);

    OrderedJson list = OrderedJson::array();
    for (const auto& m : *samples) {
        OrderedJson s = OrderedJson::object();
        s["id"] = m.id;
        s["message_type"] = m.message_type ? OrderedJson(*m.message_type) : OrderedJson(nullptr);
        s["room_id"] = m.room_id;
        s["sender"] = m.uid;
        s["nickname"] = m.nickname ? OrderedJson(*m.nickname) : OrderedJson(nullptr);
        s["send_time"] = m.send_time ? OrderedJson(*m.send_time) : OrderedJson(nullptr);
        // The size in bytes of the full body, even where the preview is shortened. A missing body
        // shows as length 0 with the text "null", while an empty one has length 0 and an empty
        // preview.
        s["body_length"] = m.body ? m.body->size() : 0;
        s["body_content"] = m.body ? body_preview(*m.body) : std::string("null");
        s["has_filename"] = has_file_name(m.body);
        list.push_back(std::move(s));
    }
    out["sample_file_messages"] = std::move(list);
    return out;
}

}  // namespace veko
