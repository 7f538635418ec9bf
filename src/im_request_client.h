#pragma once
// The one HTTP client of the messaging server: base URL, the current token pair, the default
// headers fixed when it is built, and one reused libcurl connection. Its request routine sends one
// endpoint call, reads the response envelope, renews an expired access token and sends again.
//
// The client is not thread-safe: callers hold the `request_client` lock of AppData for a whole call,
// refreshes and resends included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_duplicates.h"
#include "common/result.h"
#include "configuration/settings.h"
#include "core/json.h"
#include "url_kind.h"

namespace veko {

// The Parts of the server leave time-outs open; without them a stalled server would hold the
// client's lock, and with it every server call of the application, forever.
struct RequestTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
    // The message list can carry an account's whole history in one reply.
    std::chrono::milliseconds message_list_total{300'000};
};

using HttpHeader = std::pair<std::string, std::string>;

// The header that carries the signed-in user's access token to the messaging server.
inline constexpr const char* kTokenHeader = "token";

// One HTTP request ready to send. `headers` go before the client's default headers; a default
// header whose name a request header already has is left out.
struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The response envelope. Absent and JSON null members are both nullopt.
struct ApiEnvelope {
    std::optional<bool> success;
    std::optional<std::int32_t> code;
    std::optional<std::string> msg;
    std::optional<std::string> version;
    std::optional<Json> data;
};

// What a reply's code asks of the request routine.
enum class ReplyVerdict { Data, Relogin, TokenExpired, Failed };

// The texts of the request routine that callers and the page rely on.
inline constexpr std::string_view kReloginText = "请重新登录";
inline constexpr std::string_view kRefreshExhaustedText = "token过期，刷新token失败";
inline constexpr std::string_view kNetworkErrorPrefix = "network_error: ";
inline constexpr std::string_view kStreamTokenExpiredText = "token过期，请刷新后重试";
inline constexpr std::string_view kStreamStatusPrefix = "请求失败，状态码: ";

// Decodes a reply body as the envelope: a JSON object (or a five-element array, read by position)
// whose members have their declared types; a repeated member is an error. The error is a
// description without the "network_error: " prefix. With `data_duplicates`, the keys given twice
// in objects inside `data` are listed there, their pointers relative to `data`.
Result<ApiEnvelope, std::string> decode_api_envelope(std::string_view body,
                                                     json_dup::DuplicateKeys* data_duplicates = nullptr);
// The same for a document already parsed (by a reader that refuses repeated keys at every level).
Result<ApiEnvelope, std::string> read_api_envelope(Json&& doc);

// 200 → data; 401 → sign in again; 406 → token expired; anything else, or no code → failure. The
// logout call takes 401 and 406 as success.
ReplyVerdict judge_reply(const ApiEnvelope& envelope, bool logout);

// application/x-www-form-urlencoded query of a JSON object's text, number and boolean members in
// key order; null means none. The error is a description.
Result<std::string, std::string> encode_query(const Json& params);

// One text in application/x-www-form-urlencoded form: ASCII letters, digits and "*-._" stay, a
// space becomes "+", every other byte is percent-encoded.
std::string form_urlencode(std::string_view text);

class HttpTransport;

// A streamed reply whose head has arrived: its status, then its body piece by piece as it comes.
// Owns its own connection, so it is read without the client's lock.
class StreamResponse {
public:
    ~StreamResponse();
    StreamResponse(const StreamResponse&) = delete;
    StreamResponse& operator=(const StreamResponse&) = delete;

    long status() const;
    // Waits for the next piece of the body; nullopt at its end (and at once after abort()). The
    // error is the HTTP client's description of a broken transfer.
    Result<std::optional<std::string>, std::string> next_piece();
    // Makes a waiting or later next_piece() answer the end. Thread-safe.
    void abort();

private:
    friend class ImRequestClient;
    struct Impl;
    explicit StreamResponse(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The most a reply may hold once decoded: a small compressed reply can unpack to gigabytes. The
// message-list download is the largest a real server sends.
struct ReplyLimits {
    std::size_t reply = std::size_t{32} << 20;
    std::size_t message_list = std::size_t{512} << 20;
    std::size_t stream = std::size_t{64} << 20;  // a whole streamed answer
};

// The error text of a reply cut off at `limit` bytes.
std::string reply_too_large_text(std::size_t limit);

class ImRequestClient {
public:
    using Header = HttpHeader;

    // Turns a reply's data (present and not null) into the caller's type; an error text makes the
    // whole reply undecodable.
    template <typename T>
    using DataDecoder = std::function<Result<T, std::string>(Json&& data)>;
    template <typename T>
    using RequestResult = Result<std::optional<T>, std::string>;

    ImRequestClient();
    ImRequestClient(std::string base_url, std::vector<Header> default_headers);
    ~ImRequestClient();
    ImRequestClient(ImRequestClient&&) noexcept;
    ImRequestClient& operator=(ImRequestClient&&) noexcept;
    ImRequestClient(const ImRequestClient&) = delete;
    ImRequestClient& operator=(const ImRequestClient&) = delete;

    std::string base_url;
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;
    // In order: Content-Type, then Authorization (Base64 of "client_id:client_secret", no scheme).
    std::vector<Header> default_headers;
    RequestTimeouts timeouts;
    ReplyLimits limits;

    // One endpoint call: the envelope's data (nullopt when the server sent none) or the error text
    // ("请重新登录", "token过期，刷新token失败", the server's msg, or "network_error: …"). A 406 reply
    // renews the token pair in this client and sends again, at most twice.
    RequestResult<Json> request(UrlKind kind, const std::optional<OrderedJson>& body = std::nullopt,
                                const std::optional<Json>& params = std::nullopt);

    template <typename T>
    RequestResult<T> request_as(UrlKind kind, const std::optional<OrderedJson>& body, const std::optional<Json>& params,
                                const DataDecoder<T>& decode) {
        return decode_with<T>(kind, body, params, false,
                              [&](Json&& data, const json_dup::DuplicateKeys&) { return decode(std::move(data)); });
    }

    // A decoder that also sees the keys given twice inside the reply's data (pointers relative to
    // the data), for records that refuse them.
    template <typename T>
    using CheckedDataDecoder = std::function<Result<T, std::string>(Json&& data, const json_dup::DuplicateKeys&)>;

    template <typename T>
    RequestResult<T> request_checked_as(UrlKind kind, const std::optional<OrderedJson>& body,
                                        const std::optional<Json>& params, const CheckedDataDecoder<T>& decode) {
        return decode_with<T>(kind, body, params, true, decode);
    }

    // A reader of a whole reply body: the envelope's members (its data left to the reader, which
    // keeps what it decoded itself), or a description of what is wrong with the body.
    // The body may have spare capacity past its text (for readers that need padding).
    using ReplyReader = std::function<Result<ApiEnvelope, std::string>(const std::string& body)>;

    // One endpoint call as request() makes it, whose replies `read` decodes straight from their
    // text: for a reply too large to be built as a JSON tree first, or one that must refuse a key
    // given twice at any depth.
    Result<void, std::string> request_reading(UrlKind kind, const std::optional<OrderedJson>& body,
                                              const std::optional<Json>& params, const ReplyReader& read);

    // Renews the pair with the refresh token: POST to the refreshToken row with
    // {"refreshToken": …}, no "token" header. A failure leaves both tokens as they were.
    Result<void, std::string> refresh_tokens();

    // The request of one attempt from the client's current state: URL = base URL + "/" + path
    // (+ query), header "token" when a token is held, then `extra_headers`; the body is the compact
    // JSON of `body`, or "{}". The error is a description.
    Result<HttpRequest, std::string> build_request(HttpMethod method, std::string_view path,
                                                   const std::optional<OrderedJson>& body,
                                                   const std::optional<Json>& params,
                                                   const std::vector<Header>& extra_headers = {}) const;

    // Sends one request over the client's connection and reads the whole reply, of at most
    // `max_bytes` decoded (default: limits.reply). The error is a description.
    Result<HttpResponse, std::string> send(const HttpRequest& request, std::chrono::milliseconds total_timeout,
                                           std::optional<std::size_t> max_bytes = std::nullopt);

    // Sends one request for a streamed answer on a connection of its own and gives the response
    // once its head has arrived with a status from 200 to 299; its body is left to the caller.
    // Never refreshes a token and never retries. Headers: the client's defaults, "token" when a
    // token is held, then `extra_headers`; the body is `body` as compact JSON, or {}. The head must
    // come within the total time-out; the body may hold limits.stream bytes. The error is the HTTP client's description, or for a status
    // outside 2xx "请重新登录" (401), "token过期，请刷新后重试" (406) or "请求失败，状态码: " and the status.
    Result<std::unique_ptr<StreamResponse>, std::string> send_stream_request(
        HttpMethod method, std::string_view path, const std::optional<OrderedJson>& body,
        const std::vector<Header>& extra_headers);

private:
    // Called with every reply's data before its code is looked at.
    using DataVisitor =
        std::function<std::optional<std::string>(std::optional<Json>&& data, const json_dup::DuplicateKeys& duplicates)>;
    Result<void, std::string> request_with(UrlKind kind, const std::optional<OrderedJson>& body,
                                           const std::optional<Json>& params, bool list_duplicates,
                                           const DataVisitor& visit);

    template <typename T>
    RequestResult<T> decode_with(UrlKind kind, const std::optional<OrderedJson>& body, const std::optional<Json>& params,
                                 bool list_duplicates, const CheckedDataDecoder<T>& decode) {
        std::optional<T> decoded;
        auto sent = request_with(kind, body, params, list_duplicates,
                                 [&](std::optional<Json>&& data, const json_dup::DuplicateKeys& duplicates)
                                     -> std::optional<std::string> {
                                     decoded.reset();
                                     if (!data) return std::nullopt;
                                     auto value = decode(std::move(*data), duplicates);
                                     if (!value) return std::move(value).error();
                                     decoded.emplace(std::move(*value));
                                     return std::nullopt;
                                 });
        if (!sent) return unexpected(std::move(sent).error());
        return RequestResult<T>(std::move(decoded));
    }

    std::unique_ptr<HttpTransport> transport_;

    friend Result<ImRequestClient, std::string> create_request_client(const Settings& settings);
};

// The client of the start-up: a copy of the backend base URL, no tokens, and the default headers
// Content-Type "application/json" and Authorization = Base64(client_id + ":" + client_secret).
// The error reads "Failed to create HTTP client: " and the cause; the data initialisation puts
// "Failed to create request client: " in front.
Result<ImRequestClient, std::string> create_request_client(const Settings& settings);

}  // namespace veko
