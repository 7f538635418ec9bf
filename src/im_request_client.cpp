/*
 * Sends API calls through libcurl and turns each reply into data, a demand to sign in again, or an
 * error text. Ordinary calls go from request or request_with into request_reading, which builds,
 * sends and decodes, lets judge_reply decide, and on an expired token calls refresh_tokens and
 * tries again. Streamed calls go through send_stream_request, which waits for the response head
 * and then hands over a StreamResponse whose reader drives the rest of the transfer. Both kinds
 * share build_request and set_request. The tokens and the kept connection are client state with no
 * locking here, so callers must serialise calls on one client.
 */
#include "im_request_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/http_status.h"
#include "common/json_read.h"
#include "log/log.h"

namespace veko {

// Bounds the connection phase only; create_request_client puts it in place of the default, and the
// total time-outs still apply.
constexpr std::chrono::milliseconds kSignInConnectTimeout{5'000};
namespace {

constexpr const char* kTarget = "veko_app_lib::im_request_client";
// Must equal the endpoint's path exactly, since request_reading compares the two to spot a logout;
// otherwise codes 401 and 406 would stop counting as success there.
constexpr std::string_view kLogoutPath = "oauth/anyUser/logout";

// Marks failures to build, send or decode, so they can be told from the server's own message,
// which request_reading passes on without the prefix.
std::string network_error(std::string_view description) {
    return fmt::format("{}{}", kNetworkErrorPrefix, description);
}

template <typename J>
std::string compact_json(const J& value) {
    // No indentation, and non-ASCII text stays UTF-8. Invalid UTF-8 is replaced, where the default
    // handler would throw out of the request.
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// ---- envelope -------------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kEnvelopeMembers{"success", "code", "msg", "version", "data"};

template <typename T, typename Read>
std::optional<std::string> read_member(Json& value, std::optional<T>& out, Read read) {
    // Null leaves the field unset, just as a missing member does. The return value is the error
    // text, so an empty optional means success.
    if (value.is_null()) return std::nullopt;
    auto v = read(value);
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return std::nullopt;
}

// Members in declaration order: success, code, msg, version, data.
std::optional<std::string> read_envelope_member(std::size_t index, Json& value, ApiEnvelope& env) {
    // The index is the position in kEnvelopeMembers and also the slot in the array form of the
    // envelope, so that list and these cases must change together.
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
    // Works on bytes, not characters, and needs them unsigned so that those above 0x7F give a
    // valid table index. "a b&é" becomes "a+b%26%C3%A9": the blank turns into "+", "&" (0x26) into
    // its two hex digits, and "é" into one escape for each of its UTF-8 bytes.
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
        // As a signed char, a byte above 0x7F would be negative and be taken for a control
        // character.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Keeps query values out of error texts and logs. With no "?" find gives npos and the whole URL is
// kept.
std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// What libcurl reads while it sends one request: the parsed URL, the header list, the error text.
struct CurlRequestParts {
    // libcurl borrows the URL, the list and the buffer without taking ownership, so they are owned
    // here and freed with this object, after the transfer.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{nullptr, &curl_url_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};
    // Starts empty so that describe can tell whether libcurl wrote a detailed message or the
    // general text for the code must do.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    std::string shown_url;

    // libcurl's own text for a failed transfer.
    std::string describe(CURLcode rc) const {
        return fmt::format("error sending request for url ({}): {}", shown_url,
                           error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
    }
};

CURLcode global_curl_init() {
    static std::once_flag once;
    // The result is kept, so later callers see the same failure as the first one instead of going
    // on with a library that did not start.
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return global;
}

// Sets everything of `request` on `easy` except the total time-out and the body callbacks.
// `request` and `parts` must outlive the transfer.
Result<void, std::string> set_request(CURL* easy, CurlRequestParts& parts, const HttpRequest& request,
                                      const std::vector<HttpHeader>& defaults, std::chrono::milliseconds connect_timeout) {
    parts.shown_url = without_query(request.url);
    parts.url.reset(curl_url());
    if (!parts.url) return unexpected(std::string("out of memory"));
    // With no flags libcurl neither guesses a missing scheme nor encodes illegal characters, so
    // such a URL is refused here, before any connection is made.
    if (CURLUcode uc = curl_url_set(parts.url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK)
        return unexpected(fmt::format("builder error: invalid URL \"{}\": {}", parts.shown_url, curl_url_strerror(uc)));

    auto& headers = parts.headers;
    auto add_header = [&](const HttpHeader& h) {
        // "Name;" is libcurl's form for a header sent with an empty value.
        std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
        // The append accepts null as an empty list and returns the list's head, so ownership is
        // given up for the call and taken back from its result.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    auto has_header = [&](std::string_view name) {
        auto same = [&](const HttpHeader& h) { return same_header_name(h.first, name); };
        return std::any_of(request.headers.begin(), request.headers.end(), same) ||
               std::any_of(defaults.begin(), defaults.end(), same);
    };
    for (const auto& h : request.headers) add_header(h);
    // A header of the request replaces a default of the same name, whatever the case:
    // "content-type" in the request keeps the default "Content-Type" from being sent as well.
    for (const auto& h : defaults) {
        auto same = [&](const HttpHeader& r) { return same_header_name(r.first, h.first); };
        if (std::none_of(request.headers.begin(), request.headers.end(), same)) add_header(h);
    }
    // Without a type of our own libcurl would label the body as form data, because it is set
    // through POSTFIELDS.
    if (!has_header("Content-Type")) add_header({"Content-Type", "application/json"});
    // Without this libcurl waits for a "100 Continue" before sending larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!headers) return unexpected(std::string("out of memory"));

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, parts.error_buffer);
    // Keeps libcurl from using signals for its time-outs, which does not work reliably in a
    // program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CURLU, parts.url.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 is offered over TLS only; plain http stays on HTTP/1.1.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // The empty string offers every encoding this libcurl was built with and has it decompress the
    // body, so the body callbacks count decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // This changes just the method word; the POSTFIELDS below still attach the body, for a GET
    // too. data() is read as a C string, so http_method_name must return text that ends in a NUL.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, http_method_name(request.method).data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps this pointer and does not copy the text, so the body must not change or move
    // until the transfer ends. The size set above lets it hold NUL bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    return {};
}

}  // namespace

// ---- transport --------------------------------------------------------------------------------

// Spare room after a reply body (a reader of JSON that needs padding past the text uses it).
constexpr std::size_t kReplyPadding = 64;

// One libcurl easy handle: it keeps its connections (and TLS sessions) between requests, so calls
// through one client reuse a kept-alive connection. Used only under the client's lock.
class HttpTransport {
public:
    // The constructor is private, so each transport comes from here with the library started and a
    // handle that is not null.
    static Result<std::unique_ptr<HttpTransport>, std::string> create() {
        if (CURLcode global = global_curl_init(); global != CURLE_OK)
            return unexpected(std::string(curl_easy_strerror(global)));
        CURL* easy = curl_easy_init();
        if (!easy) return unexpected(std::string("failed to initialise the HTTP transport"));
        return std::unique_ptr<HttpTransport>(new HttpTransport(easy));
    }

    ~HttpTransport() { curl_easy_cleanup(easy_); }
    // A copy would clean up the same handle twice.
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Blocks until the whole reply is in. An HTTP error status is still a result with its body;
    // only a failed transfer or an oversized reply gives an error.
    Result<HttpResponse, std::string> perform(const HttpRequest& request, const std::vector<HttpHeader>& defaults,
                                              std::chrono::milliseconds connect_timeout,
                                              std::chrono::milliseconds total_timeout, std::size_t max_bytes) {
        HttpResponse response;
        CurlRequestParts parts;
        curl_easy_reset(easy_);  // keeps the live connections
        if (auto set = set_request(easy_, parts, request, defaults, connect_timeout); !set)
            return unexpected(std::move(set).error());
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
        // The sink may live on the stack because curl_easy_perform returns only when no more
        // callbacks will come.
        BodySink sink{easy_, &response.body, false, max_bytes, false};
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransport::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);

        CURLcode rc = curl_easy_perform(easy_);
        // The handle outlives this call; leave it pointing at nothing of ours.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
        // Tested before rc: refusing a piece makes libcurl report a plain write error, which would
        // hide the real cause.
        if (sink.too_large) return unexpected(reply_too_large_text(max_bytes));
        if (rc != CURLE_OK) return unexpected(parts.describe(rc));
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
        return response;
    }

private:
    explicit HttpTransport(CURL* easy) : easy_(easy) {}

    struct BodySink {
        CURL* easy;
        std::string* body;
        bool sized;
        std::size_t max_bytes;
        bool too_large;
    };

    // A body whose length the reply states is given its room at once (and a little more, which a
    // reader that needs padding after the text can use), instead of growing step by step.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* sink = static_cast<BodySink*>(user);
        // Done at the first piece, when the headers are in and the length is known. For a
        // compressed reply the stated length is that of the encoded bytes, so the reservation is
        // only a start and the string may still grow.
        if (!sink->sized) {
            sink->sized = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
                static_cast<std::uint64_t>(length) <= sink->max_bytes)
                sink->body->reserve(static_cast<std::size_t>(length) + kReplyPadding);
        }
        // Counted after decoding, while it arrives.
        if (size * count > sink->max_bytes - sink->body->size()) {
            // The space left cannot wrap below zero, since a piece that does not fit is never
            // appended: with 100 bytes allowed and 90 held, a piece of 20 exceeds the 10 left.
            // Returning fewer bytes than were offered makes libcurl stop the transfer.
            sink->too_large = true;
            return 0;
        }
        sink->body->append(data, size * count);
        return size * count;
    }

    CURL* easy_;
};

// ---- streamed responses -----------------------------------------------------------------------

// One transfer on a multi handle of its own, driven by whoever reads it: the request client's
// caller until the head is in, then the reader of the body.
struct StreamResponse::Impl {
    // Kept here because libcurl reads the body from it for as long as the transfer runs.
    HttpRequest request;
    CurlRequestParts parts;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool added = false;

    long status = 0;
    bool head_done = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    // One round of work can deliver several pieces; they wait here until next_piece hands them
    // out.
    std::deque<std::string> pieces;
    // Atomic because abort may be called from another thread while the reader is waiting; the
    // other fields belong to whoever drives the transfer.
    std::atomic<bool> aborted{false};
    std::size_t max_bytes = 0;
    // Counts pieces already handed out too, so max_bytes bounds the whole reply and not just the
    // queue.
    std::size_t received = 0;
    bool too_large = false;

    ~Impl() {
        // The easy handle must leave the multi handle before either is cleaned up. The request and
        // parts are members, destroyed after this body, so libcurl can still read them meanwhile.
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (size * count > self->max_bytes - self->received) {
            self->too_large = true;
            return 0;
        }
        self->received += size * count;
        self->pieces.emplace_back(data, size * count);
        return size * count;
    }

    // The blank line after the final (not 1xx) response's header lines ends the head.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * count);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            // An interim block such as 103 also ends in a blank line; it is passed over and the
            // wait goes on for the real head.
            if (code >= 200) {
                self->status = code;
                self->head_done = true;
            }
        }
        return size * count;
    }

    // One round of work: waits at most `wait` for the socket (or a wake-up), then moves the
    // transfer on.
    void step(std::chrono::milliseconds wait) {
        int running = 0;
        // curl_multi_wakeup interrupts curl_multi_poll, not the older curl_multi_wait, so abort
        // depends on this call.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                finished = true;
                // Copied out at once, because the message is valid only until libcurl is called
                // again.
                result = msg->data.result;
            }
        }
    }
};

StreamResponse::StreamResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
StreamResponse::~StreamResponse() = default;

long StreamResponse::status() const { return impl_->status; }

Result<std::optional<std::string>, std::string> StreamResponse::next_piece() {
    // A piece waits at most this long before the abort flag is looked at again.
    constexpr std::chrono::milliseconds kWait{1000};
    Impl& s = *impl_;
    // The order of the tests matters. An abort wins even over queued pieces; queued pieces come
    // before the end, so what arrived ahead of a failure is still delivered; only then is the
    // failure or the normal end reported. An empty optional stands for both the end and an abort.
    for (;;) {
        if (s.aborted.load()) return std::optional<std::string>{};
        if (!s.pieces.empty()) {
            std::string piece = std::move(s.pieces.front());
            s.pieces.pop_front();
            return std::optional<std::string>(std::move(piece));
        }
        if (s.finished) {
            if (s.too_large) return unexpected(reply_too_large_text(s.max_bytes));
            if (s.result != CURLE_OK)
                return unexpected(fmt::format("error reading a body from connection: {}",
                                              s.parts.error_buffer[0] ? s.parts.error_buffer : curl_easy_strerror(s.result)));
            return std::optional<std::string>{};
        }
        // Only each wait is bounded: no total time-out is set on a streamed transfer, so a quiet
        // stream stays open until it ends or is aborted.
        s.step(kWait);
    }
}

void StreamResponse::abort() {
    // Stored before the wake-up, so the woken reader finds it set. curl_multi_wakeup may be called
    // from another thread, and if no poll is running the next one returns at once.
    impl_->aborted.store(true);
    curl_multi_wakeup(impl_->multi);
}

// ---- envelope reading -----------------------------------------------------------------------

Result<ApiEnvelope, std::string> decode_api_envelope(std::string_view body, json_dup::DuplicateKeys* data_duplicates) {
    // Only the envelope's own members are checked unless the caller wants the data's duplicates.
    json_dup::DuplicateKeys duplicates;
    // The depth says how far down repeated keys are recorded: 1 covers the envelope alone, the
    // maximum covers the data at every level.
    auto parsed = json_dup::parse(body, duplicates, data_duplicates ? std::numeric_limits<std::size_t>::max() : 1);
    if (!parsed) return unexpected(fmt::format("error decoding response body: {}", parsed.error()));
    Json& doc = *parsed;
    for (const auto& dup : duplicates) {
        // An empty pointer means the outermost object. Repeats deeper down are left to the caller,
        // and a repeated key the envelope does not know is tolerated.
        if (!dup.object.empty() || !doc.is_object()) continue;
        if (std::find(kEnvelopeMembers.begin(), kEnvelopeMembers.end(), dup.key) != kEnvelopeMembers.end())
            return unexpected(fmt::format("error decoding response body: duplicate field `{}`", dup.key));
    }
    // Must come before the next line, which moves the document away.
    if (data_duplicates && doc.is_object()) *data_duplicates = json_dup::below(duplicates, "/data");
    return read_api_envelope(std::move(doc));
}

Result<ApiEnvelope, std::string> read_api_envelope(Json&& doc) {
    ApiEnvelope env;
    std::optional<std::string> error;
    if (doc.is_object()) {
        // Members are taken in the fixed order, not in the order of the text, so with several bad
        // ones the error names the first of that order. Unknown members are ignored.
        for (std::size_t i = 0; i < kEnvelopeMembers.size() && !error; ++i) {
            auto it = doc.find(kEnvelopeMembers[i]);
            if (it != doc.end()) error = read_envelope_member(i, *it, env);
        }
    } else if (doc.is_array()) {
        // The array form has no names, so its length must match exactly; a wrong length sets the
        // error, which also keeps the loop from starting.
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
    // A reply without a code is a failure even when it carries data.
    if (!envelope.code) return ReplyVerdict::Failed;
    switch (*envelope.code) {
        case 200: return ReplyVerdict::Data;
        // For a logout, this code and 406 count as success, so signing out neither demands a new
        // sign-in nor refreshes tokens first.
        case 401: return logout ? ReplyVerdict::Data : ReplyVerdict::Relogin;
        case 406: return logout ? ReplyVerdict::Data : ReplyVerdict::TokenExpired;
        default: return ReplyVerdict::Failed;
    }
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    form_encode(out, text);
    return out;
}

// Null and an empty array both mean no query. Otherwise an object is needed, and {"a":1,"b":true}
// gives "a=1&b=true". A null, array or object as a value is an error and is not left out silently.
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
// The destructor and the moves are defined here because HttpTransport is complete only in this
// file.
ImRequestClient::~ImRequestClient() = default;
ImRequestClient::ImRequestClient(ImRequestClient&&) noexcept = default;
ImRequestClient& ImRequestClient::operator=(ImRequestClient&&) noexcept = default;

// Only puts the request together. The default headers are missing from it, because set_request
// merges them in when it is sent.
Result<HttpRequest, std::string> ImRequestClient::build_request(HttpMethod method, std::string_view path,
                                                                const std::optional<OrderedJson>& body,
                                                                const std::optional<Json>& params,
                                                                const std::vector<Header>& extra_headers) const {
    HttpRequest request;
    request.method = method;
    // The slash is added here, so a path starting with one would produce two.
    request.url = fmt::format("{}/{}", base_url, path);
    if (params) {
        auto query = encode_query(*params);
        if (!query) return unexpected(fmt::format("builder error: {}", query.error()));
        if (!query->empty()) {
            // A path may already bring a query: "list?x=1" with "page=2" becomes
            // "list?x=1&page=2".
            request.url.push_back(request.url.find('?') == std::string::npos ? '?' : '&');
            request.url += *query;
        }
    }
    // The token is read at this moment, so a request built before a refresh still carries the old
    // one.
    if (token) {
        if (!valid_header_value(*token)) return unexpected(std::string("builder error: invalid value of header \"token\""));
        request.headers.emplace_back(kTokenHeader, *token);
    }
    for (const auto& header : extra_headers) {
        if (!valid_header_value(header.second))
            return unexpected(fmt::format("builder error: invalid value of header \"{}\"", header.first));
        request.headers.push_back(header);
    }
    // A call without a body still sends an empty object.
    request.body = body ? compact_json(*body) : "{}";
    return request;
}

std::string reply_too_large_text(std::size_t limit) {
    return fmt::format("error reading the reply: it is larger than the {} bytes it may hold", limit);
}

Result<HttpResponse, std::string> ImRequestClient::send(const HttpRequest& request,
                                                        std::chrono::milliseconds total_timeout,
                                                        std::optional<std::size_t> max_bytes) {
    // Made at the first send and then kept for its connections. If creation fails nothing is
    // stored, so the next send tries again.
    if (!transport_) {
        auto created = HttpTransport::create();
        if (!created) return unexpected(std::move(created).error());
        transport_ = std::move(*created);
    }
    // Errors come back without the network prefix; callers add it where they want it.
    return transport_->perform(request, default_headers, timeouts.connect, total_timeout, max_bytes.value_or(limits.reply));
}

Result<void, std::string> ImRequestClient::request_with(UrlKind kind, const std::optional<OrderedJson>& body,
                                                        const std::optional<Json>& params, bool list_duplicates,
                                                        const DataVisitor& visit) {
    // The visitor runs while the reply is being read, before its code is judged. It therefore also
    // sees the data of failed replies and runs again after a token refresh, so it must bear
    // repeated calls, and what it stored counts only if the whole call succeeds.
    return request_reading(kind, body, params, [&](const std::string& reply) -> Result<ApiEnvelope, std::string> {
        json_dup::DuplicateKeys duplicates;
        auto envelope = decode_api_envelope(reply, list_duplicates ? &duplicates : nullptr);
        if (!envelope) return envelope;
        if (auto error = visit(std::move(envelope->data), duplicates))
            return unexpected(fmt::format("error decoding response body: {}", *error));
        // The data has been handed to the visitor by now; what follows needs just the code and the
        // message.
        return envelope;
    });
}

Result<void, std::string> ImRequestClient::request_reading(UrlKind kind, const std::optional<OrderedJson>& body,
                                                           const std::optional<Json>& params, const ReplyReader& read) {
    const Endpoint& endpoint = url_kind_endpoint(kind);
    const bool logout = endpoint.path == kLogoutPath;
    // The message list has its own time-out and, further down, its own size limit.
    const auto total_timeout = kind == UrlKind::GetMsgList ? timeouts.message_list_total : timeouts.total;
    auto log_failure = [&](const ApiEnvelope& env) {
        VK_ERROR(kTarget, "{}/{}; 方法: {}; 失败信息: {}", base_url, endpoint.path, http_method_name(endpoint.method),
                 env.msg.value_or(""));
    };

    std::uint8_t refreshes = 0;
    for (;;) {
        // Built anew in each round so that a retry carries the refreshed token.
        auto request = build_request(endpoint.method, endpoint.path, body, params);
        if (!request) return unexpected(network_error(request.error()));
        auto response = send(*request, total_timeout,
                             kind == UrlKind::GetMsgList ? limits.message_list : limits.reply);
        if (!response) return unexpected(network_error(response.error()));
        // The HTTP status is not consulted: the envelope's code decides, and an error page that is
        // not JSON ends as a decoding error.
        auto envelope = read(std::as_const(response->body));
        if (!envelope) return unexpected(network_error(envelope.error()));

        switch (judge_reply(*envelope, logout)) {
            case ReplyVerdict::Data:
                return {};
            case ReplyVerdict::Relogin:
                log_failure(*envelope);
                return unexpected(std::string(kReloginText));
            case ReplyVerdict::TokenExpired:
                // Allows two refreshes: the first 406 finds 0 and the second finds 1, each
                // followed by a refresh and another send, and the third finds 2 and gives up.
                if (refreshes > 1) return unexpected(std::string(kRefreshExhaustedText));
                // Passed on unchanged, because refresh_tokens returns either the sign-in text or
                // an error that already has the prefix.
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
    auto sent = request_with(kind, body, params, false,
                             [&](std::optional<Json>&& reply_data, const json_dup::DuplicateKeys&) -> std::optional<std::string> {
                                 // Overwrites what an earlier round left, so after a refresh the
                                 // result is the retry's data. A success without data ends as an
                                 // empty value, not as an error.
                                 data = std::move(reply_data);
                                 return std::nullopt;
                             });
    if (!sent) return unexpected(std::move(sent).error());
    return RequestResult<Json>(std::move(data));
}

Result<void, std::string> ImRequestClient::refresh_tokens() {
    if (!refresh_token || refresh_token->empty()) return unexpected(std::string(kReloginText));

    // Built by hand instead of through build_request, so the expired token is not sent along; the
    // default headers are still added by send.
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
    // A missing `success` passes the test above, since an empty optional does not equal false.
    // Data given as null counts as missing here, because the envelope leaves it unset.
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
    // Assigned only after all checks, so a failed refresh leaves both tokens as they were.
    token = new_token->get<std::string>();
    // The server need not send a new refresh token; if it is missing, empty or not a string, the
    // old one stays in use.
    if (auto new_refresh = data.find("refreshToken"); new_refresh != data.end() && new_refresh->is_string() &&
                                                      !new_refresh->get_ref<const std::string&>().empty())
        refresh_token = new_refresh->get<std::string>();
    return {};
}

// Returns once the head is in and its status is 2xx; the body is then read through next_piece.
// Nothing is refreshed or retried here: an expired token comes back as a text of its own, and the
// caller has to act on it.
Result<std::unique_ptr<StreamResponse>, std::string> ImRequestClient::send_stream_request(
    HttpMethod method, std::string_view path, const std::optional<OrderedJson>& body,
    const std::vector<Header>& extra_headers) {
    auto built = build_request(method, path, body, std::nullopt, extra_headers);
    if (!built) return unexpected(std::move(built).error());

    if (CURLcode global = global_curl_init(); global != CURLE_OK) return unexpected(std::string(curl_easy_strerror(global)));
    // Uses handles of its own and not transport_, because the stream outlives this call and the
    // client must be free to send other requests meanwhile.
    auto impl = std::make_unique<StreamResponse::Impl>();
    StreamResponse::Impl& s = *impl;
    // Moved in before set_request, which gives libcurl pointers into it. Impl lives on the heap,
    // so those pointers stay good when its owner is moved.
    s.request = std::move(*built);
    s.max_bytes = limits.stream;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (!s.multi || !s.easy) return unexpected(std::string("failed to initialise the HTTP transport"));
    if (auto set = set_request(s.easy, s.parts, s.request, default_headers, timeouts.connect); !set)
        return unexpected(std::move(set).error());
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &StreamResponse::Impl::on_body);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &StreamResponse::Impl::on_header);
    curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return unexpected(std::string("failed to start the request"));
    // Set only after the handle was accepted, so that the destructor removes it only if it was
    // really added.
    s.added = true;

    // The head must come within the total time-out: the caller holds the client's lock until then.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.total;
    while (!s.head_done && !s.finished) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left already counts as timed out.
        if (left.count() <= 0) {
            return unexpected(fmt::format("error sending request for url ({}): operation timed out after {} milliseconds "
                                          "waiting for the response head",
                                          s.parts.shown_url, timeouts.total.count()));
        }
        // Waits for the time left but at most 200 ms, so the deadline is checked often: with 50 ms
        // left it waits no longer than 50.
        s.step(std::min(left, std::chrono::milliseconds(200)));
    }
    // The transfer ended before on_header saw a final head: either it failed, or the status has to
    // be asked for directly. An error after the head is not reported here but by next_piece.
    if (!s.head_done) {
        if (s.result != CURLE_OK) return unexpected(s.parts.describe(s.result));
        curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &s.status);
    }

    // Body pieces that arrived together with the head are already queued in impl and go along with
    // it.
    if (s.status >= 200 && s.status <= 299) return std::unique_ptr<StreamResponse>(new StreamResponse(std::move(impl)));

    const std::string status = http_status_text(s.status);
    VK_ERROR(kTarget, "流式请求失败，URL: {}, 状态码: {}", s.parts.shown_url, status);
    // These are HTTP status codes, unlike in request_reading, where the same numbers come from the
    // envelope. Returning an error destroys impl, which closes the connection with the rest of the
    // body unread.
    if (s.status == 401) {
        VK_ERROR(kTarget, "Unauthorized in stream request");
        return unexpected(std::string(kReloginText));
    }
    if (s.status == 406) {
        VK_ERROR(kTarget, "Token expired in stream request");
        return unexpected(std::string(kStreamTokenExpiredText));
    }
    return unexpected(fmt::format("{}{}", kStreamStatusPrefix, status));
}

Result<ImRequestClient, std::string> create_request_client(const Settings& settings) {
    const std::string credential = base64::encode(settings.backend.client_id + ":" + settings.backend.client_secret);
    if (!valid_header_value(credential))
        return unexpected(std::string("Failed to create HTTP client: failed to parse header value"));
    // Created up front, unlike in a client made directly, so a transport that cannot start is
    // reported here and not at the first request.
    auto transport = HttpTransport::create();
    if (!transport) return unexpected(fmt::format("Failed to create HTTP client: {}", transport.error()));

    ImRequestClient client(settings.backend.base_url,
                           {{"Content-Type", "application/json"}, {"Authorization", credential}});
    client.transport_ = std::move(*transport);
    // A server that cannot be reached is reported within a few seconds, not after the default's.
    client.timeouts.connect = kSignInConnectTimeout;
    return client;
}

}  // namespace veko
