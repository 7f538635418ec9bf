/*
 * Answers the HTTP side of the object storage under "oss": hands out upload credentials, takes
 * uploads and serves objects whole or by byte range. Bodies spooled to the path from spool_target
 * are read back as request.body_file. An upload that names a key passes three gates in turn: the
 * token yields a grant, refuse_key holds the key against it, and the store compares owners. Large
 * files come as mkblk calls, whose handles one mkfile call then lists in order; a form or a PUT
 * carries a whole object. handle wraps the answers, failures included, with the cross-origin
 * headers.
 */
#include "storage/storage_service.h"

#include "api/api_error.h"
#include "api/auth.h"
#include "storage/base64url.h"
#include "storage/demo_media.h"
#include "storage/generated_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace veko::devserver::storage {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// mkblk spells this number out in its error text, so the two must change together.
constexpr std::uint64_t kMaxBlock = 4194304;
// form_upload holds the whole body in memory and copies the file part once more, so this bounds
// what one request can take up. Its error text repeats the limit.
constexpr std::uint64_t kMaxForm = 64ull * 1024 * 1024;
constexpr std::string_view kPrefix = "oss";

// The desktop application's pages read objects with fetch(); no other site may.
constexpr std::string_view kAppOrigin = "veko://localhost";

void allow_the_app(const http::Request& request, http::Response& r) {
    // Added before the origin is compared, so that a cache keeps answers for different origins
    // apart even when no permission is given.
    r.headers.emplace_back("Vary", "Origin");
    if (request.header("origin") != std::optional<std::string_view>(kAppOrigin)) return;
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    // A script reading across origins sees only a few basic response headers unless the others are
    // named here; Content-Range is among those it would miss.
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges, Content-Type");
    // These two matter only to a preflight, which asks what the real request may use.
    if (request.method == "OPTIONS") {
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, OPTIONS");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, Range");
    }
}

http::Response json_reply(int status, const Json& body) {
    http::Response r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// nlohmann reads a list of pairs that start with strings as an object, so this gives {"error":
// message}.
http::Response error_reply(int status, const std::string& message) { return json_reply(status, {{"error", message}}); }

// The whole text must be digits: "", "12x", "-1", "+5" and " 7" give nullopt, as does a number
// above 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Cuts at either kind of slash, so "C:\pics\a.png" gives "a.png". A name that ends in a slash
// gives an empty string, which callers have to expect.
std::string file_name_of(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string guess_type(std::string_view key) {
    static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
        {"png", "image/png"},       {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},       {"webp", "image/webp"},       {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},       {"webm", "video/webm"},       {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},       {"ogg", "audio/ogg"},         {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"}, {"json", "application/json"}, {"zip", "application/zip"},
    };
    // The last dot of the whole key counts, not of its last segment: "a.b/c" yields the extension
    // "b/c", which matches nothing and ends as application/octet-stream.
    auto dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(key.substr(dot + 1));
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [e, type] : kTypes) {
            if (e == ext) return std::string(type);
        }
    }
    return "application/octet-stream";
}

// Whether a browser would run or lay out an upload of this type as a page (HTML, SVG, XML, script,
// styled text). Uploads are served from the server's own origin, that of the provider sign-in
// page: such a page there could read or fake it.
bool renders_as_page(std::string_view type) {
    // Parameters, trailing spaces and case are dropped first, so "Text/HTML ; charset=utf-8" is
    // compared as "text/html".
    std::string base(type.substr(0, type.find(';')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With no type left to judge, the answer is the cautious one.
    if (base.empty()) return true;
    // A match anywhere in the type counts, which catches "application/xhtml+xml" and
    // "image/svg+xml" but also the office types that contain "openxmlformats"; those uploads are
    // served as attachments too.
    for (std::string_view word : {"html", "xml", "script", "svg", "xsl", "flash", "multipart"}) {
        if (base.find(word) != std::string::npos) return true;
    }
    return base.rfind("text/", 0) == 0 && base != "text/plain" && base != "text/csv";
}

// The fallback stands in for an absent header only; one that is present but empty gives an empty
// string. In put that stores an empty type, which download then guesses from the key.
std::string header_or(const http::Request& r, std::string_view name, std::string fallback = {}) {
    auto v = r.header(name);
    return v ? std::string(*v) : fallback;
}

// The header wins over the query. The query form serves the ready upload address, which carries
// its token as "?token=". Without either, the empty string goes on to the token check.
std::string upload_token_of(const http::Request& r) {
    if (auto auth = r.header("authorization"); auth && auth->rfind("UpToken ", 0) == 0) {
        return std::string(auth->substr(8));
    }
    if (auto q = r.query_param("token")) return std::string(*q);
    return {};
}

// Percent-encodes a key for a URL path, keeping its "/".
std::string encode_key(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char because isalnum is undefined for negative values and `c >> 4` must
    // stay a valid index. A space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(api::system_now_ms()); }

// Reads up to `length` bytes from `offset`. The result is shorter when the file ends early or a
// read fails; only a failed open throws.
std::string read_range(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open stored object");
    std::string out(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

// Both ends are inclusive, as in the header, so a range holds last - first + 1 bytes and cannot be
// empty.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};

// One "bytes=" range. `ignore`: absent, malformed or several ranges (answered whole);
// `unsatisfiable`: the range lies past the end.
struct RangeAsk {
    std::optional<ByteRange> range;
    bool unsatisfiable = false;
};

// With a size of 1000, "bytes=0-99" gives 0 to 99, "bytes=990-" gives 990 to 999, "bytes=-200"
// gives 800 to 999, and "bytes=1000-" is unsatisfiable. A result with neither field set means that
// the whole object is sent.
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAsk ask;
    if (!header || header->rfind("bytes=", 0) != 0) return ask;
    std::string_view spec = header->substr(6);
    if (spec.find(',') != std::string_view::npos) return ask;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return ask;
    auto first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = parse_u64(last_text);
        if (!suffix) return ask;
        // No byte can be named here, and with a size of 0 the `size - 1` below would wrap around.
        if (*suffix == 0 || size == 0) {
            ask.unsatisfiable = true;
            return ask;
        }
        // A suffix longer than the object is cut to its size, so "bytes=-5000" of 1000 bytes
        // starts at 0.
        ask.range = ByteRange{size - std::min(*suffix, size), size - 1};
        return ask;
    }
    auto first = parse_u64(first_text);
    if (!first) return ask;
    // The 0 for an empty object only avoids the wrap; any first position is then at or past the
    // size and ends as unsatisfiable.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto given = parse_u64(last_text);
        // A backward range such as "9-3" counts as malformed, so it is ignored and not refused.
        if (!given || *given < *first) return ask;
        last = std::min(*given, last);
    }
    if (*first >= size) {
        ask.unsatisfiable = true;
        return ask;
    }
    ask.range = ByteRange{*first, last};
    return ask;
}

// A multipart/form-data body: its parts' names, file names, types and contents.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    // Points into the body given to parse_form, so that string must outlive the parts.
    std::string_view data;
};

// Takes the text after "boundary=" up to a semicolon and strips one pair of quotes:
// `boundary="abc"; x=1` gives abc. The leading "--" of the delimiter lines is not part of it;
// parse_form adds that.
std::optional<std::string> boundary_of(std::string_view content_type) {
    auto at = content_type.find("boundary=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view b = content_type.substr(at + 9);
    if (auto semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    if (b.empty()) return std::nullopt;
    return std::string(b);
}

std::optional<std::string> disposition_param(std::string_view header, std::string_view param) {
    std::string needle = std::string(param) + "=\"";
    for (std::size_t at = header.find(needle); at != std::string_view::npos; at = header.find(needle, at + 1)) {
        // The text `name="` also ends `filename="`, so a hit counts only at the start or after a
        // space or semicolon. In `form-data; filename="a.png"; name="file"` the first hit lies
        // inside filename and is passed over.
        if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
        auto start = at + needle.size();
        auto end = header.find('"', start);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(header.substr(start, end - start));
    }
    return std::nullopt;
}

// Walks from delimiter to delimiter; at the top of each turn `pos` is at the start of one. Text
// before the first delimiter is skipped. Nothing partial comes back: a missing line break, blank
// line or closing delimiter makes the whole result nullopt.
std::optional<std::vector<FormPart>> parse_form(std::string_view body, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    std::vector<FormPart> parts;
    auto pos = body.find(delimiter);
    if (pos == std::string_view::npos) return std::nullopt;
    for (;;) {
        pos += delimiter.size();
        // "--" right after the delimiter closes the form; a line break opens another part. `pos`
        // is at most the body's length here, so substr cannot throw.
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return std::nullopt;
        FormPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        std::size_t line_start = 0;
        while (line_start <= head.size()) {
            // The last header line has no line break within `head`, as that belongs to the blank
            // line after it; npos therefore means the final line, not an error.
            auto line_end = head.find("\r\n", line_start);
            std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                               : line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                if (name == "content-disposition") {
                    part.name = disposition_param(value, "name").value_or("");
                    part.filename = disposition_param(value, "filename");
                } else if (name == "content-type") {
                    part.content_type = std::string(value);
                }
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and left out of the data. Line breaks inside a file do not end the
        // part.
        auto next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) return std::nullopt;
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Steps over that line break only, so the next turn starts on the delimiter itself.
        pos = next + 2;
    }
}

// The scene becomes the first segment of the keys, so it may hold no slash or dot. "demo" is left
// out because refuse_key turns down keys below it.
bool valid_scene(std::string_view scene) {
    if (scene.empty() || scene.size() > 64 || scene == "demo") return false;
    for (unsigned char c : scene) {
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

http::Response taken_reply(const std::string& key) { return error_reply(403, "the key belongs to another user: " + key); }

// A key the credential does not name, or one of the demo data's, is refused before anything is
// stored.
std::optional<http::Response> refuse_key(const UploadGrant& grant, const std::string& key) {
    // Tested before the grant, so a credential that covered "demo/" would not help.
    if (key.rfind("demo/", 0) == 0) return error_reply(403, "the demo objects cannot be replaced");
    if (!grant.covers(key)) return error_reply(403, "the upload credential does not cover the key " + key);
    return std::nullopt;
}

}  // namespace

// store_ and tokens_ read options_, not the moved-from parameter. This needs options_ to be
// declared ahead of them in the class, since members are initialised in order of declaration.
StorageService::StorageService(StorageOptions options)
    : options_(std::move(options)), store_(options_.root), tokens_(options_.token_ttl_ms, api::system_now_ms) {}

// Paths come without a leading slash. "oss" and "oss/a" are handled, while "ossuary" is not.
bool StorageService::handles(const http::Request& request) {
    return request.path == kPrefix || request.path.rfind(std::string(kPrefix) + "/", 0) == 0;
}

// Decides from the method and path alone. A mkfile request gets no file, because mkfile reads its
// list of handles from request.body.
std::optional<std::string> StorageService::spool_target(const http::Request& head) {
    if (!handles(head)) return std::nullopt;
    const bool block = head.method == "POST" && head.path.rfind("oss/mkblk/", 0) == 0;
    const bool form = head.method == "POST" && head.path == kPrefix;
    const bool put = head.method == "PUT";
    if (!block && !form && !put) return std::nullopt;
    return store_.temp_file().string();
}

void StorageService::add_routes(api::Router& router) {
    // The provider option picks one of two replies: for "minio" a ready address whose token is
    // good for one key, otherwise a token for all keys below the scene, with the client choosing
    // the name.
    router.add("GET", "system/anyTenant/ossToken", api::Access::User, [this](api::Context& ctx) {
        const auto& request = ctx.request();
        const std::string domain = options_.public_url + "/" + std::string(kPrefix);
        const std::string scene = std::string(request.query_param("scene").value_or("chat"));
        if (!valid_scene(scene)) throw api::ApiError(api::code::kBadRequest, "unknown upload scene \"" + scene + "\"");
        if (options_.provider == "minio") {
            std::string name = file_name_of(request.query_param("fileName").value_or("file"));
            if (name.empty()) name = "file";
            // The name is already reduced to its last segment, so "../x/cat.png" in scene chat
            // gives "chat/<milliseconds>_cat.png" and cannot leave the scene.
            const std::string key = scene + "/" + std::to_string(now_ms()) + "_" + name;
            // A ready address names its one key.
            const std::string token = tokens_.issue(ctx.uid(), key);
            return api::success_response(Json{{"uploadUrl", domain + "/" + encode_key(key) + "?token=" + token},
                                              {"downloadUrl", domain + "/" + encode_key(key)},
                                              {"objectKey", key}});
        }
        // The trailing "/" marks the grant as a prefix; form_upload looks for it to tell a prefix
        // from a single key.
        const std::string token = tokens_.issue(ctx.uid(), scene + "/");
        return api::success_response(
            Json{{"token", token}, {"domain", domain}, {"storagePrefix", scene}, {"region", "local"}});
    });
    // Reports the option that also decides the form of the ossToken reply.
    router.add("GET", "system/anyTenant/storage/provider", api::Access::Client,
               [this](api::Context&) { return api::success_response(Json{{"provider", options_.provider}}); });
}

// The headers are added after answer has turned exceptions into replies. Without them on errors
// too, the application's page could not read why an upload failed.
http::Response StorageService::handle(const http::Request& request) {
    http::Response r = answer(request);
    allow_the_app(request, r);
    return r;
}

http::Response StorageService::answer(const http::Request& request) {
    try {
        const std::string& path = request.path;
        // Answered before any path or token test, because a browser sends its preflight without
        // the credential.
        if (request.method == "OPTIONS") {
            http::Response r;
            r.status = 204;
            r.headers.emplace_back("Allow", "GET, HEAD, POST, PUT, OPTIONS");
            return r;
        }
        if (path == kPrefix) {
            if (request.method == "POST") return form_upload(request);
            return error_reply(405, "method not allowed");
        }
        // Needs a request that handles accepted: past the bare "oss" case the path has a slash
        // after the prefix, so this substr stays in range.
        std::string rest = path.substr(kPrefix.size() + 1);
        // The two block calls are matched by prefix ahead of plain keys. Other POSTs with a key in
        // the path fall through to 405.
        if (request.method == "POST" && rest.rfind("mkblk/", 0) == 0) return mkblk(request, rest.substr(6));
        if (request.method == "POST" && rest.rfind("mkfile/", 0) == 0) return mkfile(request, rest.substr(7));
        if (rest.empty()) return error_reply(404, "no such object");
        if (request.method == "PUT") return put(request, rest);
        if (request.method == "GET" || request.method == "HEAD") return download(request, rest);
        return error_reply(405, "method not allowed");
    } catch (const std::exception& e) {
        // The detail, which can hold disk paths, goes to the log; the client gets a fixed text.
        std::fprintf(stderr, "veko-devserver: %s /%s: %s\n", request.method.c_str(), request.path.c_str(), e.what());
        return error_reply(500, "storage failure");
    }
}

http::Response StorageService::mkblk(const http::Request& request, const std::string& length) {
    std::string why;
    // Any valid credential will do, as a block has no key yet; mkfile tests the key when the
    // blocks are joined.
    if (!tokens_.check(upload_token_of(request), why)) return error_reply(401, why);
    auto n = parse_u64(length);
    if (!n || *n == 0 || *n > kMaxBlock) return error_reply(400, "block length must be from 1 to 4194304");
    if (!request.body_file) return error_reply(400, "missing block body");
    std::error_code ec;
    auto got = fs::file_size(*request.body_file, ec);
    // Compares the announced length with the bytes that arrived, so a body cut short is not kept
    // as a block.
    if (ec || got != *n) return error_reply(400, "the block holds " + std::to_string(got) + " bytes, not " + length);
    std::string ctx = store_.keep_block(*request.body_file);
    // The file leaves the temporary folder here. expired_at is in seconds: milliseconds / 1000
    // plus 604800, which is seven days.
    return json_reply(200, Json{{"ctx", ctx}, {"offset", *n}, {"expired_at", now_ms() / 1000 + 7 * 24 * 3600}});
}

http::Response StorageService::mkfile(const http::Request& request, const std::string& rest) {
    std::string why;
    auto grant = tokens_.check(upload_token_of(request), why);
    if (!grant) return error_reply(401, why);
    // <size>/key/<encoded key>[/<further parameters>]
    auto slash = rest.find('/');
    // "10/key/Y2hhdC9hLnBuZw==" gives the size 10 and the key "chat/a.png". The npos test must
    // come before compare, which would throw for a position past the end.
    auto size = parse_u64(rest.substr(0, slash));
    if (!size || slash == std::string::npos || rest.compare(slash, 5, "/key/") != 0) {
        return error_reply(400, "expected mkfile/<size>/key/<encoded key>");
    }
    // A key in the standard alphabet may hold "/" itself; only named parameters end it.
    std::string encoded = rest.substr(slash + 5);
    // Cutting at each marker in turn leaves the text before the earliest one, whatever their
    // order.
    for (const char* param : {"/mimeType/", "/fname/", "/x:"}) {
        if (auto more = encoded.find(param); more != std::string::npos) encoded.resize(more);
    }
    auto key = base64_decode_any(encoded);
    if (!key || key->empty()) return error_reply(400, "the key is not Base64");
    if (auto refused = refuse_key(*grant, *key)) return *refused;

    std::vector<std::string> contexts;
    std::uint64_t total = 0;
    if (!request.body.empty()) {
        std::stringstream list(request.body);
        // The order of the handles in the body is the order of the bytes in the object. An empty
        // body leaves the total at 0, which fits only a size of 0 and stores an empty object.
        for (std::string ctx; std::getline(list, ctx, ',');) {
            // Also checks the form of the handle, which has to happen before join builds a path
            // from it.
            auto block = store_.block_size(ctx);
            if (!block) return error_reply(400, "unknown block " + ctx);
            total += *block;
            contexts.push_back(ctx);
        }
    }
    // Compared before joining, so a missing or repeated block is refused with nothing written and
    // the blocks still there for another try.
    if (total != *size) {
        return error_reply(400, "the blocks hold " + std::to_string(total) + " bytes, not " + std::to_string(*size));
    }
    // The type comes from the key, since a mimeType parameter was cut off above. The owner is the
    // user the token was issued to.
    if (!store_.join(*key, contexts, guess_type(*key), grant->uid)) return taken_reply(*key);
    return json_reply(200, Json{{"key", *key}, {"fsize", *size}});
}

// The token is a field of the form, so the body has to be read and parsed before the credential
// can be checked. The size test therefore comes first of all.
http::Response StorageService::form_upload(const http::Request& request) {
    if (!request.body_file) return error_reply(400, "missing form body");
    std::error_code ec;
    auto size = fs::file_size(*request.body_file, ec);
    if (ec) return error_reply(400, "missing form body");
    if (size > kMaxForm) return error_reply(413, "a form upload holds at most 64 MiB; upload larger files in blocks");
    auto boundary = boundary_of(header_or(request, "content-type"));
    if (!boundary) return error_reply(400, "expected a multipart/form-data body");
    // Must stay alive to the end of the method, as `file` and the data of the parts point into it.
    std::string body = read_range(*request.body_file, 0, size);
    auto parts = parse_form(body, *boundary);
    if (!parts) return error_reply(400, "malformed multipart body");
    std::optional<std::string> token, key;
    const FormPart* file = nullptr;
    for (const auto& part : *parts) {
        // Fields may come in any order; of a repeated one the last counts.
        if (part.name == "token") token = std::string(part.data);
        else if (part.name == "key") key = std::string(part.data);
        else if (part.name == "file") file = &part;
    }
    std::string why;
    auto grant = tokens_.check(token.value_or(""), why);
    if (!grant) return error_reply(401, why);
    if (!file) return error_reply(400, "the form has no file");
    if (!key || key->empty()) {
        // With the grant "chat/" and a file "a.png" the key becomes "chat/<milliseconds>_a.png"; a
        // grant for one key supplies that key itself. Either way the result still goes through
        // refuse_key.
        key = grant->keys.back() == '/'
                  ? grant->keys + std::to_string(now_ms()) + "_" + file_name_of(file->filename.value_or("file"))
                  : grant->keys;
    }
    if (auto refused = refuse_key(*grant, *key)) return *refused;
    std::string type = file->content_type.empty() ? guess_type(*key) : file->content_type;
    if (!store_.put_bytes(*key, std::string(file->data), type, grant->uid)) return taken_reply(*key);
    return json_reply(200, Json{{"key", *key}, {"fsize", file->data.size()}});
}

// The body file is moved into the store without being loaded into memory. When the key is another
// user's, the store removes that file.
http::Response StorageService::put(const http::Request& request, const std::string& key) {
    std::string why;
    auto grant = tokens_.check(upload_token_of(request), why);
    if (!grant) return error_reply(401, why);
    if (auto refused = refuse_key(*grant, key)) return *refused;
    if (!request.body_file) return error_reply(400, "missing body");
    if (!store_.put(key, *request.body_file, header_or(request, "content-type", guess_type(key)), grant->uid)) {
        return taken_reply(key);
    }
    return json_reply(200, Json{{"key", key}});
}

// Asks for no token. A stored object comes before a made one, so an upload under "ai/" hides the
// generated object of the same key.
http::Response StorageService::download(const http::Request& request, const std::string& key) {
    std::optional<StoredObject> stored = store_.find(key);
    std::optional<DemoObject> demo;
    if (!stored && key.rfind("demo/", 0) == 0) demo = demo_object(key.substr(5));
    if (!stored && key.rfind("ai/", 0) == 0) demo = generated_object(key.substr(3));
    if (!stored && !demo) return error_reply(404, "no such object: " + key);

    const std::uint64_t size = stored ? stored->size : demo->bytes.size();
    std::string type = stored ? stored->content_type : demo->content_type;
    if (type.empty()) type = guess_type(key);
    auto ask = parse_range(request.header("range"), size);

    http::Response r;
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The page test concerns uploads only; the type of a demo or generated object comes from the
    // server's own code, not from an uploader.
    if (demo || !renders_as_page(type)) {
        r.content_type = type;
    } else {
        // Kept as the uploader sent it, but only ever saved, never shown on this origin.
        r.content_type = "application/octet-stream";
        // The first header makes a browser save the file; should one display it all the same, the
        // sandbox gives it an origin of its own and runs no scripts.
        r.headers.emplace_back("Content-Disposition", "attachment");
        r.headers.emplace_back("Content-Security-Policy", "sandbox");
    }
    if (ask.unsatisfiable) {
        r.status = 416;
        // Tells the client the real size, so it can ask again with a range that fits.
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        r.body.clear();
        return r;
    }
    std::uint64_t first = 0, count = size;
    if (ask.range) {
        r.status = 206;
        first = ask.range->first;
        // Both ends count: 990 to 999 of 1000 gives 10 bytes and the header "bytes 990-999/1000".
        count = ask.range->last - ask.range->first + 1;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(ask.range->last) +
                                                    "/" + std::to_string(size));
    }
    if (request.method == "HEAD") {
        // The body stays empty for HEAD, so the length that a GET would send has to be stated.
        r.headers.emplace_back("Content-Length", std::to_string(count));
        return r;
    }
    // Only the bytes asked for are read from disk; a made object is already in memory and is cut
    // there.
    r.body = stored ? read_range(stored->file, first, count) : demo->bytes.substr(first, count);
    return r;
}

}  // namespace veko::devserver::storage
