/*
 * Serves two custom URI schemes to WebKit: packaged pages looked up in the asset table, and local
 * files admitted by the configured path scope. Each scheme callback copies what it needs from the
 * request into strings and hands a reply-building lambda to answer_async. That runs the lambda on
 * a worker and posts the resulting Reply to the main thread, where finish turns it into a WebKit
 * response. The asset table and the security configuration given to the asset protocol are held by
 * pointer, so they must outlive the web context's use of the schemes.
 */
#include "scheme/handlers.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "app/app.h"
#include "bridge/acl.h"
#include "bridge/origins.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "scheme/http_range.h"

namespace veko::fw::scheme {
namespace {

// Media players ask for open-ended ranges; answering a bounded piece keeps memory flat.
constexpr std::uint64_t kMaxRangePiece = 4 * 1024 * 1024;

// Holds no WebKit objects, so a worker can build it. A non-empty `file` wins over `body`, and
// `file_size` must then be set, because finish announces it as the stream length.
struct Reply {
    int status = 200;
    std::string mime = "application/octet-stream";
    std::vector<std::uint8_t> body;
    std::string file;          // stream this file instead of `body`
    std::uint64_t file_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A status without a case gets the 500 phrase, so a new status used in a Reply needs its own line
// here.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        default: return "Internal Server Error";
    }
}

void finish(WebKitURISchemeRequest* request, Reply reply) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (!reply.file.empty()) {
        GFile* file = g_file_new_for_path(reply.file.c_str());
        // The worker checked the file earlier, but it may be gone by now. Then the status turns to
        // 404 and the empty body goes out through the memory stream below.
        GFileInputStream* in = g_file_read(file, nullptr, nullptr);
        g_object_unref(file);
        if (in) {
            stream = G_INPUT_STREAM(in);
            length = static_cast<gint64>(reply.file_size);
        } else {
            reply.status = 404;
        }
    }
    if (!stream) {
        // g_bytes_new copies the body, so WebKit can go on reading the stream after `reply` is
        // destroyed on return.
        GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        length = static_cast<gint64>(reply.body.size());
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), reason(reply.status));
    webkit_uri_scheme_response_set_content_type(response, reply.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Given headers replace the response's own, so the type goes in with them.
    soup_message_headers_replace(headers, "Content-Type", reply.mime.c_str());
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Answers on a worker (decompressing or reading may take a while) and finishes on the main thread.
template <typename F>
void answer_async(WebKitURISchemeRequest* request, F make_reply) {
    // The scheme callback returns before an answer exists. This reference keeps the request alive
    // until the posted step has finished it and gives the reference back.
    g_object_ref(request);
    runtime::spawn([request, make_reply = std::move(make_reply)]() mutable {
        // Held by shared pointer, so a copy of the posted lambda copies a pointer and not the
        // whole body.
        auto reply = std::make_shared<Reply>(make_reply());
        MainThread::post([request, reply] {
            finish(request, std::move(*reply));
            g_object_unref(request);
        });
    });
}

// User data of the "veko" scheme, deleted by the destroy callback given at registration. The table
// is borrowed, while the policy is a copy of its own.
struct AppSchemeData {
    const AssetTable* assets;
    std::optional<std::string> csp;
};

// A missing header comes back as an empty string. parse_range reads that as no range, and
// local_file_reply as no Origin sent.
std::string request_header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

std::string guess_mime(const std::string& path) {
    // By name first; by content when the name tells nothing.
    gboolean uncertain = FALSE;
    char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    if (uncertain) {
        g_free(type);
        // Up to 4096 bytes are sniffed. If the file cannot be opened, `n` stays 0 and the guess
        // rests on the name alone.
        std::vector<guchar> head(4096);
        std::size_t n = 0;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            n = std::fread(head.data(), 1, head.size(), f);
            std::fclose(f);
        }
        type = g_content_type_guess(path.c_str(), head.data(), n, nullptr);
    }
    char* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(type);
    return out;
}

// `page`: the origin of the main frame of the web view that asks, as WebKit reports it; `origin`:
// the request's Origin header, when it has one.
Reply local_file_reply(const SecurityConfig* security, const std::string& uri, const std::string& range_header,
                       const std::string& page, const std::string& origin) {
    Reply reply;
    // Local files are for the application's own pages. A web view that shows anything else gets
    // nothing (<img> and <script> send no Origin); a frame of another origin inside one of ours
    // that asks with fetch() is refused, and nothing tells its browser to share the answer with it.
    reply.headers.emplace_back("Access-Control-Allow-Origin", kAppOrigin);
    // The outcome depends on the Origin header, so a cache must not reuse one origin's answer for
    // another. Both headers are added ahead of the checks, so refusals carry them too.
    reply.headers.emplace_back("Vary", "Origin");
    // The page must match in every case, the Origin only when one was sent. A view without an
    // address arrives as "null" and is therefore refused.
    if (page != kAppOrigin || (!origin.empty() && origin != kAppOrigin)) {
        reply.status = 403;
        return reply;
    }
    // Scripts reading a cross-origin answer see only a few basic headers unless the others are
    // named here.
    reply.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    auto path = asset_request_path(uri);
    if (!path) {
        reply.status = 404;
        return reply;
    }
    // Builds the scope from the configured patterns on each request. It is consulted before the
    // stat below, so a path outside it answers 403 whether or not the file exists.
    CommandScope scope;
    for (const auto& p : security->asset_protocol_allow) scope.allow.push_back(Json{{"path", p}});
    for (const auto& p : security->asset_protocol_deny) scope.deny.push_back(Json{{"path", p}});
    if (!security->asset_protocol_enabled || !scope.allows_path(*path)) {
        reply.status = 403;
        return reply;
    }
    struct stat st{};
    // Directories, pipes and devices answer 404 just like a missing path. The size taken here is
    // the basis for all range arithmetic below.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reply.status = 404;
        return reply;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    reply.mime = guess_mime(*path);
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    ByteRange range;
    switch (parse_range(range_header, size, range)) {
        case RangeStatus::None:
            // No usable range: finish streams the file from disk, so its size does not matter for
            // memory.
            reply.file = *path;
            reply.file_size = size;
            return reply;
        case RangeStatus::Unsatisfiable:
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        case RangeStatus::Satisfiable:
            break;
    }
    // `end` is inclusive, hence the -1. For "bytes=0-" on a 10 MiB file, end drops from 10485759
    // to 4194303 and the body is 4194304 bytes. Content-Range still names the full size, so the
    // player knows to ask for the rest.
    range.end = std::min(range.end, range.start + kMaxRangePiece - 1);
    reply.body.resize(range.length());
    FILE* f = std::fopen(path->c_str(), "rb");
    std::size_t got = 0;
    if (f) {
        if (::fseeko(f, static_cast<off_t>(range.start), SEEK_SET) == 0) got = std::fread(reply.body.data(), 1, reply.body.size(), f);
        std::fclose(f);
    }
    // The file could not be opened or read, or became shorter after the stat. A short piece would
    // contradict its Content-Range, so the answer becomes 404 with no body.
    if (got != reply.body.size()) {
        reply.status = 404;
        reply.body.clear();
        return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) +
                                                    "/" + std::to_string(size));
    return reply;
}

bool app_host(std::string_view uri) {
    constexpr std::string_view origin = kAppOrigin;
    if (uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#';
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets, const SecurityConfig& security) {
    auto* data = new AppSchemeData{&assets, security.csp};
    webkit_web_context_register_uri_scheme(
        context, "veko",
        +[](WebKitURISchemeRequest* request, gpointer user_data) {
            auto* d = static_cast<AppSchemeData*>(user_data);
            std::string uri = webkit_uri_scheme_request_get_uri(request);
            answer_async(request, [d, uri] {
                Reply reply;
                if (!app_host(uri)) {
                    reply.status = 404;
                    return reply;
                }
                auto found = resolve_page(*d->assets, uri);
                if (!found) {
                    reply.status = 404;
                    return reply;
                }
                reply.mime = found->mime_type;
                reply.body = std::move(found->bytes);
                // This is a starts-with test, so a type with a charset parameter after "text/html"
                // gets the policy too. Other types go out without it.
                if (d->csp && reply.mime.rfind("text/html", 0) == 0) {
                    reply.headers.emplace_back("Content-Security-Policy", *d->csp);
                }
                return reply;
            });
        },
        data, +[](gpointer user_data) { delete static_cast<AppSchemeData*>(user_data); });
}

void register_asset_protocol(WebKitWebContext* context, const SecurityConfig& security) {
    webkit_web_context_register_uri_scheme(
        context, "asset",
        +[](WebKitURISchemeRequest* request, gpointer user_data) {
            auto* sec = static_cast<const SecurityConfig*>(user_data);
            std::string uri = webkit_uri_scheme_request_get_uri(request);
            std::string range = request_header(request, "Range");
            std::string origin = request_header(request, "Origin");
            WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
            const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
            // The request and the view are read here, before the worker starts, because WebKit
            // objects belong to the main thread. The worker sees only these string copies, as they
            // were when the request came in.
            std::string page = page_uri ? origin_of(page_uri) : "null";
            answer_async(request, [sec, uri, range, page, origin] {
                return local_file_reply(sec, uri, range, page, origin);
            });
        },
        const_cast<SecurityConfig*>(&security), nullptr);
}

}  // namespace veko::fw::scheme
