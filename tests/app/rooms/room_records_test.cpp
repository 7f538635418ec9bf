// The records of contacts, rooms and members as the server sends them and the commands read their
// arguments: repeated keys, the member order, group pages, and the member cursor.

#include <gtest/gtest.h>

#include "command/contact_command.h"
#include "command/room_member_command.h"
#include "common/json_duplicates.h"
#include "im_request_client.h"
#include "repository/im_room_member_repository.h"

namespace veko {
namespace {

namespace repo = repository::im_room_member_repository;

// Parses `text` the way a reply's data reaches the readers: duplicates listed, pointers relative.
std::pair<Json, json_dup::DuplicateKeys> data_of(const std::string& data_text) {
    // The envelope's text is put around the data and then decoded, so the pointers collected are
    // the real ones: they start at the data, and the first element of a list is `/0` rather than
    // `/data/0`.
    json_dup::DuplicateKeys duplicates;
    auto envelope = decode_api_envelope(R"({"code":200,"data":)" + data_text + "}", &duplicates);
    EXPECT_TRUE(envelope.ok()) << envelope.error();
    // Null data comes back as a JSON null, so callers can pass the result to a reader without
    // testing for absence.
    return {envelope->data.value_or(Json(nullptr)), duplicates};
}

TEST(DuplicateKeys, AreListedWithThePointerOfTheirObject) {
    json_dup::DuplicateKeys dups;
    // The entries are expected in the order the repeats are met. The root's second `a` comes last
    // in the text and so last in the list, with the empty pointer for the root. The repeat in
    // `/a/1` stays listed although the later `a` replaces that whole array.
    auto parsed = json_dup::parse(R"({"a":[{"x":1},{"x":1,"x":2}],"b":{"c":{"k":1,"k":2}},"a":0})", dups);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(dups, (json_dup::DuplicateKeys{{"/a/1", "x"}, {"/b/c", "k"}, {"", "a"}}));
    EXPECT_EQ((*parsed)["a"], 0) << "the last value wins, as in the library's own parser";

    // With a depth of 2 the array is the first level and its object the second. The object under
    // `y` is on the third, so its repeated `z` is not reported.
    json_dup::DuplicateKeys shallow;
    ASSERT_TRUE(json_dup::parse(R"([{"x":1,"x":2,"y":{"z":1,"z":1}}])", shallow, 2).ok());
    EXPECT_EQ(shallow, (json_dup::DuplicateKeys{{"/0", "x"}})) << "objects below the depth are not looked at";

    json_dup::DuplicateKeys escaped;
    ASSERT_TRUE(json_dup::parse(R"({"a/b":{"~":{"q":1,"q":1}}})", escaped).ok());
    // In a JSON pointer a slash within a key is written `~1` and a tilde `~0`. Without that, the
    // key `a/b` would read as two steps.
    EXPECT_EQ(escaped[0].object, "/a~1b/~0");
}

TEST(DuplicateKeys, TheEnvelopeRefusesItsOwnAndListsTheDataOnes) {
    auto dup_code = decode_api_envelope(R"({"code":200,"code":401,"data":null})");
    ASSERT_FALSE(dup_code.ok());
    EXPECT_EQ(dup_code.error(), "error decoding response body: duplicate field `code`");
    // Only keys the envelope knows are refused when repeated; an unknown one may occur twice.
    EXPECT_TRUE(decode_api_envelope(R"({"code":200,"extra":1,"extra":2})").ok());

    auto [data, dups] = data_of(R"([{"id":"1"},{"id":"2","id":"3"}])");
    EXPECT_EQ(dups, (json_dup::DuplicateKeys{{"/1", "id"}}));
    EXPECT_TRUE(decode_api_envelope(R"({"code":200,"data":[{"id":"1","id":"2"}]})").ok())
        << "without a caller that asks, the data's duplicates are not looked for";
}

TEST(ContactList, RefusesARepeatedKeyOfARecordButNotOneInsideAnUnknownKey) {
    // The repeated `a` belongs to the object under `x`, a key the record does not know. Its
    // pointer is `/0/x` rather than `/0`, which is how the reader can tell it from a repeat in the
    // record itself.
    auto [good, good_dups] = data_of(R"([{"id":"c1","detailId":"d","roomId":"r","x":{"a":1,"a":2}}])");
    auto list = entity::im_contact::list_from_json(good, good_dups);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(list->size(), 1u);

    // The first record is fine and the second repeats `hide`. The whole list is refused, even
    // though a parser that keeps the last value could have read it.
    auto [bad, bad_dups] = data_of(R"([{"id":"c1","detailId":"d","roomId":"r"},{"id":"c2","detailId":"d","roomId":"r","hide":true,"hide":false}])");
    auto refused = entity::im_contact::list_from_json(bad, bad_dups);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "duplicate field `hide`");
}

// Builds a member with just the fields that sorting looks at. The id defaults to the name; cases
// whose names differ only in case or accents pass their own ids to keep the output readable.
RoomMemberResponse member(std::string name, std::optional<std::int64_t> role, std::optional<std::uint8_t> status,
                          std::string id = "") {
    RoomMemberResponse m;
    // This must come before the next line, which moves the name away; after that the id would be
    // copied from a moved-from string.
    m.id = id.empty() ? name : id;
    m.name = std::move(name);
    m.role_id = role;
    m.active_status = status;
    return m;
}

std::vector<std::string> ids(const std::vector<RoomMemberResponse>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.id);
    return out;
}

TEST(MemberOrder, RoleThenStateThenLowerCasedName) {
    struct Case {
        const char* title;
        std::vector<RoomMemberResponse> in;
        std::vector<std::string> out;
    };
    // Lower numbers come first, for the role and then for the state. A missing state ranks as 255,
    // so it follows 254 and ties with a real 255, where the name decides. A missing role ranks
    // after every given one, so z with role 4 still precedes a. Members equal in all three keep
    // their places, which requires a stable sort.
    const Case cases[] = {
        {"roles whatever state and name", {member("c", 3, 1), member("a", 1, 2), member("b", 2, 0)}, {"a", "b", "c"}},
        {"state within a role", {member("x", 3, 1), member("y", 3, 0)}, {"y", "x"}},
        {"no state after 254", {member("a", 3, std::nullopt), member("b", 3, 254)}, {"b", "a"}},
        {"no state equals 255: names decide", {member("b", 3, std::nullopt), member("a", 3, 255)}, {"a", "b"}},
        {"case does not count", {member("Bob", 3, 1), member("alice", 3, 1)}, {"alice", "Bob"}},
        {"equal names keep the server's order", {member("ann", 3, 1, "1"), member("Ann", 3, 1, "2")}, {"1", "2"}},
        {"a prefix first", {member("anna", 3, 1), member("ann", 3, 1)}, {"ann", "anna"}},
        {"full Unicode lower case", {member("ÉMILE", 3, 1, "e1"), member("éclair", 3, 1, "e2")}, {"e2", "e1"}},
        {"no role after every role", {member("a", std::nullopt, 0), member("z", 4, 2), member("m", 1, 2)},
         {"m", "z", "a"}},
        {"no roles at all: state, then name", {member("b", std::nullopt, 1), member("a", std::nullopt, 2),
                                               member("c", std::nullopt, 1)},
         {"b", "c", "a"}},
    };
    for (const auto& c : cases) {
        // Sorting works in place and the table is const, hence the copy.
        auto list = c.in;
        sort_room_members(list);
        EXPECT_EQ(ids(list), c.out) << c.title;
    }
}

TEST(MemberOrder, AMixedListSortsTheSameWhateverItsStartingOrder) {
    // With roles compared only when both members have one, this list has no consistent order.
    std::vector<RoomMemberResponse> list = {member("a", std::nullopt, 1), member("b", 3, 2), member("c", 1, 3),
                                            member("d", std::nullopt, 2), member("e", 2, 1)};
    auto expected = list;
    sort_room_members(expected);
    // Roles 1, 2 and 3 put c, e and b in front. The two without a role follow by state, a with 1
    // before d with 2.
    EXPECT_EQ(ids(expected), (std::vector<std::string>{"c", "e", "b", "a", "d"}));
    auto by_id = [](const auto& x, const auto& y) { return x.id < y.id; };
    // `next_permutation` reaches all 120 orders of the five members only when it starts from the
    // lowest one, and only with the comparison used for this sort.
    std::sort(list.begin(), list.end(), by_id);
    do {
        auto copy = list;
        sort_room_members(copy);
        // Asserting stops at the first order that differs instead of repeating the same failure up
        // to 120 times.
        ASSERT_EQ(ids(copy), ids(expected));
    } while (std::next_permutation(list.begin(), list.end(), by_id));
}

TEST(MemberRecords, ReadStrictlyAndWriteAllSeventeenKeys) {
    // The first member is an object with an unknown key, the second an array giving all 17 fields
    // by position. The repeat inside `extra` is harmless, since that key is not read.
    auto [data, dups] = data_of(R"([{"id":"m1","lastOptTime":5,"name":"Ann","itemIds":["a","b"],"extra":{"k":1,"k":2}},
        ["m2","r","u","acc","my",1,2,"loc",7,8,"Bob","av","st","w",null,true,false]])");
    auto list = read_room_member_list(data, dups);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    // Each optional field that was absent is still written as null, and the unknown `extra` is
    // gone.
    EXPECT_EQ(to_json((*list)[0]).dump(),
              R"({"id":"m1","roomId":null,"uid":null,"account":null,"myName":null,"activeStatus":null,"roleId":null,)"
              R"("locPlace":null,"lastOptTime":5,"createTime":null,"name":"Ann","avatar":null,"userStateId":null,)"
              R"("wearingItemId":null,"itemIds":["a","b"],"linkedGitee":null,"linkedGithub":null})");
    // Position seven of the array is the role and position sixteen `linkedGitee`. Reordering the
    // fields would change what such an array means.
    EXPECT_EQ((*list)[1].role_id, 2);
    EXPECT_EQ((*list)[1].linked_gitee, true);

    struct Case {
        const char* member;
        const char* error;
    };
    // Required fields refuse null as well as absence. 256 is one more than a `u8` can hold and is
    // refused, not wrapped to 0. A null within `itemIds` is an error although the list as a whole
    // may be null. The three-element array fails on its length.
    const Case cases[] = {
        {R"({"id":"m","lastOptTime":1})", "missing field `name`"},
        {R"({"id":"m","lastOptTime":null,"name":"a"})", "invalid type: null, expected i64"},
        {R"({"id":null,"lastOptTime":1,"name":"a"})", "invalid type: null, expected a string"},
        {R"({"id":"m","lastOptTime":1,"name":"a","activeStatus":256})", "invalid value: integer `256`, expected u8"},
        {R"({"id":"m","lastOptTime":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"m","lastOptTime":1,"name":"a","itemIds":["x",null]})", "invalid type: null, expected a string"},
        {R"({"id":"m","lastOptTime":1,"name":"a","name":"b"})", "duplicate field `name`"},
        {R"(["m",null,null])", "invalid length 3, expected struct RoomMemberResponse with 17 elements"},
    };
    for (const auto& c : cases) {
        // Each row is one member, wrapped into a list here because the reader takes the whole
        // list.
        auto [bad, bad_dups] = data_of(std::string("[") + c.member + "]");
        auto read = read_room_member_list(bad, bad_dups);
        ASSERT_FALSE(read.ok()) << c.member;
        EXPECT_EQ(read.error(), c.error) << c.member;
    }
}

TEST(GroupPages, ReadTheServersFormAndWriteEveryKey) {
    // The group leaves out `id`, which becomes an empty string, while the other absent fields
    // become null. The repeat under the unknown `x` does not count.
    auto [data, dups] = data_of(R"({"records":[{"roomId":"30001","roomName":"G","x":{"y":1,"y":1}}],"total":"7","size":"10"})");
    auto page = read_room_page(data, dups);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(to_json(*page).dump(),
              R"({"records":[{"id":"","roomId":"30001","groupId":null,"roomName":"G","avatar":null,"remark":null}],)"
              R"("total":"7","size":"10"})");

    struct Case {
        const char* data;
        const char* error;
    };
    // Absent and null are not the same for `id`: absent is filled with an empty string above, but
    // null is refused here. Repeated keys are caught both in a group and in the page around it.
    const Case cases[] = {
        {R"({"records":[],"total":7,"size":"10"})", "invalid type: integer `7`, expected a string"},
        {R"({"records":null,"total":"0","size":"10"})", "invalid type: null, expected a sequence"},
        {R"({"records":[{"roomId":"1"}],"total":"1","size":"1"})", "missing field `roomName`"},
        {R"({"records":[{"id":null,"roomId":"1","roomName":"n"}],"total":"1","size":"1"})",
         "invalid type: null, expected a string"},
        {R"({"records":[{"roomId":"1","roomName":"n","roomName":"m"}],"total":"1","size":"1"})",
         "duplicate field `roomName`"},
        {R"({"records":[],"total":"1","total":"2","size":"1"})", "duplicate field `total`"},
    };
    for (const auto& c : cases) {
        auto [bad, bad_dups] = data_of(c.data);
        auto read = read_room_page(bad, bad_dups);
        ASSERT_FALSE(read.ok()) << c.data;
        EXPECT_EQ(read.error(), c.error) << c.data;
    }
}

TEST(CommandArguments, ObjectsOrArraysInFieldOrder) {
    // An array is accepted in place of an object, its elements taken in field order: room first,
    // then the flag.
    auto hide = read_hide_contact_request(Json::parse(R"(["r1",true])"));
    ASSERT_TRUE(hide.ok());
    EXPECT_EQ(hide->room_id, "r1");
    EXPECT_EQ(read_hide_contact_request(Json::parse(R"({"roomId":"r1"})")).error(), "missing field `hide`");
    // A value that is neither object nor array is named in the message together with the type that
    // was expected.
    EXPECT_EQ(read_hide_contact_request(Json("x")).error(), "invalid type: string \"x\", expected struct HideContactRequest");

    // Unknown keys in an argument are ignored, just as in the server's records.
    auto page = read_page_param(Json::parse(R"({"current":1,"size":10,"extra":true})"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size, 10u);
    EXPECT_EQ(read_page_param(Json::parse(R"({"current":1})")).error(), "missing field `size`");
    // A negative number is a valid integer but outside `u32`, so the message speaks of an invalid
    // value and not of an invalid type.
    EXPECT_EQ(read_page_param(Json::parse(R"({"current":-1,"size":1})")).error(),
              "invalid value: integer `-1`, expected u32");
    EXPECT_TRUE(read_page_param(Json::parse("[2,20]")).ok());

    EXPECT_EQ(read_my_room_info_req(Json::parse(R"({"id":"r","myName":"n"})")).error(), "missing field `remark`");
    EXPECT_TRUE(read_my_room_info_req(Json::parse(R"(["r","n",""])")).ok());

    // `createTime` may be null or absent. `cursor` may not be null: the first page is asked for
    // with an empty string.
    auto cursor = read_cursor_page_room_member_param(Json::parse(R"({"roomId":"r","pageSize":5,"cursor":"","createTime":null})"));
    ASSERT_TRUE(cursor.ok());
    EXPECT_EQ(cursor->page_size, 5u);
    EXPECT_EQ(read_cursor_page_room_member_param(Json::parse(R"({"roomId":"r","pageSize":5,"cursor":null})")).error(),
              "invalid type: null, expected a string");
    // Unlike the other three arguments read in this test, this one is taken as an object only.
    EXPECT_EQ(read_cursor_page_room_member_param(Json::parse(R"(["r",5,""])")).error(),
              "invalid type: sequence, expected struct CursorPageRoomMemberParam");
}

TEST(MemberCursor, ReadsTheTimeAfterTheLastUnderscore) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> time;
        std::optional<std::string> id;
    };
    // Ids may contain underscores themselves, so the split is at the last one: `r1_u7_1700000000`
    // gives the id `r1_u7`. Text without an underscore is a time alone. One sign is allowed, but
    // nothing may follow the digits, not even a space. The largest 64-bit value is accepted, and
    // one more is refused instead of overflowing.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"500", 500, std::nullopt},
        {"+500", 500, std::nullopt},
        {"-7", -7, std::nullopt},
        {"x_500", 500, "x"},
        {"x_y_500", 500, "x_y"},
        {"r1_u7_1700000000", 1700000000, "r1_u7"},
        {"abc", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {"x_", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cursor = repo::parse_member_cursor(c.text);
        // Whether a cursor exists must match the table before its fields are read; rows expected
        // to give none end at the next line.
        ASSERT_EQ(cursor.has_value(), c.time.has_value()) << c.text;
        if (!cursor) continue;
        EXPECT_EQ(cursor->last_opt_time, *c.time) << c.text;
        EXPECT_EQ(cursor->id, c.id) << c.text;
    }
    entity::im_room_member::Model last;
    last.id = "r1_u7";
    last.last_opt_time = -3;
    // The reverse direction: id, underscore, time. The minus sign comes after the last underscore,
    // so by the rule above this text splits back into the same id and -3.
    EXPECT_EQ(repo::member_cursor_text(last), "r1_u7_-3");
}

}  // namespace
}  // namespace veko
