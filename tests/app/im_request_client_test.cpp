/*
 * Checks the steps of a backend call that need no server. A reply body is decoded into an
 * ApiEnvelope of optional members, and judge_reply turns its code, together with a logout flag,
 * into a verdict. For the sending side, parameters become a query string, and build_request joins
 * base URL, path, query, token and body into a request. The last test builds a client from
 * settings. Nothing here opens a connection, so the client's address is only text.
 */
#include "im_request_client.h"

#include <gtest/gtest.h>

using namespace veko;

namespace {

// An empty optional stands for a member that is absent or null; the decoder does not tell the two
// apart.
struct EnvelopeCase {
    std::string body;
    // Expected members when the body decodes; `error` holds a fragment of the description otherwise.
    std::optional<bool> success;
    std::optional<std::int32_t> code;
    std::optional<std::string> msg;
    std::optional<std::string> version;
    // No value and a JSON value are different here: "data":false must arrive as Json(false), not
    // as missing data.
    std::optional<Json> data;
    std::string error;
};

}  // namespace

TEST(ApiEnvelope, DecodesMembersByTheirDeclaredTypes) {
    // The rows cover absent, null and typed members, the lowest i32 (-2147483648), and the array
    // form, where position replaces the key.
    const EnvelopeCase cases[] = {
        {R"({"success":true,"code":200,"msg":"ok","version":"1.0","data":{"a":1}})", true, 200, "ok", "1.0",
         Json{{"a", 1}}},
        {R"({"code":200})", {}, 200, {}, {}, {}},
        {R"({"code":200,"data":null})", {}, 200, {}, {}, {}},
        {R"({"code":null,"msg":null,"success":null,"version":null})", {}, {}, {}, {}, {}},
        {R"({})", {}, {}, {}, {}, {}},
        {R"({"msg":"x"})", {}, {}, "x", {}, {}},
        {R"({"code":-2147483648,"data":[1,2]})", {}, INT32_MIN, {}, {}, Json{1, 2}},
        {R"({"code":200,"data":false})", {}, 200, {}, {}, Json(false)},
        // Unknown members are ignored, repeated or not; inside data the later of two keys wins.
        {R"({"other":1,"other":2,"code":406})", {}, 406, {}, {}, {}},
        {R"({"code":200,"data":{"a":1,"a":2}})", {}, 200, {}, {}, Json{{"a", 2}}},
        // Read by position: success, code, msg, version, data.
        {R"([false,401,"m","v",7])", false, 401, "m", "v", Json(7)},
        {R"([null,null,null,null,null])", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto env = decode_api_envelope(c.body);
        // Stops the test on a failed decode, since the lines below read through env.
        ASSERT_TRUE(env.ok()) << c.body << ": " << env.error();
        EXPECT_EQ(env->success, c.success) << c.body;
        EXPECT_EQ(env->code, c.code) << c.body;
        EXPECT_EQ(env->msg, c.msg) << c.body;
        EXPECT_EQ(env->version, c.version) << c.body;
        EXPECT_EQ(env->data, c.data) << c.body;
    }
}

TEST(ApiEnvelope, RejectsBodiesThatAreNotTheEnvelope) {
    // The edges are exact: 2147483648 is one past the largest i32, 200.0 is refused although its
    // value is whole, and an array needs five elements, neither two nor six. Text after a complete
    // object is an error too. A repeated known key is refused even with another key in between,
    // unlike a repeated unknown one.
    const std::pair<std::string, std::string> cases[] = {
        {"<html><body>Bad gateway</body></html>", "syntax error"},
        {"", "unexpected end of input"},
        {R"({"code":200} {})", "syntax error"},
        {R"("text")", "invalid type: string \"text\", expected struct ApiResult"},
        {"42", "expected struct ApiResult"},
        {R"([true,200])", "invalid length 2, expected struct ApiResult with 5 elements"},
        {R"([true,200,"m","v",1,2])", "invalid length 6, expected struct ApiResult with 5 elements"},
        {R"({"code":"200"})", "invalid type: string \"200\", expected i32"},
        {R"({"code":200.0})", "invalid type: floating point"},
        {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"msg":5})", "expected a string"},
        {R"({"version":true})", "expected a string"},
        {R"({"success":"true"})", "expected a boolean"},
        {R"({"code":200,"code":401})", "duplicate field `code`"},
        {R"({"data":1,"msg":"a","data":2})", "duplicate field `data`"},
        {"{\"msg\":\"\xff\"}", "syntax error"},
    };
    for (const auto& [body, fragment] : cases) {
        auto env = decode_api_envelope(body);
        ASSERT_FALSE(env.ok()) << body;
        // Every failure carries this common text, whatever the detail after it, so callers can see
        // that the body was at fault.
        EXPECT_NE(env.error().find("error decoding response body: "), std::string::npos) << env.error();
        EXPECT_NE(env.error().find(fragment), std::string::npos) << body << " -> " << env.error();
    }
}

TEST(ApiEnvelope, CodeDecidesAndLogoutTakesExpiryAsSuccess) {
    // Only the code and the logout flag go in; the envelope's other members stay unset in each
    // row.
    struct Case {
        std::optional<std::int32_t> code;
        bool logout;
        ReplyVerdict verdict;
    };
    // The flag changes the verdict for 401 and 406 alone. A 500 or a missing code fails with or
    // without it, and 0 does not count as success.
    const Case cases[] = {
        {200, false, ReplyVerdict::Data},      {200, true, ReplyVerdict::Data},
        {401, false, ReplyVerdict::Relogin},   {401, true, ReplyVerdict::Data},
        {406, false, ReplyVerdict::TokenExpired}, {406, true, ReplyVerdict::Data},
        {500, false, ReplyVerdict::Failed},    {500, true, ReplyVerdict::Failed},
        {0, false, ReplyVerdict::Failed},      {std::nullopt, false, ReplyVerdict::Failed},
        {std::nullopt, true, ReplyVerdict::Failed},
    };
    for (const auto& c : cases) {
        ApiEnvelope env;
        env.code = c.code;
        // -1 only fills the failure text when there is no code; the verdict is computed from the
        // empty optional.
        EXPECT_EQ(judge_reply(env, c.logout), c.verdict) << c.code.value_or(-1) << " logout=" << c.logout;
    }
}

TEST(QueryEncoding, MembersInKeyOrderFormEncoded) {
    // Keys come out sorted, so b before a in the source still gives a=x+y&b=1. A space becomes
    // "+", hence a real plus must become %2B. Other text is escaped byte by byte: the two bytes C3
    // BC give %C3%BC. The characters * - . _ stay as they are, but ~ becomes %7E. An empty array
    // and null mean no query, like an empty object.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"b", 1}, {"a", "x y"}}, "a=x+y&b=1"},
        {Json{{"k", true}, {"f", 1.5}, {"n", -3}, {"z", false}}, "f=1.5&k=true&n=-3&z=false"},
        {Json{{"q", "a&b=c/\xC3\xBC+%"}}, "q=a%26b%3Dc%2F%C3%BC%2B%25"},
        {Json{{"a b", "*-._~"}}, "a+b=*-._%7E"},
        {Json{{"empty", ""}}, "empty="},
        {Json::object(), ""},
        {Json::array(), ""},
        {Json(nullptr), ""},
    };
    for (const auto& [params, query] : cases) {
        auto encoded = encode_query(params);
        ASSERT_TRUE(encoded.ok()) << params.dump() << ": " << encoded.error();
        EXPECT_EQ(*encoded, query) << params.dump();
    }
}

TEST(QueryEncoding, RefusesWhatIsNotAFlatObject) {
    // A null, object or array member has no flat text form. At the top level a filled array is
    // refused, although the empty one above passes.
    for (const Json& params : {Json{{"a", nullptr}}, Json{{"a", Json::object()}}, Json{{"a", Json::array()}},
                               Json("text"), Json(5), Json(true), Json{1, 2}}) {
        EXPECT_FALSE(encode_query(params).ok()) << params.dump();
    }
}

TEST(BuildRequest, JoinsUrlAddsTokenAndDefaultsTheBody) {
    ImRequestClient client("http://127.0.0.1:1", {});
    auto plain = client.build_request(HttpMethod::Get, "im/room/group/list", std::nullopt, std::nullopt);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->url, "http://127.0.0.1:1/im/room/group/list");
    // A request without a body still carries an empty JSON object, GET included.
    EXPECT_EQ(plain->body, "{}");
    EXPECT_TRUE(plain->headers.empty());

    // An empty token is not the same as no token: the header is sent with an empty value, as the
    // header list below shows.
    client.token = "";
    auto with_params = client.build_request(HttpMethod::Post, "im/chat/msg", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}},
                                            Json{{"b", 1}, {"a", "x y"}}, {{"Accept", "text/event-stream"}});
    ASSERT_TRUE(with_params.ok());
    EXPECT_EQ(with_params->url, "http://127.0.0.1:1/im/chat/msg?a=x+y&b=1");
    // Sorting reaches nested objects too: y and b inside "a" come out as b, y.
    EXPECT_EQ(with_params->body, R"({"a":{"b":3,"y":2},"z":1})");
    // The token comes first and the caller's extra headers follow it.
    EXPECT_EQ(with_params->headers,
              (std::vector<HttpHeader>{{"token", ""}, {"Accept", "text/event-stream"}}));
}

TEST(BuildRequest, RefusesUnusableTokensAndParams) {
    ImRequestClient client("http://127.0.0.1:1", {});
    // A parameter the query encoder refuses fails the whole request instead of being dropped.
    EXPECT_FALSE(client.build_request(HttpMethod::Get, "p", std::nullopt, Json{{"a", nullptr}}).ok());
    // A line break would end the header line and let the rest of the token start a new header. The
    // length argument 3 is needed to keep the zero byte; without it the string would stop after
    // "a".
    for (const std::string& bad :
         {std::string("abc\r\nX-Injected: 1"), std::string("abc\n"), std::string("a\0b", 3), std::string("a\x7F")}) {
        client.token = bad;
        EXPECT_FALSE(client.build_request(HttpMethod::Get, "p", std::nullopt, std::nullopt).ok()) << bad;
    }
    // The refusal is limited to certain control characters: a tab and bytes from 0x80 up may stand
    // in a header value.
    client.token = "tab\tand \x80 high bytes";
    EXPECT_TRUE(client.build_request(HttpMethod::Get, "p", std::nullopt, std::nullopt).ok());
}

TEST(CreateRequestClient, CopiesBaseUrlAndBuildsTheCredentialHeader) {
    Settings settings;
    settings.backend.base_url = "http://127.0.0.1:18760";
    settings.backend.client_id = "veko_pc";
    settings.backend.client_secret = "veko_pc_secret";
    auto client = create_request_client(settings);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->base_url, "http://127.0.0.1:18760");
    // Both tokens start out unset, not empty, so a new client sends no token header.
    EXPECT_FALSE(client->token.has_value());
    EXPECT_FALSE(client->refresh_token.has_value());
    // The Authorization value is the client id and secret joined by a colon and Base64-encoded,
    // with no scheme word in front.
    EXPECT_EQ(client->default_headers,
              (std::vector<HttpHeader>{{"Content-Type", "application/json"},
                                       {"Authorization", "dmVrb19wYzp2ZWtvX3BjX3NlY3JldA=="}}));

    // Padding and non-ASCII credentials still give a plain Base64 value.
    settings.backend.client_id = "\xE5\xAE\xA2";
    // Three id bytes, the colon and an empty secret make four bytes, which encode to eight
    // characters, two of them padding.
    settings.backend.client_secret = "";
    auto other = create_request_client(settings);
    ASSERT_TRUE(other.ok());
    // Index 1 relies on the order checked above, Content-Type first and Authorization second.
    EXPECT_EQ(other->default_headers[1].second, "5a6iOg==");
}
