/*
 * Calls the commands that read and change the settings directly, without a window or a server, and
 * checks their replies, the stored values and the log line. Two builders make a sparse and a full
 * Settings, and app_data puts one of them behind a mutex next to a request client with the same
 * base URL. An update has to reach both objects, so the tests read both back after a success and
 * after a refusal. Parsing the arguments is tested apart from checking the addresses, since an
 * empty string passes the first and fails the second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "command/setting_command.h"
#include "log/log.h"
#include "support/log_capture.h"

using namespace veko;
using veko::testsupport::LogCapture;

namespace {

// The optional sections stay unset here. The backend values go in by position: base_url, ws_url,
// client_id, client_secret.
Settings required_only() {
    Settings s;
    s.database.sqlite_file = "db.sqlite";
    s.backend = {"http://old", "ws://old/websocket", "client-id-value", "client-secret-value"};
    return s;
}

// Starts from required_only, so both builders agree on database and backend and differ just in the
// optional sections.
Settings every_section() {
    Settings s = required_only();
    s.youdao = Youdao{"youdao-key-value", "youdao-secret-value"};
    s.tencent = Tencent{"tencent-api-value", "tencent-secret-id-value", "tencent-map-value"};
    s.minio = MinioSettings{"http://minio", "bucket-a", "minio-access-value", "minio-secret-value", "region-1",
                            "http://download"};
    s.ice_server = IceServer{{"stun:a", "turn:b"}, "ice-user-value", "ice-credential-value"};
    s.release_notes = ReleaseNotesSettings{"https://code.example", "notes-token-value"};
    return s;
}

// Fills the two members that the settings tests work on. The client starts at the same address as
// the two builders, which lets the refusal test compare both objects with one expected value.
AppData app_data(Settings settings) {
    AppData data;
    data.settings = std::make_shared<fw::Mutex<Settings>>(std::move(settings));
    data.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(
        ImRequestClient("http://old", {{"Content-Type", "application/json"}, {"Authorization", "aWQ6c2VjcmV0"}}));
    return data;
}


// An unset section shows up as a null key and is not left out, so the reply has the same seven
// keys whatever is configured.
TEST(GetSettings, RequiredSectionsOnlyGiveNullOptionalSections) {
    AppData data = app_data(required_only());
    auto reply = get_settings(data);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, OrderedJson::parse(R"({
        "database": {"sqlite_file": "db.sqlite"},
        "backend": {"base_url": "http://old", "ws_url": "ws://old/websocket"},
        "youdao": null, "tencent": null, "minio": null, "ice_server": null, "release_notes": null})"));
}

TEST(GetSettings, EverySectionInOrderWithoutClientCredential) {
    Settings s = every_section();
    // Comparing the dumped text instead of parsed JSON also fixes the order of the keys. The
    // backend part ends after ws_url, without client_id and client_secret, while the keys of the
    // optional sections are there in full.
    EXPECT_EQ(settings_reply(s).dump(),
              R"({"database":{"sqlite_file":"db.sqlite"},)"
              R"("backend":{"base_url":"http://old","ws_url":"ws://old/websocket"},)"
              R"("youdao":{"app_key":"youdao-key-value","app_secret":"youdao-secret-value"},)"
              R"("tencent":{"api_key":"tencent-api-value","secret_id":"tencent-secret-id-value","map_key":"tencent-map-value"},)"
              R"("minio":{"endpoint":"http://minio","bucket":"bucket-a","access_key":"minio-access-value",)"
              R"("secret_key":"minio-secret-value","region":"region-1","download_domain":"http://download"},)"
              R"("ice_server":{"urls":["stun:a","turn:b"],"username":"ice-user-value","credential":"ice-credential-value"},)"
              R"("release_notes":{"host":"https://code.example","token":"notes-token-value"}})");

    AppData data = app_data(s);
    auto reply = get_settings(data);
    ASSERT_TRUE(reply.ok());
    // Ties the command to the function checked above, so the long text need not be repeated.
    EXPECT_EQ(*reply, settings_reply(s));
}

TEST(UpdateSettings, ChangesUrlsInMemoryAndTheClientBaseUrl) {
    LogCapture capture;
    AppData data = app_data(every_section());
    // auto makes a copy here, and the lock ends with the statement. A reference would follow later
    // changes, and the comparison below would prove nothing.
    auto headers_before = data.request_client->lock()->default_headers;

    auto reply = update_settings(data, {"http://new", "ws://new/websocket"});
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->is_null());

    {
        // The guard lives to the end of this block, so the lock is free again when get_settings
        // reads the settings further down.
        auto settings = data.settings->lock();
        EXPECT_EQ(settings->backend.base_url, "http://new");
        EXPECT_EQ(settings->backend.ws_url, "ws://new/websocket");
        EXPECT_EQ(settings->backend.client_id, "client-id-value");
    }
    {
        auto client = data.request_client->lock();
        EXPECT_EQ(client->base_url, "http://new");
        // A move to another address keeps the headers, Authorization among them.
        EXPECT_EQ(client->default_headers, headers_before);
    }
    auto shown = get_settings(data);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ((*shown)["backend"], Json::parse(R"({"base_url": "http://new", "ws_url": "ws://new/websocket"})"));

}

// Addresses that could not work are refused with the reason, and nothing changes.
TEST(UpdateSettings, RefusesAddressesThatCannotWork) {
    // All the cases run against this one state, so a refusal that still changed something would
    // show in the checks after the loop.
    AppData data = app_data(every_section());
    struct Case {
        std::string base;
        std::string ws;
        std::string error;
    };
    // A row has one bad address and one good one, so the message has to name the right argument:
    // the first eight rows break baseUrl, the last two wsUrl. The port rows lie on both sides of
    // the range, 146353 above 65535 and 0 below 1.
    const Case cases[] = {
        {"", "ws://new/websocket", R"(Invalid baseUrl "": expected an address starting with http:// or https://)"},
        {"abc", "ws://new/websocket", R"(Invalid baseUrl "abc": expected an address starting with http:// or https://)"},
        {"/home/user/file", "ws://new/websocket",
         R"(Invalid baseUrl "/home/user/file": expected an address starting with http:// or https://)"},
        {"file:///etc/passwd", "ws://new/websocket",
         R"(Invalid baseUrl "file:///etc/passwd": expected an address starting with http:// or https://)"},
        {"http://", "ws://new/websocket", R"(Invalid baseUrl "http://": the address names no host)"},
        {"http://new:146353", "ws://new/websocket",
         R"(Invalid baseUrl "http://new:146353": the port must be a number from 1 to 65535)"},
        {"http://new:0", "ws://new/websocket", R"(Invalid baseUrl "http://new:0": the port must be a number from 1 to 65535)"},
        {"http://a:b@new", "ws://new/websocket",
         R"(Invalid baseUrl "http://a:b@new": the address may not carry a user name or password)"},
        {"http://new", "http://new/websocket",
         R"(Invalid wsUrl "http://new/websocket": expected an address starting with ws:// or wss://)"},
        {"http://new", "", R"(Invalid wsUrl "": expected an address starting with ws:// or wss://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.ws);
        auto reply = update_settings(data, {c.base, c.ws});
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(data.settings->lock()->backend.base_url, every_section().backend.base_url);
    EXPECT_EQ(data.request_client->lock()->base_url, every_section().backend.base_url);
    // The accepted side of the same limits: ports 65535 and 1, an IPv6 host in brackets, a path
    // after the port and the TLS schemes. The pairs hold const char*, so texts of different length
    // still form one list.
    for (const auto& [base, ws] : {std::pair{"https://im.example.com:8443/api", "wss://im.example.com/ws"},
                                   std::pair{"http://127.0.0.1:65535", "ws://[::1]:1/websocket"}})
        EXPECT_TRUE(update_settings(data, {base, ws}).ok()) << base;
}

TEST(UpdateSettings, LogLineMasksEveryCredential) {
    for (const Settings& before : {every_section(), required_only()}) {
        // Made anew in each round, so the count of one line below covers a single update.
        LogCapture capture;
        AppData data = app_data(before);
        ASSERT_TRUE(update_settings(data, {"http://new", "ws://new/websocket"}).ok());

        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        EXPECT_THAT(line, ::testing::HasSubstr("[veko_app_lib::command::setting_command] update settings: "));
        for (const char* shown : {"db.sqlite", "http://new", "ws://new/websocket"})
            EXPECT_THAT(line, ::testing::HasSubstr(shown));
        // minio stands for all the optional sections: every_section sets them all and
        // required_only sets none.
        if (before.minio) {
            for (const char* shown : {"http://minio", "bucket-a", "region-1", "http://download", "stun:a", "turn:b",
                                      "https://code.example"})
                EXPECT_THAT(line, ::testing::HasSubstr(shown));
        } else {
            EXPECT_THAT(line, ::testing::HasSubstr("minio: absent"));
        }
        // Every credential value carries "-value" in these fixtures; none may appear.
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("-value")));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("\n")));
    }
}

// Unknown keys are ignored and null counts as a missing field, while a value of the wrong type is
// named in the message. Empty strings are valid at this stage; update_settings refuses them later.
TEST(UpdateSettingsParams, ArgumentErrors) {
    struct Case {
        const char* args;
        const char* error;  // nullptr: valid
    } cases[] = {
        {R"({"baseUrl": "http://b", "wsUrl": "ws://w", "other": 1})", nullptr},
        {R"({"baseUrl": "", "wsUrl": ""})", nullptr},
        {R"({"baseUrl": "http://b"})", "missing field `wsUrl`"},
        {R"({"wsUrl": "ws://w"})", "missing field `baseUrl`"},
        {R"({"baseUrl": 5, "wsUrl": "ws://w"})", "invalid type: integer `5`, expected a string"},
        {R"({"baseUrl": "http://b", "wsUrl": null})", "missing field `wsUrl`"},
        {R"({"baseUrl": "http://b", "wsUrl": ["ws://w"]})", "invalid type: sequence, expected a string"},
        {R"("http://b")", "invalid type: string \"http://b\", expected struct UpdateSettingsParams"},
        {R"(null)", "invalid type: null, expected struct UpdateSettingsParams"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_update_settings_params(Json::parse(c.args));
        if (c.error) {
            ASSERT_FALSE(parsed.ok()) << c.args;
            EXPECT_EQ(parsed.error(), c.error) << c.args;
        } else {
            ASSERT_TRUE(parsed.ok()) << c.args << ": " << parsed.error();
        }
    }
    // The table checks just success or the error text, so this call makes sure that the two
    // addresses do not end up in each other's field.
    auto parsed = parse_update_settings_params(Json::parse(R"({"baseUrl": "http://b", "wsUrl": "ws://w"})"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->base_url, "http://b");
    EXPECT_EQ(parsed->ws_url, "ws://w");
}

}  // namespace
