// The message cache's commands on a cache of 1,000,000 messages over 1,000 rooms (one room holds
// 500,500 of them, so a page can lie 500,000 messages deep; the others about 500 each; text, image,
// file and video bodies): each command's median time, and the median time of the same statements
// run by the sqlite3 shell on the same file. Once without the cache's indexes (the file as the
// five first migrations leave it) and once with them.
//
//   message_cache_bench [--runs N] [--keep FILE] [--indexed-only]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/chat_history_command.h"
#include "command/file_manager_command.h"
#include "command/message_command.h"
#include "database/db.h"
#include "log/log.h"
#include "migration/m20251218_000001_add_message_indexes.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"
#include "support/temp_dir.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

// The shell statements in main spell this uid out as '10001', so a change here has to be made in
// them too.
constexpr const char* kUid = "10001";
constexpr int kMessages = 1'000'000;
// The cursor "501", the keyword "report-4999" and page 2,000 used in main are picked for this
// size; with another one they reach other depths and hit counts.
constexpr int kBigRoom = 500'500;
constexpr int kRooms = 1000;

// Ends the whole program, so a command that fails early is not timed as a quick one. As it does
// not return, callers go on without an else branch.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "message_cache_bench: %s\n", what.c_str());
    std::exit(1);
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values: 4 values
// give the third, 15 give the eighth. No values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Ids 1..500500 in room r1, then 500 or so per room; one message a second.
void fill(const std::filesystem::path& file) {
    // Writes through its own connection with plain SQLite calls, not through the pool, so
    // im_message must already exist: main runs the migrations first.
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("open");
    // One transaction spans all the inserts; without it each INSERT would commit on its own, which
    // makes a million rows far slower.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
                       "login_uid, send_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'success')",
                       -1, &q, nullptr);
    const std::int64_t t0 = 1'700'000'000'000;
    for (int i = 1; i <= kMessages; ++i) {
        // Past the big room the ids go round rooms r2 to r1000. Id 500,501 gives 2 + 1 % 999 = r3,
        // and id 501,499 gives 2 + 999 % 999 = r2. The 499,500 ids left fill 999 rooms with
        // exactly 500 messages each.
        const int room = i <= kBigRoom ? 1 : 2 + (i - kBigRoom) % (kRooms - 1);
        // The last digit of the id picks the kind: 0 to 5 text, 6 and 7 image, 8 file, 9 video.
        // The big room's 500,500 ids therefore hold 300,300 texts, the ones that contain "lunch".
        const int kind = i % 10;
        int type = 1;
        std::string body;
        if (kind < 6) {
            body = R"({"content":"message )" + std::to_string(i) + R"( about the weekly plan and lunch"})";
        } else if (kind < 8) {
            type = 3;
            body = R"({"height":600,"url":"https://files.example/img/)" + std::to_string(i) + R"(.png","width":800})";
        } else if (kind < 9) {
            type = 4;
            body = R"({"fileName":"report-)" + std::to_string(i) + R"(.pdf","fileSize":)" + std::to_string(1000 + i) +
                   R"(,"url":"https://files.example/f/report-)" + std::to_string(i) + R"(.pdf"})";
        } else {
            type = 6;
            body = R"({"fileSize":)" + std::to_string(5000 + i) + R"(,"url":"https://files.example/v/clip-)" +
                   std::to_string(i) + R"(.mp4"})";
        }
        // The sender follows the parity of the id and so is tied to the kind: file messages (last
        // digit 8) all come from 10002 and videos (last digit 9) all from 10001.
        const std::string id = std::to_string(i), room_id = "r" + std::to_string(room), sender = i % 2 ? kUid : "10002";
        // SQLITE_TRANSIENT makes SQLite copy the text, since these strings end with the loop's
        // turn. SQLITE_STATIC serves for the literals and kUid, which outlive the statement.
        sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 2, sender.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 3, i % 2 ? "Alice" : "Bob", -1, SQLITE_STATIC);
        sqlite3_bind_text(q, 4, room_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(q, 5, t0 + static_cast<std::int64_t>(i) * 1000);
        sqlite3_bind_int(q, 6, type);
        sqlite3_bind_text(q, 7, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(q, 8, kUid, -1, SQLITE_STATIC);
        // An INSERT without rows to return ends in SQLITE_DONE; any other answer, such as a broken
        // constraint, stops the program with SQLite's message.
        if (sqlite3_step(q) != SQLITE_DONE) fail(sqlite3_errmsg(db));
        // The statement has to be reset before the next turn may bind to it again; its bindings
        // stay until they are overwritten, and each turn sets all eight.
        sqlite3_reset(q);
    }
    // Finalized before the close below, because sqlite3_close refuses a connection that still has
    // open statements.
    sqlite3_finalize(q);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The median "Run Time: real" of `sql` run `runs` times by the sqlite3 shell, in milliseconds.
double shell_ms(const std::filesystem::path& file, const std::string& sql, int runs) {
    // All runs go into one script for one shell process, so starting the shell and opening the
    // file are not part of the timed figures.
    std::string script = ".timer on\n";
    for (int i = 0; i < runs; ++i) script += sql + "\n";
    // The script lies beside the database, so with --keep it is written to that file's folder.
    // Each call overwrites the last one.
    auto path = file.parent_path() / "shell.sql";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::string cmd = "sqlite3 " + file.string() + " < " + path.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) fail("sqlite3 shell");
    std::vector<double> times;
    char line[4096];
    // A statement list prints one timer line per statement; they are added up per run.
    std::vector<double> per_line;
    // The rows the queries print come through the same pipe and are read and dropped. Only lines
    // that begin with the timer's text count; a row longer than the buffer arrives in several
    // pieces, which does no harm here.
    while (std::fgets(line, sizeof line, p)) {
        double real = 0;
        // The shell reports seconds; the factor turns them into milliseconds, the unit of
        // command_ms.
        if (std::sscanf(line, "Run Time: real %lf", &real) == 1) per_line.push_back(real * 1000.0);
    }
    pclose(p);
    const std::size_t statements = per_line.size() / static_cast<std::size_t>(runs);
    for (int r = 0; r < runs; ++r) {
        double sum = 0;
        for (std::size_t k = 0; k < statements; ++k) sum += per_line[static_cast<std::size_t>(r) * statements + k];
        times.push_back(sum);
    }
    return median(times);
}

// Times each run by itself, so a slow first run moves the median little. The time includes
// building the arguments and checking the result, which `run` does as well.
double command_ms(const std::function<void()>& run, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return median(times);
}

// One row of the result table: a command and the statements the shell runs for comparison. An
// empty `sql_indexed` means that `sql` serves both passes.
struct Op {
    const char* name;
    std::function<void()> run;
    std::string sql;          // the same statements for the shell
    std::string sql_indexed;  // where they differ once the cache's own tables exist
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::string keep;
    bool indexed_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Handled before the test for a following value, so this switch also works as the last
        // word. Any other word is taken together with the one after it.
        if (arg == "--indexed-only") {
            indexed_only = true;
            continue;
        }
        if (i + 1 >= argc) break;
        ++i;
        // At least one run, because shell_ms divides by this number.
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i]));
        if (arg == "--keep") keep = argv[i];
    }
    veko::testsupport::TempDir dir;
    // Log lines go to a file and not to stdout, where the result table is printed.
    veko::log::Config config;
    config.default_level = veko::log::Level::Warn;
    config.to_stdout = false;
    config.file = dir.path() / "logs.log";
    config.max_file_bytes = 0;
    veko::log::init(config);

    const auto file = keep.empty() ? dir.path() / "cache.sqlite" : std::filesystem::path(keep);
    // A file already present under the --keep name is deleted and built anew. It stays after the
    // run because it does not lie in the temporary folder.
    std::filesystem::remove(file);
    auto pool = db::Pool::open(file);
    if (!pool) fail(pool.error().text);
    if (auto m = migration::migrator_up(*pool); !m) fail(m.error().text);
    repository::im_message_repository::reset_table_init_flags();
    auto t0 = Clock::now();
    fill(file);
    std::printf("cache of %d messages built in %.1f s\n", kMessages,
                std::chrono::duration<double>(Clock::now() - t0).count());

    AppData app;
    app.db_conn = std::make_shared<fw::RwLock<db::Connection>>(*pool);
    app.session = std::make_shared<fw::Mutex<UserSession>>();
    // The same uid that fill() writes as login_uid, which the shell statements filter on.
    app.session->lock()->uid = kUid;
    app.request_client = std::make_shared<fw::Mutex<ImRequestClient>>();

    auto check = [](const CommandResult& r) {
        if (!r) fail(r.error());
    };
    // Counts on through both passes, so every timed save_msg brings an id not used before.
    int saved = 0;
    // The total of the room, then one page of it. %CURSOR% is a placeholder that page_with must
    // replace before the text is valid SQL.
    const std::string page_sql =
        "SELECT COUNT(*) FROM im_message WHERE room_id = 'r1' AND login_uid = '10001'; "
        "SELECT * FROM im_message WHERE room_id = 'r1' AND login_uid = '10001' %CURSOR% "
        "ORDER BY CAST(id AS INTEGER) DESC, id DESC LIMIT 20;";
    // Reads the stored total of the room in place of counting its 500,500 rows.
    const std::string kept_count = "SELECT message_count FROM im_message_room_count WHERE login_uid = '10001' AND room_id = 'r1';";
    auto page_with = [&](const std::string& cursor, bool counted = false) {
        std::string sql = page_sql;
        // Swaps the text up to and including the first semicolon, the COUNT statement, for the
        // lookup of the stored total; the page query after it stays.
        if (counted) sql.replace(0, sql.find(';') + 1, kept_count);
        // Ids are text but are ordered as numbers, with the text as tie-breaker, and the condition
        // follows that order. For cursor "501" it leaves ids 1 to 500, so 500,000 newer messages
        // of r1 lie above the page. The 8 is the length of the placeholder.
        sql.replace(sql.find("%CURSOR%"), 8,
                    cursor.empty() ? ""
                                    : "AND CAST(id AS INTEGER) <= CAST('" + cursor + "' AS INTEGER) AND (CAST(id AS INTEGER) < CAST('" +
                                          cursor + "' AS INTEGER) OR id < '" + cursor + "')");
        return sql;
    };
    auto history = [&](const char* room, std::optional<std::string> keyword) {
        ChatHistoryQueryParam p;
        p.room_id = room;
        p.search_keyword = std::move(keyword);
        p.pagination = {1, 50};
        return p;
    };
    // Builds the search for the shell: the keyword may stand in one of three JSON fields or
    // anywhere in the body. The json_valid test comes first because JSON_EXTRACT fails on text
    // that is not JSON. The keyword goes into the pattern unescaped, so it must hold no quote, %
    // or _.
    auto keyword_sql = [](const char* room, const char* kw, int offset = 0) {
        const std::string pattern = std::string("'%") + kw + "%'";
        std::string sql = "SELECT * FROM im_message WHERE login_uid = '10001' AND room_id = '" + std::string(room) + "' AND (";
        for (const char* path : {"$.content", "$.fileName", "$.url"})
            sql += "CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '" + std::string(path) + "') END LIKE " + pattern + " OR ";
        // Each field's condition ends in OR, so this last one completes the chain and closes the
        // parenthesis.
        return sql + "LOWER(body) LIKE " + pattern + ") ORDER BY send_time DESC LIMIT 50 OFFSET " + std::to_string(offset) + ";";
    };

    // The lambdas refer to main's variables, so the list must not outlive them. The SQL texts are
    // built once, here, and serve both passes.
    std::vector<Op> ops = {
        {"page_msg, first page", [&] { check(page_msg(app, {"r1", {20, "", {}, {}, {}}})); }, page_with(""),
         page_with("", true)},
        {"page_msg, 500,000 deep", [&] { check(page_msg(app, {"r1", {20, "501", {}, {}, {}}})); }, page_with("501"),
         page_with("501", true)},
        {"save_msg",
         [&] {
             MessageResp r;
             r.from_user.uid = "10002";
             // Starts above the 1,000,000 filled ids, so each run inserts a new message and does
             // not replace one. It goes to r2, which the page and history queries here do not
             // read, so their results stay the same.
             r.message.id = std::to_string(2'000'000 + ++saved);
             r.message.room_id = "r2";
             r.message.type = 1;
             r.message.body = Json{{"content", "new"}};
             // Later than every filled message, whose times end at 1,701,000,000,000, so each
             // saved message becomes the newest of its room by time.
             r.message.send_time = 1'800'000'000'000 + saved;
             check(save_msg(app, r));
         },
         "BEGIN; SELECT * FROM im_message WHERE id = 'x' AND login_uid = '10001'; "
         "SELECT send_time FROM im_message WHERE room_id = 'r2' AND login_uid = '10001' AND id <> 'x' AND send_time < 1900000000000 ORDER BY send_time DESC LIMIT 1; "
         "INSERT OR REPLACE INTO im_message (id, uid, room_id, send_time, login_uid, send_status) VALUES ('x', 'u', 'r2', 1900000000000, '10001', 'success'); COMMIT;"},
        {"query_chat_history, no keyword (big room)", [&] { check(query_chat_history(app, history("r1", {}))); },
         "SELECT * FROM im_message WHERE login_uid = '10001' AND room_id = 'r1' ORDER BY send_time DESC LIMIT 50 OFFSET 0;"},
        {"query_chat_history, keyword (500-message room)",
         [&] { check(query_chat_history(app, history("r77", std::string("report")))); }, keyword_sql("r77", "report")},
        {"query_chat_history, keyword (big room)",
         [&] { check(query_chat_history(app, history("r1", std::string("report-4999")))); }, keyword_sql("r1", "report-4999")},
        {"  keyword on most messages, 'lunch'",
         [&] { check(query_chat_history(app, history("r1", std::string("lunch")))); }, keyword_sql("r1", "lunch")},
        {"  keyword 'lunch', page 2,000",
         [&] {
             auto p = history("r1", std::string("lunch"));
             // At 50 messages a page, page 2,000 skips 1,999 * 50 = 99,950 hits, the offset given
             // to the shell. The 300,300 hits in r1 reach that far.
             p.pagination.page = 2000;
             check(query_chat_history(app, p));
         },
         keyword_sql("r1", "lunch", 99950)},
        {"  two Chinese characters, no hit", [&] { check(query_chat_history(app, history("r1", std::string("午饭")))); },
         keyword_sql("r1", "午饭")},
        {"  one letter, 'q', no hit", [&] { check(query_chat_history(app, history("r1", std::string("q")))); },
         keyword_sql("r1", "q")},
        {"  long keyword, one hit",
         [&] { check(query_chat_history(app, history("r1", std::string("message 250001 about the weekly plan")))); },
         keyword_sql("r1", "message 250001 about the weekly plan")},
        {"  upper-case letter outside ASCII, 'Ä'", [&] { check(query_chat_history(app, history("r1", std::string("Ä")))); },
         keyword_sql("r1", "Ä")},
        {"  file messages only, 'report'",
         [&] {
             auto p = history("r1", std::string("report"));
             p.message_type = "file";
             check(query_chat_history(app, p));
         },
         [&] {
             auto sql = keyword_sql("r1", "report");
             // The first " AND (" is the one that opens the keyword group. Five characters on is
             // its parenthesis, so the type condition lands between the two: AND (message_type =
             // 4) AND (CASE ...
             sql.insert(sql.find(" AND (") + 5, "(message_type = 4) AND ");
             return sql;
         }()},
        {"query_files, myFiles", [&] { check(query_files(app, FileQueryParam{"myFiles", {}, {}, {}, 1, 50})); },
         "SELECT * FROM im_message WHERE login_uid = '10001' AND (message_type = 4 OR message_type = 6) "
         "ORDER BY send_time DESC LIMIT 50 OFFSET 0;"},
        {"debug_message_stats", [&] { check(debug_message_stats(app)); },
         [] {
             std::string sql = "SELECT COUNT(*) FROM im_message WHERE login_uid = '10001';";
             // One count for each type from 0 to 10, which with the total before and the file list
             // after makes 13 statements.
             for (int t = 0; t <= 10; ++t)
                 sql += " SELECT COUNT(*) FROM im_message WHERE login_uid = '10001' AND message_type = " + std::to_string(t) + ";";
             return sql + " SELECT * FROM im_message WHERE login_uid = '10001' AND (message_type = 4 OR message_type = 6) "
                          "ORDER BY send_time DESC LIMIT 5;";
         }()},
        {"get_navigation_items", [&] { check(get_navigation_items()); }, "SELECT 1;"},
    };

    auto index_migration = migration::m20251218_000001_add_message_indexes::make();
    // The pass without indexes comes first: the file starts fully migrated, down() takes the sixth
    // migration back and up() applies it again for the second pass.
    for (bool indexed : {false, true}) {
        if (indexed_only && !indexed) continue;
        // Held until the end of the pass, so the commands and the shell run while this connection
        // is still leased.
        auto lease = (*pool)->acquire();
        if (!lease) fail("lease");
        // The ANALYZE that follows has to come after this change, so that the query planner's
        // statistics fit the indexes this pass has.
        auto changed = indexed ? index_migration->up(*lease) : index_migration->down(*lease);
        if (!changed) fail(changed.error().text);
        (void)lease->execute("ANALYZE");
        if (indexed) {
            // The first keyword search of the big room reads its texts into memory.
            auto t0 = Clock::now();
            // No filled body contains "first", so this search finds nothing. It is timed apart,
            // which keeps the one-time reading out of the keyword figures below.
            check(query_chat_history(app, history("r1", std::string("first"))));
            std::printf("\nfirst keyword search of the big room (its texts read into memory): %.1f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("\n%s\n%-45s %14s %14s\n", indexed ? "with the cache's indexes (sixth migration)"
                                                        : "without them (the five first migrations)",
                    "operation", "command ms", "sqlite3 ms");
        for (const auto& op : ops) {
            // Without indexes the big queries are slow, so three runs at most have to do. The
            // command and the shell get the same number.
            const int n = indexed ? runs : std::min(runs, 3);
            double ours = command_ms(op.run, n);
            double shell = shell_ms(file, indexed && !op.sql_indexed.empty() ? op.sql_indexed : op.sql, n);
            // The shell's timer counts whole milliseconds.
            std::printf("%-45s %14.3f %14s\n", op.name, ours,
                        shell < 1 ? "< 1" : std::to_string(static_cast<long>(shell + 0.5)).c_str());
            // Shows each row as soon as it is measured, even when stdout is a pipe or file and
            // would be buffered.
            std::fflush(stdout);
        }
    }
    return 0;
}
