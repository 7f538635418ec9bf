// The message cache's commands on real SQLite files: storing with its retry, paging, deleting and
// clearing, recall, marks, the chat-history search, the file manager and the statistics.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command/chat_history_command.h"
#include "command/file_manager_command.h"
#include "command/message_command.h"
#include "command/message_mark_command.h"
#include "migration/m20251218_000001_add_message_indexes.h"
#include "support/message_commands_fixture.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
using testsupport::LogCapture;
using testsupport::MessageApp;

constexpr const char* kTarget = "veko_app_lib::command::message_command";

// Builds the record handed to save_msg. It names no login user; the rows come out under u1, the
// user of the test application. A test that needs a missing id or a preset time block changes the
// returned record.
MessageResp record(const std::string& id, const std::string& room, std::optional<std::int64_t> send_time,
                   Json body = Json{{"content", "hi"}}) {
    MessageResp r;
    r.from_user.uid = "s";
    r.message.id = id;
    r.message.room_id = room;
    r.message.type = 1;
    r.message.body = std::move(body);
    r.message.send_time = send_time;
    return r;
}

// Shared set-up for the command tests. logs_ is declared before m_, so the capture exists before
// the application is built and is destroyed after it.
class MessageCacheCommands : public ::testing::Test {
protected:
    CursorPageMessageParam page_param(const std::string& room, std::uint32_t size, const std::string& cursor) {
        return CursorPageMessageParam{room, CursorPageParam{size, cursor, {}, {}, {}}};
    }
    // Fits both page_msg's list and the chat history's messages, which nest the id under
    // "message". The file manager's answers carry a flat id and need their own collector.
    std::vector<std::string> ids_of(const OrderedJson& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r["message"]["id"].get<std::string>());
        return out;
    }

    LogCapture logs_;
    MessageApp m_;
};

// ---- save_msg ----

TEST_F(MessageCacheCommands, SaveReplacesTheRowKeepsAStoredThumbnailAndFillsTheTimeBlock) {
    repo::set_media_data_folder(m_.db.dir.path());
    // The path follows the layout userData, then user, then room. It lies under the media folder
    // set just above, without which the save would have no folder to accept it against.
    const std::string mine = (m_.db.dir.path() / "userData" / "u1" / "r1" / "thumbnails" / "a.png").string();

    ASSERT_TRUE(save_msg(m_.app, record("1", "r1", 1000, Json{{"content", "a"}, {"thumbnailPath", mine}})).ok());
    // The second body has no thumbnailPath. The row is replaced, leaving one row with the new
    // body, but the thumbnail path of the first save has to survive.
    ASSERT_TRUE(save_msg(m_.app, record("1", "r1", 1000, Json{{"content", "b"}})).ok());
    EXPECT_EQ(m_.rows(), (std::vector<std::string>{"1|r1|u1|success|1|{\"content\":\"b\"}"}));
    EXPECT_EQ(m_.db.raw.value("SELECT thumbnail_path FROM im_message WHERE id = '1'"), mine);

    struct Case {
        const char* id;
        std::optional<std::int64_t> send_time;
        std::optional<std::int64_t> given_block;
        const char* stored_block;
    };
    // The cases build on one another. Row 2 comes 600000 ms after row 1 and stores that gap; row 3
    // comes 599999 ms after row 2, one short, and stores none. Without row 2 in place the gap of
    // row 3 would be 1199999. A missing send time gives no block, and a block given by the caller
    // is stored as it is.
    for (const Case& c : {Case{"2", 1000 + 600000, std::nullopt, "600000"}, Case{"3", 1000 + 600000 + 599999, std::nullopt, "NULL"},
                          Case{"4", std::nullopt, std::nullopt, "NULL"}, Case{"5", 5, 42, "42"}}) {
        auto r = record(c.id, "r1", c.send_time);
        r.time_block = c.given_block;
        ASSERT_TRUE(save_msg(m_.app, r).ok());
        EXPECT_EQ(m_.db.raw.value(std::string("SELECT time_block FROM im_message WHERE id = '") + c.id + "'"),
                  c.stored_block)
            << c.id;
    }
}

TEST_F(MessageCacheCommands, SaveRefusesARecordWithoutAnId) {
    // An absent id and an empty one are refused alike, and before anything is written.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto r = record("x", "r1", 1000);
        r.message.id = id;
        auto saved = save_msg(m_.app, r);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), "save_msg needs the message's id");
    }
    EXPECT_TRUE(m_.rows().empty());
}

TEST_F(MessageCacheCommands, SaveKeepsOnlyThumbnailPathsInsideTheUsersMediaFolder) {
    const auto root = m_.db.dir.path();
    repo::set_media_data_folder(root);
    std::filesystem::create_directories(root / "userData" / "u1" / "r1");
    // The link makes "/r1/out/passwd" look as if it lay inside the user's folder while it resolves
    // to /etc. Comparing path texts alone would accept it.
    std::filesystem::create_symlink("/etc", root / "userData" / "u1" / "r1" / "out");
    const std::string folder = (root / "userData" / "u1").string();
    struct Case {
        std::string path;
        bool kept;
    } cases[] = {
        {folder + "/r1/thumbnails/a.png", true},
        {folder + "/../u2/r1/a.png", false},            // another user's folder
        {folder + "/r1/out/passwd", false},             // a link that leads outside
        {"/etc/passwd", false},
        {"userData/u1/r1/a.png", false},                // relative
        {(root / "userData" / "u10" / "a.png").string(), false},  // a uid that merely starts the same
        {folder, false},                                // the folder itself is no file
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each path needs an id of its own: a stored thumbnail outlives a replacing save, so with
        // a shared id the path kept in the first case would show up in the later ones.
        const std::string id = std::to_string(++n);
        ASSERT_TRUE(save_msg(m_.app, record(id, "r1", 1, Json{{"thumbnailPath", c.path}})).ok());
        // A refused path does not fail the save; the row is stored and only its thumbnail column
        // stays NULL. The accepted path names a file this test never creates, so the check does
        // not depend on the file existing.
        EXPECT_EQ(m_.db.raw.value("SELECT thumbnail_path FROM im_message WHERE id = '" + id + "'"),
                  c.kept ? c.path : "NULL")
            << c.path;
    }
}

TEST_F(MessageCacheCommands, SaveSkipsDeletedAndClearedMessagesAsASuccess) {
    // Message 7 was never cached, yet its deletion is recorded, and that record is what stops the
    // later save.
    ASSERT_TRUE(delete_message(m_.app, "7", std::string("r1")).ok());
    // Gives the clearing of r2 a highest id, 50, for the saves below to be measured against.
    m_.insert("50", "r2", 400);
    ASSERT_TRUE(delete_room_messages(m_.app, "r2").ok());
    const auto cleared_at = std::stoll(m_.db.raw.value("SELECT cleared_at FROM im_room_clear_record"));

    // Message 7 meets its deletion record. Message 49 is dated after the clearing, but its id is
    // not above 50, so a late date alone does not let it back in. Message 8 is below 50 and dated
    // at the very moment of the clearing.
    for (auto r : {record("7", "r1", 5), record("49", "r2", cleared_at + 1), record("8", "r2", cleared_at)}) {
        auto saved = save_msg(m_.app, r);
        ASSERT_TRUE(saved.ok()) << saved.error();
        // A skipped save answers success with null, so the caller cannot take it for a failure and
        // try again.
        EXPECT_EQ(*saved, OrderedJson(nullptr));
    }
    EXPECT_TRUE(m_.rows().empty());
    // 51 is above the highest cleared id and dated after the clearing, so the room accepts it.
    ASSERT_TRUE(save_msg(m_.app, record("51", "r2", cleared_at + 1)).ok());
    EXPECT_EQ(m_.rows().size(), 1u);
}

TEST_F(MessageCacheCommands, SaveRetriesALockedDatabaseTwiceThenFails) {
    // A connection that gives up on a lock at once, and another one holding the write lock.
    auto quick = db::Pool::open(m_.db.file(), db::PoolOptions{.busy_timeout = std::chrono::milliseconds(1)});
    ASSERT_TRUE(quick.ok());
    // The application now writes through the pool with the 1 ms timeout. With a long timeout
    // SQLite itself would wait for the lock, and the retries under test might never be reached.
    m_.app.db_conn = std::make_shared<fw::RwLock<db::Connection>>(*quick);
    // Done before the lock is taken, because creating tables is itself a write and would run into
    // the lock held below.
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(**quick).ok());
    testsupport::RawDb holder(m_.db.file());
    // BEGIN IMMEDIATE takes the write lock at once, without the holder having to change a row.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");

    // Free again during the second pause: two warnings, then the store.
    auto release = std::async(std::launch::async, [&] {
        // The first pause ends after about 80 ms and the second runs from there to about 240 ms.
        // Releasing at 120 ms falls inside the second, so the third attempt is the one that
        // succeeds.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        holder.exec("COMMIT");
    });
    auto saved = save_msg(m_.app, record("1", "r1", 5));
    // Waits until the other thread has finished its COMMIT, because the holder connection is used
    // again below from this thread.
    release.get();
    ASSERT_TRUE(saved.ok()) << saved.error();
    const char* write = "veko_app_lib::database::write";
    const std::string first = "[save_msg] database locked (attempt 1), retrying in 80ms";
    const std::string second = "[save_msg] database locked (attempt 2), retrying in 160ms";
    EXPECT_EQ(logs_.count(log::Level::Warn, write, first), 1);
    EXPECT_EQ(logs_.count(log::Level::Warn, write, second), 1);
    EXPECT_EQ(m_.rows().size(), 1u);

    // Locked throughout: two warnings and the error line, and the store fails with the last text.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "");
    // The lock outlasts both pauses, 80 and 160 ms, so the third attempt fails as well and its
    // error goes back to the caller.
    auto failed = save_msg(m_.app, record("2", "r1", 5));
    holder.exec("ROLLBACK");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Database error: database is locked");
    // Two in total: one warning from the save that succeeded and one from this one.
    EXPECT_EQ(logs_.count(log::Level::Warn, write, second), 2);
    EXPECT_TRUE(logs_.has(log::Level::Error, write, "[save_msg] database write failed: Database error: database is locked"));
    EXPECT_EQ(m_.rows().size(), 1u);
}

// ---- page_msg ----

TEST_F(MessageCacheCommands, PagesWalkTheRoomByNumericIdWithoutSkippingAny) {
    // Ids of several lengths, which text comparison orders differently than numbers.
    const std::vector<std::string> ids = {"5", "99", "100", "101", "1000", "20000"};
    // Send times rise together with the numeric ids, so listing by send time and paging by id
    // agree, and the expected result is simply the ids in the order written above.
    for (std::size_t i = 0; i < ids.size(); ++i) m_.insert(ids[i], "r1", static_cast<std::int64_t>(1000 + i));
    m_.insert("3", "other", 1);
    // The same room cached for another login user; it must appear neither in the pages nor in the
    // total.
    m_.insert("4", "r1", 1, "{}", 1, "someone-else");

    std::vector<std::string> seen;
    std::string cursor;
    // The bound keeps a cursor that fails to advance from looping forever; the comparison after
    // the loop would then fail instead.
    for (int guard = 0; guard < 10; ++guard) {
        auto page = page_msg(m_.app, page_param("r1", 2, cursor));
        ASSERT_TRUE(page.ok()) << page.error();
        // The total counts the whole room for this user, whatever the cursor, so it stays 6 on
        // every page.
        EXPECT_EQ((*page)["total"], 6);
        auto got = ids_of((*page)["list"]);
        // Pages go from new to old while each page is ascending, so each is put in front of those
        // before it. With a size of 2 they are 1000 and 20000, then 100 and 101, then 5 and 99,
        // and last an empty page that reports the end.
        seen.insert(seen.begin(), got.begin(), got.end());
        if ((*page)["isLast"].get<bool>()) {
            EXPECT_EQ((*page)["cursor"], "");
            break;
        }
        cursor = (*page)["cursor"].get<std::string>();
        EXPECT_EQ(cursor, got.front());  // the smallest id of a page listed by send time
    }
    EXPECT_EQ(seen, ids);
}

// Rows still under a local id sort by their send time with the newest page, not as the oldest
// rows of the room; later pages hold server rows only.
TEST_F(MessageCacheCommands, UnsentRowsComeWithTheNewestPageBySendTime) {
    // Gives the server ids 100000000001 to 100000000005, sent at 1000 to 5000, so the local rows
    // can be placed between and around them by time.
    for (int i = 1; i <= 5; ++i) m_.insert("10000000000" + std::to_string(i), "r1", 1000 * i);
    m_.insert("T4500", "r1", 4500);
    m_.insert("T9000", "r1", 9000);
    m_.insert("T100", "r1", 100);  // an old failed send
    ASSERT_EQ(m_.db.raw.exec("UPDATE im_message SET send_status = 'pending' WHERE id IN ('T4500', 'T9000');"
                             "UPDATE im_message SET send_status = 'fail' WHERE id = 'T100'"),
              "");

    auto first = page_msg(m_.app, page_param("r1", 2, ""));
    ASSERT_TRUE(first.ok()) << first.error();
    // The page size counts server rows only: 2 were asked for and 5 come back, the two newest
    // server rows plus all three local ones. T100 comes first by its time, although no server row
    // that old is on the page.
    EXPECT_EQ(ids_of((*first)["list"]),
              (std::vector<std::string>{"T100", "100000000004", "T4500", "100000000005", "T9000"}));
    // The cursor is the smallest server id of the page and not the id of its first row, T100,
    // which is no number to page by.
    EXPECT_EQ((*first)["cursor"], "100000000004");
    auto second = page_msg(m_.app, page_param("r1", 2, "100000000004"));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(ids_of((*second)["list"]), (std::vector<std::string>{"100000000002", "100000000003"}));
}

TEST_F(MessageCacheCommands, APageIsListedBySendTimeWithItsTimeBlocks) {
    m_.insert("10", "r1", 0);
    m_.insert("11", "r1", 1000);
    // Exactly 600000 ms after row 11, the smallest gap that yields a time block; row 14 below
    // follows row 12 by one millisecond less than that if read as row 13's distance, while rows 14
    // and 15 sort to the front.
    m_.insert("12", "r1", 1000 + 600000);
    m_.insert("13", "r1", 1000 + 600000 + 599999);
    m_.insert("14", "r1", std::nullopt);
    // A stored block on a row without send time. The listing below shows 1 for it, so a page works
    // its blocks out anew instead of passing on the column.
    ASSERT_EQ(m_.db.raw.exec("UPDATE im_message SET time_block = 77 WHERE id = '14'"), "");
    m_.insert("15", "r1", 500, "not json");

    auto page = page_msg(m_.app, page_param("r1", 10, ""));
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ((*page)["isLast"], true);
    const auto& list = (*page)["list"];
    // Without send time counts as 0; of equal times the larger id first.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"14", "10", "15", "11", "12", "13"}));
    std::vector<OrderedJson> blocks;
    for (const auto& r : list) blocks.push_back(r["timeBlock"]);
    // In listed order: the two rows at time 0 get 1, the gaps of 500 and 500 give none, 601000 -
    // 1000 gives 600000, and 1200999 - 601000 is 599999, one short, and gives none.
    EXPECT_EQ(blocks, (std::vector<OrderedJson>{1, 1, nullptr, nullptr, 600000, nullptr}));
    // A body that is no JSON is wrapped as content, so the reader of the page gets an object and
    // the page does not fail.
    EXPECT_EQ(list[2]["message"]["body"], (OrderedJson{{"content", "not json"}}));
    EXPECT_EQ(list[0]["createId"], "14");
    EXPECT_EQ(list[0]["oldMsgId"], nullptr);
}

TEST_F(MessageCacheCommands, PageEdges) {
    for (int i = 1; i <= 4; ++i) m_.insert(std::to_string(i), "r1", i);
    // The end is recognised by a page that is empty or shorter than asked for. Size 5 finds 4 rows
    // and is last; size 4 is filled exactly, so a further request with cursor "1" is needed to
    // learn that nothing is older. The cursor is exclusive: from "4" the page holds 1 to 3.
    struct Case {
        std::uint32_t size;
        std::string cursor;
        std::vector<std::string> ids;
        bool is_last;
        std::string next;
    } cases[] = {
        {0, "", {}, true, ""},
        {4, "", {"1", "2", "3", "4"}, false, "1"},  // full page: a cursor even with nothing older
        {4, "1", {}, true, ""},
        {3, "4", {"1", "2", "3"}, false, "1"},
        {5, "", {"1", "2", "3", "4"}, true, ""},
    };
    for (const auto& c : cases) {
        auto page = page_msg(m_.app, page_param("r1", c.size, c.cursor));
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(ids_of((*page)["list"]), c.ids) << c.size << " " << c.cursor;
        EXPECT_EQ((*page)["isLast"], c.is_last);
        EXPECT_EQ((*page)["cursor"], c.next);
        EXPECT_EQ((*page)["total"], 4);
    }
    // An empty room id is no error; it is a room without messages.
    auto empty_room = page_msg(m_.app, page_param("", 5, ""));
    ASSERT_TRUE(empty_room.ok());
    EXPECT_EQ((*empty_room)["total"], 0);
}

TEST_F(MessageCacheCommands, AVeryLargePageReadsItsThumbnailsInChunks) {
    // The ids and send times run from 1 to 17000 and the bodies stay NULL. Only row 16999 has a
    // thumbnail, so a slip between one chunk and the next would put it on the wrong row or lose
    // it.
    ASSERT_EQ(m_.db.raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17000) "
                             "INSERT INTO im_message (id, uid, room_id, send_time, login_uid, send_status, thumbnail_path) "
                             "SELECT i, 's', 'big', i, 'u1', 'success', CASE WHEN i = 16999 THEN '/t.png' END FROM n"),
              "");
    auto page = page_msg(m_.app, page_param("big", 17000, ""));
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ((*page)["list"].size(), 17000u);
    // The list starts with message 1, so index 16998 is message 16999, the one with the thumbnail.
    EXPECT_EQ((*page)["list"][16998]["message"]["body"], nullptr);  // no body: no thumbnail added

    // Asks for the pairing directly, since the page above cannot show the thumbnail of a row
    // without a body. The row is found by its position, so the result has to keep the order of the
    // rows passed in.
    auto paired = repo::query_thumbnail_path(
        *m_.db.conn, [&] {
            auto rows = entity::find<entity::im_message::Entity>(*m_.db.conn, "WHERE room_id = 'big'");
            return std::move(*rows);
        }());
    ASSERT_TRUE(paired.ok()) << paired.error().text;
    EXPECT_EQ((*paired)[16998].thumbnail_path, "/t.png");
}

TEST(CursorPageMessageParamReader, RefusesWhatTheBridgeMustRefuse) {
    // A key the reader does not know, such as async, is let through. A field that is null gets a
    // different error from one that is absent, and 20.5 is refused instead of being cut to 20.
    struct Case {
        Json value;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{{"roomId", "r"}, {"pageSize", 20}, {"cursor", ""}, {"async", true}}, nullptr},
        {{{"roomId", "r"}, {"cursor", ""}}, "missing field `pageSize`"},
        {{{"roomId", "r"}, {"pageSize", 20}}, "missing field `cursor`"},
        {{{"roomId", "r"}, {"pageSize", 20}, {"cursor", nullptr}}, "invalid type: null, expected a string"},
        {{{"roomId", "r"}, {"pageSize", -1}, {"cursor", ""}}, "invalid value: integer `-1`, expected u32"},
        {{{"roomId", "r"}, {"pageSize", 20.5}, {"cursor", ""}}, "invalid type: floating point `20.5`, expected u32"},
        {{{"pageSize", 20}, {"cursor", ""}}, "missing field `roomId`"},
        {Json::array({"r", 20, ""}), "invalid type: sequence, expected struct CursorPageMessageParam"},
    };
    for (const auto& c : cases) {
        auto read = read_cursor_page_message_param(c.value);
        if (!c.error) EXPECT_TRUE(read.ok()) << c.value.dump();
        else EXPECT_EQ(read.ok() ? "" : read.error(), c.error) << c.value.dump();
    }
}

// ---- deleting ----

TEST_F(MessageCacheCommands, DeleteMessageRecordsTheDeletion) {
    m_.insert("1", "r1", 5);
    // The cases run in order on one database. Message 2 is deleted twice, first with r9 and then
    // with r8; the second time must overwrite the recorded room without adding a second record.
    struct Case {
        const char* id;
        std::optional<std::string> room;
        const char* error;
        const char* recorded_room;
    } cases[] = {
        {"1", std::nullopt, nullptr, "r1"},                          // the room from the cached row
        {"2", std::string("r9"), nullptr, "r9"},                     // not cached: still recorded
        {"3", std::nullopt, "消息不存在或房间信息缺失", nullptr},  // not cached, no room
        {"2", std::string("r8"), nullptr, "r8"},                     // again: refreshed
    };
    for (const auto& c : cases) {
        auto done = delete_message(m_.app, c.id, c.room);
        if (c.error) {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error(), c.error);
            // When no room can be found the command must leave no half-filled deletion record
            // behind.
            EXPECT_EQ(m_.db.raw.value(std::string("SELECT count(*) FROM im_deleted_message WHERE id = '") + c.id + "'"), "0");
            continue;
        }
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(*done, OrderedJson(nullptr));
        EXPECT_EQ(m_.db.raw.value(std::string("SELECT room_id FROM im_deleted_message WHERE id = '") + c.id +
                                  "' AND login_uid = 'u1'"),
                  c.recorded_room);
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget,
                              std::string("Deleted message ") + c.id + " for current user u1 from local database"));
    }
    EXPECT_TRUE(m_.rows().empty());
    // Messages 1 and 2; the repeated deletion of 2 added none, and the refused one of 3 left none.
    EXPECT_EQ(m_.db.raw.value("SELECT count(*) FROM im_deleted_message"), "2");
}

TEST_F(MessageCacheCommands, ADeleteWhoseBookkeepingFailsDeletesNothing) {
    m_.insert("1", "r1", 5);
    // The triggers below can be created only on tables that already exist.
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*m_.db.conn).ok());
    // RAISE(ABORT) makes each insert into the two bookkeeping tables fail with the given text,
    // which stands in for a write error at exactly that step.
    ASSERT_EQ(m_.db.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON im_deleted_message BEGIN "
                             "SELECT RAISE(ABORT, 'disk full'); END;"
                             "CREATE TRIGGER refuse_clear BEFORE INSERT ON im_room_clear_record BEGIN "
                             "SELECT RAISE(ABORT, 'disk full'); END;"),
              "");
    auto done = delete_message(m_.app, "1", std::nullopt);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Database error: disk full");
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget, "Failed to record deletion for message 1 in room r1: Database error: disk full"));
    EXPECT_EQ(m_.rows().size(), 1u);  // still there, so it cannot come back unrecorded

    // Clearing a room has the same rule as deleting one message: if the clearing cannot be
    // recorded, the rows stay.
    auto cleared = delete_room_messages(m_.app, "r1");
    ASSERT_FALSE(cleared.ok());
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget,
                          "Failed to record room clear for room r1 (user u1): Database error: disk full"));
    EXPECT_EQ(m_.rows().size(), 1u);
}

TEST_F(MessageCacheCommands, ClearingARoomRecordsItsHighestNumericId) {
    // The highest id is taken by number: among 9, 10 and 100 a text comparison would choose 9. An
    // empty room records NULL, and ids that are no numbers count as 0.
    struct Case {
        std::vector<std::string> ids;
        std::int64_t deleted;
        const char* last;
    } cases[] = {
        {{"9", "10", "100"}, 3, "100"},
        {{}, 0, "NULL"},
        {{"abc", "x1"}, 2, "0"},
    };
    // A row in another room, with an id above all the others, which must neither be deleted nor be
    // taken for the highest id of r1.
    m_.insert("999", "keep", 5);
    for (const auto& c : cases) {
        for (const auto& id : c.ids) m_.insert(id, "r1", 5);
        auto done = delete_room_messages(m_.app, "r1");
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(*done, OrderedJson(c.deleted));
        EXPECT_EQ(m_.db.raw.value("SELECT ifnull(last_cleared_msg_id, 'NULL') FROM im_room_clear_record WHERE room_id = 'r1'"),
                  c.last);
        EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Deleted " + std::to_string(c.deleted) + " messages for room r1 (user u1)"));
    }
    // Every clearing of r1 rewrites the same record, so the NULL of the second case replaced the
    // 100 of the first.
    EXPECT_EQ(m_.db.raw.value("SELECT count(*) FROM im_room_clear_record"), "1");
    EXPECT_EQ(m_.rows(), (std::vector<std::string>{"999|keep|u1|success|NULL|{\"content\":\"x\"}"}));
}

// ---- recall ----

TEST_F(MessageCacheCommands, RecallChangesTypeBodyAndUpdateTimeOnly) {
    m_.insert("1", "r1", 5);
    // Fills two columns that a recall must leave alone; had they stayed NULL, an overwrite with
    // NULL would go unnoticed.
    ASSERT_EQ(m_.db.raw.exec("UPDATE im_message SET message_marks = '{}', time_block = 1"), "");
    auto done = update_message_recall_status(m_.app, "1", 2, "你撤回了一条消息");
    ASSERT_TRUE(done.ok()) << done.error();
    // The update time is the clock's and cannot be compared exactly, so the query only asks
    // whether it lies after a fixed moment in milliseconds; 1 means yes.
    auto row = m_.db.raw.rows("SELECT message_type, body, send_time, send_status, message_marks, time_block, "
                              "update_time > 1700000000000 FROM im_message")[0];
    EXPECT_EQ(row, (std::vector<std::string>{"2", "你撤回了一条消息", "5", "success", "{}", "1", "1"}));
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::repository::im_message_repository",
                          "[RECALL] Successfully updated message recall status in database, message_id: 1"));

    // A recall of a message that is not cached is an error, unlike a mark on one, which succeeds.
    auto missing = update_message_recall_status(m_.app, "2", 2, "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Message not found");
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget, "❌ [RECALL] Failed to update message recall status: Message not found"));
}

TEST_F(MessageCacheCommands, AKeywordSearchSurvivesARecalledBodyThatIsNotJson) {
    m_.insert("1", "r1", 5, R"({"content":"hello world"})");
    m_.insert("2", "r1", 6);
    // The recall writes its plain text into the body column. SQLite's JSON functions raise an
    // error on such text, and one recalled row could then fail the search of the whole room.
    ASSERT_TRUE(update_message_recall_status(m_.app, "2", 2, "对方撤回了一条消息").ok());
    ChatHistoryQueryParam p;
    p.room_id = "r1";
    p.search_keyword = "hello";
    p.pagination = {1, 10};
    auto found = query_chat_history(m_.app, p);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(ids_of((*found)["messages"]), (std::vector<std::string>{"1"}));
    // The recalled row has no content field to look in, so its plain body is searched as text.
    p.search_keyword = "撤回";
    found = query_chat_history(m_.app, p);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(ids_of((*found)["messages"]), (std::vector<std::string>{"2"}));
}

// ---- marks ----

TEST_F(MessageCacheCommands, MarksSetTheCountAndTheUsersOwnFlag) {
    // Each step starts from what the one before left. The count is taken from the request and not
    // added up: the third step sets 3 after 4. The flag in u1's copy moves only when u1 acts: act
    // 2 clears it, and act 7, like 1, sets it. The keys are in text order, so "-2" stands before
    // "1".
    struct Step {
        const char* uid;
        std::int32_t type;
        std::uint8_t act;
        std::uint32_t count;
        const char* marks_of_u1;  // after the step
    } steps[] = {
        {"u1", 1, 1, 3, R"({"1":{"count":3,"userMarked":true}})"},
        {"u2", 1, 1, 4, R"({"1":{"count":4,"userMarked":true}})"},   // someone else's mark keeps mine
        {"u1", 1, 2, 3, R"({"1":{"count":3,"userMarked":false}})"},  // my own un-mark clears it
        {"u2", -2, 1, 1, R"({"-2":{"count":1,"userMarked":false},"1":{"count":3,"userMarked":false}})"},
        {"u1", -2, 7, 0, R"({"-2":{"count":0,"userMarked":true},"1":{"count":3,"userMarked":false}})"},
    };
    m_.insert("1", "r1", 5);
    // One message id may be cached once for each login user. A mark reaches all these copies, but
    // each keeps a flag of its own.
    m_.insert("1", "r1", 5, "{}", 1, "u2");
    m_.insert("1", "r1", 5, "{}", 1, "u3");
    ASSERT_EQ(m_.db.raw.exec("UPDATE im_message SET message_marks = '{}' WHERE login_uid IN ('u1', 'u2')"), "");
    for (const auto& s : steps) {
        auto done = save_message_mark(m_.app, ChatMessageMarkReq{"1", s.type, s.act, s.uid, s.count});
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(m_.db.raw.value("SELECT message_marks FROM im_message WHERE login_uid = 'u1'"), s.marks_of_u1);
    }
    // The copy of u2 follows u2's own actions; the copy without marks stays without.
    EXPECT_EQ(m_.db.raw.value("SELECT message_marks FROM im_message WHERE login_uid = 'u2'"),
              R"({"-2":{"count":0,"userMarked":true},"1":{"count":3,"userMarked":true}})");
    EXPECT_EQ(m_.db.raw.value("SELECT ifnull(message_marks, 'NULL') FROM im_message WHERE login_uid = 'u3'"), "NULL");
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::command::message_mark_command", "消息标记保存成功，消息ID: 1, 标记类型: -2"));

    // No copy of message 404 exists, so there is nothing to update, and that is no failure.
    auto unknown = save_message_mark(m_.app, ChatMessageMarkReq{"404", 1, 1, "u1", 1});
    EXPECT_TRUE(unknown.ok());
}

TEST_F(MessageCacheCommands, AnUnreadableMarksTextFailsEveryMarkOfTheMessage) {
    m_.insert("1", "r1", 5);
    // The text null and the empty text are refused, unlike a column that is NULL, which the mark
    // passes over. The last text is valid JSON but its entry lacks userMarked.
    for (const char* bad : {"oops", "null", "", R"({"1":{"count":1}})"}) {
        ASSERT_EQ(m_.db.raw.exec(std::string("UPDATE im_message SET message_marks = '") + bad + "'"), "");
        auto done = save_message_mark(m_.app, ChatMessageMarkReq{"1", 1, 1, "u1", 1});
        ASSERT_FALSE(done.ok()) << bad;
        EXPECT_EQ(done.error().rfind("Failed to parse message marks: ", 0), 0u) << done.error();
        EXPECT_TRUE(logs_.has(log::Level::Error, "veko_app_lib::command::message_mark_command",
                              "Failed to save message mark: " + done.error()));
    }
}

TEST_F(MessageCacheCommands, TwoMarksAtOnceBothCount) {
    m_.insert("1", "r1", 5);
    ASSERT_EQ(m_.db.raw.exec("UPDATE im_message SET message_marks = '{}'"), "");
    constexpr int kRounds = 40;
    // Runs on two threads, each with its own mark type. It returns the first error as text, or an
    // empty text, so that the checks are made on the test's own thread.
    auto marker = [&](std::int32_t type) {
        for (int i = 1; i <= kRounds; ++i) {
            auto done = save_message_mark(m_.app, ChatMessageMarkReq{"1", type, 1, "u9", static_cast<std::uint32_t>(i)});
            if (!done.ok()) return done.error();
        }
        return std::string();
    };
    auto a = std::async(std::launch::async, marker, 1);
    auto b = std::async(std::launch::async, marker, 2);
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
    // Both types live in one JSON text that every mark reads and writes back whole. If the two
    // steps could interleave, one thread would restore an older count of the other, and a type
    // could end below 40. u9 is not the login user, so both flags stay false.
    EXPECT_EQ(m_.db.raw.value("SELECT message_marks FROM im_message"),
              R"({"1":{"count":40,"userMarked":false},"2":{"count":40,"userMarked":false}})");
}

// ---- chat history ----

TEST_F(MessageCacheCommands, ChatHistoryFiltersSortsAndPages) {
    m_.insert("1", "r1", 100, R"({"content":"Hello there"})", 1);
    m_.insert("2", "r1", 200, R"({"fileName":"Report.PDF","url":"http://x/r.pdf"})", 4);
    m_.insert("3", "r1", 300, R"({"url":"http://x/p.png"})", 3);
    m_.insert("4", "r1", 400, R"({"url":"http://x/v.mp4"})", 6);
    m_.insert("5", "r1", 500, R"({"note":"a_c abc"})", 1);
    m_.insert("6", "r2", 600, R"({"content":"hello"})", 1);
    // Same room, cached for another user: it matches the keyword hello and must still stay out,
    // just as row 6 does for its room.
    m_.insert("7", "r1", 700, R"({"content":"hello"})", 1, "other-user");

    // hasMore only says that the page was filled: five rows at size 5 give true although nothing
    // follows, and so does size 0. Page 3 of size 2 skips four rows and holds row 1 alone.
    // Category and order are matched exactly, so File filters nothing and ASC falls back to newest
    // first. The image category also takes the type 6 row.
    struct Case {
        const char* title;
        std::optional<std::string> category;
        std::optional<std::string> keyword;
        std::optional<std::string> order;
        std::optional<DateRange> range;
        PaginationParam page;
        std::vector<std::string> ids;
        bool has_more;
    } cases[] = {
        {"all, newest first", {}, {}, {}, {}, {1, 10}, {"5", "4", "3", "2", "1"}, false},
        {"asc", {}, {}, std::string("asc"), {}, {1, 10}, {"1", "2", "3", "4", "5"}, false},
        {"ASC is not asc", {}, {}, std::string("ASC"), {}, {1, 2}, {"5", "4"}, true},
        {"file", std::string("file"), {}, {}, {}, {1, 10}, {"2"}, false},
        {"image", std::string("image"), {}, {}, {}, {1, 10}, {"4", "3"}, false},
        {"File means all", std::string("File"), {}, {}, {}, {1, 10}, {"5", "4", "3", "2", "1"}, false},
        {"keyword in content, any case", {}, std::string("  hello "), {}, {}, {1, 10}, {"1"}, false},
        {"keyword in the whole body", {}, std::string("pdf"), {}, {}, {1, 10}, {"2"}, false},
        {"blank keyword", {}, std::string("   "), {}, {}, {1, 10}, {"5", "4", "3", "2", "1"}, false},
        {"wildcard keyword", {}, std::string("a_c"), {}, {}, {1, 10}, {"5"}, false},
        {"range inclusive", {}, {}, {}, DateRange{200, 400}, {1, 10}, {"4", "3", "2"}, false},
        {"page 0 is page 1", {}, {}, {}, {}, {0, 2}, {"5", "4"}, true},
        {"page 3", {}, {}, {}, {}, {3, 2}, {"1"}, false},
        {"exactly full last page", {}, {}, {}, {}, {1, 5}, {"5", "4", "3", "2", "1"}, true},
        {"page size 0", {}, {}, {}, {}, {1, 0}, {}, true},
    };
    for (const auto& c : cases) {
        ChatHistoryQueryParam p{"r1", c.category, c.keyword, c.order, c.range, c.page};
        auto found = query_chat_history(m_.app, p);
        ASSERT_TRUE(found.ok()) << c.title << ": " << found.error();
        EXPECT_EQ(ids_of((*found)["messages"]), c.ids) << c.title;
        EXPECT_EQ((*found)["hasMore"], c.has_more) << c.title;
        // The page number is echoed as it was sent: a request for page 0 gets the rows of page 1
        // but reports 0.
        EXPECT_EQ((*found)["currentPage"], c.page.page) << c.title;
        // The answer holds the three fields checked above and nothing more.
        EXPECT_EQ(found->size(), 3u);
    }
    EXPECT_TRUE(logs_.has(log::Level::Info, "veko_app_lib::command::chat_history_command",
                          "查询聊天历史记录 - 房间ID: r1, 消息类型: Some(\"file\"), 搜索关键词: None, 排序: None, 页码: 1"));
}

// ---- file manager ----

TEST_F(MessageCacheCommands, NavigationItemsAreFixed) {
    auto items = get_navigation_items();
    ASSERT_TRUE(items.ok());
    // Compared as dumped text, so the order of the keys within each item is fixed along with their
    // values.
    EXPECT_EQ(items->dump(),
              R"([{"key":"myFiles","label":"我的文件","icon":"file","active":true},)"
              R"({"key":"senders","label":"发送人","icon":"avatar","active":false},)"
              R"({"key":"sessions","label":"会话","icon":"message","active":false},)"
              R"({"key":"groups","label":"群聊","icon":"peoples","active":false}])");
}

TEST_F(MessageCacheCommands, FileQueriesByNavigation) {
    m_.insert("1", "r1", 1000, R"({"fileName":"a.pdf","fileSize":10})", 4, "u1", "alice");
    m_.insert("2", "r1", 2000, R"({"url":"http://h/v/clip.mp4?x=1"})", 6, "u1", "bob");
    m_.insert("3", "r2", 3000, R"({"fileName":"b.doc"})", 4, "u1", "carol");
    m_.insert("4", "r2", 4000, R"({"content":"text"})", 1, "u1", "bob");
    m_.insert("5", "r3", 5000, R"({"fileName":"c.txt"})", 4, "u1", "dave");
    // The type makes this row a candidate, but its body cannot be read, so it takes up a place on
    // a page without giving a file.
    m_.insert("6", "r3", 6000, "not json", 4, "u1", "dave");

    auto ids = [&](const OrderedJson& answer) {
        std::vector<std::string> out;
        for (const auto& g : answer["timeGroupedFiles"])
            for (const auto& f : g["files"]) out.push_back(f["id"].get<std::string>());
        return out;
    };
    // Newest first, the candidates are 6, 5, 3, 2, 1; row 4 is plain text. At size 2 the first
    // page reads 6 and 5 and shows only 5, the second shows 3 and 2. Since bob wrote in r1 and r2,
    // choosing him gives files 1, 2 and 3, of which only 2 is his own.
    struct Case {
        FileQueryParam param;
        std::vector<std::string> ids;
        bool has_more;
    } cases[] = {
        {{"myFiles", {}, {}, {}, 1, 50}, {"5", "3", "2", "1"}, false},
        {{"senders", {}, {}, {}, 1, 50}, {"5", "3", "2", "1"}, false},
        {{"senders", std::string("bob"), {}, {}, 1, 50}, {"3", "2", "1"}, false},  // every file of bob's rooms
        {{"sessions", {}, {}, std::string("r1"), 1, 50}, {"2", "1"}, false},
        {{"groups", {}, {}, {}, 1, 50}, {"5", "3", "2", "1"}, false},
        {{"myFiles", {}, std::string(" PDF "), {}, 1, 50}, {"1"}, false},
        {{"myFiles", {}, {}, {}, 2, 2}, {"3", "2"}, true},
        // A full page of which one row is no file: the paging goes on.
        {{"myFiles", {}, {}, {}, 1, 2}, {"5"}, true},
        {{"myFiles", {}, {}, {}, 1, 0}, {}, true},
    };
    for (const auto& c : cases) {
        auto answer = query_files(m_.app, c.param);
        ASSERT_TRUE(answer.ok()) << answer.error();
        auto got = ids(*answer);
        auto want = c.ids;
        // Both sides are sorted because only the choice of files is tested here; grouping and
        // order have their own test.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.param.navigation_type << " " << c.param.page << "/" << c.param.page_size;
        EXPECT_EQ((*answer)["hasMore"], c.has_more) << c.param.navigation_type;
    }
    // Navigation types are matched exactly, and an unknown one is an error here, whereas an
    // unknown category in the chat history filters nothing.
    auto bad = query_files(m_.app, FileQueryParam{"MyFiles", {}, {}, {}, 1, 50});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "不支持的导航类型");
}

TEST(FileRecords, OneRowAsAFileRecord) {
    // Upload times are written in local time, so the zone has to be fixed for the expected texts
    // to hold on any machine. Shanghai is 8 hours ahead of UTC, which turns time 0 into 08:00:00.
    // The setting applies to the whole process and stays after this test.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto row = [](std::uint8_t type, std::optional<std::string> body, std::optional<std::string> thumb = {},
                  std::optional<std::string> nick = std::string("Ann")) {
        repo::MessageRow r;
        r.model.id = "1";
        r.model.uid = "s1";
        r.model.nickname = nick;
        r.model.message_type = type;
        r.model.body = std::move(body);
        r.thumbnail_path = std::move(thumb);
        return r;
    };
    // The first record shows which source wins: url over downloadUrl, and the stored thumbnail
    // over the one in the body. In the second the name comes from the last part of the url without
    // its query, and the size from "size", because 1.5 is no whole number. A type 4 row needs a
    // fileName; its url does not replace it.
    struct Case {
        repo::MessageRow row;
        std::optional<std::string> json;  // the record, none: skipped
    } cases[] = {
        {row(4, R"({"fileName":"a.pdf","fileSize":" 2048 ","url":"u","downloadUrl":"d","thumbnailUrl":"t"})", "/th.png"),
         R"({"id":"1","fileName":"a.pdf","fileSize":2048,"fileType":"file","uploadTime":"1970-01-01 08:00:00",)"
         R"("sender":{"id":"s1","name":"Ann","avatar":"/avatars/default.jpg","isOnline":null},"downloadUrl":"u",)"
         R"("isDownloaded":false,"status":"completed","thumbnailUrl":"/th.png"})"},
        {row(6, R"({"url":"http://h/v/clip.mp4?x=1","fileSize":1.5,"size":300,"thumbnailUrl":"t"})", {}, std::nullopt),
         R"({"id":"1","fileName":"clip.mp4","fileSize":300,"fileType":"video","uploadTime":"1970-01-01 08:00:00",)"
         R"("sender":{"id":"s1","name":"未知用户","avatar":"/avatars/default.jpg","isOnline":null},)"
         R"("downloadUrl":"http://h/v/clip.mp4?x=1","isDownloaded":false,"status":"completed","thumbnailUrl":"t"})"},
        {row(4, R"({"url":"x"})"), std::nullopt},
        {row(3, R"({"fileName":"a"})"), std::nullopt},
        {row(4, std::nullopt), std::nullopt},
        {row(4, "not json"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = message_to_file_info(c.row);
        if (!c.json) {
            EXPECT_FALSE(info) << *c.row.model.body;
            continue;
        }
        ASSERT_TRUE(info) << c.row.model.body.value_or("");
        EXPECT_EQ(info->dump(), *c.json);
    }
    // Nothing follows the last slash, so the name is empty, but the video still gets its record.
    auto empty_url = message_to_file_info(row(6, R"({"url":"http://h/v/"})"));
    ASSERT_TRUE(empty_url);
    EXPECT_EQ((*empty_url)["fileName"], "");

    // A number too large for a signed 64-bit value is capped at INT64_MAX, while a text with too
    // many digits counts as unreadable and the size field is used. Negative numbers pass
    // unchanged. One leading plus is accepted, a plus followed by a minus is not, and with no
    // readable value the size is 0.
    struct Size {
        const char* body;
        std::int64_t size;
    } sizes[] = {{R"({"fileName":"a","fileSize":-5})", -5},
                 {R"({"fileName":"a","size":"abc"})", 0},
                 {R"({"fileName":"a","fileSize":18446744073709551615})", INT64_MAX},
                 {R"({"fileName":"a","fileSize":"99999999999999999999","size":7})", 7},
                 {R"({"fileName":"a","fileSize":"+12"})", 12},
                 {R"({"fileName":"a","fileSize":"+-12","size":7})", 7}};
    for (const auto& s : sizes) EXPECT_EQ((*message_to_file_info(row(4, s.body)))["fileSize"], s.size) << s.body;
}

TEST(FileRecords, DayLabelsAndGroups) {
    // The first of March 2025 makes yesterday fall in another month, on the 28th since 2025 is no
    // leap year, so subtracting one from the day number would not be enough.
    std::tm today{};
    today.tm_year = 125;  // 2025
    today.tm_mon = 2;
    today.tm_mday = 1;
    auto day = [](int y, int m, int d) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = m - 1;
        t.tm_mday = d;
        return t;
    };
    EXPECT_EQ(format_display_date(day(2025, 3, 1), today), "今天");
    EXPECT_EQ(format_display_date(day(2025, 2, 28), today), "昨天");
    EXPECT_EQ(format_display_date(day(2025, 1, 7), today), "01月07日");
    EXPECT_EQ(format_display_date(day(2024, 12, 31), today), "2024年12月31日");
    // A day still to come has no word of its own and is shown like any other day of the current
    // year.
    EXPECT_EQ(format_display_date(day(2025, 3, 2), today), "03月02日");

    // Replaces the zone an earlier test may have set. The day a file is grouped under depends on
    // it: 22:13:20 UTC is already the next day in Shanghai.
    setenv("TZ", "UTC", 1);
    tzset();
    auto file = [](const std::string& id, std::string uid, std::optional<std::string> nick, std::int64_t t) {
        repo::MessageRow r;
        r.model.id = id;
        r.model.uid = std::move(uid);
        r.model.nickname = std::move(nick);
        r.model.message_type = 4;
        r.model.send_time = t;
        r.model.body = R"({"fileName":"f"})";
        return r;
    };
    const std::int64_t day1 = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
    // Files a, c and d fall on one day and b exactly 24 hours before a. User s1 appears twice
    // under different nicknames, and s2 has none.
    std::vector<repo::MessageRow> rows = {file("a", "s1", std::string("One"), day1), file("b", "s2", std::nullopt, day1 - 86'400'000),
                                          file("c", "s1", std::string("Uno"), day1 + 1000), file("d", "s3", std::string("x"), day1)};
    // Four rows for a page size of 4 make a full page, hence hasMore. The page number 3 is only
    // passed through and selects nothing here.
    auto answer = build_file_query_response(rows, 3, 4);
    EXPECT_EQ(answer["currentPage"], 3);
    EXPECT_EQ(answer["hasMore"], true);
    ASSERT_EQ(answer["timeGroupedFiles"].size(), 2u);
    EXPECT_EQ(answer["timeGroupedFiles"][0]["date"], "2023-11-14");
    EXPECT_EQ(answer["timeGroupedFiles"][0]["displayDate"], "2023年11月14日");
    std::vector<std::string> order;
    for (const auto& f : answer["timeGroupedFiles"][0]["files"]) order.push_back(f["id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "d"}));  // newest first, equal times in row order
    EXPECT_EQ(answer["timeGroupedFiles"][1]["date"], "2023-11-13");
    ASSERT_EQ(answer["userList"].size(), 3u);
    // The check looks s1 up by id, so it does not depend on the order of the user list.
    for (const auto& u : answer["userList"]) {
        if (u["id"] == "s1") {
            EXPECT_EQ(u["name"], "Uno");  // the later row wins
        }
    }

    // No rows at all still give both lists, empty instead of missing.
    auto none = build_file_query_response({}, 1, 20);
    EXPECT_EQ(none.dump(), R"({"timeGroupedFiles":[],"userList":[],"hasMore":false,"currentPage":1})");
}

// ---- the cache's indexes ----

TEST_F(MessageCacheCommands, TheIndexesChangeNoAnswer) {
    // Ids of every length and some that are no number, all kinds of bodies; send times differ, since
    // rows of one send time come in the database's own order, which an index may change.
    ASSERT_EQ(m_.db.raw.exec(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                  "INSERT INTO im_message (id, uid, room_id, send_time, message_type, body, login_uid, send_status) "
                  "SELECT CASE WHEN i % 97 = 0 THEN 'T' || i ELSE CAST(i * 7 % 5000 AS TEXT) END, 's' || (i % 5), "
                  "'r' || (i % 3), CASE WHEN i = 50 THEN NULL ELSE 1000 + i * 1000 END, i % 8, "
                  "CASE i % 6 WHEN 0 THEN '{\"content\":\"Plan ' || i || '\"}' WHEN 1 THEN '{\"fileName\":\"f' || i || '.pdf\"}' "
                  "WHEN 2 THEN 'recalled ' || i WHEN 3 THEN '{\"url\":\"http://x/' || i || '.mp4\"}' WHEN 4 THEN NULL "
                  "ELSE '[1,2]' END, CASE WHEN i % 11 = 0 THEN 'other' ELSE 'u1' END, 'success' FROM n"),
              "");
    // Every way rows change, so the counts the triggers keep are put to the test.
    ASSERT_TRUE(delete_message(m_.app, "7", std::nullopt).ok());
    ASSERT_TRUE(delete_room_messages(m_.app, "r2").ok());
    for (int i = 0; i < 30; ++i) {
        auto r = record(std::to_string(9000 + i), "r2", 5'000'000 + i);
        ASSERT_TRUE(save_msg(m_.app, r).ok());
        ASSERT_TRUE(save_msg(m_.app, r).ok());  // replaced: deleted and stored again
    }
    // Raw statements that go around the commands: a replace that names another room, a change of
    // room and a plain delete.
    ASSERT_EQ(m_.db.raw.exec("INSERT OR REPLACE INTO im_message (id, uid, room_id, send_time, login_uid, send_status) "
                             "VALUES ('9000', 's', 'r0', 6000000, 'u1', 'success');"
                             "UPDATE im_message SET room_id = 'r1' WHERE id = '9001' AND login_uid = 'u1';"
                             "DELETE FROM im_message WHERE id = '9002';"),
              "");
    // Collects every answer as text, an error included, so the two runs can be compared entry by
    // entry even where a command fails.
    auto answers = [&] {
        std::vector<std::string> out;
        for (const char* room : {"r0", "r1", "r2"}) {
            std::string cursor;
            // Walks a room to its last page; the bound ends the walk if the cursor should stop
            // advancing.
            for (int guard = 0; guard < 200; ++guard) {
                auto page = page_msg(m_.app, page_param(room, 37, cursor));
                out.push_back(page.ok() ? page->dump() : page.error());
                if (!page.ok() || (*page)["isLast"].get<bool>()) break;
                cursor = (*page)["cursor"].get<std::string>();
            }
            for (auto kw : {std::optional<std::string>(), std::optional<std::string>("plan"), std::optional<std::string>("F1"),
                            std::optional<std::string>("%")})
                for (auto order : {std::optional<std::string>(), std::optional<std::string>("asc")})
                    for (std::uint32_t page = 1; page <= 3; ++page) {
                        ChatHistoryQueryParam p{room, std::string("image"), kw, order, DateRange{5000, {}}, {page, 40}};
                        auto r = query_chat_history(m_.app, p);
                        out.push_back(r.ok() ? r->dump() : r.error());
                        p.message_type.reset();
                        r = query_chat_history(m_.app, p);
                        out.push_back(r.ok() ? r->dump() : r.error());
                    }
            auto files = query_files(m_.app, FileQueryParam{"sessions", {}, std::string("pdf"), std::string(room), 2, 30});
            out.push_back(files.ok() ? files->dump() : files.error());
        }
        for (std::uint32_t page = 1; page <= 4; ++page) {
            auto files = query_files(m_.app, FileQueryParam{"myFiles", {}, {}, {}, page, 50});
            out.push_back(files.ok() ? files->dump() : files.error());
        }
        auto stats = debug_message_stats(m_.app);
        out.push_back(stats.ok() ? stats->dump() : stats.error());
        return out;
    };
    const auto with_indexes = answers();
    auto lease = (*m_.db.conn).acquire();
    ASSERT_TRUE(lease.ok());
    // Undoes the index migration on the same database. No message is written between the two runs,
    // so a difference in the answers can come only from what the migration had added.
    ASSERT_TRUE(migration::m20251218_000001_add_message_indexes::make()->down(*lease).ok());
    const auto without = answers();
    // Compared first, because the loop below indexes both lists, and a room that took more pages
    // in one run would shift all later answers.
    ASSERT_EQ(with_indexes.size(), without.size());
    for (std::size_t i = 0; i < without.size(); ++i) EXPECT_EQ(with_indexes[i], without[i]) << i;
}

// ---- statistics ----

TEST_F(MessageCacheCommands, StatisticsCountTheUsersMessagesAndShowFileSamples) {
    auto empty = debug_message_stats(m_.app);
    ASSERT_TRUE(empty.ok());
    // A type without messages gets no key, so the empty answer has just the total and the empty
    // sample list.
    EXPECT_EQ(empty->dump(), R"({"total_messages":0,"sample_file_messages":[]})");

    // 66 three-byte characters: 198 bytes, then one more that would be cut in half at 200.
    std::string chinese;
    for (int i = 0; i < 67; ++i) chinese += "文";
    const std::string long_body = R"({"fileName":")" + chinese + R"("})";
    // Exactly 200 bytes, the longest body shown whole; the next row has 201 and is cut.
    m_.insert("1", "r1", 1, std::string(200, 'a'), 4);
    m_.insert("2", "r1", 2, std::string(201, 'b'), 6);
    m_.insert("3", "r1", 3, long_body, 4);
    m_.insert("4", "r1", 4, R"({"fileName":"   "})", 4);
    m_.insert("5", "r1", 5, R"({"fileName":5})", 6);
    m_.insert("6", "r1", 6, "{}", 11);
    m_.insert("7", "r1", 7, "{}", 4, "other");
    // Has neither a body nor a send time: it counts in the total and in type_4 but does not appear
    // among the samples.
    ASSERT_EQ(m_.db.raw.exec("INSERT INTO im_message (id, uid, room_id, login_uid, send_status, message_type) "
                             "VALUES ('8', 's', 'r1', 'u1', 'success', 4)"),
              "");

    auto stats = debug_message_stats(m_.app);
    ASSERT_TRUE(stats.ok());
    // Rows 1 to 6 and row 8; row 7 belongs to another user. Rows 1, 3, 4 and 8 make up type_4,
    // rows 2 and 5 type_6.
    EXPECT_EQ((*stats)["total_messages"], 7);
    EXPECT_EQ((*stats)["type_4"], 4);
    EXPECT_EQ((*stats)["type_6"], 2);
    EXPECT_FALSE(stats->contains("type_11"));
    EXPECT_FALSE(stats->contains("type_1"));
    const auto& samples = (*stats)["sample_file_messages"];
    ASSERT_EQ(samples.size(), 5u);
    // The samples run from the newest to the oldest, so index 0 is row 5 and index 4 is row 1. Row
    // 5 has a fileName, but it is a number and does not count as one.
    EXPECT_EQ(samples[0]["id"], "5");
    EXPECT_EQ(samples[0]["has_filename"], false);
    EXPECT_EQ(samples[1]["has_filename"], false);  // blanks only
    EXPECT_EQ(samples[2]["has_filename"], true);
    const std::string preview = samples[2]["body_content"].get<std::string>();
    // The text before the name takes 13 bytes and 62 characters of three bytes take 186, together
    // 199. A 63rd character would end at byte 202, so the cut moves back to a character boundary
    // and the preview stays valid UTF-8.
    EXPECT_EQ(preview, long_body.substr(0, 13 + 62 * 3) + "...");
    // The length is that of the whole body in bytes, not of the shortened preview.
    EXPECT_EQ(samples[2]["body_length"], long_body.size());
    EXPECT_EQ(samples[3]["body_content"], std::string(200, 'b') + "...");
    EXPECT_EQ(samples[4]["body_content"], std::string(200, 'a'));
    EXPECT_EQ(samples[0]["sender"], "s");
    EXPECT_EQ(samples[0]["nickname"], "Nick");
}

}  // namespace
}  // namespace veko
