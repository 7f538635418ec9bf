// The HTTP-fetch integration against a local peer: requests as pages make them, the scope on
// every address (redirects included), the program's token header never sent, bodies streamed
// while they arrive, and cancellation at each stage.

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "core/base64.h"
#include "core/text.h"
#include "plugins/plugins.h"
#include "support/http_peer.h"
#include "support/plugin_calls.h"
#include "support/temp_dir.h"

using namespace veko;
using testsupport::call_plugin;
using testsupport::CallSite;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

namespace {

// Calls the HTTP and upload integrations directly, with no web view, against a local peer that
// answers by path. A request takes three commands in order: `fetch` checks the configuration and
// gives an id, `fetch_send` gives the head, and `fetch_read_body` gives the body, whole as base64
// or in pieces through a channel. The helpers of `FetchTest` wrap these steps and share `site`,
// whose scope a test may narrow before it calls. Several tests also look at what the peer
// received, which shows whether a refused request went out.
std::string decode(const Json& chunks) {
    std::string out;
    for (const auto& c : chunks) {
        // A stream ends with a null, which carries no bytes and is passed over.
        if (!c.is_string()) continue;
        auto bytes = fw::Bridge::decode_base64(c.get<std::string>());
        out.append(bytes->begin(), bytes->end());
    }
    return out;
}

struct FetchTest : ::testing::Test {
    // Declared first, yet its handler is usable at once: `route` reads its argument and no member
    // of the fixture.
    HttpPeer peer{[this](const PeerRequest& r) { return route(r); }};
    fw::testing::RecordingAppHandle app;
    std::shared_ptr<fw::Plugin> http = fw::plugins::http({.reserved_headers = {"token"}});
    CallSite site;

    void SetUp() override {
        app.add_window("home");
        // `setup` gives something that counts as true when it fails, so false means success.
        ASSERT_FALSE(http->setup(app, testsupport::plugin_context()));
        // Wide open, so that a test about something other than the scope is not refused by it.
        site.scope = testsupport::scope_allowing("url", {"http://**", "https://**", "http://*:*", "https://*:*"});
        site.delivery = app.channel_recorder();
    }

    // An unknown path gives 404. `/echo` answers with the method, a space and the body, so a GET
    // without a body reads "GET " and shows both at once.
    PeerReply route(const PeerRequest& r) {
        if (r.target == "/hello") return {200, {{"X-Answer", "42"}, {"Content-Type", "text/plain"}}, {"hel", "lo"}};
        if (r.target == "/echo") return {201, {}, {r.method + " " + r.body}};
        if (r.target == "/to-final") return {302, {{"Location", "/final"}}, {"moved"}};
        if (r.target == "/see-other") return {303, {{"Location", "/echo"}}, {}};
        if (r.target == "/to-outside") return {307, {{"Location", "/outside"}}, {}};
        if (r.target == "/loop") return {302, {{"Location", "/loop"}}, {}};
        if (r.target == "/final") return {200, {}, {"final"}};
        // The 1 lets the first piece go out and holds the rest until `open_gate`, which makes a
        // half-arrived body last as long as a test needs.
        if (r.target == "/slow") return {200, {}, {"first", "second", "third"}, 1};
        return {404, {}, {"missing"}};
    }

    fw::InvokeResponse call(const std::string& command, Json args) { return call_plugin(*http, command, std::move(args), site); }

    // Gives the request id that the later commands need. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value; after a failure the result is the error text and
    // no id.
    Json make(Json config) {
        auto r = call("fetch", Json{{"clientConfig", std::move(config)}});
        EXPECT_TRUE(r.ok) << r.value;
        return r.value;
    }

    // Reads the body through channel `id`; the answer of the read and what the channel carried.
    std::pair<fw::InvokeResponse, Json> read_body(const Json& rid, std::uint32_t id) {
        auto r = call("fetch_read_body", Json{{"rid", rid}, {"streamChannel", "__CHANNEL__:" + std::to_string(id)}});
        Json messages = Json::array();
        for (const auto& m : app.channel_messages(id)) messages.push_back(Json::parse(m.message.dump()));
        return {r, messages};
    }
};

TEST_F(FetchTest, ARequestAnswersItsHeadThenItsBodyInChunks) {
    auto rid = make({{"method", "GET"}, {"url", peer.url("/hello")}, {"headers", {{"Accept", "text/plain"}}}});
    auto head = call("fetch_send", Json{{"rid", rid}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["statusText"], "Status 200");
    EXPECT_EQ(head.value["url"], peer.url("/hello"));
    EXPECT_TRUE(head.value["headers"].dump().find(R"(["X-Answer","42"])") != std::string::npos) << head.value;
    auto [read, chunks] = read_body(rid, 3);
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_EQ(decode(chunks), "hello");
    EXPECT_TRUE(chunks.back().is_null()) << "the end of the body is told";
    EXPECT_EQ(call("fetch_send", Json{{"rid", rid}}).value, "invalid resource id " + rid.dump())
        << "the request is gone once its body was read";

    auto request = peer.requests().at(0);
    EXPECT_EQ(request.headers["accept"], "text/plain");
    EXPECT_EQ(request.headers["user-agent"], "Veko/3.0.9");
}

TEST_F(FetchTest, ABodyIsSentAsGivenWithoutHeadersOfItsOwn) {
    // Six characters and \x01 make the length 7, and "POST " in front makes the 12 expected below.
    // The method is given as `post` and arrives in capitals. The headers are a list of pairs here
    // and an object in other tests; both forms are taken.
    auto rid = make({{"method", "post"}, {"url", peer.url("/echo")}, {"data", base64::encode(std::string("a=1&b=\x01", 7))},
                     {"headers", Json::array({Json::array({"X-Kind", "raw"})})}});
    ASSERT_TRUE(call("fetch_send", Json{{"rid", rid}}).ok);
    auto whole = call("fetch_read_body", Json{{"rid", rid}});
    EXPECT_EQ(whole.value, base64::encode(std::string("POST a=1&b=\x01", 12))) << "without a channel the body comes whole";
    auto request = peer.requests().at(0);
    EXPECT_EQ(request.headers["x-kind"], "raw");
    EXPECT_EQ(request.headers.count("content-type"), 0u) << "no form type is made up for the body";
    EXPECT_EQ(request.headers.count("expect"), 0u);
}

TEST_F(FetchTest, TheProgramsTokenHeaderIsNeverSent) {
    for (const char* name : {"token", "Token", "TOKEN"}) {
        auto r = call("fetch", Json{{"clientConfig", {{"url", peer.url("/hello")}, {"headers", {{name, "secret"}}}}}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, std::string("the header `") + name + "` is reserved for the program's own requests");
    }
    // The refusal comes from `fetch`, before there is an id to send, so the peer has seen nothing.
    EXPECT_TRUE(peer.requests().empty());
    // A line break in a value would end the header line and start a second one, `Token: b`, past
    // the check of names.
    auto bad = call("fetch", Json{{"clientConfig", {{"url", peer.url("/hello")}, {"headers", {{"X-A", "a\r\nToken: b"}}}}}});
    EXPECT_EQ(bad.value, "invalid args `clientConfig.headers`: the value of header `X-A` holds a line break");
}

TEST_F(FetchTest, EveryAddressMustPassTheScopeRedirectsIncluded) {
    // `/to-*` covers both redirecting paths and `/final` one of their targets; `/hello` and
    // `/outside` match neither pattern.
    site.scope = testsupport::scope_allowing("url", {peer.url("/to-*"), peer.url("/final")});
    EXPECT_EQ(call("fetch", Json{{"clientConfig", {{"url", peer.url("/hello")}}}}).value,
              "url not allowed on the configured scope: " + peer.url("/hello"));
    // This address is outside the scope too, yet the scheme is what the error names: it is checked
    // first.
    EXPECT_EQ(call("fetch", Json{{"clientConfig", {{"url", "file:///etc/passwd"}}}}).value,
              "invalid args `clientConfig.url`: scheme `file` is not supported");

    auto followed = make({{"url", peer.url("/to-final")}});
    auto head = call("fetch_send", Json{{"rid", followed}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["url"], peer.url("/final"));
    EXPECT_EQ(decode(Json::array({call("fetch_read_body", Json{{"rid", followed}}).value})), "final")
        << "the redirect's own body is skipped";

    // The first address passes, so `fetch` succeeds and the refusal comes from `fetch_send` when
    // it meets the Location.
    auto refused = make({{"url", peer.url("/to-outside")}});
    EXPECT_EQ(call("fetch_send", Json{{"rid", refused}}).value,
              "url not allowed on the configured scope: " + peer.url("/outside"));
    for (const auto& r : peer.requests()) EXPECT_NE(r.target, "/outside");
}

TEST_F(FetchTest, RedirectsChangeTheMethodAsBrowsersDoAndEndSomewhere) {
    // A 303 turns the POST into a GET without a body, and the Content-Type that described the body
    // goes with it.
    auto rid = make({{"method", "POST"}, {"url", peer.url("/see-other")}, {"data", base64::encode(std::string("x"))},
                     {"headers", {{"Content-Type", "text/plain"}}}});
    ASSERT_TRUE(call("fetch_send", Json{{"rid", rid}}).ok);
    EXPECT_EQ(decode(Json::array({call("fetch_read_body", Json{{"rid", rid}}).value})), "GET ");
    EXPECT_EQ(peer.requests().back().headers.count("content-type"), 0u);

    auto loop = make({{"url", peer.url("/loop")}, {"maxRedirections", 3}});
    EXPECT_EQ(call("fetch_send", Json{{"rid", loop}}).value, "error sending request for url (" + peer.url("/loop") + "): too many redirects");
    // With 0 the redirect itself is the answer, a 302 with its head, while running out of the
    // limit of 3 above is an error.
    auto unfollowed = make({{"url", peer.url("/to-final")}, {"maxRedirections", 0}});
    EXPECT_EQ(call("fetch_send", Json{{"rid", unfollowed}}).value["status"], 302);
}

TEST_F(FetchTest, TheBodyStreamsWhileItArrivesAndCanBeCancelled) {
    auto rid = make({{"url", peer.url("/slow")}});
    ASSERT_TRUE(call("fetch_send", Json{{"rid", rid}}).ok);
    // `call` waits for the answer, which cannot come while the peer holds the body back, so the
    // invocation is built by hand with an answer that can be looked at later.
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    auto reading = fw::testing::make_invocation("plugin:http|fetch_read_body", Json{{"rid", rid}, {"streamChannel", "__CHANNEL__:9"}},
                                                answer, "home", app.channel_recorder());
    reading.set_page_id(1);
    ASSERT_TRUE(http->handle("fetch_read_body", reading, site.scope));
    // Waits for the first piece for at most about 200 x 10 ms, 2 seconds, and goes on as soon as
    // it is there.
    for (int i = 0; i < 200 && app.channel_messages(9).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(app.channel_messages(9).size(), 1u) << "the first chunk arrives before the rest of the body exists";
    EXPECT_EQ(decode(Json::array({Json::parse(app.channel_messages(9)[0].message.dump())})), "first");
    EXPECT_FALSE(answer->answered());

    EXPECT_TRUE(call("fetch_cancel", Json{{"rid", rid}}).ok);
    // The cancel ends the pending read from outside; `wait` gives nothing when 5 seconds pass,
    // which the ASSERT below catches.
    auto ended = answer->wait(std::chrono::seconds(5));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ok);
    EXPECT_EQ(ended->value, "Request cancelled");
    EXPECT_EQ(call("fetch_cancel", Json{{"rid", rid}}).value, "invalid resource id " + rid.dump());
    peer.open_gate();
}

TEST_F(FetchTest, CancelledOrFailedRequestsSayWhy) {
    auto rid = make({{"url", peer.url("/hello")}});
    EXPECT_TRUE(call("fetch_cancel", Json{{"rid", rid}}).ok);
    EXPECT_EQ(call("fetch_send", Json{{"rid", rid}}).value, "invalid resource id " + rid.dump());
    EXPECT_TRUE(peer.requests().empty()) << "a request cancelled before sending never leaves";

    auto refused = make({{"url", "http://127.0.0.1:1/"}});
    auto failed = call("fetch_send", Json{{"rid", refused}});
    EXPECT_FALSE(failed.ok);
    // Compares the start alone, since the cause after the colon may differ between systems. `make`
    // succeeded because nothing is contacted before `fetch_send`.
    EXPECT_EQ(failed.value.get<std::string>().rfind("error sending request for url (http://127.0.0.1:1/): ", 0), 0u) << failed.value;

    auto unread = make({{"url", peer.url("/hello")}});
    EXPECT_EQ(call("fetch_read_body", Json{{"rid", unread}}).value, "the request was not sent yet");
}

// A body larger than a response may hold ends with an error while it arrives, not after it was
// all kept.
TEST_F(FetchTest, ABodyPastItsCapEndsWithAnError) {
    auto small = fw::plugins::http({.max_body_bytes = 100000});
    ASSERT_FALSE(small->setup(app, testsupport::plugin_context()));
    HttpPeer big([](const PeerRequest& r) {
        PeerReply reply;
        // One piece of 65536 bytes stays under the 100000 cap. With 64 pieces the second already
        // passes it, at 131072 of 4194304 bytes.
        std::size_t chunks = r.target == "/fits" ? 1 : 64;
        for (std::size_t i = 0; i < chunks; ++i) reply.chunks.push_back(std::string(65536, 'a'));
        return reply;
    });
    for (const char* target : {"/fits", "/huge"}) {
        auto made = call_plugin(*small, "fetch", Json{{"clientConfig", {{"url", big.url(target)}}}}, site);
        ASSERT_TRUE(made.ok) << made.value;
        auto head = call_plugin(*small, "fetch_send", Json{{"rid", made.value}}, site);
        ASSERT_TRUE(head.ok) << head.value;
        auto body = call_plugin(*small, "fetch_read_body", Json{{"rid", made.value}}, site);
        if (std::string(target) == "/fits") {
            EXPECT_TRUE(body.ok) << body.value;
        } else {
            EXPECT_FALSE(body.ok);
            EXPECT_EQ(body.value, "error reading the body of " + big.url(target) +
                                      ": it is larger than the 100000 bytes a response may hold");
        }
    }
}

TEST_F(FetchTest, TheUploadIntegrationMovesWholeFilesWithProgress) {
    testsupport::TempDir dir;
    auto upload = fw::plugins::upload();
    ASSERT_FALSE(upload->setup(app, testsupport::plugin_context()));
    auto saved = (dir / "hello.txt").string();
    auto got = call_plugin(*upload, "download", Json{{"url", peer.url("/hello")}, {"filePath", saved}, {"onProgress", "__CHANNEL__:4"}}, site);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(testsupport::file_text(saved), "hello");
    auto progress = app.channel_messages(4);
    ASSERT_FALSE(progress.empty());
    // The last message counts the whole file, 3 + 2 bytes of "hel" and "lo", and not the last
    // piece.
    EXPECT_EQ(progress.back().message["progress"], 5);

    // The upload uses the file the download left, so the two steps cannot change places.
    auto sent = call_plugin(*upload, "upload", Json{{"url", peer.url("/echo")}, {"filePath", saved}, {"headers", {{"X-Up", "1"}}}}, site);
    EXPECT_EQ(sent.value, "POST hello");
    EXPECT_EQ(peer.requests().back().headers["x-up"], "1");
    EXPECT_EQ(call_plugin(*upload, "download", Json{{"url", peer.url("/nowhere")}, {"filePath", saved}}, site).value,
              "request failed with status code 404");
    EXPECT_EQ(call_plugin(*upload, "upload", Json{{"url", peer.url("/echo")}, {"filePath", "relative"}}, site).value,
              "invalid args `filePath`: expected an absolute path");
}

}  // namespace
