// The message cache on a real SQLite file: the deleted and cleared bookkeeping and its table
// flags, thumbnail paths, time blocks, and the batch store of downloaded messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "repository/im_message_repository.h"
#include "support/message_fixture.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
using testsupport::LogCapture;
using testsupport::message_row;
using testsupport::MigratedDb;
using repo::MessageRow;

// The log checks match on this target together with level and text. A stale value would let the
// negative checks succeed without testing anything, so it must follow the repository's logging
// target.
constexpr const char* kTarget = "veko_app_lib::repository::im_message_repository";

class MessageRepositoryTest : public ::testing::Test {
protected:
    // Rows of the table, "id|login_uid|send_status|thumbnail_path|time_block|body", by id.
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        // Sorted by id and then by login uid, because the same message id may be stored once per
        // user and the comparisons with whole vectors need a fixed order.
        for (const auto& r : db_.raw.rows(
                 "SELECT id, login_uid, send_status, thumbnail_path, time_block, body FROM im_message ORDER BY id, login_uid")) {
            std::string line;
            // A column that is SQL NULL arrives as the text NULL, which is why expected rows
            // contain that word. An empty id leaves nothing before the first bar.
            for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i];
            out.push_back(line);
        }
        return out;
    }

    // Writes past the repository, so neither the filter nor the thumbnail handling sees these
    // rows. The body "old" lets a test recognise a row that the store left alone. Arguments are
    // pasted into the SQL, so they must not contain a single quote. A failed assertion leaves this
    // helper but not the calling test.
    void insert_raw(const std::string& id, const std::string& login_uid, const std::string& status = "pending",
                    const char* thumbnail = nullptr, const std::string& room = "r1", std::int64_t send_time = 100) {
        ASSERT_EQ(db_.raw.exec("INSERT INTO im_message (id, uid, room_id, send_time, login_uid, send_status, "
                               "thumbnail_path, body) VALUES ('" + id + "', 's', '" + room + "', " +
                               std::to_string(send_time) + ", '" + login_uid + "', '" + status + "', " +
                               (thumbnail ? "'" + std::string(thumbnail) + "'" : "NULL") + ", 'old')"),
                  "");
    }

    // Asks SQLite's own catalogue, so the answer is independent of the repository's flags. The
    // flag tests rely on that to compare what a flag claims with what the file contains.
    std::size_t count_tables(const std::string& name) {
        return std::stoul(db_.raw.value("SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'"));
    }

    // GoogleTest builds a new fixture object for each test, so captured lines and the database
    // don't carry over. The log capture is declared first and therefore exists before the database
    // is set up and until after it is closed. The table flags belong to the repository's namespace
    // and not to this fixture.
    LogCapture logs_;
    MigratedDb db_;
};

// ---- bookkeeping tables and their flags ----

TEST_F(MessageRepositoryTest, CreationStatementsHaveTheirExactText) {
    EXPECT_EQ(repo::kCreateDeletedMessageTable.size(), 240u);
    EXPECT_EQ(repo::kCreateRoomClearRecordTable.size(), 255u);
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // SQLite keeps the text of a creation statement in its catalogue, with its line breaks and
    // inner spaces. Merely re-indenting the constant would therefore fail here, as it would change
    // the two sizes checked above.
    EXPECT_EQ(db_.raw.value("SELECT sql FROM sqlite_master WHERE name = 'im_deleted_message'"),
              "CREATE TABLE im_deleted_message (\n            id TEXT NOT NULL,\n            room_id TEXT NOT NULL,\n"
              "            login_uid TEXT NOT NULL,\n            deleted_at INTEGER NOT NULL,\n"
              "            PRIMARY KEY (id, login_uid)\n        )");
    EXPECT_TRUE(repo::deleted_message_table_ready);
    EXPECT_TRUE(repo::clear_record_table_ready);
}

TEST_F(MessageRepositoryTest, AFlagIsSetOnlyByACreationThatCannotBeRolledBack) {
    {
        // The filter creates its tables when they are missing, here inside an open transaction.
        // The flags must stay false, because a rollback would take the tables away while a raised
        // flag went on claiming them. The block ends the transaction object's life before the
        // connection is used directly again.
        auto tx = db_.conn->begin();
        ASSERT_TRUE(tx.ok());
        auto verdict = repo::deleted_message_filter(*tx, "1", "r1", "u", 5);
        ASSERT_TRUE(verdict.ok()) << verdict.error().text;
        EXPECT_FALSE(*verdict);
        EXPECT_FALSE(repo::deleted_message_table_ready);
        EXPECT_FALSE(repo::clear_record_table_ready);
        ASSERT_TRUE(tx->rollback().ok());
    }
    EXPECT_EQ(count_tables("im_deleted_message"), 0u);  // gone with the transaction, and no flag says otherwise

    // The same call outside a transaction: the creation takes effect at once, so both flags may
    // now be raised.
    auto verdict = repo::deleted_message_filter(*db_.conn, "1", "r1", "u", 5);
    ASSERT_TRUE(verdict.ok()) << verdict.error().text;
    EXPECT_TRUE(repo::deleted_message_table_ready);
    EXPECT_TRUE(repo::clear_record_table_ready);
    EXPECT_EQ(count_tables("im_deleted_message"), 1u);
    EXPECT_EQ(count_tables("im_room_clear_record"), 1u);
}

TEST_F(MessageRepositoryTest, ResetFlagsMakeTheNextUseCreateTheTablesAgain) {
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // What another file looks like after a switch: the tables are not there.
    ASSERT_EQ(db_.raw.exec("DROP TABLE im_deleted_message; DROP TABLE im_room_clear_record"), "");
    EXPECT_FALSE(repo::deleted_message_filter(*db_.conn, "1", "r1", "u", 5).ok());  // the flags still claim them

    // With the flags raised, the filter skips the creation and fails on the missing tables, as
    // just shown. Resetting them is what makes the next call create both again, so it has to
    // happen after the connection changes to another file.
    repo::reset_table_init_flags();
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Table initialization flags have been reset"));
    EXPECT_FALSE(repo::deleted_message_table_ready);
    auto verdict = repo::deleted_message_filter(*db_.conn, "1", "r1", "u", 5);
    ASSERT_TRUE(verdict.ok()) << verdict.error().text;
    EXPECT_EQ(count_tables("im_deleted_message"), 1u);
    EXPECT_EQ(count_tables("im_room_clear_record"), 1u);
}

TEST_F(MessageRepositoryTest, AListedMessageNeverReadsTheClearRecords) {
    // Creates just the one table, so the other can appear only if the filter goes on to the clear
    // records. Its count of 0 at the end shows that a listed message settles the verdict before
    // that step.
    ASSERT_TRUE(repo::ensure_deleted_message_table(*db_.conn).ok());
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_deleted_message VALUES ('9', 'r1', 'u', 1)"), "");
    auto verdict = repo::deleted_message_filter(*db_.conn, "9", "r1", "u", 5);
    ASSERT_TRUE(verdict.ok());
    EXPECT_TRUE(*verdict);
    EXPECT_EQ(count_tables("im_room_clear_record"), 0u);
}

// ---- the filter's rules, single and batched ----

struct FilterCase {
    const char* id;
    const char* room;
    // Empty for a message without a send time. The rule by time then can't apply, and "t4" is kept
    // although its room was cleared.
    std::optional<std::int64_t> send_time;
    bool dropped;
};

// In "byid" the send time 2000 lies after the clearing at 1000, so the id alone decides. Ids are
// compared as numbers: "0099" is 99 and falls under 100, while 101 doesn't. An id that isn't a
// 64-bit number, on either side, drops nothing. The table serves both the single filter and the
// batch store, so an entry added here must hold for both.
const FilterCase kFilterCases[] = {
    {"d1", "free", 10, true},          // deleted by this user, whatever the room and time
    {"d2", "free", 10, false},         // deleted only by another user
    {"t1", "timed", 500, true},        // cleared at 500: an equal send time is not newer
    {"t2", "timed", 499, true},
    {"t3", "timed", 501, false},
    {"t4", "timed", std::nullopt, false},
    {"100", "byid", 2000, true},        // cleared up to id 100 (sent after the clearing)
    {"0099", "byid", 2000, true},
    {"+5", "byid", 2000, true},
    {"101", "byid", 2000, false},
    {"abc", "byid", 2000, false},
    {" 5", "byid", 2000, false},
    {"", "byid", 2000, false},
    {"99999999999999999999", "byid", 2000, false},
    {"1", "oddid", 2000, false},       // the stored id is no number
    {"1", "free", 1, false},           // a room without a clear record
};

TEST_F(MessageRepositoryTest, FilterDropsDeletedMessagesAndTheClearedPartOfARoom) {
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // "d1" is recorded under another room than the one it is asked for in, so the lookup must go
    // by id and user. The rows for "other" must have no effect on "u", although 99999 and 999
    // would cover the message in "free". A clear record with NULL as its last column works by time
    // alone.
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_deleted_message VALUES ('d1', 'elsewhere', 'u', 1);"
                           "INSERT INTO im_deleted_message VALUES ('d2', 'free', 'other', 1);"
                           "INSERT INTO im_room_clear_record VALUES ('timed', 'u', 500, NULL);"
                           "INSERT INTO im_room_clear_record VALUES ('byid', 'u', 1000, '100');"
                           "INSERT INTO im_room_clear_record VALUES ('oddid', 'u', 1000, 'x7');"
                           "INSERT INTO im_room_clear_record VALUES ('free', 'other', 99999, '999')"),
              "");
    for (const auto& c : kFilterCases) {
        auto verdict = repo::deleted_message_filter(*db_.conn, c.id, c.room, "u", c.send_time);
        ASSERT_TRUE(verdict.ok()) << verdict.error().text;
        EXPECT_EQ(*verdict, c.dropped) << "id \"" << c.id << "\" in " << c.room;
    }

    // The batch store applies the same rules to a whole chunk at once.
    std::vector<MessageRow> rows;
    std::set<std::string> expected;
    int n = 0;
    for (const auto& c : kFilterCases) {
        // Distinct stored keys: the case number goes into the body, the id stays as the case has it.
        if (std::string(c.id) == "1" && std::string(c.room) == "free") continue;  // same id as the case before
        rows.push_back(message_row(c.id, c.room, "u", c.send_time, std::to_string(n++)));
        if (!c.dropped) expected.insert(c.id);
    }
    // One call carries several rooms with different clear records. Of the 15 rows, six are dropped
    // ("d1", "t1", "t2", "100", "0099" and "+5") and nine must be found in the table.
    ASSERT_TRUE(repo::save_messages_batch(*db_.conn, rows).ok());
    std::set<std::string> kept;
    for (const auto& r : db_.raw.rows("SELECT id FROM im_message")) kept.insert(r[0]);
    EXPECT_EQ(kept, expected);
}

TEST_F(MessageRepositoryTest, AnUnreadableClearRecordFailsTheFilter) {
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    // SQLite accepts the word in this column, but it can't be read as a time. The filter must then
    // return an error and not treat the room as uncleared, and the batch store must stop before it
    // writes the message.
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_room_clear_record VALUES ('r1', 'u', 'soon', NULL)"), "");
    EXPECT_FALSE(repo::deleted_message_filter(*db_.conn, "1", "r1", "u", 5).ok());
    EXPECT_FALSE(repo::save_messages_batch(*db_.conn, {message_row("1", "r1", "u", 5)}).ok());
    EXPECT_TRUE(stored().empty());
}

// ---- thumbnail paths ----

TEST_F(MessageRepositoryTest, UpdateThumbnailPathWritesOrClearsTheColumn) {
    insert_raw("1", "u", "success", "old.png");
    // A path replaces the old one, and an empty optional writes NULL and so removes it. An update
    // that matches no row is still a success, so callers can't learn from the result whether the
    // message exists.
    ASSERT_TRUE(repo::update_thumbnail_path(*db_.conn, "1", "u", std::string("new.png")).ok());
    EXPECT_EQ(db_.raw.value("SELECT thumbnail_path FROM im_message"), "new.png");
    ASSERT_TRUE(repo::update_thumbnail_path(*db_.conn, "1", "u", std::nullopt).ok());
    EXPECT_EQ(db_.raw.value("SELECT thumbnail_path FROM im_message"), "NULL");
    EXPECT_TRUE(repo::update_thumbnail_path(*db_.conn, "missing", "u", std::string("x")).ok());
}

TEST_F(MessageRepositoryTest, QueryThumbnailPathPairsRowsInTheirOrder) {
    insert_raw("1", "u", "success", "a.png");
    insert_raw("2", "u", "success", nullptr);
    insert_raw("1", "other", "success", "b.png");
    // Builds bare models from pairs of message id and login uid. Both parts are needed to find a
    // path: message "1" has "a.png" for one user and "b.png" for the other.
    auto models = [](std::initializer_list<std::pair<const char*, const char*>> keys) {
        std::vector<repo::MessageModel> out;
        for (auto [id, uid] : keys) out.push_back(message_row(id, "r1", uid, 1).model);
        return out;
    };
    EXPECT_TRUE(repo::query_thumbnail_path(*db_.conn, {})->empty());
    // The order asked for differs from the table's, and one key isn't stored. The answer must
    // still have one entry per model in the given order, with no path for "gone", the same as for
    // the stored row without a thumbnail.
    auto paired = repo::query_thumbnail_path(*db_.conn, models({{"2", "u"}, {"1", "other"}, {"gone", "u"}, {"1", "u"}}));
    ASSERT_TRUE(paired.ok()) << paired.error().text;
    ASSERT_EQ(paired->size(), 4u);
    EXPECT_EQ((*paired)[0].model.id, "2");
    EXPECT_EQ((*paired)[0].thumbnail_path, std::nullopt);
    EXPECT_EQ((*paired)[1].thumbnail_path, "b.png");
    EXPECT_EQ((*paired)[2].thumbnail_path, std::nullopt);
    EXPECT_EQ((*paired)[3].model.id, "1");
    EXPECT_EQ((*paired)[3].thumbnail_path, "a.png");
}

// Two parameters a row: one statement for 20000 rows would pass SQLite's limits on parameters and
// on the depth of an OR chain.
TEST_F(MessageRepositoryTest, QueryThumbnailPathTakesMoreRowsThanOneStatementCouldBind) {
    ASSERT_EQ(db_.raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                           "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, thumbnail_path) "
                           "SELECT i, 's', 'r', 'u', 'success', 't' || i FROM n"),
              "");
    std::vector<repo::MessageModel> rows;
    // The models run from 20000 down to 1, against the order of insertion, so the results of the
    // separate statements must be matched by key and not by position. The first and last entries
    // lie far apart and check both ends of that joining.
    for (int i = 20000; i >= 1; --i) rows.push_back(message_row(std::to_string(i), "r", "u", 1).model);
    auto paired = repo::query_thumbnail_path(*db_.conn, std::move(rows));
    ASSERT_TRUE(paired.ok()) << paired.error().text;
    ASSERT_EQ(paired->size(), 20000u);
    EXPECT_EQ(paired->front().thumbnail_path, "t20000");
    EXPECT_EQ(paired->back().thumbnail_path, "t1");
}

// ---- time blocks ----

TEST_F(MessageRepositoryTest, FindLastMessageComparesWithTheNewestEarlierMessageOfTheRoom) {
    // With no message stored in the room yet, the answer is 1, the value for a first message.
    EXPECT_EQ(*repo::find_last_message(*db_.conn, "r1", "m", "u", 5000), 1);
    insert_raw("a", "u", "success", nullptr, "r1", 1000);
    insert_raw("b", "u", "success", nullptr, "r1", 1500);
    insert_raw("x", "other", "success", nullptr, "r1", 1600);  // another user's copy of the room
    insert_raw("y", "u", "success", nullptr, "r2", 1700);      // another room

    // The first two entries sit on the ten-minute boundary measured from "b" at 1500: 601500
    // leaves 600000, 601499 leaves 599999. They also guard the user and room conditions: measured
    // from "x" at 1600 the first gap would be 599900 and no block would open. For "b" itself,
    // leaving out its own row makes "a" at 1000 the neighbour, hence 600500.
    struct Case {
        const char* id;
        std::int64_t send_time;
        std::optional<std::int64_t> block;
    } cases[] = {
        {"m", 601500, 600000},
        {"m", 601499, std::nullopt},
        {"m", 1500, std::nullopt},  // same send time as b: compared with a (500 ms)
        {"b", 601500, 600500},      // its own row does not count
        {"m", 1000, 1},             // nothing earlier than a
    };
    for (const auto& c : cases) {
        auto block = repo::find_last_message(*db_.conn, "r1", c.id, "u", c.send_time);
        ASSERT_TRUE(block.ok()) << block.error().display();
        EXPECT_EQ(*block, c.block) << c.id << " at " << c.send_time;
    }
    // Removing the table makes the query fail. The displayed error must name the step first and
    // then give SQLite's own message.
    ASSERT_EQ(db_.raw.exec("DROP TABLE im_message"), "");
    auto failed = repo::find_last_message(*db_.conn, "r1", "m", "u", 5000);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "Failed to find last message: no such table: im_message");
}

TEST_F(MessageRepositoryTest, NewestSendTimeOfARoom) {
    // An empty room is a success without a value, not an error. Later the other user's 9000 must
    // not win over 3000, as each user's copy of a room is judged by itself.
    EXPECT_EQ(*repo::newest_send_time(*db_.conn, "r1", "u"), std::nullopt);
    insert_raw("a", "u", "success", nullptr, "r1", 1000);
    insert_raw("b", "u", "success", nullptr, "r1", 3000);
    insert_raw("c", "other", "success", nullptr, "r1", 9000);
    EXPECT_EQ(*repo::newest_send_time(*db_.conn, "r1", "u"), 3000);
}

// ---- the batch store ----

TEST_F(MessageRepositoryTest, ADownloadedMessageReplacesTheStoredRowButKeepsItsThumbnail) {
    insert_raw("1", "u", "pending", "kept.png");
    insert_raw("2", "u", "fail", "replaced.png");
    insert_raw("1", "other", "pending", "theirs.png");
    // Three outcomes in one call: "1" brings no thumbnail and inherits "kept.png", "2" brings its
    // own and overrides the stored one, and "3" is new. The other user's row "1" stays as it was.
    // Old rows are deleted and inserted afresh, so a path to be kept has to be read before the
    // deletion. The log counts the two rows removed, not the three passed in.
    auto saved = repo::save_messages_batch(*db_.conn, {message_row("1", "r1", "u", 10, "new1"),
                                                       message_row("2", "r1", "u", 20, "new2", "own.png"),
                                                       message_row("3", "r1", "u", 30, "new3")});
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(stored(), (std::vector<std::string>{"1|other|pending|theirs.png|NULL|old", "1|u|success|kept.png|NULL|new1",
                                                  "2|u|success|own.png|NULL|new2", "3|u|success|NULL|NULL|new3"}));
    EXPECT_TRUE(logs_.has(log::Level::Debug, kTarget, "Deleted 2 existing messages"));
}

TEST_F(MessageRepositoryTest, OfOneMessageTwiceInAChunkTheLaterRowWins) {
    // The empty string is treated as an id like any other, so the two rows without an id also
    // collapse into the later one. For "1" the later row supplies both the body and the thumbnail.
    auto saved = repo::save_messages_batch(
        *db_.conn, {message_row("1", "r1", "u", 10, "first"), message_row("", "r1", "u", 11, "empty-a"),
                    message_row("2", "r1", "u", 12, "only"), message_row("1", "r1", "u", 13, "second", "t.png"),
                    message_row("", "r1", "u", 14, "empty-b")});
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(stored(), (std::vector<std::string>{"|u|success|NULL|NULL|empty-b", "1|u|success|t.png|NULL|second",
                                                  "2|u|success|NULL|NULL|only"}));
}

TEST_F(MessageRepositoryTest, AChunkWhoseRowsAreAllRejectedWritesNothing) {
    ASSERT_TRUE(repo::ensure_bookkeeping_tables(*db_.conn).ok());
    ASSERT_EQ(db_.raw.exec("INSERT INTO im_room_clear_record VALUES ('r1', 'u', 1000, NULL)"), "");
    insert_raw("1", "u", "pending", "keep.png", "r1", 10);
    // Both send times lie before the clearing at 1000. Row "1" is already stored, so the test also
    // shows that a rejected message doesn't delete its older copy: the deletion must cover
    // accepted rows and not the whole input.
    ASSERT_TRUE(repo::save_messages_batch(*db_.conn, {message_row("1", "r1", "u", 10), message_row("2", "r1", "u", 20)}).ok());
    EXPECT_EQ(stored(), (std::vector<std::string>{"1|u|pending|keep.png|NULL|old"}));
}

TEST_F(MessageRepositoryTest, AFailingInsertNamesTheStep) {
    // The trigger lets one chosen row fail inside an otherwise valid insert. "ok" stands before
    // "bad", so it would remain in the table if rows were inserted by separate statements outside
    // a transaction.
    ASSERT_EQ(db_.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON im_message WHEN NEW.id = 'bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
              "");
    auto saved = repo::save_messages_batch(*db_.conn, {message_row("ok", "r1", "u", 1), message_row("bad", "r1", "u", 2)});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "Failed to batch insert messages: refused by test");
    EXPECT_TRUE(stored().empty());  // one statement: nothing of the chunk
}

// Counts from 1, so the row at index 0 is "m1" with send time 1. A different prefix gives ids that
// don't collide with those of an earlier call.
std::vector<MessageRow> numbered_rows(int count, const std::string& prefix = "m") {
    std::vector<MessageRow> rows;
    for (int i = 1; i <= count; ++i) rows.push_back(message_row(prefix + std::to_string(i), "r1", "u", i));
    return rows;
}

TEST_F(MessageRepositoryTest, ChunksOfFiftyAreLoggedOnlyWhenThereAreSeveral) {
    // An empty list succeeds without the completion line. Fifty rows fit one chunk and log just
    // that line; 51 split into 50 and 1 and log each chunk as well as a total. The prefixes "a"
    // and "b" keep the ids apart, so 50 and 51 rows add up to 101.
    ASSERT_TRUE(repo::save_messages_in_batches(*db_.conn, {}).ok());
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Message processing completed, total 0 items"));

    ASSERT_TRUE(repo::save_messages_in_batches(*db_.conn, numbered_rows(50, "a")).ok());
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Message processing completed, total 50 items"));
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Processing batch 1 of messages, total 50 items"));

    ASSERT_TRUE(repo::save_messages_in_batches(*db_.conn, numbered_rows(51, "b")).ok());
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Processing batch 1 of messages, total 50 items"));
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "Processing batch 2 of messages, total 1 items"));
    EXPECT_TRUE(logs_.has(log::Level::Info, kTarget, "All message batch processing completed, total 51 items"));
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message"), "101");
}

TEST_F(MessageRepositoryTest, OneMessageInTwoChunksIsStoredAsTheLaterOne) {
    auto rows = numbered_rows(60);
    // Index 55 lies in the second chunk and held "m56". Now "m3" stands in both chunks, leaving 59
    // different ids in 60 rows. Removing duplicates within a chunk can't catch this one; the later
    // chunk has to replace what the earlier one stored, so chunks must run in order.
    rows[55] = message_row("m3", "r1", "u", 3, "later");
    ASSERT_TRUE(repo::save_messages_in_batches(*db_.conn, std::move(rows)).ok());
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message"), "59");
    EXPECT_EQ(db_.raw.value("SELECT body FROM im_message WHERE id = 'm3'"), "later");
}

TEST_F(MessageRepositoryTest, AChunkErrorNamesItsBatch) {
    ASSERT_EQ(db_.raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON im_message WHEN NEW.id = 'm75' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
              "");
    // Of 120 rows, "m75" falls into the second chunk, rows 51 to 100. The error gets that batch
    // number in front of the step's own text, and the third chunk of 20 isn't started.
    auto saved = repo::save_messages_in_batches(*db_.conn, numbered_rows(120));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "Failed to process batch 2 of messages: Failed to batch insert messages: refused by test");
    EXPECT_FALSE(logs_.has(log::Level::Info, kTarget, "Processing batch 3 of messages, total 20 items"));

    // A single chunk's error is passed on unchanged.
    auto single = repo::save_messages_in_batches(*db_.conn, {message_row("m75", "r1", "u", 1)});
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().display(), "Failed to batch insert messages: refused by test");
}

// Every statement that binds values per row is split, so one call may carry any number of rows.
TEST_F(MessageRepositoryTest, OneBatchLargerThanAStatementCouldBindIsStored) {
    // Calls the batch store directly and so skips the split into fifties. The next call repeats
    // these 3000 ids among its 20000, so the deletion has to be spread over several statements
    // too, and the logged 3000 must be their sum and not the count of the last one.
    ASSERT_TRUE(repo::save_messages_batch(*db_.conn, numbered_rows(3000)).ok());  // some of them stored before
    auto saved = repo::save_messages_batch(*db_.conn, numbered_rows(20000));
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(db_.raw.value("SELECT count(*) FROM im_message"), "20000");
    EXPECT_TRUE(logs_.has(log::Level::Debug, kTarget, "Deleted 3000 existing messages"));
}

TEST_F(MessageRepositoryTest, TheTimeLimitCoversTheWholeStore) {
    // A limit of zero is used up at once, whatever the speed of the machine. The error then has
    // its own text without a batch number, since the limit applies to the call as a whole and not
    // to each of its three chunks.
    auto saved = repo::save_messages_in_batches(*db_.conn, numbered_rows(120), std::chrono::milliseconds(0));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().display(), "Batch save messages operation timeout, please check database connection status");
    EXPECT_TRUE(logs_.has(log::Level::Error, kTarget, "Batch save messages timeout"));
}

}  // namespace
}  // namespace veko
