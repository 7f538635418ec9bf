// The JSON forms of the contact and room-member models.

#include <gtest/gtest.h>

#include "entity/im_contact.h"
#include "entity/im_room_member.h"

namespace veko::entity {
namespace {

namespace contact = im_contact;

// A record holding just the required keys must equal a Model with nothing else set, so an absent
// key leaves its member at the default. Writing that model back still yields all 20 keys, the
// unset ones as null.
TEST(ContactJson, ReadsTheThreeRequiredKeysAndWritesEveryKeyBack) {
    auto list = contact::list_from_json_text(R"([{"id":"c1","detailId":"d1","roomId":"r1"}])");
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    contact::Model expected;
    expected.id = "c1";
    expected.detail_id = "d1";
    expected.room_id = "r1";
    EXPECT_EQ((*list)[0], expected);
    // login_uid has no JSON key: reading leaves it empty, and the key list below does not contain
    // it.
    EXPECT_EQ((*list)[0].login_uid, "");

    auto json = to_json<contact::Entity>((*list)[0]);
    // Keys are gathered in iteration order and compared as a list, so renaming, adding, dropping
    // or reordering a key fails here.
    std::vector<std::string> keys;
    int nulls = 0;
    for (auto it = json.begin(); it != json.end(); ++it) {
        keys.push_back(it.key());
        // The bool adds 0 or 1, which makes this a count of null values.
        nulls += it->is_null();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "detailId", "roomId", "type", "hotFlag", "top", "account",
                                              "operate", "remark", "myName", "muteNotification", "hide", "activeTime",
                                              "shield", "avatar", "name", "text", "unreadCount", "createTime",
                                              "updateTime"}));
    // 20 keys less id, detailId and roomId, which hold text, leaves 17 nulls.
    EXPECT_EQ(nulls, 17);
}

TEST(ContactJson, ReadsEveryTypedKeyAndSkipsUnknownOnes) {
    // 4294967295 is the largest u32 and 9223372036854775807 the largest i64, so a narrower or
    // signed member would change them. "Type" holds text and differs from "type" by case alone;
    // matching keys without regard to case would break the read.
    auto list = contact::list_from_json(Json::parse(R"([{
        "id": "c1", "detailId": "d1", "roomId": "r1", "type": 4294967295, "hotFlag": 0, "top": true,
        "account": "acc", "operate": 2, "remark": "r", "myName": "me", "muteNotification": 1, "hide": false,
        "activeTime": -5, "shield": null, "avatar": "a.png", "name": "Ann", "text": "hello", "unreadCount": 300,
        "createTime": 9223372036854775807, "updateTime": 1, "loginUid": "ignored", "extra": {"id": 5}, "Type": "x"
    }])"));
    ASSERT_TRUE(list.ok()) << list.error();
    const auto& c = (*list)[0];
    EXPECT_EQ(c.contact_type, 4294967295u);
    EXPECT_EQ(c.top, true);
    EXPECT_EQ(c.hide, false);
    // For an optional key null reads as no value, the same as leaving the key out. The required
    // detailId refuses null in the next test.
    EXPECT_EQ(c.shield, std::nullopt);
    EXPECT_EQ(c.active_time, -5);
    EXPECT_EQ(c.contact_name, std::optional<std::string>("Ann"));
    EXPECT_EQ(c.unread_count, 300u);
    EXPECT_EQ(c.create_time, INT64_MAX);
    // The record does carry "loginUid", yet it is skipped like an unknown key, so a payload cannot
    // set this member.
    EXPECT_EQ(c.login_uid, "");
    auto back = to_json<contact::Entity>(c);
    EXPECT_EQ(back["type"], 4294967295u);
    EXPECT_EQ(back["name"], "Ann");
    EXPECT_FALSE(back.contains("loginUid"));
    // The JSON key is "name"; the member's own name, contact_name, must not leak into the output
    // in any form.
    EXPECT_FALSE(back.contains("contactName"));
}

TEST(ContactJson, OneBadRecordFailsTheWholeList) {
    // This valid record goes in front of each bad one, so the test shows that a record already
    // read does not rescue the list.
    const std::string good = R"({"id":"c0","detailId":"d","roomId":"r"})";
    struct Case {
        const char* record;
        const char* error;
    };
    // The texts separate a wrong type from a wrong range. -1 and 4294967296 are integers that do
    // not fit a u32, so they are an "invalid value", while 1.5 and "5" are an "invalid type".
    const Case cases[] = {
        {R"({"id":"c1","roomId":"r1"})", "missing field `detailId`"},
        {R"({"id":"c1","detailId":null,"roomId":"r1"})", "invalid value for `detailId`: invalid type: null, expected a string"},
        {R"({"id":5,"detailId":"d","roomId":"r"})", "invalid value for `id`: invalid type: integer `5`, expected a string"},
        {R"({"id":"c","detailId":"d","roomId":"r","type":-1})", "invalid value for `type`: invalid value: integer `-1`, expected u32"},
        {R"({"id":"c","detailId":"d","roomId":"r","type":4294967296})", "invalid value for `type`: invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"c","detailId":"d","roomId":"r","unreadCount":1.5})", "invalid value for `unreadCount`: invalid type: floating point `1.5`, expected u32"},
        {R"({"id":"c","detailId":"d","roomId":"r","top":1})", "invalid value for `top`: invalid type: integer `1`, expected a boolean"},
        {R"({"id":"c","detailId":"d","roomId":"r","activeTime":"5"})", "invalid value for `activeTime`: invalid type: string \"5\", expected i64"},
        {R"({"id":"c","detailId":"d","roomId":"r","activeTime":9223372036854775808})", "invalid value for `activeTime`: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"c","detailId":"d","roomId":"r","remark":true})", "invalid value for `remark`: invalid type: boolean `true`, expected a string"},
        {R"({"id":"c","detailId":"d","roomId":"r","hide":true,"hide":false})", "duplicate field `hide`"},
        {R"("c1")", "invalid type: string \"c1\", expected struct Model"},
    };
    for (const auto& c : cases) {
        auto list = contact::list_from_json_text("[" + good + "," + c.record + "]");
        ASSERT_FALSE(list.ok()) << c.record;
        // The whole text is compared, so the error names the key but carries no list index or
        // position.
        EXPECT_EQ(list.error(), c.error) << c.record;
    }
    EXPECT_FALSE(contact::list_from_json_text(good).ok()) << "the list is an array";
    EXPECT_FALSE(contact::list_from_json_text("[" + good).ok()) << "broken JSON";
}

TEST(ContactJson, OnlyARecordsOwnKeysMustNotRepeat) {
    // "id" appears at three depths in the first record and again in the second. A duplicate check
    // that shared its set of seen keys between levels or records would refuse this list.
    auto list = contact::list_from_json_text(
        R"([{"id":"c1","detailId":"d","roomId":"r","x":{"id":1,"y":{"id":2}}},{"id":"c2","detailId":"d","roomId":"r"}])");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->size(), 2u);

    // Whatever an unknown key holds is skipped unseen, repeated keys inside it included.
    auto nested = contact::list_from_json_text(
        R"([{"id":"c1","detailId":"d","roomId":"r","x":{"a":1,"a":2},"y":[{"b":1,"b":2}]}])");
    ASSERT_TRUE(nested.ok()) << nested.error();
    EXPECT_EQ((*nested)[0].id, "c1");

    // The repeat sits in the second record and holds a different value, c3. It must be an error,
    // not a case of the later value winning.
    auto repeated = contact::list_from_json_text(
        R"([{"id":"c1","detailId":"d","roomId":"r"},{"id":"c2","detailId":"d","roomId":"r","id":"c3"}])");
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error(), "duplicate field `id`");
}

TEST(RoomMemberJson, WritesThirteenKeysWithTheRoleAsRoleId) {
    im_room_member::Model m;
    m.id = "p1";
    m.group_role = 2;
    m.active_status = 1;
    m.last_opt_time = 5;
    m.name = "Ann";
    // Set on purpose although no key carries it: the text below must come out without it.
    m.login_uid = "u1";
    auto json = to_json<im_room_member::Entity>(m);
    // Comparing the dumped text pins key order and null handling together. Five keys have values
    // here and the other eight of the thirteen are null.
    EXPECT_EQ(json.dump(),
              R"({"id":"p1","roomId":null,"uid":null,"account":null,"myName":null,"activeStatus":1,"roleId":2,)"
              R"("locPlace":null,"lastOptTime":5,"createTime":null,"name":"Ann","avatar":null,"userStateId":null})");
}

}  // namespace
}  // namespace veko::entity
