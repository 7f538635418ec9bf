// The message record's JSON forms and its conversions to and from the `im_message` row.

#include <gtest/gtest.h>

#include "command/message_command.h"
#include "command/message_records.h"
#include "repository/im_message_repository.h"
#include "support/database_fixture.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
using testsupport::LogCapture;

// The reading, writing and row tests share this record, so a changed value changes their expected
// results too. It carries keys the record has no member for (`avatar`, and `fileType` both inside
// `message` and at the top), which must be ignored and must not come back out. The body's keys are
// deliberately out of order (`zeta` before `content`, `b` before `a`), so sorted output can be
// told from copied output.
const char* kFullRecord = R"({
  "createId": "c1", "createTime": 5, "updateId": "u1", "updateTime": 6,
  "fromUser": {"uid": "10001", "nickname": "Alice", "avatar": "x.png"},
  "message": {"id": "100000000001", "roomId": "20001", "type": 1,
              "body": {"zeta": 1, "content": "hi", "nested": {"b": 2, "a": 1}},
              "messageMarks": {"1": {"count": 2, "userMarked": true}},
              "sendTime": 1700000000000, "fileType": "png"},
  "oldMsgId": "local-1", "timeBlock": 1, "fileType": "dropped"
})";

// Takes the keys of one level in iteration order. Comparing the result with a vector therefore
// checks the order of the members as well as their presence; nested objects need a call of their
// own.
std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST(MessageRecordReading, ReadsEveryMemberAndIgnoresUnknownKeys) {
    auto resp = read_message_resp(Json::parse(kFullRecord));
    // A fatal assertion is needed here because the lines below dereference the result, which holds
    // a record only when reading succeeded. The reader's error text is printed on failure.
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->create_id, "c1");
    EXPECT_EQ(resp->create_time, 5);
    EXPECT_EQ(resp->update_id, "u1");
    EXPECT_EQ(resp->update_time, 6);
    EXPECT_EQ(resp->from_user, (FromUser{"10001", "Alice"}));
    EXPECT_EQ(resp->message.id, "100000000001");
    EXPECT_EQ(resp->message.room_id, "20001");
    EXPECT_EQ(resp->message.type, 1);
    EXPECT_EQ(resp->message.send_time, 1700000000000);
    // Checked fatally before `->at("1")`, since the marks are optional and dereferencing an empty
    // optional is undefined behaviour.
    ASSERT_TRUE(resp->message.message_marks);
    EXPECT_EQ(resp->message.message_marks->at("1"), (MessageMark{2, true}));
    EXPECT_EQ(resp->old_msg_id, "local-1");
    EXPECT_EQ(resp->time_block, 1);
}

// A key that is null and a key that is absent give the same result: `createId` is null and
// `timeBlock` is missing, and both end as an empty optional. A message whose body is null equals a
// default `Message`, so a null body isn't kept as a value of its own.
TEST(MessageRecordReading, NullAndAbsentOptionalMembersAreNone) {
    auto resp = read_message_resp(Json::parse(
        R"({"createId": null, "fromUser": {"uid": "1", "nickname": null}, "message": {"body": null}})"));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->create_id, std::nullopt);
    EXPECT_EQ(resp->from_user.nickname, std::nullopt);
    EXPECT_EQ(resp->message, Message{});
    EXPECT_EQ(resp->time_block, std::nullopt);
}

// In the array form the position replaces the key, so a null still takes its place and can't be
// left out. The order is that of the written object: the eighth outer value, 600000, is the time
// block, and the sixth value of the inner message array, 8, is the send time. Marks nest the same
// way, `[1, false]` being count and then userMarked. Reordering the members would silently change
// the meaning of such arrays.
TEST(MessageRecordReading, ArrayFormsTakeEveryValueInMemberOrder) {
    auto resp = read_message_resp(Json::parse(
        R"([null, 7, null, null, ["1", "Al"], ["9", "3", 2, {"k": 1}, {"4": [1, false]}, 8], null, 600000])"));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->create_time, 7);
    EXPECT_EQ(resp->from_user, (FromUser{"1", "Al"}));
    EXPECT_EQ(resp->message.id, "9");
    EXPECT_EQ(resp->message.type, 2);
    EXPECT_EQ(resp->message.message_marks->at("4"), (MessageMark{1, false}));
    EXPECT_EQ(resp->message.send_time, 8);
    EXPECT_EQ(resp->time_block, 600000);
}

TEST(MessageRecordReading, InvalidRecordsAreRefusedWithTheReadersText) {
    // Each entry breaks one thing, and the whole error text is compared. A value of the wrong kind
    // is an "invalid type" (1.5 for an integer), while an integer outside the member's range is an
    // "invalid value" (256 or -1 for the u8 `type`). A short array reports its length, 3 where 8
    // are needed. Errors from nested members arrive without a path, as with the mark that lacks
    // `userMarked`. The marks themselves must be a map, so an empty array is refused there.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"message": {}})", "missing field `fromUser`"},
        {R"({"fromUser": {"uid": "1"}})", "missing field `message`"},
        {R"({"fromUser": {"nickname": "x"}, "message": {}})", "missing field `uid`"},
        {R"({"fromUser": null, "message": {}})", "invalid type: null, expected struct FromUser"},
        {R"("text")", "invalid type: string \"text\", expected struct MessageResp"},
        {R"([1, 2, 3])", "invalid length 3, expected struct MessageResp with 8 elements"},
        {R"({"fromUser": ["1"], "message": {}})", "invalid length 1, expected struct FromUser with 2 elements"},
        {R"({"fromUser": {"uid": "1"}, "message": 5})", "invalid type: integer `5`, expected struct Message"},
        {R"({"fromUser": {"uid": "1"}, "message": {"type": 256}})", "invalid value: integer `256`, expected u8"},
        {R"({"fromUser": {"uid": "1"}, "message": {"type": -1}})", "invalid value: integer `-1`, expected u8"},
        {R"({"fromUser": {"uid": "1"}, "message": {"sendTime": 1.5}})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"fromUser": {"uid": "1"}, "message": {"id": 12}})", "invalid type: integer `12`, expected a string"},
        {R"({"fromUser": {"uid": "1"}, "message": {"messageMarks": {"1": {"count": 1}}}})",
         "missing field `userMarked`"},
        {R"({"fromUser": {"uid": "1"}, "message": {"messageMarks": {"1": {"count": -1, "userMarked": true}}}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"fromUser": {"uid": "1"}, "message": {"messageMarks": []}})",
         "invalid type: sequence, expected a map"},
        {R"({"fromUser": {"uid": "1"}, "message": {}, "timeBlock": "1"})",
         "invalid type: string \"1\", expected i64"},
    };
    for (const auto& c : cases) {
        auto resp = read_message_resp(Json::parse(c.json));
        // Stops the loop at an entry that was wrongly accepted, because there is no error to read
        // from it. A differing text is a non-fatal failure, so the remaining entries still run.
        ASSERT_FALSE(resp.ok()) << c.json;
        EXPECT_EQ(resp.error(), c.error) << c.json;
    }
}

// Both ends of the signed 64-bit range must pass without going through a floating-point value,
// which couldn't hold 9223372036854775807 exactly. The count 4294967295 is the largest u32, so
// reading it into a signed 32-bit integer would fail here.
TEST(MessageRecordReading, FullSigned64BitRangeIsAccepted) {
    auto resp = read_message_resp(Json::parse(
        R"({"createTime": -9223372036854775808, "fromUser": {"uid": "1"},
            "message": {"sendTime": 9223372036854775807, "messageMarks": {"1": {"count": 4294967295, "userMarked": false}}}})"));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->create_time, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(resp->message.send_time, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(resp->message.message_marks->at("1").count, 4294967295u);
}

// These cases go through the text reader and not through `Json::parse`, because a repetition has
// to be noticed while the text is read; a parsed object holds one value per key. The first repeats
// a nested key, the second a top-level key with an identical value, which is refused as well. The
// last is the same record without repetition and shows that nothing else in it causes the refusal.
TEST(MessageRecordReading, ARepeatedKeyAtAnyDepthMakesTheTextInvalid) {
    EXPECT_FALSE(read_message_resp_text(R"({"fromUser": {"uid": "1", "uid": "2"}, "message": {}})").ok());
    EXPECT_FALSE(read_message_resp_text(R"({"fromUser": {"uid": "1"}, "message": {}, "message": {}})").ok());
    EXPECT_TRUE(read_message_resp_text(R"({"fromUser": {"uid": "1"}, "message": {}})").ok());
}

TEST(MessageRecordReading, AListIsReadElementByElement) {
    // The first element is valid and the second lacks `fromUser`. One bad element fails the whole
    // list, with that element's own error and no index, so the caller gets no partial list.
    auto list = read_message_resp_list(Json::parse(R"([{"fromUser": {"uid": "1"}, "message": {}}, {"message": {}}])"));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "missing field `fromUser`");
    EXPECT_EQ(read_message_resp_list(Json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(MessageRecordWriting, WritesEveryKeyInRecordOrderWithSortedBodies) {
    auto resp = read_message_resp(Json::parse(kFullRecord));
    ASSERT_TRUE(resp.ok());
    OrderedJson out = to_json(*resp);
    // Two orders apply in one document. The record's own members keep the fixed order listed here,
    // while the keys inside the free-form body are sorted at every level, as the nested object
    // below shows.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"createId", "createTime", "updateId", "updateTime", "fromUser",
                                                      "message", "oldMsgId", "timeBlock"}));
    EXPECT_EQ(keys_of(out["message"]),
              (std::vector<std::string>{"id", "roomId", "type", "body", "messageMarks", "sendTime"}));
    EXPECT_EQ(out["message"]["body"].dump(), R"({"content":"hi","nested":{"a":1,"b":2},"zeta":1})");
    EXPECT_EQ(out["fromUser"].dump(), R"({"uid":"10001","nickname":"Alice"})");
    EXPECT_EQ(out["message"]["messageMarks"].dump(), R"({"1":{"count":2,"userMarked":true}})");

    // Only the sender's uid is set. Empty optionals are written as null and not left out, so a
    // reader of this form finds the same eight top-level keys whatever the record holds.
    MessageResp bare;
    bare.from_user.uid = "1";
    EXPECT_EQ(to_json(bare).dump(),
              R"({"createId":null,"createTime":null,"updateId":null,"updateTime":null,)"
              R"("fromUser":{"uid":"1","nickname":null},"message":{"id":null,"roomId":null,"type":null,)"
              R"("body":null,"messageMarks":null,"sendTime":null},"oldMsgId":null,"timeBlock":null})");
    EXPECT_EQ(to_json(std::vector<MessageResp>{bare, bare}).size(), 2u);
}

TEST(MessageRecordWriting, ReadingBackTheWrittenFormGivesTheSameRecord) {
    auto resp = read_message_resp(Json::parse(kFullRecord));
    ASSERT_TRUE(resp.ok());
    // Goes through text, so the written form must be valid JSON that the reader accepts. Records
    // are compared and not texts, because the source text has unknown keys and an unsorted body
    // that the written form doesn't reproduce.
    auto again = read_message_resp(Json::parse(to_json(*resp).dump()));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *resp);
}

// ---- record to row ----

MessageResp record(const char* json) {
    auto r = read_message_resp(Json::parse(json));
    // GoogleTest's fatal assertions work only in functions returning void, so this helper records
    // a non-fatal failure and then hands back a default record. The calling test goes on with it
    // and is already marked as failed.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : MessageResp{};
}

TEST(MessageRespToModel, FillsEveryColumnForTheLoginUid) {
    // The two uid columns have different sources: `uid` comes from the record's `fromUser`,
    // `login_uid` from the second argument. Body and marks become JSON text, the body with sorted
    // keys. The create and update times are taken from the record's own members, and the send
    // status is set to "success" although the record has no such member.
    auto row = repo::message_resp_to_model(record(kFullRecord), "10001");
    const auto& m = row.model;
    EXPECT_EQ(m.id, "100000000001");
    EXPECT_EQ(m.uid, "10001");
    EXPECT_EQ(m.nickname, "Alice");
    EXPECT_EQ(m.room_id, "20001");
    EXPECT_EQ(m.send_time, 1700000000000);
    EXPECT_EQ(m.message_type, 1);
    EXPECT_EQ(m.body, R"({"content":"hi","nested":{"a":1,"b":2},"zeta":1})");
    EXPECT_EQ(m.message_marks, R"({"1":{"count":2,"userMarked":true}})");
    EXPECT_EQ(m.create_time, 5);
    EXPECT_EQ(m.update_time, 6);
    EXPECT_EQ(m.login_uid, "10001");
    EXPECT_EQ(m.send_status, "success");
    EXPECT_EQ(m.time_block, 1);
    EXPECT_EQ(row.thumbnail_path, std::nullopt);
}

TEST(MessageRespToModel, EdgeCasesOfTheMessagePart) {
    // Missing values end in two ways. The id and the room id become empty strings, while the body
    // and the marks stay empty optionals. An empty login uid is stored as given.
    auto empty = repo::message_resp_to_model(record(R"({"fromUser": {"uid": "7"}, "message": {}})"), "");
    EXPECT_EQ(empty.model.id, "");
    EXPECT_EQ(empty.model.room_id, "");
    EXPECT_EQ(empty.model.body, std::nullopt);
    EXPECT_EQ(empty.model.message_marks, std::nullopt);
    EXPECT_EQ(empty.model.login_uid, "");

    // An empty marks map is stored as "{}" and so differs from absent marks, which leave the
    // column empty. The body keeps its `thumbnailPath` member even though the path isn't taken
    // over into the row's own `thumbnail_path`.
    auto marks = repo::message_resp_to_model(
        record(R"({"fromUser": {"uid": "7"}, "message": {"messageMarks": {}, "body": {"b": 1, "a": 2,
                   "thumbnailPath": "/t.png"}}})"),
        "7");
    EXPECT_EQ(marks.model.message_marks, "{}");
    EXPECT_EQ(marks.model.body, R"({"a":2,"b":1,"thumbnailPath":"/t.png"})");
    EXPECT_EQ(marks.thumbnail_path, std::nullopt);  // not inside the user's media folder

    // A body that is a plain JSON string is stored with its quotes. Without them the column would
    // hold `plain`, which isn't JSON and would later be read back as an object with a `content`
    // member.
    auto text_body = repo::message_resp_to_model(record(R"({"fromUser": {"uid": "7"}, "message": {"body": "plain"}})"), "7");
    EXPECT_EQ(text_body.model.body, R"("plain")");

    // Byte order at every level: upper case before lower case, multi-byte UTF-8 after ASCII.
    auto ordered = repo::message_resp_to_model(
        record(R"({"fromUser": {"uid": "7"}, "message": {"body": {"é": 1, "b": [{"z": 1, "Z": 2}], "B": null}}})"), "7");
    // By bytes, "B" (0x42) precedes "b" (0x62) and "Z" (0x5A) precedes "z" (0x7A), while "é"
    // starts with 0xC3 and comes last. Objects inside an array are sorted too, and "é" is written
    // as itself and not as an escape. A locale-aware sort would give another text.
    EXPECT_EQ(ordered.model.body, R"({"B":null,"b":[{"Z":2,"z":1}],"é":1})");
}

TEST(ThumbnailPathFromBody, PrefersThumbnailPathAndTakesOnlyStrings) {
    // The presence of `thumbnailPath` decides, not its usefulness: with 5 or null there, the
    // search ends with no path and `thumbnail_path` isn't tried. An empty string counts as a
    // string and is returned as it is. Bodies that aren't objects give no path, even when they
    // contain the key's name as text.
    struct Case {
        const char* body;
        std::optional<std::string> path;
    } cases[] = {
        {R"({"thumbnailPath": "a.png", "thumbnail_path": "b.png"})", "a.png"},
        {R"({"thumbnailPath": "", "thumbnail_path": "b.png"})", ""},
        {R"({"thumbnailPath": 5, "thumbnail_path": "x"})", std::nullopt},
        {R"({"thumbnailPath": null, "thumbnail_path": "x"})", std::nullopt},
        {R"({"thumbnail_path": "x"})", "x"},
        {R"({"thumbnail_path": 1})", std::nullopt},
        {R"(["thumbnailPath"])", std::nullopt},
        {R"("thumbnailPath")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(repo::thumbnail_path_from_body(Json::parse(c.body)), c.path) << c.body;
}

TEST(SerializeMessageMarks, WritesOneMemberPerMarkType) {
    // An empty map gives an object without members and not an empty string, matching the "{}" that
    // the row conversion stores for a record with empty marks.
    EXPECT_EQ(repo::serialize_message_marks({}), "{}");
    EXPECT_EQ(repo::serialize_message_marks({{"1", {3, false}}, {"2", {0, true}}}),
              R"({"1":{"count":3,"userMarked":false},"2":{"count":0,"userMarked":true}})");
}

// ---- row to record ----

repo::MessageRow stored_row(std::optional<std::string> body, std::optional<std::string> thumbnail,
                            std::optional<std::string> marks = std::nullopt) {
    // The times differ from each other (send 1000, create 3, update 4), so a test can tell which
    // column an answered value came from. The uid and the login uid are both "7".
    repo::MessageRow row;
    row.model.id = "42";
    row.model.uid = "7";
    row.model.nickname = "Bo";
    row.model.room_id = "20001";
    row.model.send_time = 1000;
    row.model.message_type = 1;
    row.model.body = std::move(body);
    row.model.message_marks = std::move(marks);
    row.model.create_time = 3;
    row.model.update_time = 4;
    row.model.login_uid = "7";
    row.model.send_status = "fail";
    row.model.time_block = 600000;
    row.thumbnail_path = std::move(thumbnail);
    return row;
}

TEST(BuildMessageResponses, CopiesTheRowAndLeavesTheRestEmpty) {
    // `createTime` is answered from the send time, 1000, and not from the row's create time, 3.
    // Likewise `createId` repeats the message id, 42. The stored update time, 4, isn't given back
    // and the "fail" status has no place in the record, so converting a row to a record loses
    // them.
    auto resp = repo::build_message_responses(stored_row(R"({"content":"x"})", std::nullopt));
    EXPECT_EQ(to_json(resp).dump(),
              R"({"createId":"42","createTime":1000,"updateId":null,"updateTime":null,)"
              R"("fromUser":{"uid":"7","nickname":"Bo"},"message":{"id":"42","roomId":"20001","type":1,)"
              R"("body":{"content":"x"},"messageMarks":null,"sendTime":1000},"oldMsgId":null,"timeBlock":600000})");
    EXPECT_EQ(repo::build_message_responses(stored_row(std::nullopt, std::nullopt), "local-9").old_msg_id, "local-9");
}

TEST(BuildMessageResponses, StoredBodiesAndThumbnailPaths) {
    // The stored text falls into one of four groups. An absent or blank body is answered as null,
    // even if a thumbnail is stored. Text that isn't JSON is wrapped as `content`. JSON other than
    // an object, such as 42 or [1,2], is answered unchanged, having no member to put a path in. An
    // object gets the column's path unless it already has a non-empty string of its own: "b.png"
    // stays, while "" and 5 are replaced. An empty path in the column adds nothing.
    struct Case {
        std::optional<std::string> body;
        std::optional<std::string> thumbnail;
        const char* answered;
    } cases[] = {
        {std::nullopt, "a.png", "null"},
        {"", "a.png", "null"},
        {" \n\t", "a.png", "null"},
        {"hello", std::nullopt, R"({"content":"hello"})"},
        {"hello", "a.png", R"({"content":"hello","thumbnailPath":"a.png"})"},
        {"42", "a.png", "42"},
        {R"("text")", "a.png", R"("text")"},
        {"[1,2]", "a.png", "[1,2]"},
        {"null", "a.png", "null"},
        {R"({"thumbnailPath":""})", "a.png", R"({"thumbnailPath":"a.png"})"},
        {R"({"thumbnailPath":5})", "a.png", R"({"thumbnailPath":"a.png"})"},
        {R"({"thumbnailPath":"b.png"})", "a.png", R"({"thumbnailPath":"b.png"})"},
        {R"({"content":"x"})", "", R"({"content":"x"})"},
        {R"({"z":1,"a":2})", std::nullopt, R"({"a":2,"z":1})"},
    };
    for (const auto& c : cases) {
        auto resp = repo::build_message_responses(stored_row(c.body, c.thumbnail));
        EXPECT_EQ(to_json(resp)["message"]["body"].dump(), c.answered) << c.body.value_or("<NULL>");
    }
}

TEST(BuildMessageResponses, UnreadableStoredJsonIsLoggedAndReplaced) {
    // Declared before the first conversion, because the counts at the end depend on lines logged
    // by every call below, starting with the broken body.
    LogCapture logs;
    auto body = repo::build_message_responses(stored_row("{broken", std::nullopt));
    EXPECT_EQ(to_json(body)["message"]["body"].dump(), R"({"content":"{broken"})");

    // Absent, blank and empty marks all answer null, so the "{}" stored for an empty map doesn't
    // come back as a map. Marks are read as a whole: one mark without `userMarked` discards the
    // set.
    struct Case {
        std::optional<std::string> marks;
        const char* answered;
    } cases[] = {
        {std::nullopt, "null"},
        {"  ", "null"},
        {"{}", "null"},
        {"not json", "null"},
        {R"({"1":{"count":1}})", "null"},
        {R"({"1":{"count":2,"userMarked":true}})", R"({"1":{"count":2,"userMarked":true}})"},
    };
    for (const auto& c : cases) {
        auto resp = repo::build_message_responses(stored_row(std::nullopt, std::nullopt, c.marks));
        EXPECT_EQ(to_json(resp)["message"]["messageMarks"].dump(), c.answered) << c.marks.value_or("<NULL>");
    }

    const std::string target = "veko_app_lib::command::message_command";
    int body_lines = 0, marks_lines = 0;
    for (const auto& line : logs.lines()) {
        // Level, target and text must meet in the same line, so a matching message logged at
        // another level or elsewhere isn't counted.
        if (line.find("DEBUG") == std::string::npos || line.find(target) == std::string::npos) continue;
        if (line.find("Failed to parse message body JSON for message 42: ") != std::string::npos) ++body_lines;
        if (line.find("Failed to parse message marks JSON for message 42: ") != std::string::npos) ++marks_lines;
    }
    // The marks cases have no body, so "{broken" accounts for the single body line. Absent, blank
    // and empty marks aren't parse failures and must add nothing to the other count.
    EXPECT_EQ(body_lines, 1);
    EXPECT_EQ(marks_lines, 2);  // "not json" and the mark without userMarked
}

// Times are in milliseconds, so ten minutes are 600000. From 1000 to 601000 the gap is exactly
// that and opens a block, whose value is the gap itself; 600999 gives 599999 and none. Without a
// previous message the value is 1. A message older than the previous one has a negative gap and
// opens none.
TEST(TimeBlocks, OpenABlockForTheFirstMessageOrAfterTenMinutes) {
    EXPECT_EQ(repo::time_block_after(std::nullopt, 5), 1);
    EXPECT_EQ(repo::time_block_after(1000, 601000), 600000);
    EXPECT_EQ(repo::time_block_after(1000, 600999), std::nullopt);
    EXPECT_EQ(repo::time_block_after(5000, 1000), std::nullopt);
}

// One leading sign and leading zeros are accepted, so "0099" is 99. Spaces, a fraction, a second
// sign or a sign alone make the text no number. One past either 64-bit end must give no value and
// not wrap round, since a wrapped id would compare wrongly with a cleared id.
TEST(NumericMessageIds, SignedDecimalTextsWithinSixtyFourBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"100", 100},  {"0099", 99},  {"+5", 5},          {"-7", -7}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"abc", std::nullopt},        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},          {"1.0", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(repo::numeric_message_id(c.text), c.value) << c.text;
}

TEST(SyncMessagesParamReading, OptionalKeysAsAnObjectOrAnArrayOfThree) {
    // A null `error` marks an entry that must be read, and then the three optionals are compared.
    // For entries with an error they are fillers that the loop skips over. An empty uid is a value
    // of its own and differs from null. The array form needs its three places filled, even where a
    // value is false.
    struct Case {
        const char* json;
        std::optional<bool> async_data, full_sync;
        std::optional<std::string> uid;
        const char* error;
    } cases[] = {
        {R"({})", std::nullopt, std::nullopt, std::nullopt, nullptr},
        {R"({"asyncData": false, "fullSync": true, "uid": "7", "other": 1})", false, true, "7", nullptr},
        {R"({"asyncData": null, "fullSync": null, "uid": null})", std::nullopt, std::nullopt, std::nullopt, nullptr},
        {R"([true, false, ""])", true, false, "", nullptr},
        {R"([true, false])", {}, {}, {}, "invalid length 2, expected struct SyncMessagesParam with 3 elements"},
        {R"({"asyncData": "yes"})", {}, {}, {}, "invalid type: string \"yes\", expected a boolean"},
        {R"({"uid": 7})", {}, {}, {}, "invalid type: integer `7`, expected a string"},
        {R"(true)", {}, {}, {}, "invalid type: boolean `true`, expected struct SyncMessagesParam"},
    };
    for (const auto& c : cases) {
        auto param = read_sync_messages_param(Json::parse(c.json));
        if (c.error) {
            ASSERT_FALSE(param.ok()) << c.json;
            EXPECT_EQ(param.error(), c.error);
            continue;
        }
        ASSERT_TRUE(param.ok()) << c.json << ": " << param.error();
        EXPECT_EQ(param->async_data, c.async_data) << c.json;
        EXPECT_EQ(param->full_sync, c.full_sync) << c.json;
        EXPECT_EQ(param->uid, c.uid) << c.json;
    }
}

}  // namespace
}  // namespace veko
