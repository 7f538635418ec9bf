#include "command/message_command.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "command/message_list_reader.h"
#include "command/message_records.h"
#include "command/message_sync.h"
#include "command/token_helper.h"
#include "database/db.h"
#include "log/log.h"
#include "migration/m20251218_000001_add_message_indexes.h"
#include "repository/im_message_repository.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
namespace cache_indexes = migration::m20251218_000001_add_message_indexes;

constexpr const char* kTarget = "veko_app_lib::command::message_command";
constexpr const char* kUserTarget = "veko_app_lib::repository::im_user_repository";
constexpr std::int64_t kCooldownMs = 10000;
constexpr std::size_t kBulkStoreRows = 5000;

// The download's process-wide state: when the last run that counted as done started
// (LAST_MESSAGE_SYNC_MS), and the lock that lets one run at a time (MESSAGE_SYNC_LOCK).
struct SyncState {
    std::mutex clock_mutex;
    MessageSyncClock clock;  // empty: the real clocks

    std::mutex last_mutex;
    std::optional<std::int64_t> last_monotonic_ms;  // none: no run has counted yet
    std::int64_t last_epoch_ms = 0;
    std::string last_uid;  // whose run that was: the cooldown holds back that account only

    std::mutex sync_lock;

    // A download that was held back is run once the hold ends; several merge into one.
    std::mutex follow_up_mutex;
    bool follow_up_pending = false;
    std::uint64_t follow_up_generation = 0;  // moves on when the cooldown is reset
};

SyncState& sync_state() {
    static SyncState state;
    return state;
}

struct Now {
    std::int64_t monotonic_ms;
    std::int64_t epoch_ms;
};

Now now() {
    auto& s = sync_state();
    {
        std::lock_guard lock(s.clock_mutex);
        if (s.clock.monotonic_ms && s.clock.epoch_ms) return {s.clock.monotonic_ms(), s.clock.epoch_ms()};
    }
    using namespace std::chrono;
    return {duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(),
            duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()};
}

void record_counted_start(const Now& start, const std::string& uid) {
    auto& s = sync_state();
    std::lock_guard lock(s.last_mutex);
    s.last_monotonic_ms = start.monotonic_ms;
    s.last_epoch_ms = start.epoch_ms;
    s.last_uid = uid;
}

// The last counted start as logged, when it was a run for `uid` and lies less than the cooldown
// before `start`; a monotonic time before it also counts as within. Another account's run holds
// nothing back: an account signed in right after another would otherwise find its rooms empty.
std::optional<std::int64_t> cooldown_blocks(const Now& start, const std::string& uid) {
    auto& s = sync_state();
    std::lock_guard lock(s.last_mutex);
    if (!s.last_monotonic_ms || s.last_uid != uid || start.monotonic_ms - *s.last_monotonic_ms >= kCooldownMs)
        return std::nullopt;
    return s.last_epoch_ms;
}

CResult<void> update_user_init_status(db::Executor& tx, const std::string& uid, bool is_init) {
    auto updated = tx.execute("UPDATE im_user SET is_init = ? WHERE id = ?", {is_init, uid});
    std::optional<DbError> failure;
    if (!updated) failure = std::move(updated).error();
    else if (updated->rows_affected == 0) failure = DbError{"update of im_user matched no row", 0, {}};
    if (failure) {
        VK_ERROR(kUserTarget, "Failed to update user is_init status: {}", failure->text);
        return unexpected(CommonError::wrap("Failed to update user is_init status", CommonError(std::move(*failure))));
    }
    VK_INFO(kUserTarget, "User {} is_init status updated to {}", uid, is_init);
    return {};
}

// The account row's `is_init`; none when the account has no row.
CResult<std::optional<bool>> read_is_init(const db::Connection& conn, const std::string& uid) {
    auto row = conn->fetch_optional("SELECT is_init FROM im_user WHERE id = ? LIMIT 1", {uid});
    if (!row) return unexpected(CommonError::wrap("Failed to query user", row.error()));
    if (!*row) return std::optional<bool>();
    auto flag = (*row)->get<bool>("is_init");
    if (!flag) return unexpected(CommonError::wrap("Failed to query user", flag.error()));
    return std::optional<bool>(*flag);
}

// Whether a download of `rows` rows is stored with the cache's indexes dropped and built again
// afterwards: when it brings at least as many rows as the cache holds, building them afresh costs
// less than keeping them in step row by row. Only where the file has them.
db::DbResult<bool> bulk_store(db::Executor& tx, std::size_t rows) {
    if (rows < kBulkStoreRows) return false;
    auto has = tx.fetch_optional("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'im_message_room_count'");
    if (!has) return unexpected(std::move(has).error());
    if (!*has) return false;
    auto stored = tx.fetch_one("SELECT COUNT(*) AS n FROM im_message");
    if (!stored) return unexpected(std::move(stored).error());
    auto n = stored->get_i64("n");
    if (!n) return unexpected(std::move(n).error());
    return static_cast<std::int64_t>(rows) >= *n;
}

// Gives every row with a room and a send time its time block, in `order`: against the
// newest stored message of the room for the first one, then against the previous downloaded row.
CResult<void> assign_time_blocks(std::vector<DownloadedMessage>& list, const std::vector<std::size_t>& order,
                                 const db::Connection& conn, const std::string& uid) {
    std::unordered_map<std::string, std::optional<std::int64_t>> room_time;
    for (std::size_t i : order) {
        auto& m = list[i].row.model;
        if (!list[i].has_room_id || !m.send_time) continue;
        auto it = room_time.find(m.room_id);
        if (it == room_time.end()) {
            auto newest = repo::newest_send_time(*conn, m.room_id, uid);
            if (!newest) return unexpected(CommonError::wrap("Failed to query last send_time", newest.error()));
            it = room_time.emplace(m.room_id, *newest).first;
        }
        m.time_block = repo::time_block_after(it->second, *m.send_time);
        it->second = *m.send_time;
    }
    return {};
}

// One waiting download at a time; it polls on the guard's own clock, so tests can move it on.
void run_when_free(AppData app_data, const std::string& uid, bool async_data) {
    auto& s = sync_state();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.follow_up_mutex);
        if (s.follow_up_pending) return;
        s.follow_up_pending = true;
        generation = s.follow_up_generation;
    }
    VK_INFO(kTarget, "Message sync held back; it runs when the hold ends, uid={}", uid);
    fw::runtime::spawn([app_data, uid, async_data, generation]() mutable {
        auto& s = sync_state();
        auto current = [&] {
            std::lock_guard lock(s.follow_up_mutex);
            return s.follow_up_generation == generation;
        };
        for (;;) {
            if (!current()) return;
            if (!cooldown_blocks(now(), uid)) {
                std::unique_lock running(s.sync_lock, std::try_to_lock);
                if (running.owns_lock()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        {
            std::lock_guard lock(s.follow_up_mutex);
            if (s.follow_up_generation != generation) return;
            s.follow_up_pending = false;
        }
        auto done = sync_messages_core(app_data, SyncMessagesParam{async_data, false, uid});
        if (done) VK_INFO(kTarget, "Held-back message sync completed, uid={}", uid);
        else VK_WARN(kTarget, "Held-back message sync failed: {}", done.error());
    });
}

}  // namespace

json_read::R<SyncMessagesParam> read_sync_messages_param(const Json& value) {
    RecordReader r(value, "struct SyncMessagesParam", 3);
    SyncMessagesParam param;
    param.async_data = r.optional<bool>("asyncData", json_read::as_bool);
    param.full_sync = r.optional<bool>("fullSync", json_read::as_bool);
    param.uid = r.optional<std::string>("uid", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    return param;
}

void set_message_sync_clock(MessageSyncClock clock) {
    auto& s = sync_state();
    std::lock_guard lock(s.clock_mutex);
    s.clock = std::move(clock);
}

void reset_message_sync_cooldown() {
    auto& s = sync_state();
    std::lock_guard lock(s.last_mutex);
    s.last_monotonic_ms.reset();
    s.last_epoch_ms = 0;
    s.last_uid.clear();
    std::lock_guard follow_lock(s.follow_up_mutex);
    s.follow_up_pending = false;
    ++s.follow_up_generation;
}

CResult<void> fetch_all_messages(ImRequestClient& client, const db::Connection& conn, const std::string& uid,
                                 bool async_data) {
    VK_INFO(kTarget, "Starting to fetch all messages, uid: {}, async_data: {}", uid, async_data);

    std::optional<Json> body;
    if (async_data) body = Json{{"async", true}};
    const TokenPair before = read_tokens(client);
    // Read straight from the reply's text into rows: a whole history is too large to build as a
    // JSON tree first.
    std::optional<std::vector<DownloadedMessage>> downloaded;
    auto reply = client.request_reading(UrlKind::GetMsgList, body, std::nullopt, [&](const std::string& text) {
        return read_message_list_reply(text, uid, downloaded);
    });
    // Stored whatever the reply: a pair renewed on the way must outlive a failed download, since
    // the server may no longer take the old refresh token.
    persist_tokens(before, client, conn, uid);
    if (!reply) return unexpected(CommonError::general(std::move(reply).error()));
    if (!downloaded) return {};

    std::vector<DownloadedMessage>& list = *downloaded;
    // Sorted by send time through an index, since the rows are large to move; stable, so rows
    // of one time keep the server's order.
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return list[a].row.model.send_time.value_or(0) < list[b].row.model.send_time.value_or(0);
    });
    if (auto blocks = assign_time_blocks(list, order, conn, uid); !blocks) return blocks;

    // Sends of this account the server holds: a row still waiting under that local id is the
    // same message, whose answer never got stored (the program ended, the disk was full).
    std::vector<std::string> delivered;
    for (const auto& m : list)
        if (m.client_msg_id && m.row.model.uid == uid) delivered.push_back(*m.client_msg_id);

    std::vector<repo::MessageRow> rows;
    rows.reserve(list.size());
    for (std::size_t i : order) rows.push_back(std::move(list[i].row));
    list.clear();

    // Created outside the transaction, so a rollback cannot take them away.
    if (auto created = repo::ensure_bookkeeping_tables(*conn); !created) {
        CommonError error(std::move(created).error());
        VK_ERROR(kTarget, "Failed to save messages to database, detailed error: {}", error.display());
        return unexpected(std::move(error));
    }

    auto tx = conn->begin();
    if (!tx) return unexpected(CommonError(std::move(tx).error()));

    auto bulk = bulk_store(*tx, rows.size());
    if (!bulk) return unexpected(CommonError(std::move(bulk).error()));
    if (*bulk) {
        if (auto dropped = cache_indexes::drop_message_cache_indexes(*tx); !dropped)
            return unexpected(CommonError(std::move(dropped).error()));
    }
    if (auto saved = repo::save_messages_in_batches(*tx, std::move(rows)); !saved) {
        VK_ERROR(kTarget, "Failed to save messages to database, detailed error: {}", saved.error().display());
        return saved;  // the transaction rolls back as it goes, the indexes with it
    }
    if (*bulk) {
        if (auto built = cache_indexes::create_message_cache_indexes(*tx); !built)
            return unexpected(CommonError(std::move(built).error()));
    }
    VK_INFO(kTarget, "Messages saved to database successfully");
    for (const auto& local_id : delivered) {
        auto merged = tx->execute(
            "DELETE FROM im_message WHERE id = ? AND login_uid = ? AND send_status IN ('pending', 'fail')",
            {local_id, uid});
        if (!merged) return unexpected(CommonError(std::move(merged).error()));
        if (merged->rows_affected) VK_INFO(kTarget, "Unsent message {} was delivered; merged into the server's copy", local_id);
    }

    if (auto updated = update_user_init_status(*tx, uid, false); !updated) return updated;
    if (auto committed = tx->commit(); !committed) return unexpected(CommonError(std::move(committed).error()));
    return {};
}

CResult<void> check_user_init_and_fetch_messages(ImRequestClient& client, const db::Connection& conn,
                                                 const std::string& uid, bool async_data, bool full_sync) {
    return check_user_init_and_fetch_messages(client, conn, uid, async_data, full_sync, nullptr);
}

CResult<void> check_user_init_and_fetch_messages(ImRequestClient& client, const db::Connection& conn,
                                                 const std::string& uid, bool async_data, bool full_sync,
                                                 bool* held_back) {
    VK_INFO(kTarget, "Checking user initialization status and fetching messages, uid: {}", uid);
    const Now start = now();

    if (!full_sync) {
        if (auto last = cooldown_blocks(start, uid)) {
            VK_INFO(kTarget, "Skip message sync due to cooldown (last={}ms, now={}ms, uid={})", *last, start.epoch_ms,
                    uid);
            if (held_back) *held_back = true;
            return {};
        }
    }

    std::unique_lock running(sync_state().sync_lock, std::try_to_lock);
    if (!running.owns_lock()) {
        VK_INFO(kTarget, "Skip message sync because another sync is in progress, uid={}", uid);
        if (held_back) *held_back = true;
        return {};
    }

    auto is_init = read_is_init(conn, uid);
    if (!is_init) {
        // Not counted as done: the next call tries again at once.
        VK_ERROR(kTarget, "Failed to read user {} before message sync: {}", uid, is_init.error().display());
        return unexpected(std::move(is_init).error());
    }
    if (!*is_init) {
        record_counted_start(start, uid);
        return {};
    }

    const bool initialising = full_sync || **is_init;
    if (initialising) {
        VK_INFO(kTarget, "User {} needs initialization, starting to fetch all messages", uid);
    } else {
        VK_INFO(kTarget, "User {} incremental/offline message update, async_data: {}", uid, async_data);
    }
    auto fetched = fetch_all_messages(client, conn, uid, async_data);
    if (!fetched) {
        if (initialising) VK_ERROR(kTarget, "Failed to fetch all messages: {}", fetched.error().display());
        else VK_ERROR(kTarget, "Failed to update offline messages: {}", fetched.error().display());
        return fetched;
    }
    record_counted_start(start, uid);
    return {};
}

Result<void, std::string> sync_messages_core(AppData& app_data, std::optional<SyncMessagesParam> param) {
    const bool async_data = param && param->async_data ? *param->async_data : true;
    const bool full_sync = param && param->full_sync ? *param->full_sync : false;

    auto [uid, client] = lock_client_with_uid(app_data);
    if (param && param->uid && !param->uid->empty() && *param->uid != uid) {
        VK_WARN(kTarget, "Refusing message sync for uid {}: uid {} is signed in", *param->uid, uid);
        return unexpected("Refused to sync messages: uid " + *param->uid + " is not the signed-in user");
    }

    bool held_back = false;
    {
        auto conn = app_data.db_conn->read();
        auto done = check_user_init_and_fetch_messages(*client, *conn, uid, async_data, full_sync, &held_back);
        if (!done) return unexpected(done.error().display());
    }
    // A download held back by the cooldown or by a running one may have started before the
    // messages it was asked for arrived: it runs when the hold ends instead of being dropped.
    if (held_back) run_when_free(app_data, uid, async_data);
    return {};
}

CommandResult sync_messages(AppData& app_data, std::optional<SyncMessagesParam> param) {
    auto done = sync_messages_core(app_data, std::move(param));
    if (!done) return unexpected(std::move(done).error());
    return OrderedJson(nullptr);
}

}  // namespace veko
