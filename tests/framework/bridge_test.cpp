/*
 * Drives the bridge between a page and the program with hand-made messages and reads the answers
 * from a recording transport. A message carries two callback numbers, one for success and one for
 * failure; the bridge checks its form, its sender and the access rules, then hands it to a plugin
 * or to the command handler. The fixture shares one bridge that is already set ready, while the
 * tests of waiting calls and of channels build their own. Most checks count the answers at a
 * callback number, since a second answer is as wrong as none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/bridge.h"
#include "support/recording_transport.h"

using namespace veko;
using testsupport::RecordingTransport;

namespace {

constexpr const char* kApp = "veko://localhost";

class FakePlugin : public fw::Plugin {
public:
    std::string name() const override { return "window"; }
    // Records the command and scope before looking at the name, so a test can see that a call got
    // this far even when it is turned down. Returning false says the command is unknown here, and
    // the bridge then answers that it was not found.
    bool handle(const std::string& command, const fw::Invocation& call, const fw::CommandScope& scope) override {
        calls.push_back(command);
        last_scope = scope;
        if (command != "set_size") return false;
        call.resolve("sized");
        return true;
    }
    std::vector<std::string> calls;
    fw::CommandScope last_scope;
};

struct BridgeFixture : ::testing::Test {
    BridgeFixture() {
        security.allowed_commands["plugin:window|set_size"] = {fw::Grant{{"*"}, {}, true, {}, 3}};
        // Granted although FakePlugin does not implement it, which takes the call past the access
        // check and into the plugin.
        security.allowed_commands["plugin:window|nonexistent"] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
        // Granted although no plugin named `fs` is registered, to reach the answer about a missing
        // integration.
        security.allowed_commands["plugin:fs|read_file"] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
        security.command_scopes[3].allow = {Json{{"path", "/x/**"}}};
        plugins.add(plugin);
        // The application's side of the bridge. True means the call was taken over, even if its
        // answer comes later; false makes the bridge reject it as not found.
        bridge.set_command_handler([this](fw::Invocation call) {
            handled.push_back(call.command());
            if (call.command() == "echo") {
                call.resolve(call.args());
                return true;
            }
            if (call.command() == "bytes") {
                call.resolve(call.bytes() ? Json(*call.bytes()) : Json("none"));
                return true;
            }
            if (call.command() == "twice") {
                // Three answers to one call: the first one counts and the other two must vanish
                // without reaching either callback.
                call.resolve(1);
                call.resolve(2);
                call.reject_text("three");
                return true;
            }
            if (call.command() == "keep") {
                // The stored copy keeps the call open after the handler returns. Without it the
                // call would be rejected on release, as `drop` is.
                kept.emplace_back(call);
                return true;
            }
            if (call.command() == "drop") return true;  // answered by nobody: rejected when released
            return false;
        });
        // Must come after the handler is installed; until then application commands are held back
        // and would not be answered in the tests.
        bridge.set_ready();
    }

    Json message(const std::string& cmd, Json args = Json::object(), std::uint32_t cb = 10, std::uint32_t err = 11) {
        return Json{{"id", {{"callback", cb}, {"error", err}}}, {"cmd", cmd}, {"args", std::move(args)}};
    }
    // Sends a call as the top frame of page 7. The last field stays empty because answers to the
    // top frame go through the transport.
    void call(Json msg, std::string origin = kApp) {
        bridge.handle(fw::PageCall{fw::PageRef{"home", 7}, fw::Caller{true, std::move(origin)}, std::move(msg), {}});
    }
    // A call from a frame inside the page; what its own reply carried back is recorded.
    void call_from_subframe(Json msg, std::string origin) {
        bridge.handle(fw::PageCall{fw::PageRef{"home", 7}, fw::Caller{false, std::move(origin)}, std::move(msg),
                                   [this](std::uint32_t callback, const Json& value) {
                                       frame_replies.push_back({fw::PageRef{"home", 7}, callback, value});
                                   }});
    }
    // The data of the single answer at `callback`. A wrong count is reported without ending the
    // test, so the empty case returns null instead of reading a first element that is not there.
    Json only(std::uint32_t callback) {
        auto calls = transport.calls_to(callback);
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? Json() : calls.front().data;
    }

    fw::SecurityConfig security;
    fw::PluginRegistry plugins;
    std::shared_ptr<FakePlugin> plugin = std::make_shared<FakePlugin>();
    RecordingTransport transport;
    // Member initialisers run before the constructor body, so the bridge exists before the grants
    // and the plugin are added and has to see those later additions. It is declared after the
    // objects it works on and is therefore destroyed before them; `kept` comes later still, so
    // stored calls are released while the bridge is alive.
    fw::Bridge bridge{kApp, security, plugins, transport};
    std::vector<std::string> handled;
    std::vector<fw::Invocation> kept;
    std::vector<testsupport::PageCallback> frame_replies;
};

TEST_F(BridgeFixture, AppCommandResolvesThroughItsCallback) {
    call(message("echo", Json{{"a", 1}}));
    EXPECT_EQ(only(10), (Json{{"a", 1}}));
    EXPECT_TRUE(transport.calls_to(11).empty());
    EXPECT_EQ(transport.calls().front().page.page_id, 7u);
}

TEST_F(BridgeFixture, RefusalsAndTheirTexts) {
    struct Case {
        const char* name;
        Json msg;
        const char* origin;
        std::string text;
    };
    auto foreign = message("echo");
    // What a message says of its sender counts for nothing.
    auto forged = message("echo");
    forged["origin"] = kApp;
    forged["top"] = true;
    auto no_cmd = message("echo");
    no_cmd.erase("cmd");
    std::vector<Case> cases = {
        {"unknown", message("Echo"), kApp, "Command Echo not found"},
        {"unknown_space", message("echo "), kApp, "Command echo  not found"},
        {"foreign page", foreign, "http://foreign.invalid", "Command echo not allowed from origin http://foreign.invalid"},
        {"forged origin", forged, "http://127.0.0.1:4000", "Command echo not allowed from origin http://127.0.0.1:4000"},
        {"opaque origin", message("echo"), "null", "Command echo not allowed from origin null"},
        {"no cmd", no_cmd, kApp, "invalid invoke message: `cmd` must be a non-empty string"},
        {"acl", message("plugin:window|set_title"), kApp, "Command plugin:window|set_title not allowed by ACL"},
        {"acl from foreign page", message("plugin:window|set_size"), "http://x.invalid",
         "Command plugin:window|set_size not allowed from origin http://x.invalid"},
        {"missing integration", message("plugin:fs|read_file"), kApp,
         "Command plugin:fs|read_file is not available: the integration `fs` is not part of this program"},
        {"integration lacks command", message("plugin:window|nonexistent"), kApp,
         "Command plugin:window|nonexistent not found"},
    };
    // Each case gets its own pair of numbers, 100 and 101, then 102 and 103, up to 118 and 119.
    // That lets only() count the answers of one case although the transport keeps them all.
    std::uint32_t id = 100;
    for (auto& c : cases) {
        c.msg["id"] = Json{{"callback", id}, {"error", id + 1}};
        call(c.msg, c.origin);
        EXPECT_TRUE(transport.calls_to(id).empty()) << c.name;
        EXPECT_EQ(only(id + 1), Json(c.text)) << c.name;
        id += 2;
    }
    // Refused calls never reached the application; the foreign ones not even the name check.
    EXPECT_EQ(handled, (std::vector<std::string>{"Echo", "echo "}));
    // `nonexistent` passed the access check and was turned down by the plugin itself. The set_size
    // call from the foreign page was stopped earlier and left no trace here.
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"nonexistent"}));
}

// A sub-frame is refused even when its origin is the program's own. The answer must go back
// through the function supplied with the call, because the same callback number in the main
// document may belong to something else.
TEST_F(BridgeFixture, SubFrameCallsAreRefusedInTheirOwnFrame) {
    auto forged = message("echo", Json::object(), 20, 21);
    forged["origin"] = kApp;
    forged["top"] = true;
    forged["page"] = "another-page";
    auto no_cmd = message("echo", Json::object(), 30, 31);
    no_cmd.erase("cmd");
    call_from_subframe(message("echo"), kApp);
    call_from_subframe(forged, "http://127.0.0.1:4000");
    call_from_subframe(message("plugin:window|set_size", Json::object(), 40, 41), kApp);
    call_from_subframe(no_cmd, kApp);

    // Only numbers and texts are compared, in the order of the calls. The call without `cmd` gets
    // the error about its form although it also comes from a sub-frame, so the form is checked
    // before the sender.
    std::vector<std::pair<std::uint32_t, Json>> replies;
    for (const auto& r : frame_replies) replies.emplace_back(r.callback, r.data);
    EXPECT_EQ(replies, (std::vector<std::pair<std::uint32_t, Json>>{
                           {11, "Command echo not allowed from a sub-frame (origin veko://localhost)"},
                           {21, "Command echo not allowed from a sub-frame (origin http://127.0.0.1:4000)"},
                           {41, "Command plugin:window|set_size not allowed from a sub-frame (origin veko://localhost)"},
                           {31, "invalid invoke message: `cmd` must be a non-empty string"}}));
    EXPECT_TRUE(transport.calls().empty()) << "nothing reaches the main frame's document";
    EXPECT_TRUE(handled.empty());
    EXPECT_TRUE(plugin->calls.empty());

    // Without a way back to the frame, the call is dropped rather than answered in the wrong document.
    bridge.handle(fw::PageCall{fw::PageRef{"home", 7}, fw::Caller{false, kApp}, message("echo"), {}});
    EXPECT_TRUE(transport.calls().empty());
    EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeFixture, PluginCallGetsTheScopeOfItsGrant) {
    call(message("plugin:window|set_size"));
    EXPECT_EQ(only(10), Json("sized"));
    EXPECT_TRUE(plugin->last_scope.allows_path("/x/y"));
    EXPECT_FALSE(plugin->last_scope.allows_path("/y"));
    EXPECT_TRUE(handled.empty()) << "plugin calls never reach the application's handler";
}

TEST_F(BridgeFixture, EveryCallIsAnsweredExactlyOnce) {
    call(message("twice"));
    EXPECT_EQ(only(10), Json(1));
    EXPECT_TRUE(transport.calls_to(11).empty());

    // The handler returns true and keeps nothing, so the last copy of the call goes away
    // unanswered and its release sends the rejection.
    call(message("drop", Json::object(), 20, 21));
    EXPECT_EQ(only(21), Json("command drop ended without an answer"));

    call(message("keep", Json::object(), 30, 31));
    // Answers from another thread after the handler has long returned. Joining first makes sure
    // the answer is recorded before it is read.
    std::thread([this] { kept.front().resolve("later"); }).join();
    EXPECT_EQ(only(30), Json("later"));
}

TEST_F(BridgeFixture, MessagesWithoutCallbacksAreDropped) {
    auto no_id = message("echo");
    no_id.erase("id");
    auto negative = message("echo");
    negative["id"]["error"] = -1;
    auto huge = message("echo");
    // One more than a 32-bit unsigned number can hold; cut down to 32 bits it would become
    // callback 0 and reach the wrong function.
    huge["id"]["callback"] = 4294967296ull;
    // Without two usable callback numbers there is nowhere to send even an error, so silence is
    // the expected result.
    for (auto& m : {no_id, negative, huge, Json("text"), Json::array()}) call(m);
    EXPECT_TRUE(transport.calls().empty());
    EXPECT_TRUE(handled.empty());
}

TEST_F(BridgeFixture, BytesPayload) {
    auto m = message("bytes");
    // The payload travels in `bytes` instead of `args`. Four Base64 characters carry three bytes,
    // which the handler gives back as a list of numbers.
    m.erase("args");
    m["bytes"] = "AQL/";
    call(m);
    EXPECT_EQ(only(10), (Json{1, 2, 255}));

    auto bad = message("bytes", Json::object(), 40, 41);
    bad.erase("args");
    bad["bytes"] = "not base64!";
    call(bad);
    EXPECT_EQ(only(41), Json("invalid invoke message: `bytes` must be Base64 text"));

    // Covers no input and each amount of padding: two signs leave one byte, one sign leaves two,
    // none leaves three.
    for (auto [text, size] : {std::pair{"", 0}, {"YQ==", 1}, {"YWI=", 2}, {"YWJj", 3}}) {
        auto decoded = fw::Bridge::decode_base64(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->size(), static_cast<std::size_t>(size));
    }
    // In turn: a length that is not a multiple of four, too much padding, data after padding, and
    // padding between two characters.
    for (const char* broken : {"YQ=", "Y===", "YQ==YQ==", "Y=Q="}) EXPECT_FALSE(fw::Bridge::decode_base64(broken)) << broken;
}

TEST_F(BridgeFixture, NullArgsBecomeAnEmptyObject) {
    call(message("echo", Json()));
    EXPECT_EQ(only(10), Json::object());
}

// Calls for the application's handler wait until set_ready and then run in the order they came.
// Plugin calls and refusals do not need the application and are answered at once.
TEST(BridgeReady, CallsBeforeSetupWaitAndKeepTheirOrder) {
    fw::SecurityConfig security;
    security.allowed_commands["plugin:window|set_size"] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    fw::PluginRegistry plugins;
    auto plugin = std::make_shared<FakePlugin>();
    plugins.add(plugin);
    RecordingTransport transport;
    fw::Bridge bridge(kApp, security, plugins, transport);
    std::vector<int> seen;
    bridge.set_command_handler([&](fw::Invocation call) {
        seen.push_back(call.args()["n"].get<int>());
        call.resolve(Json());
        return true;
    });
    for (int n = 0; n < 3; ++n) {
        // The loop number serves both as callback and as argument, so the handler's list shows the
        // order in which the waiting calls were released.
        bridge.handle(fw::PageCall{fw::PageRef{"login", 1}, fw::Caller{true, kApp},
                                   Json{{"id", {{"callback", n}, {"error", 99}}}, {"cmd", "c"}, {"args", {{"n", n}}}}, {}});
    }
    // A framework command is answered before setup, and so is a refusal.
    bridge.handle(fw::PageCall{fw::PageRef{"login", 1}, fw::Caller{true, kApp},
                               Json{{"id", {{"callback", 50}, {"error", 51}}}, {"cmd", "plugin:window|set_size"}}, {}});
    bridge.handle(fw::PageCall{fw::PageRef{"login", 1}, fw::Caller{true, "http://127.0.0.1:4000"},
                               Json{{"id", {{"callback", 60}, {"error", 61}}}, {"cmd", "c"}}, {}});
    EXPECT_TRUE(seen.empty());
    // The two answers so far are the plugin's at 50 and the refusal at 61; the three earlier calls
    // are still waiting.
    ASSERT_EQ(transport.calls().size(), 2u);
    EXPECT_EQ(transport.calls()[0].callback, 50u);
    EXPECT_EQ(transport.calls()[1].callback, 61u);
    bridge.set_ready();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    // Two answers from before plus three released calls.
    EXPECT_EQ(transport.calls().size(), 5u);
}

// Four threads send 250 messages each, which take the indices 0 to 999 in some order, and one more
// sent after the answer takes 1000. Every index must turn up once, since a gap or a repeat would
// leave the page unable to put the messages in order.
TEST(Channels, MessagesCarryContiguousIndicesFromAnyThread) {
    RecordingTransport transport;
    fw::SecurityConfig security;
    fw::PluginRegistry plugins;
    fw::Bridge bridge(kApp, security, plugins, transport);
    std::optional<fw::Invocation> kept;
    bridge.set_command_handler([&](fw::Invocation call) {
        // Holding the call keeps it unanswered while the channel is used; otherwise it would be
        // rejected as soon as the handler returned.
        kept.emplace(call);
        return true;
    });
    bridge.set_ready();
    bridge.handle(fw::PageCall{fw::PageRef{"home", 3}, fw::Caller{true, kApp},
                               Json{{"id", {{"callback", 1}, {"error", 2}}}, {"cmd", "stream"}, {"args", Json::object()}},
                               {}});
    ASSERT_TRUE(kept);
    auto channel = kept->channel(77);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) channel.send("m");
        });
    }
    for (auto& th : threads) th.join();
    kept->resolve(Json());
    // Answering the call does not close its channel.
    channel.send("after the answer");

    auto messages = transport.calls_to(77);
    ASSERT_EQ(messages.size(), 1001u);
    // One flag for each expected index. The range check in the loop ends the test before an index
    // outside the list could be used on it.
    std::vector<bool> seen(1001, false);
    for (const auto& m : messages) {
        EXPECT_EQ(m.page.page_id, 3u);
        auto index = m.data["index"].get<std::size_t>();
        ASSERT_LT(index, seen.size());
        EXPECT_FALSE(seen[index]) << "index " << index << " used twice";
        seen[index] = true;
    }
    EXPECT_EQ(messages.back().data, (Json{{"index", 1000}, {"message", "after the answer"}}));
}

}  // namespace

namespace {

// Texts as a page can post them: whatever arrives, the call is answered once and nothing of it
// takes the process down.
TEST_F(BridgeFixture, AnswersEveryPostedTextOnce) {
    auto post = [this](const std::string& text) {
        bridge.handle_text(fw::PageRef{"home", 7}, fw::Caller{true, kApp}, text, {});
    };
    // Pastes the argument into the text unescaped, so broken escapes and stray bytes reach the
    // bridge just as written and are not tidied by a JSON writer first.
    auto echo_of = [](const std::string& arg) {
        return R"({"id":{"callback":10,"error":11},"cmd":"echo","args":{"t":")" + arg + R"("}})";
    };
    struct Kept {
        const char* what;
        std::string arg;   // as written in the posted text
        std::string seen;  // what the command receives
    };
    // Half a surrogate pair, and each byte that is not valid UTF-8, becomes one replacement
    // character, EF BF BD. In `two highs` the first half stands alone and is replaced while the
    // other two join into one character. An escaped backslash followed by `ud83d` is ordinary text
    // and has to stay as it is.
    const Kept kept[] = {
        {"lone high surrogate", "ab\\ud83d", "ab\xEF\xBF\xBD"},
        {"lone low surrogate", "\\ude00z", "\xEF\xBF\xBDz"},
        {"high then text", "\\ud83dx\\u0041", "\xEF\xBF\xBDxA"},
        {"two highs", "\\ud83d\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"a whole pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"escaped backslash before u", "\\\\ud83d", "\\ud83d"},
        {"bytes that are not UTF-8", "a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"cut UTF-8 sequence", "x\xe4\xbd", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // All these calls use callback 10, so a new answer is recognised by the total growing by one.
    std::uint32_t before = 0;
    for (const auto& c : kept) {
        SCOPED_TRACE(c.what);
        post(echo_of(c.arg));
        auto answers = transport.calls();
        ASSERT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers.back().callback, 10u);
        EXPECT_EQ(answers.back().data, (Json{{"t", c.seen}}));
        before = answers.size();
    }

    // Appends `depth` opening and closing brackets and the brace that ends the outer object. That
    // object is a level too: 255 brackets make 256 levels, the most that is accepted.
    auto nested = [](std::size_t depth, const std::string& head) {
        return head + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    struct Refused {
        const char* what;
        std::string text;
        // Zero marks a text that names no callbacks, for which no answer is expected.
        std::uint32_t error;
        std::string answer;
    };
    const std::string too_deep = "invalid invoke message: nested deeper than 256 levels";
    // The text is refused as a whole, yet its callback numbers still have to be found in order to
    // say so, whichever of the two is written first.
    const Refused refused[] = {
        {"cut text", R"({"id":{"callback":20,"error":21},"cmd":"echo","args":{"t":"ab)", 21,
         "invalid invoke message: not valid JSON"},
        {"deep args", nested(100000, R"({"id":{"callback":22,"error":23},"cmd":"echo","args":)"), 23, too_deep},
        {"deep args, callbacks last", nested(400000, R"({"cmd":"echo","args":)").insert(0, ""), 0, ""},
        {"deep args, other key order", nested(400000, R"({"cmd":"echo","id":{"error":25,"callback":24},"args":)"),
         25, too_deep},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        post(c.text);
        auto answers = transport.calls();
        if (c.error == 0) {
            EXPECT_EQ(answers.size(), before) << "a text without callbacks cannot be answered";
            continue;
        }
        ASSERT_EQ(answers.size(), before + 1);
        EXPECT_EQ(answers.back().callback, c.error);
        EXPECT_EQ(answers.back().data, Json(c.answer));
        before = answers.size();
    }
    // Just within the limit, a nested value still reaches the command.
    post(nested(255, R"({"id":{"callback":30,"error":31},"cmd":"echo","args":)"));
    EXPECT_EQ(transport.calls_to(30).size(), 1u);
}

}  // namespace
