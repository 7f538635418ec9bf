#include "im_request_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "common/json_read.h"
#include "log/log.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::im_request_client";
constexpr std::string_view kLogoutPath = "oauth/anyUser/logout";

std::string network_error(std::string_view description) {
    return fmt::format("{}{}", kNetworkErrorPrefix, description);
}

template <typename J>
std::string compact_json(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// ---- envelope -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kEnvelopeMembers{"success", "code", "msg", "version", "data"};

// Builds the document as the library's own DOM parser does, and notes a repeated envelope member
// (which the DOM would silently collapse to its last value).
class EnvelopeSax {
public:
    using dom_parser = nlohmann::detail::json_sax_dom_parser<Json>;

    explicit EnvelopeSax(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (depth_++ == 0) top_is_object_ = true;
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        if (depth_ == 1 && top_is_object_ && !duplicate_) {
            for (std::size_t i = 0; i < kEnvelopeMembers.size(); ++i) {
                if (k != kEnvelopeMembers[i]) continue;
                if (seen_[i]) duplicate_ = kEnvelopeMembers[i];
                seen_[i] = true;
            }
        }
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        ++depth_;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        error_ = std::string(what);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::optional<std::string_view> duplicate() const { return duplicate_; }

private:
    dom_parser dom_;
    int depth_ = 0;
    bool top_is_object_ = false;
    std::array<bool, 5> seen_{};
    std::optional<std::string_view> duplicate_;
    std::optional<std::string> error_;
};

template <typename T, typename Read>
std::optional<std::string> read_member(Json& value, std::optional<T>& out, Read read) {
    if (value.is_null()) return std::nullopt;
    auto v = read(value);
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return std::nullopt;
}

// Members in declaration order: success, code, msg, version, data.
std::optional<std::string> read_envelope_member(std::size_t index, Json& value, ApiEnvelope& env) {
    switch (index) {
        case 0: return read_member(value, env.success, json_read::as_bool);
        case 1: return read_member(value, env.code, json_read::as_i32);
        case 2: return read_member(value, env.msg, json_read::as_string);
        case 3: return read_member(value, env.version, json_read::as_string);
        default:
            if (!value.is_null()) env.data = std::move(value);
            return std::nullopt;
    }
}

// ---- query ----------------------------------------------------------------------------------

void form_encode(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// Visible ASCII, blanks, tabs and bytes above 0x7F; a line break would split the request.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// ---- transport --------------------------------------------------------------------------------

// Spare room after a reply body (a reader of JSON that needs padding past the text uses it).
constexpr std::size_t kReplyPadding = 64;

// One libcurl easy handle: it keeps its connections (and TLS sessions) between requests, so calls
// through one client reuse a kept-alive connection. Used only under the client's lock.
class HttpTransport {
public:
    static Result<std::unique_ptr<HttpTransport>, std::string> create() {
        static std::once_flag once;
        static CURLcode global = CURLE_OK;
        std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (global != CURLE_OK) return unexpected(std::string(curl_easy_strerror(global)));
        CURL* easy = curl_easy_init();
        if (!easy) return unexpected(std::string("failed to initialise the HTTP transport"));
        return std::unique_ptr<HttpTransport>(new HttpTransport(easy));
    }

    ~HttpTransport() { curl_easy_cleanup(easy_); }
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    Result<HttpResponse, std::string> perform(const HttpRequest& request, const std::vector<HttpHeader>& defaults,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds total_timeout) {
        const std::string shown_url = without_query(request.url);

        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
        if (!url) return unexpected(std::string("out of memory"));
        if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK)
            return unexpected(fmt::format("builder error: invalid URL \"{}\": {}", shown_url, curl_url_strerror(uc)));

        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
        auto add_header = [&](const HttpHeader& h) {
            // "Name;" is libcurl's form for a header sent with an empty value.
            std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        auto has_header = [&](std::string_view name) {
            auto same = [&](const HttpHeader& h) { return same_header_name(h.first, name); };
            return std::any_of(request.headers.begin(), request.headers.end(), same) ||
                   std::any_of(defaults.begin(), defaults.end(), same);
        };
        for (const auto& h : request.headers) add_header(h);
        for (const auto& h : defaults) {
            auto same = [&](const HttpHeader& r) { return same_header_name(r.first, h.first); };
            if (std::none_of(request.headers.begin(), request.headers.end(), same)) add_header(h);
        }
        if (!has_header("Content-Type")) add_header({"Content-Type", "application/json"});
        // Without this libcurl waits for a "100 Continue" before sending larger bodies.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        if (!headers) return unexpected(std::string("out of memory"));

        HttpResponse response;
        char error_buffer[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(easy_);  // keeps the live connections
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_CURLU, url.get());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
        curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, http_method_name(request.method).data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
        BodySink sink{easy_, &response.body, false};
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransport::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);

        CURLcode rc = curl_easy_perform(easy_);
        // The handle outlives this call; leave it pointing at nothing of ours.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
        if (rc != CURLE_OK) {
            return unexpected(fmt::format("error sending request for url ({}): {}", shown_url,
                                          error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
        }
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

private:
    explicit HttpTransport(CURL* easy) : easy_(easy) {}

    struct BodySink {
        CURL* easy;
        std::string* body;
        bool sized;
    };

    // A body whose length the reply states is given its room at once (and a little more, which a
    // reader that needs padding after the text can use), instead of growing step by step.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* sink = static_cast<BodySink*>(user);
        if (!sink->sized) {
            sink->sized = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
                length < (curl_off_t{1} << 32))
                sink->body->reserve(static_cast<std::size_t>(length) + kReplyPadding);
        }
        sink->body->append(data, size * count);
        return size * count;
    }

    CURL* easy_;
};

// ---- envelope reading -----------------------------------------------------------------------

Result<ApiEnvelope, std::string> decode_api_envelope(std::string_view body) {
    Json doc;
    EnvelopeSax sax(doc);
    Json::sax_parse(body, &sax);
    if (sax.error()) return unexpected(fmt::format("error decoding response body: {}", *sax.error()));
    if (auto dup = sax.duplicate()) return unexpected(fmt::format("error decoding response body: duplicate field `{}`", *dup));
    return read_api_envelope(std::move(doc));
}

Result<ApiEnvelope, std::string> read_api_envelope(Json&& doc) {
    ApiEnvelope env;
    std::optional<std::string> error;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < kEnvelopeMembers.size() && !error; ++i) {
            auto it = doc.find(kEnvelopeMembers[i]);
            if (it != doc.end()) error = read_envelope_member(i, *it, env);
        }
    } else if (doc.is_array()) {
        if (doc.size() != kEnvelopeMembers.size())
            error = fmt::format("invalid length {}, expected struct ApiResult with 5 elements", doc.size());
        for (std::size_t i = 0; i < doc.size() && !error; ++i) error = read_envelope_member(i, doc[i], env);
    } else {
        error = json_read::invalid_type(doc, "struct ApiResult");
    }
    if (error) return unexpected(fmt::format("error decoding response body: {}", *error));
    return env;
}

ReplyVerdict judge_reply(const ApiEnvelope& envelope, bool logout) {
    if (!envelope.code) return ReplyVerdict::Failed;
    switch (*envelope.code) {
        case 200: return ReplyVerdict::Data;
        case 401: return logout ? ReplyVerdict::Data : ReplyVerdict::Relogin;
        case 406: return logout ? ReplyVerdict::Data : ReplyVerdict::TokenExpired;
        default: return ReplyVerdict::Failed;
    }
}

Result<std::string, std::string> encode_query(const Json& params) {
    std::string query;
    if (params.is_null()) return query;
    if (params.is_array()) {
        if (params.empty()) return query;
        return unexpected(std::string("unsupported query parameters: expected a map, found a sequence"));
    }
    if (!params.is_object())
        return unexpected(fmt::format("unsupported query parameters: expected a map, found {}",
                                      json_read::describe(params)));
    for (const auto& [name, value] : params.items()) {
        std::string text;
        if (value.is_string()) text = value.get_ref<const std::string&>();
        else if (value.is_boolean()) text = value.get<bool>() ? "true" : "false";
        else if (value.is_number()) text = value.dump();
        else
            return unexpected(fmt::format("unsupported value for query parameter `{}`: {}", name,
                                          json_read::describe(value)));
        if (!query.empty()) query.push_back('&');
        form_encode(query, name);
        query.push_back('=');
        form_encode(query, text);
    }
    return query;
}

// ---- client -----------------------------------------------------------------------------------

ImRequestClient::ImRequestClient() = default;
ImRequestClient::ImRequestClient(std::string base_url, std::vector<Header> default_headers)
    : base_url(std::move(base_url)), default_headers(std::move(default_headers)) {}
ImRequestClient::~ImRequestClient() = default;
ImRequestClient::ImRequestClient(ImRequestClient&&) noexcept = default;
ImRequestClient& ImRequestClient::operator=(ImRequestClient&&) noexcept = default;

Result<HttpRequest, std::string> ImRequestClient::build_request(HttpMethod method, std::string_view path,
                                                                const std::optional<OrderedJson>& body,
                                                                const std::optional<Json>& params,
                                                                const std::vector<Header>& extra_headers) const {
    HttpRequest request;
    request.method = method;
    request.url = fmt::format("{}/{}", base_url, path);
    if (params) {
        auto query = encode_query(*params);
        if (!query) return unexpected(fmt::format("builder error: {}", query.error()));
        if (!query->empty()) {
            request.url.push_back(request.url.find('?') == std::string::npos ? '?' : '&');
            request.url += *query;
        }
    }
    if (token) {
        if (!valid_header_value(*token)) return unexpected(std::string("builder error: invalid value of header \"token\""));
        request.headers.emplace_back("token", *token);
    }
    for (const auto& header : extra_headers) {
        if (!valid_header_value(header.second))
            return unexpected(fmt::format("builder error: invalid value of header \"{}\"", header.first));
        request.headers.push_back(header);
    }
    request.body = body ? compact_json(*body) : "{}";
    return request;
}

Result<HttpResponse, std::string> ImRequestClient::send(const HttpRequest& request,
                                                        std::chrono::milliseconds total_timeout) {
    if (!transport_) {
        auto created = HttpTransport::create();
        if (!created) return unexpected(std::move(created).error());
        transport_ = std::move(*created);
    }
    return transport_->perform(request, default_headers, timeouts.connect, total_timeout);
}

Result<void, std::string> ImRequestClient::request_with(UrlKind kind, const std::optional<OrderedJson>& body,
                                                        const std::optional<Json>& params, const DataVisitor& visit) {
    return request_reading(kind, body, params, [&](const std::string& reply) -> Result<ApiEnvelope, std::string> {
        auto envelope = decode_api_envelope(reply);
        if (!envelope) return envelope;
        if (auto error = visit(std::move(envelope->data)))
            return unexpected(fmt::format("error decoding response body: {}", *error));
        return envelope;
    });
}

Result<void, std::string> ImRequestClient::request_reading(UrlKind kind, const std::optional<OrderedJson>& body,
                                                           const std::optional<Json>& params, const ReplyReader& read) {
    const Endpoint& endpoint = url_kind_endpoint(kind);
    const bool logout = endpoint.path == kLogoutPath;
    const auto total_timeout = kind == UrlKind::GetMsgList ? timeouts.message_list_total : timeouts.total;
    auto log_failure = [&](const ApiEnvelope& env) {
        VK_ERROR(kTarget, "{}/{}; 方法: {}; 失败信息: {}", base_url, endpoint.path, http_method_name(endpoint.method),
                 env.msg.value_or(""));
    };

    std::uint8_t refreshes = 0;
    for (;;) {
        auto request = build_request(endpoint.method, endpoint.path, body, params);
        if (!request) return unexpected(network_error(request.error()));
        auto response = send(*request, total_timeout);
        if (!response) return unexpected(network_error(response.error()));
        auto envelope = read(std::as_const(response->body));
        if (!envelope) return unexpected(network_error(envelope.error()));

        switch (judge_reply(*envelope, logout)) {
            case ReplyVerdict::Data:
                return {};
            case ReplyVerdict::Relogin:
                log_failure(*envelope);
                return unexpected(std::string(kReloginText));
            case ReplyVerdict::TokenExpired:
                if (refreshes > 1) return unexpected(std::string(kRefreshExhaustedText));
                if (auto refreshed = refresh_tokens(); !refreshed) return unexpected(std::move(refreshed).error());
                ++refreshes;
                continue;
            case ReplyVerdict::Failed:
                log_failure(*envelope);
                return unexpected(envelope->msg.value_or(""));
        }
    }
}

ImRequestClient::RequestResult<Json> ImRequestClient::request(UrlKind kind, const std::optional<OrderedJson>& body,
                                                              const std::optional<Json>& params) {
    std::optional<Json> data;
    auto sent = request_with(kind, body, params, [&](std::optional<Json>&& reply_data) -> std::optional<std::string> {
        data = std::move(reply_data);
        return std::nullopt;
    });
    if (!sent) return unexpected(std::move(sent).error());
    return RequestResult<Json>(std::move(data));
}

Result<void, std::string> ImRequestClient::refresh_tokens() {
    if (!refresh_token || refresh_token->empty()) return unexpected(std::string(kReloginText));

    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}/{}", base_url, url_kind_endpoint(UrlKind::RefreshToken).path);
    request.body = compact_json(Json{{"refreshToken", *refresh_token}});

    auto response = send(request, timeouts.total);
    if (!response) return unexpected(network_error(response.error()));
    auto envelope = decode_api_envelope(response->body);
    if (!envelope) return unexpected(network_error(envelope.error()));

    // Only `success` and `data` count here; the code is not looked at.
    if (envelope->success == false) return unexpected(std::string(kReloginText));
    if (!envelope->data) {
        VK_ERROR(kTarget, "刷新token失败: 响应缺少 data 字段");
        return unexpected(std::string(kReloginText));
    }
    const Json& data = *envelope->data;
    auto new_token = data.is_object() ? data.find("token") : data.end();
    if (!data.is_object() || new_token == data.end() || !new_token->is_string()) {
        VK_ERROR(kTarget, "刷新token失败: 响应缺少 token 字段");
        return unexpected(std::string(kReloginText));
    }
    token = new_token->get<std::string>();
    if (auto new_refresh = data.find("refreshToken"); new_refresh != data.end() && new_refresh->is_string() &&
                                                      !new_refresh->get_ref<const std::string&>().empty())
        refresh_token = new_refresh->get<std::string>();
    return {};
}

Result<ImRequestClient, std::string> create_request_client(const Settings& settings) {
    const std::string credential = base64(settings.backend.client_id + ":" + settings.backend.client_secret);
    if (!valid_header_value(credential))
        return unexpected(std::string("Failed to create HTTP client: failed to parse header value"));
    auto transport = HttpTransport::create();
    if (!transport) return unexpected(fmt::format("Failed to create HTTP client: {}", transport.error()));

    ImRequestClient client(settings.backend.base_url,
                           {{"Content-Type", "application/json"}, {"Authorization", credential}});
    client.transport_ = std::move(*transport);
    return client;
}

}  // namespace veko
