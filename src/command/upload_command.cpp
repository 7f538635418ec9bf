/*
 * Sends a local file to an HTTP upload service and reports progress on a channel. Both entry
 * points resolve the path, open the file, take its length once and send through a Transfer.
 * qiniu_upload_resumable posts the file block by block, collects the context from each reply and
 * names them all, in order, in a closing mkfile request. upload_file_put streams the file as one
 * PUT body, which libcurl pulls out of PutBody. The length taken at the start is the one declared
 * to the service, so a file that shrinks during the upload makes it fail.
 */
#include "command/upload_command.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/files_meta.h"
#include "common/json_read.h"

namespace veko::upload {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Tests against the room that is left, so the sum itself cannot wrap: with `b` = 5 and `a` one
// below the maximum, `a` is greater than the maximum minus 5 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// The system's text of an error number, as it is shown after our step texts.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// ---- files ------------------------------------------------------------------------------------

class File {
public:
    File() = default;
    // Takes ownership: the destructor closes the descriptor.
    explicit File(int fd) : fd_(fd) {}
    // The source is left with -1, so only one of the two objects closes the descriptor.
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

Result<File, std::string> open_file(const std::filesystem::path& path) {
    // Opened without waiting, then refused unless a regular file: a named pipe or a device would
    // hold the upload open for as long as nothing writes to it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unexpected("Failed to open file: " + os_error(errno));
    // Owned from here on, so the early return below closes it.
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return unexpected(std::string("Failed to open file: not a regular file"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Asks the open descriptor and not the path, so the length belongs to the file being read even if
// the path is replaced meanwhile.
Result<std::uint64_t, std::string> file_length(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return unexpected("Failed to read file metadata: " + os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// One read(2), retried only when a signal interrupted it; -errno on failure.
ssize_t read_once(int fd, std::uint8_t* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        // The error number is returned negated, so callers need not read errno later, when another
        // call may have changed it. Zero means end of file, and a count below `len` is a normal
        // result.
        if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
    }
}

// Fills `len` bytes; the error is the text after "Failed to read file: ".
std::optional<std::string> read_exact(int fd, std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        // A read may return less than asked for, so each round continues behind the bytes already
        // received.
        ssize_t n = read_once(fd, buf + got, len - got);
        if (n < 0) return os_error(static_cast<int>(-n));
        // The file ended before `len` bytes, which happens when it was cut after its length was
        // taken.
        if (n == 0) return std::string("early eof");
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// ---- HTTP ---------------------------------------------------------------------------------------

void curl_init_once() {
    // The global setup runs for the first Transfer only, also when several threads start an upload
    // at the same moment.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Token characters of RFC 9110: a name with a blank, a colon or a line break would change the
// request's framing.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') return true;
        // Setting bit 0x20 folds capitals onto small letters: 'A' is 0x41 and becomes 0x61, 'a'.
        // The neighbours '@' and '[' become 0x60 and 0x7B, just outside the range.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Visible characters, blanks and tabs, and bytes above 0x7F.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Without the cast, a byte above 0x7F could be negative where char is signed and would
        // then count as a control character.
        auto c = static_cast<unsigned char>(ch);
        // Carriage return and line feed fall under 0x20, so a value cannot start another header
        // line.
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// An upload service answers with a short JSON text; more than this is refused while it arrives.
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // The body never grows past the limit, so the subtraction cannot wrap. With 4194000 bytes
    // held, 304 more fit and 305 are refused. Returning fewer bytes than were offered makes
    // libcurl stop with CURLE_WRITE_ERROR, which Transfer::send turns into its own text.
    if (size * count > kMaxReplyBytes - body->size()) return 0;
    body->append(data, size * count);
    return size * count;
}

// One libcurl handle for one call: every request of the call reuses its connection.
class Transfer {
public:
    explicit Transfer(const UploadTimeouts& timeouts) : timeouts_(timeouts) {
        curl_init_once();
        // May give null; the constructor does not report it, send does.
        easy_ = curl_easy_init();
    }
    ~Transfer() {
        if (easy_) curl_easy_cleanup(easy_);
    }
    // A copy would hold the same handle and clean it up a second time.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    struct Reply {
        long status = 0;
        std::string body;
    };

    using BodySetup = std::function<void(CURL*)>;

    // Sends one request. Headers are (name, value) pairs checked here; the error is the HTTP
    // client's text.
    Result<Reply, std::string> send(const char* method, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const BodySetup& body, std::optional<std::chrono::milliseconds> total_timeout,
                                    const std::function<std::optional<std::string>()>& body_error = {}) {
        // A reply with any HTTP status counts as success here, 404 and 500 included; the error
        // side is for requests that could not be built or completed. Callers test the status
        // themselves.
        if (!easy_) return unexpected(std::string("failed to initialise the HTTP client"));
        // CURLOPT_CURLU stores the pointer and does not copy the URL, so this handle has to live
        // until the transfer is over.
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
        if (!parsed) return unexpected(std::string("out of memory"));
        // Parsing first means that a malformed URL is reported before any connection is opened.
        if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
            return unexpected(fmt::format("builder error: invalid URL \"{}\": {}", url, curl_url_strerror(uc)));
        }

        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
        bool expect_given = false;
        for (const auto& [name, value] : headers) {
            if (!valid_header_name(name)) return unexpected(fmt::format("builder error: invalid HTTP header name \"{}\"", name));
            if (!valid_header_value(value)) {
                return unexpected(fmt::format("builder error: invalid HTTP header value for \"{}\"", name));
            }
            // Header names ignore case, so "expect" from the caller counts as well and keeps the
            // line below from being added.
            if (strcasecmp(name.c_str(), "expect") == 0) expect_given = true;
            // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;"
            // is its form for sending one with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list.reset(curl_slist_append(list.release(), line.c_str()));
        }
        // libcurl would add "Expect: 100-continue" to large bodies and wait for the interim answer.
        if (!expect_given) list.reset(curl_slist_append(list.release(), "Expect:"));

        // Clears the options of the previous request but keeps the open connection for reuse.
        // Every option must be set after this line.
        curl_easy_reset(easy_);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Reply reply;
        curl_easy_setopt(easy_, CURLOPT_CURLU, parsed.get());
        // Any other scheme that libcurl knows, such as file or ftp, fails the transfer.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which would disturb other threads of
        // the process.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
        // The transfer is given up when it stays below this rate for the whole low-speed time. A
        // large file may therefore take as long as it needs while data keeps moving;
        // `total_timeout` adds a fixed limit only where a caller gives one.
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, timeouts_.low_speed_bytes);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.low_speed_time.count()));
        if (total_timeout) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout->count()));
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list.get());
        // Replaces only the method word of the request; how the body travels is decided by the
        // options that `body` sets.
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
        // Runs after the reset, which would otherwise wipe its options. Whatever buffers it hands
        // to libcurl must stay alive until curl_easy_perform returns.
        body(easy_);

        CURLcode rc = curl_easy_perform(easy_);
        // The handle outlives this call and `errbuf` does not, so the pointer is taken back.
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        if (rc != CURLE_OK) {
            // When the body callback aborts, libcurl only knows that it was aborted, so the reason
            // kept by the body takes precedence.
            if (body_error) {
                if (auto own = body_error()) return unexpected(*own);
            }
            if (rc == CURLE_WRITE_ERROR) {
                return unexpected(fmt::format("the reply is larger than the {} bytes it may hold", kMaxReplyBytes));
            }
            // libcurl may leave the buffer empty, in which case the general text for the code is
            // used.
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return unexpected(text);
        }
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }

private:
    CURL* easy_ = nullptr;
    UploadTimeouts timeouts_;
};

// ---- replies ------------------------------------------------------------------------------------

// The top-level keys of a reply object, so that a key given twice is refused like a missing one.
Result<Json, std::string> parse_reply(const std::string& body, const char* wanted) {
    // Repeats are counted during the parse because the finished object holds just one value per
    // key.
    int seen = 0;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 is the outermost object. In {"a": {"ctx": 1}, "ctx": "x"} the inner "ctx" is at
        // depth 2, so the count is 1 and the reply is accepted.
        if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == wanted) {
            ++seen;
        }
        // True keeps the element, so the callback counts without filtering anything.
        return true;
    };
    Json value;
    try {
        value = Json::parse(body, callback);
    } catch (const Json::exception& e) {
        std::string_view what = e.what();
        // Cuts the library's own tag off the message: "[json.exception.parse_error.101] parse
        // error at ..." becomes "parse error at ...".
        if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return unexpected(fmt::format("error decoding response body: {}", what));
    }
    if (seen > 1) return unexpected(fmt::format("error decoding response body: duplicate field `{}`", wanted));
    return value;
}

// A reply's member `name`: from an object, or the one element of an array (the record read by
// position); nullptr when the object has none.
Result<const Json*, std::string> reply_member(const Json& value, const char* name, const char* record) {
    if (value.is_object()) {
        auto it = value.find(name);
        // The pointer leads into `value`, so the caller must keep that alive while using it. A
        // null pointer is not an error here; the caller decides whether the member may be absent.
        return it == value.end() ? nullptr : &*it;
    }
    if (value.is_array()) {
        if (value.size() == 1) return &value[0];
        return unexpected(fmt::format("error decoding response body: invalid length {}, expected struct {} with 1 element",
                                      value.size(), record));
    }
    return unexpected(fmt::format("error decoding response body: invalid type: {}, expected struct {}",
                                  json_read::describe(value), record));
}

// A member that must be a text when present; nullopt when absent (or null, when `optional`).
Result<std::optional<std::string>, std::string> reply_text(const std::string& body, const char* name, const char* record,
                                                           bool optional) {
    auto value = parse_reply(body, name);
    if (!value) return unexpected(value.error());
    auto member = reply_member(*value, name, record);
    if (!member) return unexpected(member.error());
    // The two callers differ on null: for "key" it counts as absent, while for "ctx" it goes on to
    // the type check below and is an error.
    if (!*member || (optional && (*member)->is_null())) return std::optional<std::string>{};
    if (!(*member)->is_string()) {
        return unexpected(fmt::format("error decoding response body: invalid type: {}, expected a string",
                                      json_read::describe(**member)));
    }
    // Copied out, because the parsed reply ends with this function.
    return std::optional<std::string>((*member)->get<std::string>());
}

// QiniuMkblkResponse: {"ctx": text} or ["ctx"].
Result<std::string, std::string> read_mkblk(const std::string& body) {
    auto ctx = reply_text(body, "ctx", "QiniuMkblkResponse", false);
    if (!ctx) return unexpected(ctx.error());
    // An absent "ctx" has to fail the block, as mkfile needs one context for each block.
    if (!*ctx) return unexpected(std::string("error decoding response body: missing field `ctx`"));
    return std::move(**ctx);
}

// QiniuMkfileResponse: {"key": text or null, …} or [key].
Result<std::optional<std::string>, std::string> read_mkfile(const std::string& body) {
    return reply_text(body, "key", "QiniuMkfileResponse", true);
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would otherwise make a huge number of
    // it.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// MD5 of the blocks as they are read, so the file is read once.
class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
    void update(const std::uint8_t* data, std::size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
    // Finishes the digest, so it is called once, after the last update.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        std::string out;
        // Two digits per byte with a leading zero: 0x0A is written "0a", and the 16 bytes of an
        // MD5 always give 32 characters.
        for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// send does not turn on following of redirects, so a 302 arrives here as it is and counts as a
// failure.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

OrderedJson upload_progress(std::uint64_t progress_total, std::uint64_t total) {
    OrderedJson progress = OrderedJson::object();
    progress["progressTotal"] = progress_total;
    progress["total"] = total;
    return progress;
}

Result<std::filesystem::path, std::string> resolve_upload_path(const fw::AppHandle& app, const std::string& path,
                                                               const std::optional<std::string>& base_dir) {
    // An absolute path is taken as it stands and `base_dir` is not even looked at, so an unknown
    // base name is refused only together with a relative path.
    if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
    // Without a base the path stays relative and is opened against the working directory of the
    // process.
    if (!base_dir) return std::filesystem::path(path);
    const std::string& b = *base_dir;
    fw::PathResult dir;
    if (b == "AppCache" || b == "appCache" || b == "app_cache") {
        dir = app.app_cache_dir();
    } else if (b == "AppData" || b == "appData" || b == "app_data") {
        dir = app.app_data_dir();
    } else {
        return unexpected("Unsupported baseDir: " + b + ", expected AppCache/AppData");
    }
    if (!dir.ok()) return unexpected("Failed to resolve file path: " + dir.error);
    std::filesystem::path joined = dir.path / path;
    // A relative path picked against a base folder must not climb out of it ("../", a link).
    std::error_code ec;
    // weakly_canonical resolves links and ".." and accepts a tail that does not exist yet. The
    // base is resolved too, since it may itself lie behind a link and would then not match the
    // file's resolved path.
    auto base = std::filesystem::weakly_canonical(dir.path, ec);
    // Skipped after a failure, because a second call would overwrite the error that is reported
    // below.
    auto full = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(joined, ec);
    if (ec) return unexpected("Failed to resolve file path: " + ec.message());
    // Compares whole path components, not characters, so "/data/app2/x" does not count as being
    // inside "/data/app".
    auto [base_end, full_it] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // A base that ends in a slash has an empty last component, which matches nothing in the file's
    // path; reaching exactly that one counts as a full match.
    bool inside = base_end == base.end() || (std::next(base_end) == base.end() && base_end->empty());
    if (!inside) {
        return unexpected("Failed to resolve file path: " + path + " is outside the " + b + " directory");
    }
    return joined;
}

// Forms the object's name in one of three ways. With scene "chat", start 1000 and name "a.png", a
// file of one block or less becomes "chat/1000_a.png"; with deduplication, account "u1" and a
// digest it becomes "chat/u1/", the digest and ".png". A larger file has its start time in the
// name as well, and the storage prefix may replace the scene.
std::string build_upload_object_key(std::string_view scene, const std::optional<std::string>& account,
                                    const std::optional<std::string>& storage_prefix, bool enable_deduplication,
                                    std::uint64_t file_size, std::uint64_t block_size, std::string_view file_name,
                                    std::uint64_t start_ms, const std::optional<std::string>& md5_hex) {
    // Size is decided first, so deduplication has no effect above one block. An empty prefix is
    // treated like an absent one.
    if (file_size > block_size) {
        std::string_view prefix = storage_prefix && !storage_prefix->empty() ? std::string_view(*storage_prefix) : scene;
        return fmt::format("{}/{}_{}", prefix, start_ms, file_name);
    }
    if (enable_deduplication && account && md5_hex) {
        auto dot = file_name.rfind('.');
        // Only the last extension counts: "a.tar.gz" gives "gz". A name without a dot is used
        // whole, so "README" gives the digest followed by ".README".
        std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
        return fmt::format("{}/{}/{}.{}", scene, *account, *md5_hex, ext);
    }
    return fmt::format("{}/{}_{}", scene, start_ms, file_name);
}

CommandResult qiniu_upload_resumable(const fw::AppHandle& app, const ResumableArgs& args, const fw::Channel& on_progress,
                                     const UploadTimeouts& timeouts) {
    auto path = resolve_upload_path(app, args.path, args.base_dir);
    if (!path) return unexpected(path.error());
    auto file_name = files_meta::file_name(path->native());
    if (!file_name) return unexpected(std::string("Failed to determine file name"));
    // An absent scene becomes "chat"; an empty one that was given stays empty.
    const std::string scene = args.scene.value_or("chat");
    std::string upload_domain = args.domain;
    while (!upload_domain.empty() && upload_domain.back() == '/') upload_domain.pop_back();

    auto file = open_file(*path);
    if (!file) return unexpected(file.error());
    auto size = file_length(*file);
    if (!size) return unexpected(size.error());
    const std::uint64_t file_size = *size;
    // Taken once before the first block, so the key carries the start of the upload however long
    // it lasts.
    const std::uint64_t start_ms = now_ms();

    std::optional<Md5> md5;
    // The same conditions under which build_upload_object_key uses a digest; the two must change
    // together, or the hash is computed for nothing or lacking where the key wants it.
    if (args.enable_deduplication && file_size <= kBlockSize && args.account) md5.emplace();

    Transfer transfer(timeouts);
    const std::vector<std::pair<std::string, std::string>> block_headers = {
        {"Content-Type", "application/octet-stream"}, {"Authorization", "UpToken " + args.token}};
    std::vector<std::string> contexts;
    std::vector<std::uint8_t> buffer;
    std::uint64_t uploaded = 0;
    // An empty file skips the loop: no block is posted, no progress is reported, and mkfile is
    // sent with size 0 and an empty body.
    while (uploaded < file_size) {
        // Only the last block may be shorter: with blocks of 4 MiB, a file of 10 MiB goes out as
        // 4, 4 and 2.
        const std::size_t n = static_cast<std::size_t>(std::min(file_size - uploaded, kBlockSize));
        buffer.assign(n, 0);
        if (auto err = read_exact(file->fd(), buffer.data(), n)) return unexpected("Failed to read file: " + *err);
        if (md5) md5->update(buffer.data(), n);

        auto reply = transfer.send(
            "POST", fmt::format("{}/mkblk/{}", upload_domain, n), block_headers,
            [&](CURL* easy) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                // libcurl keeps this pointer without copying the data, so `buffer` may not change
                // until send returns; the next round refills it only after that.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, buffer.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
            },
            std::nullopt);
        // One failed block ends the whole upload. Nothing is retried, and the contexts collected
        // so far go away with this call.
        if (!reply) return unexpected("Upload request failed: " + reply.error());
        if (!is_2xx(reply->status)) {
            return unexpected(fmt::format("mkblk failed with status {}: {}", status_text(reply->status), reply->body));
        }
        auto ctx = read_mkblk(reply->body);
        if (!ctx) return unexpected("Failed to parse mkblk response: " + ctx.error());
        contexts.push_back(std::move(*ctx));
        // Counted and reported only after the service has accepted the block and its context was
        // read, so progress never runs ahead of the service.
        uploaded = saturating_add(uploaded, n);
        on_progress.send(upload_progress(uploaded, file_size));
    }
    // clear alone would keep the capacity; with shrink_to_fit the block's memory can be given back
    // before the closing request.
    buffer.clear();
    buffer.shrink_to_fit();

    std::optional<std::string> digest;
    // Taken after the loop, when every byte has gone through update.
    if (md5) digest = md5->hex();
    const std::string key = build_upload_object_key(scene, args.account, args.storage_prefix, args.enable_deduplication,
                                                    file_size, kBlockSize, *file_name, start_ms, digest);
    std::string joined;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        // Contexts are joined in the order of their blocks, "a,b,c" for three, since that order
        // tells the service how to put the file together.
        if (i) joined += ',';
        joined += contexts[i];
    }
    // The object-storage protocol reads the key in the path as URL-safe Base64.
    const std::string encoded_key = base64::encode(key, base64::Alphabet::UrlSafe);
    // This body is only the short list of contexts, so the request gets a fixed time limit, which
    // the block requests do not have.
    auto reply = transfer.send(
        "POST", fmt::format("{}/mkfile/{}/key/{}", upload_domain, file_size, encoded_key),
        {{"Content-Type", "text/plain"}, {"Authorization", "UpToken " + args.token}},
        [&](CURL* easy) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, joined.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(joined.size()));
        },
        timeouts.finalize_total);
    if (!reply) return unexpected("Finalize request failed: " + reply.error());
    if (!is_2xx(reply->status)) {
        return unexpected(fmt::format("mkfile failed with status {}: {}", status_text(reply->status), reply->body));
    }
    auto answered = read_mkfile(reply->body);
    if (!answered) return unexpected("Failed to parse mkfile response: " + answered.error());
    // The key named by the service wins; the one computed here is the answer when the reply has
    // none or null.
    return OrderedJson(answered->value_or(key));
}

namespace {

// The PUT body: the file read in chunks of up to 4 MiB, each reported before libcurl sends it.
struct PutBody {
    // Borrowed from the File in upload_file_put, which closes it; it must stay open until the
    // transfer ends.
    int fd = -1;
    std::uint64_t file_size = 0;
    // Bytes taken from the file so far, which can be ahead of what has gone over the network.
    std::uint64_t uploaded = 0;
    const fw::Channel* progress = nullptr;
    std::vector<std::uint8_t> chunk;
    // The bytes from `chunk_pos` up to `chunk_len` are still to be handed over. Both start at 0,
    // so the first call reads from the file.
    std::size_t chunk_len = 0;
    std::size_t chunk_pos = 0;
    // Set before each abort; Transfer::send fetches it through `body_error` and reports it in
    // place of libcurl's general text.
    std::optional<std::string> error;

    // libcurl takes a plain function pointer, so this passes the call on to the object given as
    // CURLOPT_READDATA.
    static std::size_t read(char* out, std::size_t size, std::size_t count, void* user) {
        return static_cast<PutBody*>(user)->next(out, size * count);
    }

    // Hands over at most `room` bytes, reading the file again only when the previous chunk is used
    // up. Returning 0 ends the body, so a file that stops early has to abort instead.
    std::size_t next(char* out, std::size_t room) {
        if (chunk_pos == chunk_len) {
            const std::uint64_t left = file_size - std::min(uploaded, file_size);
            // One byte more than the declared rest tells a file that grew from one that ends here.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, left + 1));
            // May give less than `want`; that is no error, since the next call works out the rest
            // anew from `uploaded`.
            ssize_t n = read_once(fd, chunk.data(), want);
            if (n < 0) {
                error = os_error(static_cast<int>(-n));
                return CURL_READFUNC_ABORT;
            }
            if (n == 0) {
                if (left > 0) {
                    error = fmt::format("request body ended after {} of {} bytes: early eof", uploaded, file_size);
                    return CURL_READFUNC_ABORT;
                }
                return 0;
            }
            // With 10 bytes left, up to 11 are requested. Getting 11 means that the file has
            // grown, and the chunk is dropped before any of it is handed to libcurl.
            if (static_cast<std::uint64_t>(n) > left) {
                error = fmt::format("request body is longer than its declared length of {} bytes", file_size);
                return CURL_READFUNC_ABORT;
            }
            chunk_len = static_cast<std::size_t>(n);
            chunk_pos = 0;
            uploaded = saturating_add(uploaded, chunk_len);
            progress->send(upload_progress(uploaded, file_size));
        }
        // When libcurl offers less room than the chunk holds, the rest waits for later calls: with
        // room for 2 MiB, a chunk of 4 MiB lasts for two.
        std::size_t take = std::min(room, chunk_len - chunk_pos);
        std::memcpy(out, chunk.data() + chunk_pos, take);
        chunk_pos += take;
        return take;
    }
};

}  // namespace

CommandResult upload_file_put(const fw::AppHandle& app, const std::string& url, const std::string& path,
                              const std::optional<std::string>& base_dir,
                              const std::map<std::string, std::string>& headers, const fw::Channel& on_progress,
                              const UploadTimeouts& timeouts) {
    auto resolved = resolve_upload_path(app, path, base_dir);
    if (!resolved) return unexpected(resolved.error());
    auto file = open_file(*resolved);
    if (!file) return unexpected(file.error());
    auto size = file_length(*file);
    if (!size) return unexpected(size.error());

    PutBody body;
    body.fd = file->fd();
    body.file_size = *size;
    body.progress = &on_progress;
    // Allocated once at full block size and reused; next relies on it, as it reads up to that many
    // bytes without resizing.
    body.chunk.assign(static_cast<std::size_t>(kBlockSize), 0);

    std::vector<std::pair<std::string, std::string>> list(headers.begin(), headers.end());
    Transfer transfer(timeouts);
    // No total limit is given, as the time depends on the file's size; the low-speed rule in send
    // ends a transfer that has stalled.
    auto reply = transfer.send(
        "PUT", url, list,
        [&](CURL* easy) {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            // Declares the length up front. It is the same number that PutBody checks against, so
            // the declared and the delivered size cannot drift apart unnoticed while chunks are
            // read.
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.file_size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &PutBody::read);
            curl_easy_setopt(easy, CURLOPT_READDATA, &body);
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
        },
        std::nullopt, [&] { return body.error; });
    if (!reply) return unexpected("Upload request failed: " + reply.error());
    // The service's reply text goes into the error, as the only place where its reason is shown;
    // after a success the body is ignored and null is returned.
    if (!is_2xx(reply->status)) {
        return unexpected(fmt::format("Upload failed with status {}: {}", status_text(reply->status), reply->body));
    }
    return OrderedJson(nullptr);
}

}  // namespace veko::upload
