// The message download of 10,000 and 100,000 messages from veko-devserver into an empty local
// database, the former way (the reply built as a JSON tree, then records, then rows) and the way
// now (the reply read straight into rows) in the same run: wall time and messages per second of
// each whole download, and the HTTP exchange and the two readers measured alone.
//
//   message_download_bench [--runs N] [--sizes 10000,100000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "command/message_command.h"
#include "command/message_list_reader.h"
#include "command/message_records.h"
#include "database/db.h"
#include "im_request_client.h"
#include "log/log.h"
#include "migration/m20251218_000001_add_message_indexes.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"

namespace {

using namespace veko;
namespace repo = repository::im_message_repository;
using Clock = std::chrono::steady_clock;

constexpr const char* kUid = "10001";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "message_download_bench: %s\n", what.c_str());
    std::exit(1);
}

// An empty, migrated database file whose account row still waits for its first download;
// `indexed` false leaves the cache's indexes out (the file as the five first migrations made it).
db::Connection fresh_database(const std::filesystem::path& file, bool indexed = true) {
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    auto pool = db::Pool::open(file);
    if (!pool) fail("open: " + pool.error().text);
    if (auto m = migration::migrator_up(*pool); !m) fail("migrate: " + m.error().text);
    if (!indexed) {
        auto lease = (*pool)->acquire();
        if (!lease || !migration::m20251218_000001_add_message_indexes::make()->down(*lease)) fail("drop indexes");
    }
    if (auto r = (*pool)->execute("INSERT INTO im_user (id, is_init) VALUES (?, 1)", {kUid}); !r) fail(r.error().text);
    repo::reset_table_init_flags();
    return *pool;
}

ImRequestClient signed_in_client(const std::string& base_url) {
    Settings settings;
    settings.backend = {base_url, "", "veko_pc", "veko_pc_secret"};
    auto client = create_request_client(settings);
    if (!client) fail(client.error());
    auto data = client->request(UrlKind::Login, Json{{"grantType", "PASSWORD"}, {"account", "alice"},
                                                      {"password", "Alice@123"}, {"deviceType", "PC"}});
    if (!data || !*data) fail("sign-in failed");
    client->token = (**data)["token"].get<std::string>();
    client->refresh_token = (**data)["refreshToken"].get<std::string>();
    return std::move(*client);
}

struct Figures {
    std::size_t messages = 0;
    double before_ms = 0;    // the whole download as it was: a JSON tree of the reply, then records, into a
                             // file as the five first migrations leave it
    double after_ms = 0;     // the whole download through check_user_init_and_fetch_messages
    double after_plain_ms = 0;  // the same into a file without the cache's indexes
    double http_ms = 0;      // request out, whole reply body in
    double tree_ms = 0;      // envelope and records through a JSON tree, then rows (the former way)
    double direct_ms = 0;    // the reply's text straight into rows (the way now)
};

// The download as it was before the reply was read straight into rows: the JSON tree, the
// records, then the rows, stored chunk by chunk as then.
void download_through_tree(ImRequestClient& client, const db::Connection& conn) {
    auto reply = client.request_as<std::vector<MessageResp>>(
        UrlKind::GetMsgList, Json{{"async", true}}, std::nullopt,
        [](Json&& data) { return read_message_resp_list(std::move(data)); });
    if (!reply || !*reply) fail("tree download");
    auto& list = **reply;
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return list[a].message.send_time.value_or(0) < list[b].message.send_time.value_or(0);
    });
    std::unordered_map<std::string, std::optional<std::int64_t>> room_time;
    for (std::size_t i : order) {
        auto& m = list[i].message;
        if (!m.room_id || !m.send_time) continue;
        auto it = room_time.find(*m.room_id);
        if (it == room_time.end()) it = room_time.emplace(*m.room_id, *repo::newest_send_time(*conn, *m.room_id, kUid)).first;
        list[i].time_block = repo::time_block_after(it->second, *m.send_time);
        it->second = *m.send_time;
    }
    std::vector<repo::MessageRow> rows;
    rows.reserve(list.size());
    for (std::size_t i : order) rows.push_back(repo::message_resp_to_model(std::move(list[i]), kUid));
    if (!repo::ensure_bookkeeping_tables(*conn)) fail("tables");
    auto tx = conn->begin();
    if (!tx) fail(tx.error().text);
    // Chunk by chunk, each asking the bookkeeping and the stored rows itself, as the store did.
    for (std::size_t begin = 0; begin < rows.size(); begin += repo::kDownloadChunkSize) {
        std::size_t end = std::min(rows.size(), begin + repo::kDownloadChunkSize);
        std::vector<repo::MessageRow> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                                            std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
        if (auto saved = repo::save_messages_batch(*tx, std::move(chunk)); !saved) fail(saved.error().display());
    }
    if (!tx->execute("UPDATE im_user SET is_init = 0 WHERE id = ?", {kUid})) fail("is_init");
    if (!tx->commit()) fail("commit");
}

bool g_after_only = false;  // --after-only: the present download alone, for a profiler

Figures measure(ImRequestClient& client, const std::filesystem::path& file, int runs) {
    std::vector<double> before, after, after_plain, http, tree, direct;
    std::size_t messages = 0;
    for (int run = 0; run < runs; ++run) {
        // Both ways in turn in every run, on the same server and machine state.
        if (g_after_only) {
            db::Connection conn = fresh_database(file);
            reset_message_sync_cooldown();
            auto t0 = Clock::now();
            if (!check_user_init_and_fetch_messages(client, conn, kUid, true, true)) fail("download");
            after.push_back(ms_since(t0));
            continue;
        }
        {
            // As the program was: no cache indexes in the file.
            db::Connection conn = fresh_database(file, false);
            auto t0 = Clock::now();
            download_through_tree(client, conn);
            before.push_back(ms_since(t0));
        }
        for (bool indexed : {true, false}) {
            db::Connection conn = fresh_database(file, indexed);
            reset_message_sync_cooldown();
            auto t0 = Clock::now();
            auto done = check_user_init_and_fetch_messages(client, conn, kUid, true, true);
            (indexed ? after : after_plain).push_back(ms_since(t0));
            if (!done) fail("download: " + done.error().display());
            auto count = conn->fetch_one("SELECT count(*) AS n FROM im_message", {});
            messages = static_cast<std::size_t>(*count->get_i64("n"));
        }

        // The reading alone, both ways, from one reply body.
        const auto& endpoint = url_kind_endpoint(UrlKind::GetMsgList);
        auto request = client.build_request(endpoint.method, endpoint.path, Json{{"async", true}}, std::nullopt);
        if (!request) fail(request.error());
        auto t0 = Clock::now();
        auto response = client.send(*request, client.timeouts.message_list_total, client.limits.message_list);
        http.push_back(ms_since(t0));
        if (!response) fail(response.error());

        t0 = Clock::now();
        {
            auto envelope = decode_api_envelope(response->body);
            if (!envelope || !envelope->data) fail("envelope");
            auto list = read_message_resp_list(std::move(*envelope->data));
            if (!list) fail(list.error());
            std::vector<repo::MessageRow> rows;
            rows.reserve(list->size());
            for (auto& r : *list) rows.push_back(repo::message_resp_to_model(std::move(r), kUid));
        }
        tree.push_back(ms_since(t0));

        t0 = Clock::now();
        {
            std::optional<std::vector<DownloadedMessage>> rows;
            if (!read_message_list_reply(response->body, kUid, rows) || !rows) fail("direct reader");
        }
        direct.push_back(ms_since(t0));
    }
    return {messages, median(before), median(after), median(after_plain), median(http), median(tree), median(direct)};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<std::size_t> sizes = {10000, 100000};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--after-only") {
            g_after_only = true;
            --i;
        } else if (arg == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--sizes") {
            sizes.clear();
            std::string list = argv[i + 1];
            for (std::size_t pos = 0; pos < list.size();) {
                std::size_t comma = list.find(',', pos);
                sizes.push_back(std::stoul(list.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        }
    }

    veko::testsupport::TempDir dir;
    // The download's log lines go where the program writes them, minus the terminal.
    veko::log::Config config;
    config.default_level = veko::log::Level::Info;
    config.targets = {{"veko_app_lib", veko::log::Level::Debug}};
    config.to_stdout = false;
    config.file = dir.path() / "logs" / "logs.log";
    config.max_file_bytes = 0;
    veko::log::init(config);

    std::printf("%-9s %9s %12s %12s %14s %14s %8s %16s %9s %13s %13s\n", "messages", "stored", "before ms", "after ms",
                "before msg/s", "after msg/s", "ratio", "after, no idx ms", "HTTP ms", "tree read ms", "direct ms");
    for (std::size_t size : sizes) {
        // The generated messages come on top of the demo account's own share of the demo data.
        veko::testsupport::DevServerProcess server({"--messages", std::to_string(size)}, std::chrono::minutes(5));
        auto client = signed_in_client(server.base_url());
        Figures f = measure(client, dir.path() / "bench.sqlite", runs);
        const double n = static_cast<double>(f.messages);
        std::printf("%-9zu %9zu %12.0f %12.0f %14.0f %14.0f %7.2fx %16.0f %9.0f %13.0f %13.0f\n", size, f.messages,
                    f.before_ms, f.after_ms, 1000.0 * n / f.before_ms, 1000.0 * n / f.after_ms, f.before_ms / f.after_ms,
                    f.after_plain_ms, f.http_ms, f.tree_ms, f.direct_ms);
        std::fflush(stdout);
    }
    return 0;
}
