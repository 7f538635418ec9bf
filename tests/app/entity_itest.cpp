// The table models against a migrated database: decoding rows by column name, inserts and
// updates of active models, and the columns the models leave to plain SQL.

#include <gtest/gtest.h>

#include "database/db.h"
#include "entity/im_contact.h"
#include "entity/im_message.h"
#include "entity/im_room_member.h"
#include "entity/im_user.h"
#include "migration/migrator.h"
#include "support/database_fixture.h"
#include "support/temp_dir.h"

namespace veko::entity {
namespace {

using testsupport::RawDb;
using testsupport::TempDir;
namespace msg = im_message;
namespace user = im_user;

// Each test gets its own directory with a freshly migrated database file and reaches it in two
// ways. The typed functions under test use conn_, while raw_ runs plain SQL, to plant rows the
// models could not write and to check what was really stored. Expected values therefore do not
// depend on the code being tested.
class EntityTest : public ::testing::Test {
protected:
    EntityTest() {
        auto pool = db::Pool::open(dir_ / "db.sqlite");
        EXPECT_TRUE(pool.ok());
        conn_ = std::move(*pool);
        EXPECT_TRUE(migration::migrator_up(conn_).ok());
    }

    // Sets every field of the model, so the result can be turned into a record or inserted
    // together with others. Tests clear single fields afterwards to provoke a refusal.
    static msg::ActiveModel message(const std::string& id, const std::string& login_uid) {
        msg::ActiveModel a;
        a.id.set(id);
        a.uid.set("sender");
        // Setting an empty value is not the same as leaving the field alone: this one counts as
        // set and is written as NULL, while an untouched field is left out of the statement.
        a.nickname.set(std::nullopt);
        a.room_id.set("room");
        a.send_time.set(1000);
        a.message_type.set(1);
        a.body.set(R"({"content":"hi"})");
        a.message_marks.set(std::nullopt);
        a.create_time.set(1000);
        a.update_time.set(1000);
        a.login_uid.set(login_uid);
        a.send_status.set("pending");
        a.time_block.set(std::nullopt);
        return a;
    }

    // This must stay the first member. raw_ builds its path from it, members are initialised in
    // the order they are declared, and the reverse order on destruction closes both connections
    // before the directory object goes.
    TempDir dir_;
    db::Connection conn_;
    // Opened before the constructor body runs, so the plain connection exists before the pool
    // opens the file and the migrations create the tables.
    RawDb raw_{dir_ / "db.sqlite"};
};

TEST_F(EntityTest, WholeRowSelectsNameTheModelColumnsInOrder) {
    // The columns are spelled out instead of using a star because the table has more of them than
    // the model, such as thumbnail_path, and their order is the model's.
    EXPECT_EQ(select_sql<msg::Entity>(),
              R"(SELECT "im_message"."id", "im_message"."uid", "im_message"."nickname", "im_message"."room_id", )"
              R"("im_message"."send_time", "im_message"."message_type", "im_message"."body", "im_message"."message_marks", )"
              R"("im_message"."create_time", "im_message"."update_time", "im_message"."login_uid", )"
              R"("im_message"."send_status", "im_message"."time_block" FROM "im_message")");
    auto cols = columns<user::Entity>();
    ASSERT_EQ(cols.size(), 23u);
    EXPECT_EQ(cols[11].name, "ip_info");
    EXPECT_EQ(cols[11].type, ColumnType::Json);
    EXPECT_EQ(cols[20].name, "is_init");
    EXPECT_FALSE(cols[20].nullable);
    EXPECT_EQ(columns<im_contact::Entity>()[3].type, ColumnType::Unsigned);
    // The declared width decides which numbers can be read: index 5 is message_type, whose
    // one-byte type makes a stored 300 fail to decode in a later test.
    EXPECT_EQ(columns<msg::Entity>()[5].type, ColumnType::TinyUnsigned);
    EXPECT_EQ(user::Entity::key.size(), 1u);
    // The key is a pair, so the same id may occur once for each login_uid. Callers of the key
    // lookup must pass the values in this order.
    EXPECT_EQ(im_room_member::Entity::key, (std::array<std::string_view, 2>{"id", "login_uid"}));
}

TEST_F(EntityTest, InsertWritesSetAndUnchangedFieldsAndLeavesTheRestToTheTable) {
    user::ActiveModel a;
    a.id.set("u1");
    a.token.set("t");
    a.ip_info.set(Json{{"ip", "1.2.3.4"}});
    ASSERT_TRUE(insert<user::Entity>(*conn_, a).ok());
    // The plain reader returns each value as text, and NULL as the word NULL. is_init was never
    // set, so its 0 comes from the table's own default, and refresh_token was left empty.
    EXPECT_EQ(raw_.rows("SELECT is_init, token, refresh_token, ip_info FROM im_user"),
              (std::vector<std::vector<std::string>>{{"0", "t", "NULL", R"({"ip":"1.2.3.4"})"}}));
    auto found = find_by_key<user::Entity>(*conn_, {"u1"});
    // Two checks are needed: the call may fail, or it may succeed and find no row.
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_FALSE((*found)->is_init);
    EXPECT_EQ((*found)->ip_info, Json({{"ip", "1.2.3.4"}}));
    EXPECT_EQ((*found)->name, std::nullopt);

    // A row without its key is refused with an error that names the column in quotes.
    user::ActiveModel keyless;
    keyless.token.set("t");
    auto refused = insert<user::Entity>(*conn_, keyless);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("\"id\""), std::string::npos);

    auto again = insert<user::Entity>(*conn_, a);
    ASSERT_FALSE(again.ok());
    // An error from the database itself is passed on with SQLite's own words, not replaced by the
    // layer's.
    EXPECT_EQ(again.error().text, "UNIQUE constraint failed: im_user.id");
}

TEST_F(EntityTest, UpdatesWriteOnlySetFieldsAndKeepColumnsOutsideTheModel) {
    // The plain connection answers with an error text, so an empty string means that all the
    // statements ran.
    ASSERT_EQ(raw_.exec("INSERT INTO im_user (id, num, name, is_init) VALUES ('u1', 5, 'Ann', 1);"
                        "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, thumbnail_path) "
                        "VALUES ('m1', 's', 'r', 'u1', 'pending', '/thumbs/m1.png');"),
              "");
    auto found = find_by_key<user::Entity>(*conn_, {"u1"});
    ASSERT_TRUE(found.ok() && *found) << "a row with num decodes like any other";
    // Values loaded from a row do not count as set, so after this only the token assigned below
    // goes into the update.
    auto a = to_active<user::Entity>(**found);
    a.token.set("access");
    auto updated = update<user::Entity>(*conn_, a);
    ASSERT_TRUE(updated.ok()) << updated.error().text;
    EXPECT_EQ(updated->token, std::optional<std::string>("access"));
    // The update answers with the whole row: the new token and also the name, which was not part
    // of the change.
    EXPECT_EQ(updated->name, std::optional<std::string>("Ann"));
    EXPECT_EQ(raw_.rows("SELECT num, name, token, is_init FROM im_user"),
              (std::vector<std::vector<std::string>>{{"5", "Ann", "access", "1"}}));

    auto m = find_by_key<msg::Entity>(*conn_, {"m1", "u1"});
    ASSERT_TRUE(m.ok() && *m);
    auto am = to_active<msg::Entity>(**m);
    am.send_status.set("success");
    ASSERT_TRUE(update<msg::Entity>(*conn_, am).ok());
    // The path survives because an update touches only set fields and the model does not know this
    // column; writing the whole row back could not have kept it by itself.
    EXPECT_EQ(raw_.rows("SELECT send_status, thumbnail_path FROM im_message"),
              (std::vector<std::vector<std::string>>{{"success", "/thumbs/m1.png"}}));
}

TEST_F(EntityTest, AnUpdateOfAMissingRowFailsAndChangesNothing) {
    ASSERT_EQ(raw_.exec("INSERT INTO im_user (id, is_init) VALUES ('u1', 1)"), "");
    user::ActiveModel a;
    a.id.set("nobody");
    a.is_init.set(false);
    auto r = update<user::Entity>(*conn_, a);
    ASSERT_FALSE(r.ok());
    // SQLite does not treat an update that matches no row as an error, so this text comes from the
    // layer above it. A caller cannot mistake a missing row for a saved one.
    EXPECT_EQ(r.error().text, "update of im_user matched no row");
    EXPECT_EQ(raw_.value("SELECT is_init FROM im_user"), "1");
    EXPECT_EQ(raw_.value("SELECT count(*) FROM im_user"), "1");

    user::ActiveModel keyless;
    keyless.is_init.set(false);
    // Without a key value the update has no row to aim at and is refused too.
    EXPECT_FALSE(update<user::Entity>(*conn_, keyless).ok());
}

TEST_F(EntityTest, DecodingLooksColumnsUpByNameAndNamesTheFailingColumn) {
    // SQLite accepts values that do not fit the declared type, which lets plain SQL plant rows
    // that decoding must reject: 300 for a one-byte number and a word in a number column.
    ASSERT_EQ(raw_.exec("INSERT INTO im_message (id, uid, room_id, login_uid, send_status, message_type) "
                        "VALUES ('m1', 's', 'r', 'u1', 'success', 3);"
                        "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, message_type) "
                        "VALUES ('m2', 's', 'r', 'u1', 'success', 300);"
                        "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, message_type) "
                        "VALUES ('m3', 's', 'r', 'u1', 'success', 'text');"
                        "INSERT INTO im_room_member (id, last_opt_time, name, login_uid) VALUES ('p', 1, 'n', 'u1');"),
              "");
    // The columns come in a different order from the model's, and the optional ones are missing,
    // so decoding by position would mix up the values.
    auto partial = conn_->fetch_one("SELECT send_status, room_id, uid, login_uid, id FROM im_message WHERE id = 'm1'");
    ASSERT_TRUE(partial.ok());
    auto m = decode<msg::Entity>(*partial);
    ASSERT_TRUE(m.ok()) << m.error().text;
    // Fields missing from the query keep their defaults. The stored message_type is 3, but it was
    // not selected, so the decoded model holds no value for it.
    msg::Model expected;
    expected.id = "m1";
    expected.uid = "s";
    expected.room_id = "r";
    expected.login_uid = "u1";
    expected.send_status = "success";
    EXPECT_EQ(*m, expected);

    struct Case {
        std::string sql;
        const char* column;
    };
    // The rows cover three ways to fail: a required column missing from the result, a number above
    // 255 for a one-byte field, and text where a number belongs.
    const Case failing[] = {
        {"SELECT id, login_uid, uid, room_id FROM im_message WHERE id = 'm1'", "send_status"},
        {"SELECT * FROM im_message WHERE id = 'm2'", "message_type"},
        {"SELECT * FROM im_message WHERE id = 'm3'", "message_type"},
    };
    for (const auto& c : failing) {
        auto row = conn_->fetch_one(c.sql);
        ASSERT_TRUE(row.ok());
        auto r = decode<msg::Entity>(*row);
        ASSERT_FALSE(r.ok()) << c.sql;
        // The name is searched for together with its quotes, so a longer name that merely contains
        // it would not match.
        EXPECT_NE(r.error().text.find(std::string("\"") + c.column + "\""), std::string::npos) << r.error().text;
    }

    // The stored time is 1; the alias puts a NULL under the same column name, which allows the
    // check for required values without needing a row the table might refuse.
    auto null_time = conn_->fetch_one("SELECT id, name, login_uid, NULL AS last_opt_time FROM im_room_member");
    auto member = decode<im_room_member::Entity>(*null_time);
    ASSERT_FALSE(member.ok());
    EXPECT_EQ(member.error().text, "column \"last_opt_time\" is NULL, expected a 64-bit integer");
}

TEST_F(EntityTest, AnActiveModelBecomesARecordOnlyWhenEveryFieldHasAValue) {
    auto a = message("m1", "u1");
    EXPECT_TRUE(to_record<msg::Entity>(a).ok());
    // Assigning an empty value object takes the field back to not set, which differs from a field
    // set to NULL.
    a.body = {};
    a.update_time = {};
    auto r = to_record<msg::Entity>(a);
    ASSERT_FALSE(r.ok());
    // Two fields are missing, but the error names only body, the first of them in column order.
    EXPECT_EQ(r.error().text, "cannot build the im_message record: column \"body\" is not set");

    // The key can still be read although the record cannot be built, because only the key columns
    // need a value. Index 1 is login_uid, the second part of the pair.
    auto key = key_of<msg::Entity>(a);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 2u);
    EXPECT_EQ(std::get<std::string>((*key)[1].value()), "u1");
    // Taking the value moves it out and leaves the field not set, so the model loses its key with
    // it.
    auto taken = a.login_uid.take();
    EXPECT_EQ(taken, std::optional<std::string>("u1"));
    EXPECT_EQ(a.login_uid.state(), ActiveValue<std::string>::State::NotSet);
    EXPECT_FALSE(key_of<msg::Entity>(a));
}

TEST_F(EntityTest, ManyRowsGoInOneStatementWithTheSameFields) {
    // The id m1 appears twice with different logins, which is allowed because the key is the pair
    // of both.
    std::vector<msg::ActiveModel> rows{message("m1", "a"), message("m2", "a"), message("m1", "b")};
    auto r = insert_many<msg::Entity>(*conn_, rows);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->rows_affected, 3u);
    EXPECT_EQ(*count<msg::Entity>(*conn_, "WHERE \"login_uid\" = ?", {"a"}), 2);

    auto mixed = rows;
    // One statement has one list of columns, so a row that lacks a field the others have is
    // refused. The error counts rows from one: index 1 is row 2.
    mixed[1].time_block = {};
    auto refused = insert_many<msg::Entity>(*conn_, mixed);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("row 2"), std::string::npos);

    auto twice = insert_many<msg::Entity>(*conn_, {message("m9", "a"), message("m9", "a")});
    ASSERT_FALSE(twice.ok());
    // The count is still the three rows from the start, so the refused mixed batch left nothing
    // behind either, nor did the first m9.
    EXPECT_EQ(*count<msg::Entity>(*conn_), 3) << "a failing multi-row insert writes nothing";
}

TEST_F(EntityTest, ConditionalUpdatesDeletesAndCountsReportRows) {
    ASSERT_TRUE(insert_many<msg::Entity>(*conn_, {message("m1", "a"), message("m1", "b"), message("m2", "a")}).ok());
    msg::ActiveModel change;
    // A key column may be changed this way too, because the row is chosen by the condition and not
    // by the model's own id.
    change.id.set("server-1");
    change.send_status.set("success");
    // The values fill the question marks from left to right. The login is part of the condition,
    // so the m1 that belongs to b is not renamed.
    auto changed = update_where<msg::Entity>(*conn_, change, "WHERE \"id\" = ? AND \"login_uid\" = ?", {"m1", "a"});
    ASSERT_TRUE(changed.ok()) << changed.error().text;
    EXPECT_EQ(*changed, 1u);
    auto moved = find_by_key<msg::Entity>(*conn_, {"server-1", "a"});
    ASSERT_TRUE(moved.ok() && *moved);
    EXPECT_EQ((*moved)->send_status, "success");

    auto found = find<msg::Entity>(*conn_, "WHERE \"login_uid\" = ? ORDER BY \"id\" LIMIT ?", {"a", std::uint64_t{10}});
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 2u);
    // Ids sort as text, so m2 comes before server-1, the renamed row.
    EXPECT_EQ((*found)[0].id, "m2");
    EXPECT_EQ(*delete_where<msg::Entity>(*conn_, "WHERE \"login_uid\" = ?", {"a"}), 2u);
    // Only b's row is left; the deletion was limited to the rows of a.
    EXPECT_EQ(*count<msg::Entity>(*conn_), 1);
}

TEST_F(EntityTest, ContactCountersAboveTheDeclaredTinyintSurvive) {
    im_contact::Model c;
    c.id = "c1";
    c.detail_id = "d1";
    c.room_id = "r1";
    // 300 is beyond one byte, and the type below it is set to 4294967295, the largest value 32
    // bits can hold. Both must come back unchanged, since SQLite does not cut a number to the
    // declared column type.
    c.unread_count = 300;
    c.contact_type = 4294967295u;
    c.top = true;
    c.login_uid = "u1";
    ASSERT_TRUE(insert<im_contact::Entity>(*conn_, to_active<im_contact::Entity>(c)).ok());
    auto back = find_by_key<im_contact::Entity>(*conn_, {"c1", "u1"});
    ASSERT_TRUE(back.ok() && *back);
    // Whole models are compared, so fields that were never filled must also come back without a
    // value.
    EXPECT_EQ(**back, c);
}

// The answer read straight from the statement must be what the records' JSON form was, value
// for value, and a row the records could not hold must fail it with the same words.
TEST_F(EntityTest, JsonReadStraightFromRowsMatchesTheRecordsJsonForm) {
    // The first row has only the required columns, so it tests missing values. The second goes to
    // the edges: the largest 32-bit number, an empty remark that is not NULL, a negative time,
    // quotes, a line break and non-ASCII text. The third belongs to another login and must stay
    // out of u1's answer.
    ASSERT_EQ(raw_.exec("INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('c1', 'd1', 'r1', 'u1');"
                        "INSERT INTO im_contact (id, detail_id, room_id, login_uid, contact_type, hot_flag, top, account, "
                        "remark, hide, active_time, contact_name, text, unread_count) VALUES ('c2', 'd2', 'r2', 'u1', 4294967295, "
                        "0, 1, 'acc', '', 0, -5, '名字 \"quoted\"', 'a\nb', 300);"
                        "INSERT INTO im_contact (id, detail_id, room_id, login_uid) VALUES ('c3', 'd3', 'r3', 'u2');"),
              "");
    // These logins give two rows, one row and none; the last must yield an empty array and not an
    // error or null.
    for (const char* uid : {"u1", "u2", "nobody"}) {
        auto records = find<im_contact::Entity>(*conn_, "WHERE login_uid = ? ORDER BY id", {uid});
        ASSERT_TRUE(records.ok());
        OrderedJson expected = OrderedJson::array();
        for (const auto& c : *records) expected.push_back(to_json<im_contact::Entity>(c));
        auto straight = find_json<im_contact::Entity>(*conn_, "WHERE login_uid = ? ORDER BY id", {uid});
        ASSERT_TRUE(straight.ok()) << straight.error().text;
        // Comparing the dumped text also checks the order of the keys, which a comparison of
        // unordered JSON objects would overlook.
        EXPECT_EQ(straight->dump(), expected.dump()) << uid;
    }

    struct Case {
        const char* sql;
        const char* error;
    };
    const Case failing[] = {
        {"UPDATE im_contact SET unread_count = 'many' WHERE id = 'c1'", "column \"unread_count\" holds text, expected a 32-bit unsigned integer"},
        {"UPDATE im_contact SET contact_type = -1 WHERE id = 'c1'", "column \"contact_type\" holds -1, out of range for a 32-bit unsigned integer"},
        {"UPDATE im_contact SET top = 'yes' WHERE id = 'c1'", "column \"top\" holds text, expected a boolean"},
    };
    for (const auto& c : failing) {
        // All three columns are cleared before the bad value is written. Otherwise the fault
        // planted by the previous case would still be in the row and could be reported in place of
        // the new one.
        ASSERT_EQ(raw_.exec("UPDATE im_contact SET unread_count = NULL, contact_type = NULL, top = NULL WHERE id = 'c1';" +
                            std::string(c.sql)),
                  "");
        // The login also owns the intact row c2, so one unreadable row makes the whole query fail
        // instead of being left out.
        auto records = find<im_contact::Entity>(*conn_, "WHERE login_uid = 'u1'");
        auto straight = find_json<im_contact::Entity>(*conn_, "WHERE login_uid = 'u1'");
        ASSERT_FALSE(records.ok());
        ASSERT_FALSE(straight.ok()) << c.sql;
        EXPECT_EQ(straight.error().text, c.error);
        // Both ways of reading must give the same words, so callers can switch between them
        // without a visible change in their errors.
        EXPECT_EQ(straight.error().text, records.error().text);
    }
}

// This needs no database, so it does not use the fixture. Empty fields are printed as absent, text
// stands in quotes with inner quotes escaped, and numbers are bare, so the text 7 and the number 7
// look different.
TEST(EntityText, RoomMemberLogFormShowsEveryFieldInColumnOrder) {
    im_room_member::Model m;
    m.id = "7";
    m.room_id = "r1";
    m.group_role = 2;
    m.last_opt_time = 1700000000000;
    m.name = "Ann \"A\"";
    m.active_status = 1;
    m.login_uid = "u1";
    EXPECT_EQ(debug_text<im_room_member::Entity>(m),
              R"(Model { id: "7", room_id: "r1", uid: absent, account: absent, my_name: absent, active_status: 1, )"
              R"(group_role: 2, loc_place: absent, last_opt_time: 1700000000000, create_time: absent, )"
              R"(name: "Ann \"A\"", avatar: absent, user_state_id: absent, login_uid: "u1" })");
}

}  // namespace
}  // namespace veko::entity
