// The message list (whole and page by page) and sending messages on veko-devserver.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

// The demo rooms alice belongs to; room 30002 is one she does not.
const std::set<std::string> kAliceRooms = {"20001", "20002", "20004", "30001"};

// Exercises the message list, sending, recall and marks over HTTP, and at the end the state file
// across a restart. Most tests share one server whose list is long enough to need many pages, and
// whatever a test sends stays for the tests after it. Totals are therefore taken before an action
// and compared afterwards. The tests that look at every record rely on running before those that
// send and recall, as they do in the order written here. The persistence test starts its own
// servers, since it has to stop one and start another on the same file.
std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class MessagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The generated messages come on top of the demo accounts and rooms, which is why alice
        // and the others can sign in here without --demo.
        server_ = std::make_unique<DevServerProcess>(std::vector<std::string>{"--messages", "3000"});
    }
    static void TearDownTestSuite() { server_.reset(); }

    Client signed_in(const std::string& account, const std::string& password) {
        Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }

    // Every page of the list from the start, `page_size` at a time.
    static std::vector<OrderedJson> all_pages(Client& c, int page_size) {
        std::vector<OrderedJson> pages;
        // An empty cursor asks for the first page.
        std::string cursor;
        // The guard bounds the walk, so a server that never reports a last page ends in a failed
        // check instead of a test that hangs.
        for (int guard = 0; guard < 100000; ++guard) {
            Reply reply = c.post("im/chat/msg/list", {{"async", true}, {"pageSize", page_size}, {"cursor", cursor}});
            EXPECT_EQ(reply.code(), 200) << reply.body;
            // EXPECT_EQ above records the failure but does not leave the function. A refused
            // request holds no page, so the walk stops and the caller gets the pages read so far.
            if (reply.code() != 200) break;
            pages.push_back(reply.data());
            if (pages.back()["isLast"].get<bool>()) break;
            // Carries the walk on: the next page starts after the message this cursor names.
            cursor = pages.back()["cursor"].get<std::string>();
        }
        return pages;
    }

    static std::unique_ptr<DevServerProcess> server_;
};
std::unique_ptr<DevServerProcess> MessagesTest::server_;

TEST_F(MessagesTest, TheWholeListHoldsTheUsersRoomsOnlyInTheRecordForm) {
    Client c = signed_in("alice", "Alice@123");
    Reply reply = c.post("im/chat/msg/list", {{"async", true}});
    ASSERT_EQ(reply.code(), 200);
    OrderedJson list = reply.data();
    // Without pageSize the data is a bare array; with it, the array comes wrapped in an object
    // with cursor, isLast, list and total.
    ASSERT_TRUE(list.is_array());
    EXPECT_GT(list.size(), 3000u);  // the generated messages and alice's share of the demo ones

    std::set<int> types;
    // Starts below any real id, so the first record passes and each later one must have a larger
    // id than the one before.
    long long previous_id = 0;
    for (const auto& record : list) {
        ASSERT_EQ(keys_of(record), (std::vector<std::string>{"createId", "createTime", "updateId", "updateTime",
                                                             "fromUser", "message", "oldMsgId", "timeBlock"}));
        const auto& m = record["message"];
        // The list must match in full and in order. A message sent under a local id can carry
        // clientMsgId for its sender, as a later test shows, so this check needs alice to have
        // sent none yet.
        ASSERT_EQ(keys_of(m), (std::vector<std::string>{"id", "roomId", "type", "body", "messageMarks", "sendTime"}));
        EXPECT_TRUE(kAliceRooms.count(m["roomId"].get<std::string>())) << m["roomId"];
        ASSERT_TRUE(m["id"].is_string());
        EXPECT_EQ(m["id"].get<std::string>().size(), 12u);
        long long id = std::stoll(m["id"].get<std::string>());
        EXPECT_GT(id, previous_id);
        previous_id = id;
        EXPECT_TRUE(record["fromUser"]["uid"].is_string());
        EXPECT_TRUE(m["sendTime"].is_number_integer());
        EXPECT_TRUE(m["messageMarks"].is_object());
        types.insert(m["type"].get<int>());
        // Each type has its own field to look for: content for 1, url for 3, and fileName for what
        // is left, which is type 4 here.
        const char* key = m["type"] == 1 ? "content" : m["type"] == 3 ? "url" : "fileName";
        EXPECT_TRUE(m["body"][key].is_string()) << record.dump();
    }
    // The recall test further down turns one of alice's messages into type 2, so this set holds
    // only before that test has run.
    EXPECT_EQ(types, (std::set<int>{1, 3, 4}));
}

TEST_F(MessagesTest, MarksCountAllMembersAndFlagTheViewersOwn) {
    Client c = signed_in("alice", "Alice@123");
    OrderedJson list = c.post("im/chat/msg/list").data();
    int marked = 0;
    for (const auto& record : list) {
        for (const auto& [type, mark] : record["message"]["messageMarks"].items()) {
            // Counts the marks seen. Without the check after the loop, a list with no marks at all
            // would pass.
            ++marked;
            EXPECT_EQ(type, "1");
            EXPECT_GE(mark["count"].get<int>(), 1);
            EXPECT_TRUE(mark["userMarked"].is_boolean());
        }
    }
    EXPECT_GT(marked, 0);
}

TEST_F(MessagesTest, PagingWalksTheWholeListToTheEnd) {
    Client c = signed_in("alice", "Alice@123");
    OrderedJson whole = c.post("im/chat/msg/list").data();
    std::vector<std::string> expected;
    // The list fetched without paging sets the ids and the order that the pages must add up to.
    for (const auto& record : whole) expected.push_back(record["message"]["id"]);

    const int n = static_cast<int>(expected.size());
    // The sizes cover many pages, exactly one full page, and a second page with a single message.
    // All of them must stay within the limit of 10000, so the list may not grow beyond that.
    for (int page_size : {700, n, n - 1}) {
        SCOPED_TRACE(page_size);
        auto pages = all_pages(c, page_size);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& page = pages[i];
            ASSERT_EQ(keys_of(page), (std::vector<std::string>{"cursor", "isLast", "list", "total"}));
            EXPECT_EQ(page["total"].get<std::size_t>(), expected.size());
            // Worked out from the position in the walk, so isLast must be false on every page but
            // the final one.
            bool last = i + 1 == pages.size();
            EXPECT_EQ(page["isLast"].get<bool>(), last);
            // A page's cursor is the id of its own last message, and it is empty on the last page.
            EXPECT_EQ(page["cursor"], last ? OrderedJson("") : page["list"].back()["message"]["id"]);
            for (const auto& record : page["list"]) ids.push_back(record["message"]["id"]);
        }
        EXPECT_EQ(ids, expected);
        // Division rounded up: 3001 messages at 700 a page give (3001 + 699) / 700 = 5 pages. For
        // n and n - 1 it gives 1 and 2.
        EXPECT_EQ(pages.size(), (expected.size() + page_size - 1) / page_size);
    }
}

TEST_F(MessagesTest, PagingArgumentsAreChecked) {
    Client c = signed_in("alice", "Alice@123");
    // Each row has a label, the raw body, the expected code and a part of the message. Page sizes
    // 0 and 10001 lie just outside the range. A cursor is refused alone because it has a meaning
    // only in the paged form, which pageSize turns on.
    expect_refusals(c, "im/chat/msg/list", {
        {"page size 0", R"({"pageSize":0})", 400, "field `pageSize` must be between 1 and 10000"},
        {"page size over the limit", R"({"pageSize":10001})", 400, "field `pageSize` must be between 1 and 10000"},
        {"negative page size", R"({"pageSize":-1})", 400, "field `pageSize`"},
        {"fractional page size", R"({"pageSize":20.5})", 400, "expected an integer"},
        {"page size as text", R"({"pageSize":"20"})", 400, "expected an integer, found a string"},
        {"cursor that is no id", R"({"pageSize":20,"cursor":"abc"})", 400, "field `cursor` must be an id"},
        {"cursor as a number", R"({"pageSize":20,"cursor":12})", 400, "field `cursor`: expected a string"},
        {"cursor without page size", R"({"cursor":"100000000001"})", 400, "field `cursor` needs `pageSize`"},
        {"async as text", R"({"async":"yes"})", 400, "field `async`"},
    });
}

TEST_F(MessagesTest, ASentMessageIsStoredUnderAServerIdAndListedForTheRoomsMembers) {
    Client alice = signed_in("alice", "Alice@123");
    // Uses the largest page allowed, so that the whole list fits and its last entry is the newest
    // message alice can see.
    OrderedJson before = alice.post("im/chat/msg/list", {{"pageSize", 10000}}).data();

    Reply sent = alice.post("im/chat/msg", {{"id", "local-1"},
                                             {"roomId", "30001"},
                                             {"msgType", 1},
                                             {"body", {{"content", "新版本已发布"}, {"atUidList", Json::array()}}},
                                             {"skip", nullptr},
                                             {"isTemp", false},
                                             {"isPushMessage", nullptr}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    OrderedJson record = sent.data();
    const auto& m = record["message"];
    // The local id serves the sender only; the server gives the message a 12-digit id of its own.
    EXPECT_NE(m["id"], "local-1");
    EXPECT_EQ(m["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(m["roomId"], "30001");
    EXPECT_EQ(m["type"], 1);
    EXPECT_EQ(m["body"]["content"], "新版本已发布");
    // The keys come back in alphabetical order, although content was sent first.
    EXPECT_EQ(keys_of(m["body"]), (std::vector<std::string>{"atUidList", "content"}));
    EXPECT_EQ(record["fromUser"]["uid"], "10001");
    EXPECT_EQ(record["fromUser"]["nickname"], "王小丽");

    // Listed for alice after the newest message she had, and for bob (a member), not for erin.
    std::string cursor = before["list"].back()["message"]["id"];
    OrderedJson after = alice.post("im/chat/msg/list", {{"pageSize", 10}, {"cursor", cursor}}).data();
    // The cursor names the newest message from before the send, so the page after it can hold only
    // the new one.
    ASSERT_EQ(after["list"].size(), 1u);
    // Listing must give the same record as the answer to the send, field by field.
    EXPECT_EQ(after["list"][0], record);
    EXPECT_EQ(after["total"].get<std::size_t>(), before["total"].get<std::size_t>() + 1);

    auto contains = [&](Client& c) {
        for (const auto& r : c.post("im/chat/msg/list").data()) {
            if (r["message"]["id"] == m["id"]) return true;
        }
        return false;
    };
    Client bob = signed_in("bob", "Bob@123");
    Client erin = signed_in("erin", "Erin@123");
    EXPECT_TRUE(contains(bob));
    EXPECT_FALSE(contains(erin));
}

TEST_F(MessagesTest, ConcurrentSendsGetDistinctIdsAndAreAllStored) {
    Client alice = signed_in("alice", "Alice@123");
    // A page of one message is enough, because total counts the whole list and not the page.
    const std::size_t before = alice.post("im/chat/msg/list", {{"pageSize", 1}}).data()["total"];
    constexpr int kThreads = 8;
    constexpr int kSends = 10;
    // One list for each thread, created before the threads start. No thread touches another's
    // list, so no lock is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Every thread has its own client and connection but uses alice's token, so all the
            // sends count as hers.
            Client c(server_->base_url());
            c.set_token(*alice.token());
            for (int i = 0; i < kSends; ++i) {
                // The thread and loop numbers make each local id different, for example "c3-7".
                // Equal ids from one sender would be taken as a repeated send and stored once.
                Reply r = c.post("im/chat/msg", {{"id", "c" + std::to_string(t) + "-" + std::to_string(i)},
                                                 {"roomId", "20001"},
                                                 {"msgType", 1},
                                                 {"body", {{"content", "并发 " + std::to_string(i)}}}});
                // Failed sends are left out and show up afterwards as a set smaller than expected.
                if (r.code() == 200) ids[t].push_back(r.data()["message"]["id"]);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    // 8 * 10 = 80 ids. A set drops duplicates, so two sends that got the same id would also make
    // it fall short.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kSends));
    EXPECT_EQ(alice.post("im/chat/msg/list", {{"pageSize", 1}}).data()["total"].get<std::size_t>(),
              before + kThreads * kSends);
}

// A send repeated under the sender's own id (a retry after a lost answer) answers the stored
// message: one message on the server, one push, the id echoed to its sender only.
TEST_F(MessagesTest, ARepeatedSendIsStoredOnce) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    const std::size_t before = alice.post("im/chat/msg/list", {{"pageSize", 1}}).data()["total"];
    auto send = [&](Client& c, const std::string& id, const std::string& room) {
        return c.post("im/chat/msg", {{"id", id}, {"roomId", room}, {"msgType", 1}, {"body", {{"content", "一次"}}}});
    };
    Reply first = send(alice, "T1700000000000", "20001");
    Reply again = send(alice, "T1700000000000", "20001");
    ASSERT_EQ(first.code(), 200) << first.body;
    ASSERT_EQ(again.code(), 200) << again.body;
    EXPECT_EQ(again.data()["message"]["id"], first.data()["message"]["id"]);
    EXPECT_EQ(first.data()["message"]["clientMsgId"], "T1700000000000");
    EXPECT_EQ(again.data()["message"]["clientMsgId"], "T1700000000000");
    // Two sends raised the total by one. This has to be checked before bob sends to the same room,
    // since his message counts in alice's list too.
    EXPECT_EQ(alice.post("im/chat/msg/list", {{"pageSize", 1}}).data()["total"].get<std::size_t>(), before + 1);

    // Another sender's own ids are its own; the same id in another room is refused.
    Reply bobs = send(bob, "T1700000000000", "20001");
    ASSERT_EQ(bobs.code(), 200) << bobs.body;
    EXPECT_NE(bobs.data()["message"]["id"], first.data()["message"]["id"]);
    // Room 30001 is one alice may write to, so the refusal comes from the reused id and not from
    // missing membership.
    Reply moved = send(alice, "T1700000000000", "30001");
    EXPECT_EQ(moved.code(), 400) << moved.body;

    // Listed with the id for its sender, without it for the other members.
    auto listed = [&](Client& c) {
        for (const auto& r : c.post("im/chat/msg/list").data())
            if (r["message"]["id"] == first.data()["message"]["id"]) return r["message"];
        return OrderedJson();
    };
    EXPECT_EQ(listed(alice)["clientMsgId"], "T1700000000000");
    EXPECT_FALSE(listed(bob).contains("clientMsgId"));
}

TEST_F(MessagesTest, NonTextBodiesAreKeptAsSent) {
    Client bob = signed_in("bob", "Bob@123");
    Json body = {{"url", "http://127.0.0.1:18760/oss/x.png"}, {"width", 10}, {"height", 20}, {"size", 300}};
    Reply sent = bob.post("im/chat/msg", {{"id", "t2"}, {"roomId", "30002"}, {"msgType", 3}, {"body", body}});
    ASSERT_EQ(sent.code(), 200) << sent.body;
    // The reply is an OrderedJson and body a Json, so the reply goes through text to compare two
    // values of the same type.
    EXPECT_EQ(Json::parse(sent.data()["message"]["body"].dump()), body);
}

TEST_F(MessagesTest, RefusedSendsSayWhy) {
    Client alice = signed_in("alice", "Alice@123");
    OrderedJson before = alice.post("im/chat/msg/list", {{"pageSize", 1}}).data();
    // The first row names a room that exists without alice in it and gives 403; the second names
    // no room at all and gives 404. The rest are faults in the request itself and give 400. For
    // type 1 a string content is required, and a missing body is reported in the same way.
    expect_refusals(alice, "im/chat/msg", {
        {"a room she is not in", R"({"id":"t","roomId":"30002","msgType":1,"body":{"content":"hi"}})", 403, "不是该房间的成员"},
        {"a room that does not exist", R"({"id":"t","roomId":"99999","msgType":1,"body":{"content":"hi"}})", 404, "房间不存在"},
        {"no room", R"({"id":"t","msgType":1,"body":{"content":"hi"}})", 400, "missing field `roomId`"},
        {"a room id that is no id", R"({"id":"t","roomId":"lobby","msgType":1,"body":{"content":"hi"}})", 400, "field `roomId`"},
        {"no type", R"({"id":"t","roomId":"30001","body":{"content":"hi"}})", 400, "missing field `msgType`"},
        {"a type out of range", R"({"id":"t","roomId":"30001","msgType":256,"body":{}})", 400, "field `msgType` must be between 0 and 255"},
        {"text without content", R"({"id":"t","roomId":"30001","msgType":1,"body":{"text":"hi"}})", 400, "string `content`"},
        {"text without body", R"({"id":"t","roomId":"30001","msgType":1})", 400, "string `content`"},
        {"a local id of the wrong type", R"({"id":7,"roomId":"30001","msgType":1,"body":{"content":"hi"}})", 400, "field `id`"},
        {"malformed JSON", R"({"id":"t","roomId":)", 400, "malformed JSON body"},
    });
    OrderedJson after = alice.post("im/chat/msg/list", {{"pageSize", 1}}).data();
    // An unchanged total shows that no refused message was stored after all.
    EXPECT_EQ(after["total"], before["total"]);
}

TEST_F(MessagesTest, RecallTurnsTheSendersMessageIntoARecallNotice) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    const std::string id = alice.post("im/chat/msg", {{"id", "t"}, {"roomId", "20001"}, {"msgType", 1},
                                                      {"body", {{"content", "oops"}}}})
                               .data()["message"]["id"];
    // The order matters: the four refusals run while the message is still intact, and the recall
    // that succeeds comes last. Room 20002 is one of alice's own, so its 400 is about a room that
    // does not match the message.
    struct Case {
        const char* name;
        Client* who;
        Json body;
        int code;
    } cases[] = {
        {"someone else's message", &bob, {{"msgId", id}, {"roomId", "20001"}}, 403},
        {"another room", &alice, {{"msgId", id}, {"roomId", "20002"}}, 400},
        {"no such message", &alice, {{"msgId", "1"}}, 404},
        {"no id", &alice, Json::object(), 400},
        {"the sender's own", &alice, {{"msgId", id}, {"roomId", "20001"}}, 200},
    };
    for (auto& c : cases) {
        Reply reply = c.who->send("PUT", "im/chat/msg/recall", c.body.dump());
        EXPECT_EQ(reply.code(), c.code) << c.name << ": " << reply.body;
    }
    // The list shows the recall to both.
    for (Client* who : {&alice, &bob}) {
        // Makes sure the message is still listed. Without the flag, a recall that removed it would
        // pass, since the checks in the loop would never run.
        bool seen = false;
        for (const auto& r : who->post("im/chat/msg/list", {{"async", true}}).data()) {
            if (r["message"]["id"] != id) continue;
            seen = true;
            EXPECT_EQ(r["message"]["type"], 2);
            // Compared as a whole, so the recalled text must be gone and only the uid of the user
            // who recalled it, alice, is left.
            EXPECT_EQ(r["message"]["body"], (OrderedJson{{"recallUid", "10001"}}));
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(MessagesTest, MarksAreSetAndTakenBackPerUser) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    const std::string id = alice.post("im/chat/msg", {{"id", "t"}, {"roomId", "20001"}, {"msgType", 1},
                                                      {"body", {{"content", "like me"}}}})
                               .data()["message"]["id"];
    // The count expected after each step: alice marks (1), bob marks (2), bob marks again and
    // nothing changes (2), alice takes hers back (1). An act of 1 sets the mark and 2 removes it.
    struct Step {
        Client* who;
        int act;
        int count;
    } steps[] = {{&alice, 1, 1}, {&bob, 1, 2}, {&bob, 1, 2}, {&alice, 2, 1}};
    for (const auto& s : steps) {
        Reply reply = s.who->send("PUT", "im/chat/msg/mark", Json{{"msgId", id}, {"markType", 1}, {"actType", s.act}}.dump());
        ASSERT_EQ(reply.code(), 200) << reply.body;
        EXPECT_EQ(reply.data()["markCount"], s.count);
    }
    // Valid except for actType, which is neither 1 nor 2.
    EXPECT_EQ(alice.send("PUT", "im/chat/msg/mark", Json{{"msgId", id}, {"markType", 1}, {"actType", 3}}.dump()).code(), 400);
    for (const auto& r : bob.post("im/chat/msg/list", {{"async", true}}).data())
        if (r["message"]["id"] == id) EXPECT_EQ(r["message"]["messageMarks"], (OrderedJson{{"1", {{"count", 1}, {"userMarked", true}}}}));
}

TEST(MessagesPersistenceTest, AStateFileKeepsMessagesAndTokensAcrossRestarts) {
    // A writable array and not a string constant, because mkdtemp replaces the X characters in
    // place with the name it has chosen.
    char dir_template[] = "/tmp/veko-devserver-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string file = std::string(dir_template) + "/state.sqlite";

    std::string token, message_id;
    std::size_t total = 0;
    {
        // The block ends this server's life before the next one opens the same file. What the
        // second half needs is kept in the variables declared outside.
        DevServerProcess server({"--demo", "--data", file});
        Client c(server.base_url());
        token = c.sign_in("carol", "Carol@123")["token"];
        Reply sent = c.post("im/chat/msg", {{"id", "x"}, {"roomId", "20003"}, {"msgType", 1}, {"body", {{"content", "记得带伞"}}}});
        ASSERT_EQ(sent.code(), 200);
        message_id = sent.data()["message"]["id"];
        total = c.post("im/chat/msg/list", {{"pageSize", 1}}).data()["total"];
    }
    {
        DevServerProcess server({"--demo", "--data", file});
        Client c(server.base_url());
        // Uses the token from the first run without signing in again, so it is accepted only if
        // the file kept it.
        c.set_token(token);
        EXPECT_EQ(c.post("oauth/check").code(), 200);
        OrderedJson page = c.post("im/chat/msg/list", {{"pageSize", 10000}}).data();
        EXPECT_EQ(page["total"].get<std::size_t>(), total);  // the demo data was not loaded twice
        // The message sent last before the restart is still the newest, under the same id.
        EXPECT_EQ(page["list"].back()["message"]["id"], message_id);
    }
    std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace veko::servertest
