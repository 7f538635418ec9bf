// The command table: name matching, argument reading and its error texts, provided state, and
// when a call is answered.

#include "command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "app_data.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using fw::testing::CapturedAnswer;
using fw::testing::make_invocation;
using fw::testing::RecordingAppHandle;

// Chooses which checks AnswersAsExpected makes. Rejects compares the complete error text, whereas
// ArgsAccepted lets the command body fail for reasons of its own and rules out an argument error
// alone.
enum class Expect {
    NotFound,     // invoke_handler returns false and leaves the call unanswered
    Resolves,     // answered with `value`
    Rejects,      // rejected with exactly `text`
    ArgsAccepted, // the arguments were read: any answer but an argument error
};

// One row of the table. Rows are written positionally, so the member order matters, and a row that
// sets `bytes` or `with_app_data` has to fill in `value` and `text` first. `value` counts for
// Resolves and `text` for Rejects; the other outcomes ignore both.
struct Case {
    std::string title;
    std::string command;
    Json args;
    Expect expect;
    Json value = nullptr;
    std::string text = {};
    // Sends a three-byte body in place of `args`, which is then unused.
    bool bytes = false;
    // Registers a default-constructed AppData before the call. Rows without it run with no managed
    // state, which is what the "state not managed" rows rely on.
    bool with_app_data = false;
};

// The text for an absent key names key and command twice: missing("once", "get_window_payload")
// gives "invalid args `once` for command `get_window_payload`: command get_window_payload missing
// required key once".
std::string missing(const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}

// Shares its opening with missing(), but the caller supplies the part after the colon. The
// ArgsAccepted check looks for the same "invalid args", so the two have to change together.
std::string bad(const std::string& key, const std::string& command, const std::string& cause) {
    return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

// A complete `data` argument for send_msg, so the rows that use it get past `data` and are
// rejected for the channel argument they name.
const Json kSendData = {{"id", "m1"}, {"roomId", "r1"}, {"msgType", 1}, {"body", {{"content", "hi"}}}};

// The range rows sit just outside the type: 4294967296 is one above the largest u32 and 256 one
// above the largest u8. Null depends on the parameter: `payload` takes it as a value but must be
// present, while `param` may be null or absent. When several arguments are bad the error names the
// first parameter, so label 5 with once "x" reports `label`.
std::vector<Case> cases() {
    return {
        {"capitalised name", "Audio", {{"filename", "a.mp3"}}, Expect::NotFound},
        {"trailing space", "audio ", {{"filename", "a.mp3"}}, Expect::NotFound},
        {"one letter short", "get_setting", Json::object(), Expect::NotFound},
        {"empty name", "", Json::object(), Expect::NotFound},
        {"plugin-style name", "plugin:event|listen", Json::object(), Expect::NotFound},
        {"exact name", "audio", {{"filename", "a.mp3"}}, Expect::ArgsAccepted, nullptr, {}, false, true},

        {"once missing", "get_window_payload", {{"label", "home"}}, Expect::Rejects, nullptr,
         missing("once", "get_window_payload")},
        {"once as a string", "get_window_payload", {{"label", "home"}, {"once", "true"}}, Expect::Rejects, nullptr,
         bad("once", "get_window_payload", "invalid type: string \"true\", expected a boolean")},
        {"first bad argument wins", "get_window_payload", {{"label", 5}, {"once", "x"}}, Expect::Rejects, nullptr,
         bad("label", "get_window_payload", "invalid type: integer `5`, expected a string")},
        {"no argument object", "get_window_payload", nullptr, Expect::Rejects, nullptr,
         missing("label", "get_window_payload")},
        {"bytes payload", "get_window_payload", nullptr, Expect::Rejects, nullptr,
         bad("label", "get_window_payload",
             "command get_window_payload expected a value for key label but the IPC call used a bytes payload"),
         true},
        {"unknown keys ignored", "get_window_payload", {{"label", "nobody"}, {"once", false}, {"extra", 1}},
         Expect::Resolves, nullptr},
        {"payload null is a value", "push_window_payload", {{"label", "table-null"}, {"payload", nullptr}},
         Expect::Resolves, nullptr},
        {"payload missing", "push_window_payload", {{"label", "table-missing"}}, Expect::Rejects, nullptr,
         missing("payload", "push_window_payload")},

        {"channel as bare decimal text", "send_msg",
         {{"data", kSendData}, {"successChannel", "12"}, {"errorChannel", "__CHANNEL__:13"}}, Expect::Rejects, nullptr,
         bad("successChannel", "send_msg",
             "invalid channel value `12`, expected a string in the form `__CHANNEL__:<id>`"),
         false, true},
        {"channel as a number", "send_msg",
         {{"data", kSendData}, {"successChannel", 12}, {"errorChannel", "__CHANNEL__:13"}}, Expect::Rejects, nullptr,
         bad("successChannel", "send_msg",
             "invalid channel value `12`, expected a string in the form `__CHANNEL__:<id>`"),
         false, true},
        {"channel prefix then a letter", "send_msg",
         {{"data", kSendData}, {"successChannel", "__CHANNEL__:12"}, {"errorChannel", "__CHANNEL__:x"}},
         Expect::Rejects, nullptr,
         bad("errorChannel", "send_msg",
             "invalid channel value `__CHANNEL__:x`, expected a string in the form `__CHANNEL__:<id>`"),
         false, true},
        {"channel id past u32", "send_msg",
         {{"data", kSendData}, {"successChannel", "__CHANNEL__:4294967296"}, {"errorChannel", "__CHANNEL__:1"}},
         Expect::Rejects, nullptr,
         bad("successChannel", "send_msg",
             "invalid channel value `__CHANNEL__:4294967296`, expected a string in the form `__CHANNEL__:<id>`"),
         false, true},
        {"channel missing", "send_msg", {{"data", kSendData}, {"successChannel", "__CHANNEL__:1"}}, Expect::Rejects,
         nullptr, missing("errorChannel", "send_msg"), false, true},

        {"height 300", "set_height", {{"height", 300}}, Expect::ArgsAccepted},
        {"height -1", "set_height", {{"height", -1}}, Expect::Rejects, nullptr,
         bad("height", "set_height", "invalid value: integer `-1`, expected u32")},
        {"height 2^32", "set_height", {{"height", 4294967296LL}}, Expect::Rejects, nullptr,
         bad("height", "set_height", "invalid value: integer `4294967296`, expected u32")},
        {"height as text", "set_height", {{"height", "300"}}, Expect::Rejects, nullptr,
         bad("height", "set_height", "invalid type: string \"300\", expected u32")},
        {"message type past u8", "update_message_recall_status",
         {{"messageId", "1"}, {"messageType", 256}, {"messageBody", "x"}}, Expect::Rejects, nullptr,
         bad("messageType", "update_message_recall_status", "invalid value: integer `256`, expected u8"), false,
         true},

        {"sync_messages without keys", "sync_messages", Json::object(), Expect::ArgsAccepted, nullptr, {}, false,
         true},
        {"sync_messages with param null", "sync_messages", {{"param", nullptr}}, Expect::ArgsAccepted, nullptr, {},
         false, true},
        {"sync_messages param not an object", "sync_messages", {{"param", 3}}, Expect::Rejects, nullptr,
         bad("param", "sync_messages", "invalid type: integer `3`, expected struct SyncMessagesParam"), false, true},
        {"delete_message without room", "delete_message", {{"messageId", "9"}}, Expect::ArgsAccepted, nullptr, {},
         false, true},
        {"delete_message without message id", "delete_message", {{"roomId", "r"}}, Expect::Rejects, nullptr,
         missing("messageId", "delete_message"), false, true},
        {"headers of text values", "upload_file_put",
         {{"url", "http://127.0.0.1:1/x"}, {"path", "/nonexistent"}, {"headers", {{"x-a", 1}}}, {"onProgress", "__CHANNEL__:1"}},
         Expect::Rejects, nullptr, bad("headers", "upload_file_put", "invalid type: integer `1`, expected a string")},

        {"record with a missing field", "update_settings", {{"settings", {{"baseUrl", "http://127.0.0.1:1"}}}},
         Expect::Rejects, nullptr, bad("settings", "update_settings", "missing field `wsUrl`"), false, true},

        {"sign-in form missing", "login_command", Json::object(), Expect::Rejects, nullptr,
         missing("data", "login_command"), false, true},
        {"endpoint name missing", "im_request_command", {{"body", nullptr}}, Expect::Rejects, nullptr,
         missing("url", "im_request_command"), false, true},

        {"state not managed", "get_settings", Json::object(), Expect::Rejects, nullptr,
         bad("state", "get_settings",
             "state not managed for field `state` on command `get_settings`; the application state is registered "
             "during start-up")},
        {"oauth state not managed", "start_oauth_server", Json::object(), Expect::Rejects, nullptr,
         bad("state", "start_oauth_server",
             "state not managed for field `state` on command `start_oauth_server`; the application state is "
             "registered during start-up")},

        {"cancel with no scan", "cancel_directory_scan", Json::object(), Expect::Resolves, nullptr},
    };
}

class CommandTableCase : public ::testing::TestWithParam<Case> {};

// Builds the call, passes it to invoke_handler and checks the returned bool before it looks at the
// answer, since an unknown name has no answer to wait for.
TEST_P(CommandTableCase, AnswersAsExpected) {
    const Case& c = GetParam();
    RecordingAppHandle app;
    if (c.with_app_data) app.state().manage(std::make_shared<AppData>());
    auto answer = std::make_shared<CapturedAnswer>();
    fw::Invocation invocation =
        c.bytes ? fw::Invocation::with_bytes(c.command, {1, 2, 3}, "home", "app://localhost",
                                             [answer](fw::InvokeResponse r) { answer->set(std::move(r)); })
                : make_invocation(c.command, c.args, answer);

    bool handled = invoke_handler(app, invocation);
    if (c.expect == Expect::NotFound) {
        EXPECT_FALSE(handled);
        EXPECT_FALSE(answer->answered());
        return;
    }
    ASSERT_TRUE(handled);
    // A command need not have replied by the time invoke_handler returns, so the test waits. An
    // empty result means that no answer came, and the assertion stops the test before `response`
    // is dereferenced.
    auto response = answer->wait();
    ASSERT_TRUE(response) << "no answer";
    switch (c.expect) {
        case Expect::Resolves:
            EXPECT_TRUE(response->ok) << response->value.dump();
            // Rows that leave `value` out expect JSON null, the member's default.
            EXPECT_EQ(response->value, c.value);
            break;
        case Expect::Rejects:
            EXPECT_FALSE(response->ok);
            EXPECT_EQ(response->value, Json(c.text));
            break;
        case Expect::ArgsAccepted:
            // A success passes whatever its value. A failure has to be a string, checked first
            // because get<std::string>() needs one; rfind with position 0 then tests the start
            // only, so "invalid args" later in the text would not count.
            if (!response->ok) {
                ASSERT_TRUE(response->value.is_string());
                EXPECT_EQ(response->value.get<std::string>().rfind("invalid args", 0), std::string::npos)
                    << response->value.dump();
            }
            break;
        case Expect::NotFound: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTableCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name unique. "height 2^32" becomes "height_2_32" and
                             // "height -1" becomes "height__1"; two titles that differ in
                             // punctuation alone would clash.
                             std::string name;
                             for (char ch : info.param.title) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Pins the table's contents: adding or removing a command changes the count, and moving one
// between modes changes the second set. Both are sets, so a repeated name is counted once.
TEST(CommandTable, HasTheFiftySixNamesWithSixSynchronous) {
    std::set<std::string_view> names;
    std::set<std::string_view> sync;
    for (const auto& command : command_table::commands()) {
        names.insert(command.name);
        if (command.mode == command_table::Mode::Sync) sync.insert(command.name);
    }
    EXPECT_EQ(names.size(), 56u);
    EXPECT_EQ(sync, (std::set<std::string_view>{"is_app_state_ready", "cancel_directory_scan", "screenshot", "audio",
                                                "set_height", "default_window_icon"}));
}

// Looks at answered() straight after invoke_handler, without wait(), so a reply delivered later
// would fail. Only the timing is checked: set_height is called without its `height`, and whatever
// it answers has to arrive just as promptly.
TEST(CommandTable, SynchronousCommandsAreAnsweredBeforeReturning) {
    RecordingAppHandle app;
    for (const char* name : {"is_app_state_ready", "cancel_directory_scan", "set_height", "screenshot"}) {
        auto answer = std::make_shared<CapturedAnswer>();
        ASSERT_TRUE(invoke_handler(app, make_invocation(name, Json::object(), answer)));
        EXPECT_TRUE(answer->answered()) << name;
    }
}

// With no AppData managed, get_settings is rejected in the table above, but this command has to
// succeed with the value false.
TEST(CommandTable, IsAppStateReadyAnswersFalseBeforeSetup) {
    RecordingAppHandle app;
    auto answer = std::make_shared<CapturedAnswer>();
    ASSERT_TRUE(invoke_handler(app, make_invocation("is_app_state_ready", Json::object(), answer)));
    auto response = answer->wait();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->ok);
    EXPECT_EQ(response->value, Json(false));
}

// The readers themselves, through a row of their own, so the accepted forms are checked whatever
// body a real row has.
TEST(CommandTableReaders, PassValuesInParameterOrder) {
    using namespace command_table;
    RecordingAppHandle app;
    // Filled by the body through a reference. In Sync mode the body runs inside probe.run(), so
    // the vector is complete when it is compared.
    std::vector<std::string> seen;
    // Readers match the body's parameters by position. App and Caller take no key from the
    // arguments: they pass on the handle given to run() and the label of the calling window.
    auto probe = cmd(
        "probe", Mode::Sync,
        [&](std::string text, std::optional<std::string> room, fw::Channel channel, std::uint32_t height,
            fw::AppHandle& handle, CallingWindow caller) -> CommandResult {
            seen.push_back(text);
            seen.push_back(room ? *room : "<absent>");
            seen.push_back(std::to_string(channel.id()));
            seen.push_back(std::to_string(height));
            // Compares addresses, so a copy of the handle would show up as "other".
            seen.push_back(&handle == &app ? "app" : "other");
            seen.push_back(caller.label);
            return Json("done");
        },
        Arg<std::string>{"text"}, Opt<std::string>{"roomId"}, Chan{"onEvent"}, Arg<std::uint32_t>{"height"}, App{},
        Caller{});

    auto answer = std::make_shared<CapturedAnswer>();
    // Covers the edges of what the readers accept: null for an optional gives no value, "+42"
    // after the channel prefix reads as 42, and 4294967295 is the largest u32. The last argument,
    // "tray", is the window label that Caller hands over.
    probe.run(app, make_invocation("probe",
                                   {{"text", "t"}, {"roomId", nullptr}, {"onEvent", "__CHANNEL__:+42"}, {"height", 4294967295u}},
                                   answer, "tray"));
    ASSERT_TRUE(answer->answered());
    EXPECT_EQ(answer->wait()->value, Json("done"));
    EXPECT_EQ(seen, (std::vector<std::string>{"t", "<absent>", "42", "4294967295", "app", "tray"}));
}

TEST(CommandTableReaders, ChannelSendsReachTheCallingPage) {
    using namespace command_table;
    RecordingAppHandle app;
    auto probe = cmd(
        "probe", Mode::Sync,
        [](fw::Channel channel) -> CommandResult {
            channel.send(Json("a"));
            channel.send(Json("b"));
            return Json(nullptr);
        },
        Chan{"onProgress"});
    auto answer = std::make_shared<CapturedAnswer>();
    // The recorder has to travel with the invocation: it files messages under their channel id, so
    // what the body sends on "__CHANNEL__:7" is found by channel_messages(7).
    probe.run(app, make_invocation("probe", {{"onProgress", "__CHANNEL__:7"}}, answer, "home", app.channel_recorder()));
    auto messages = app.channel_messages(7);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].index, 0u);
    EXPECT_EQ(messages[1].message, Json("b"));
}

// An exception from the body must not leave run(); it becomes a rejection made of the command name
// and what(). The text does not start with "invalid args", as this failure comes from the body and
// not from reading arguments.
TEST(CommandTableReaders, BodyThatThrowsIsRejectedOnce) {
    using namespace command_table;
    RecordingAppHandle app;
    auto probe = cmd("probe", Mode::Sync, []() -> CommandResult { throw std::runtime_error("boom"); });
    auto answer = std::make_shared<CapturedAnswer>();
    probe.run(app, make_invocation("probe", Json::object(), answer));
    auto response = answer->wait();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->ok);
    EXPECT_EQ(response->value, Json("command `probe` failed: boom"));
}

TEST(CommandTableReaders, ParsedRecordErrorsNameTheKey) {
    using namespace command_table;
    RecordingAppHandle app;
    auto parse = [](const Json& v) -> Result<int, std::string> {
        json_read::ObjectReader reader(v, "struct Probe");
        // A missing field is reported through the reader and not by the return value, so `n` means
        // something only after ok() has been checked.
        auto n = reader.required<std::int64_t>("n");
        if (!reader.ok()) return unexpected(reader.error());
        return static_cast<int>(n);
    };
    // The unary plus turns the lambda into a plain function pointer, which works only while
    // `parse` captures nothing.
    auto probe = cmd("probe", Mode::Sync, [](int n) -> CommandResult { return Json(n); }, Parsed<int>{"data", +parse});
    auto ok = std::make_shared<CapturedAnswer>();
    probe.run(app, make_invocation("probe", {{"data", {{"n", 3}}}}, ok));
    EXPECT_EQ(ok->wait()->value, Json(3));
    auto fails = std::make_shared<CapturedAnswer>();
    // An object with `m` but no `n` makes parse fail with "missing field `n`". The argument key
    // `data` and the command name are put in front, so the message tells both the argument and the
    // field inside it.
    probe.run(app, make_invocation("probe", {{"data", {{"m", 3}}}}, fails));
    EXPECT_EQ(fails->wait()->value, Json("invalid args `data` for command `probe`: missing field `n`"));
}

}  // namespace
}  // namespace veko
