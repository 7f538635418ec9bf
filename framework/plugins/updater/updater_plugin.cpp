// The updater: asks the configured endpoints in order for a release description, and when it
// describes a newer version, downloads the package for this platform with progress, checks its
// minisign signature over exactly the bytes it will install and that the signed comment names this
// version and platform, and puts it in place of the
// installed program (a temporary file beside it, renamed over it). Nothing is installed when any
// step fails, and never an older or the same version.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "plugins/common/plugin_util.h"
#include "plugins/http/curl_util.h"
#include "plugins/plugins.h"
#include "plugins/resources/page_resources.h"
#include "plugins/updater/minisign.h"
#include "plugins/updater/release.h"

namespace veko::fw::plugins {
namespace {

constexpr const char* kLog = "veko_fw::plugin::updater";
// Both limits apply to the body held in memory: 1 MiB for a description, 1 GiB for a package.
constexpr std::size_t kMaxDescriptionBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
constexpr long kDefaultCheckTimeoutMs = 30000;

// Gives the second half of the platform name. Variants of one family are folded together, such as
// i586 to i686 and armv7l to armv7; other names, x86_64 for instance, pass through as the kernel
// reports them.
std::string machine_arch() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    std::string m = u.machine;
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "i686";
    if (m.rfind("armv7", 0) == 0) return "armv7";
    if (m == "arm64") return "aarch64";
    return m;
}

// An HTTP error status is not a transfer failure: a 404 leaves `error` empty, so callers have to
// test both fields.
struct Fetched {
    long status = 0;
    std::string body;
    std::string error;  // a transfer failure; empty when an answer came
};

struct Transfer {
    std::string url;
    // Borrowed: the list must outlive the call to fetch.
    const curl::Headers* headers = nullptr;
    std::string proxy;
    long timeout_ms = 0;  // 0: no limit on the whole transfer (a stalled one still ends)
    std::size_t max_bytes = 0;
    bool allow_loopback_http = false;
    // Sees every chunk of the body as it arrives, and the announced length (-1 unknown) first.
    std::function<void(curl_off_t length)> on_start;
    std::function<void(std::size_t chunk)> on_chunk;
};

// What write_body needs, since libcurl hands it only one pointer. It borrows everything and lives
// on fetch's stack for one transfer.
struct Sink {
    Transfer* transfer;
    CURL* handle;
    std::string* body;
    bool started = false;
    bool too_large = false;
};

// Called by libcurl for each piece of the body; the unnamed size argument is always 1, so n is the
// byte count. Returning anything other than n makes libcurl abort the transfer.
std::size_t write_body(char* data, std::size_t, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (!sink->started) {
        sink->started = true;
        curl_off_t length = -1;
        // By the first piece of the body the response headers have been read, so the length is
        // known here if the server announced one.
        curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (sink->transfer->on_start) sink->transfer->on_start(length);
    }
    // Tested before the append, so the body never grows past max_bytes even when the server
    // announced no length or a wrong one.
    if (sink->body->size() + n > sink->transfer->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, n);
    if (sink->transfer->on_chunk) sink->transfer->on_chunk(n);
    return n;
}

// Runs one transfer to its end on the calling thread. The callbacks therefore run before it
// returns and may refer to the caller's locals.
Fetched fetch(Transfer transfer) {
    curl::global_init();
    Fetched out;
    CURL* h = curl_easy_init();
    if (!h) {
        out.error = "cannot start a transfer";
        return out;
    }
    // libcurl does not copy the header list, so this object has to stay alive until the transfer
    // is over.
    curl::HeaderList headers(transfer.headers ? *transfer.headers : curl::Headers{});
    Sink sink{&transfer, h, &out.body};
    curl_easy_setopt(h, CURLOPT_URL, transfer.url.c_str());
    // http only to this machine; redirects never leave https.
    bool loopback = transfer.allow_loopback_http && updater::is_loopback_http(transfer.url);
    // The scheme is enforced inside libcurl as well, so the address actually requested is held to
    // it, not only the one check_transport saw.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback ? "http" : "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, loopback ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "veko-updater");
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (transfer.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, transfer.timeout_ms);
    // Less than one byte per second for 60 seconds ends the transfer. For package downloads, which
    // set no total time, this is what stops a stalled server.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    if (!transfer.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, transfer.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // Must come before the test of rc: the abort from write_body also shows up there, as a general
    // write error that would hide the real reason.
    if (sink.too_large) {
        out.error = "the answer is too large";
    } else if (rc != CURLE_OK) {
        out.error = curl_easy_strerror(rc);
    } else if (!sink.started && transfer.on_start) {
        // write_body is not called when there is no body, so the start is reported here and a
        // listener still gets it.
        transfer.on_start(0);  // an empty body
    }
    curl_easy_cleanup(h);
    return out;
}

// Writes `bytes` beside `target` and renames them over it: the program file is either the old
// one or the whole new one. The new file keeps the old one's permissions.
std::optional<std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    struct stat st {};
    // Set-user-ID, set-group-ID and sticky bits are kept along with the permissions. When there is
    // no old file to ask, the new one becomes 0755.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // The temporary file has to be in the target's own directory, because rename works only within
    // one file system. For /opt/app/prog it is named like /opt/app/.prog.update-Ab12Cd.
    std::string temp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // mkostemp writes the chosen name back into `temp`, which the later steps use. It creates the
    // file readable and writable by its owner only, so the mode must be set afterwards.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return "cannot write the update beside " + target.string() + ": " + std::strerror(errno);
    auto fail = [&](const char* step) {
        // errno is read first because close and unlink may overwrite it.
        std::string why = std::string(step) + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return why;
    };
    // write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated, while a result of 0 counts as a failure because it would otherwise loop without
    // progress.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write the update");
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return fail("cannot set the update's permissions");
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // program's name on an incomplete file.
    if (::fsync(fd) != 0) return fail("cannot write the update to disk");
    ::close(fd);
    // A process still running the old program keeps its old file, since rename changes only what
    // the name refers to.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::string why = "cannot put the update in place: " + std::string(std::strerror(errno));
        ::unlink(temp.c_str());
        return why;
    }
    // Syncing the directory makes the rename itself last through a crash. A failure here is not
    // reported, because the new file is already in place.
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return std::nullopt;
}

// A release the page may download and install.
struct UpdateResource : Resource {
    updater::Release release;
    // The headers the page gave to check, sent again with the package download.
    curl::Headers headers;
    std::string proxy;
    std::mutex mutex;  // one download or install at a time
    // Set only by the "download" command, and only after download returns: a failed attempt throws
    // first and leaves the earlier value as it was.
    std::optional<std::string> package;  // downloaded and verified
};

// Lets a page update the program in steps. "check" registers an UpdateResource and answers with
// its id; the other commands find the resource by that id and work on it under its mutex. setup
// must run before any command, since it fills in app_, resources_ and current_.
class UpdaterPlugin : public CommandPlugin {
public:
    explicit UpdaterPlugin(UpdaterOptions options) : options_(std::move(options)) {
        command("check", on_worker([this](const Invocation& call, const CommandScope&) { return check(call); }));
        command("download", on_worker([this](const Invocation& call, const CommandScope&) {
                    auto update = resource_arg<UpdateResource>(*resources_, call);
                    // Held for the whole transfer, so an install of the same update waits until
                    // the download has finished or failed.
                    std::lock_guard lock(update->mutex);
                    update->package = download(*update, progress_channel(call));
                    return OrderedJson();
                }));
        command("install", on_worker([this](const Invocation& call, const CommandScope&) {
                    auto update = resource_arg<UpdateResource>(*resources_, call);
                    std::lock_guard lock(update->mutex);
                    if (!update->package) throw PluginArgError("the update has not been downloaded");
                    install(*update, *update->package);
                    return OrderedJson();
                }));
        command("download_and_install", on_worker([this](const Invocation& call, const CommandScope&) {
                    auto update = resource_arg<UpdateResource>(*resources_, call);
                    std::lock_guard lock(update->mutex);
                    // Passes the package straight on without storing it in the resource, so a
                    // later "install" still needs its own "download".
                    auto package = download(*update, progress_channel(call));
                    install(*update, package);
                    return OrderedJson();
                }));
    }

    std::string name() const override { return "updater"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext& context) override {
        app_ = &app;
        resources_ = &app.resources();
        auto it = context.plugins.find("updater");
        // Going through text gives the plugin its own copy of the configuration, independent of
        // the context.
        if (it != context.plugins.end() && it->is_object()) built_in_ = Json::parse(it->dump());
        current_ = context.identity.version;
        // What the program sets takes precedence over what is detected. On a 64-bit ARM machine
        // the defaults give the platform "linux-aarch64".
        if (options_.target.empty()) options_.target = "linux";
        if (options_.arch.empty()) options_.arch = machine_arch();
        return std::nullopt;
    }

    std::string init_script() const override {
        // The page's side of the commands: a null answer from check stays null, anything else
        // becomes an Update carrying the answer's members, rid among them. A channel is made even
        // when the page passes no handler; its events are then dropped.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; const Channel = window.__VEKO__.core.Channel;
  const events = (onEvent) => new Channel((e) => { if (onEvent) onEvent(e); });
  class Update { constructor(m) { Object.assign(this, m); this.available = true; }
    download(onEvent) { return i("plugin:updater|download", { rid: this.rid, onEvent: events(onEvent) }); }
    install() { return i("plugin:updater|install", { rid: this.rid }); }
    downloadAndInstall(onEvent) { return i("plugin:updater|download_and_install", { rid: this.rid, onEvent: events(onEvent) }); }
    close() { return i("plugin:resources|close", { rid: this.rid }); } }
  window.__VEKO__.updater = { Update, check: async (options = {}) => { const m = await i("plugin:updater|check", options); return m ? new Update(m) : null; } }; })JS";
    }

private:
    // The configuration: the context's "updater" object, with what the program supplies on top.
    Json configuration() const {
        // Built anew on each call, so a check and a later download each see what the program
        // supplies at that moment. The merge is shallow: a supplied "endpoints" replaces the
        // built-in list as a whole.
        Json config = built_in_.is_object() ? built_in_ : Json::object();
        if (options_.configuration) {
            Json supplied = options_.configuration(*app_);
            if (!supplied.is_object()) throw PluginArgError("the updater is not configured");
            for (const auto& [key, value] : supplied.items()) config[key] = value;
        }
        // Only a literal false switches the updater off; a missing "active" means on.
        if (config.contains("active") && config["active"] == false) throw PluginArgError("the updater is not active");
        return config;
    }

    // Asks the endpoints in order until one gives a valid description, and that one decides: if it
    // is not newer than the running version the answer is null, and later endpoints are not asked.
    // Otherwise the release is stored as a resource for the other commands.
    OrderedJson check(const Invocation& call) {
        const Json& args = call.args();
        auto config = configuration();
        std::vector<std::string> endpoints;
        if (config.contains("endpoints") && config["endpoints"].is_array()) {
            for (const auto& e : config["endpoints"]) {
                if (e.is_string()) endpoints.push_back(e.get<std::string>());
            }
        }
        if (endpoints.empty()) throw PluginArgError("the updater has no endpoints");
        // All endpoints are tested before the first request, so one bad address fails the check
        // even if an earlier endpoint would have answered.
        for (const auto& e : endpoints) {
            if (auto refused = updater::check_transport(e, options_.allow_loopback_http)) throw PluginArgError(*refused);
        }
        key(config);  // a broken key fails the check, before anything is fetched

        auto headers = curl::headers_arg(args.value("headers", Json()), "headers");
        auto timeout = plugin_args::optional_number(args, "timeout");
        auto proxy = plugin_args::optional_string(args, "proxy").value_or("");
        auto target = plugin_args::optional_string(args, "target").value_or(options_.target);
        auto platform = target + "-" + options_.arch;
        auto current = updater::parse_version(current_);
        if (!current) throw PluginArgError("the program's version is not a version: " + current_);

        // A copy, because Accept belongs only to the description request; the resource keeps the
        // page's headers without it.
        curl::Headers request_headers = headers;
        request_headers.emplace_back("Accept", "application/json");
        bool nothing_new = false;
        for (const auto& endpoint : endpoints) {
            // For version 1.4.0, "/{{target}}/{{arch}}/{{current_version}}" becomes
            // "/linux/x86_64/1.4.0".
            auto url = updater::substitute(endpoint, current_, target, options_.arch);
            Transfer t;
            t.url = url;
            t.headers = &request_headers;
            t.proxy = proxy;
            // A timeout that is missing, zero or negative falls back to 30 seconds.
            t.timeout_ms = timeout && *timeout > 0 ? static_cast<long>(*timeout) : kDefaultCheckTimeoutMs;
            t.max_bytes = kMaxDescriptionBytes;
            t.allow_loopback_http = options_.allow_loopback_http;
            auto got = fetch(std::move(t));
            // 204 is one address's "nothing new": the next address may still know of a release.
            if (got.error.empty() && got.status == 204) {
                nothing_new = true;
                continue;
            }
            // A failing endpoint is only logged, so that the next one gets its turn.
            if (!got.error.empty() || got.status < 200 || got.status >= 300) {
                VK_DEBUG(kLog, "no release description from {}: {}", url,
                         got.error.empty() ? "HTTP " + std::to_string(got.status) : got.error);
                continue;
            }
            std::string why;
            // With exceptions off, text that is not JSON parses to a discarded value. That is not
            // an object, so parse_release refuses it with an error text and the loop goes on.
            auto release = updater::parse_release(Json::parse(got.body, nullptr, false), platform, why);
            if (!release) {
                VK_DEBUG(kLog, "not a valid release description from {}: {}", url, why);
                continue;
            }
            // Never the same or an older version.
            if (updater::compare(release->version, *current) <= 0) return OrderedJson();
            // The package address comes from the answer and not from the configuration, so it has
            // to pass the same rule. A refusal ends the check and does not fall through to the
            // next endpoint.
            if (auto refused = updater::check_transport(release->url, options_.allow_loopback_http)) {
                throw PluginArgError(*refused);
            }
            auto update = std::make_shared<UpdateResource>();
            // `release` is moved from here; the lines below read update->release instead.
            update->release = std::move(*release);
            update->headers = headers;
            update->proxy = proxy;
            OrderedJson answer = OrderedJson::object();
            answer["rid"] = add_resource(*resources_, call, update);
            answer["currentVersion"] = current_;
            answer["version"] = update->release.version.text;
            answer["date"] = update->release.date.empty() ? OrderedJson() : OrderedJson(update->release.date);
            answer["body"] = update->release.notes;
            answer["rawJson"] = OrderedJson::parse(update->release.raw.dump());
            return answer;
        }
        // One 204 is enough for "no update" even if the other endpoints failed. The error is
        // thrown only when no endpoint gave a usable answer.
        if (nothing_new) return OrderedJson();
        throw PluginArgError("Could not fetch a valid release JSON from the remote");
    }

    // Throws when the key is missing, not a string or malformed, so the caller gets a usable key
    // or no result at all.
    minisign::PublicKey key(const Json& config) const {
        std::string error;
        auto text = config.value("pubkey", Json()).is_string() ? config["pubkey"].get<std::string>() : std::string();
        if (text.empty()) throw PluginArgError("the updater has no public key");
        auto key = minisign::parse_public_key(text, error);
        if (!key) throw PluginArgError("the updater's public key is not valid: " + error);
        return *key;
    }

    // Progress is optional: a missing or unreadable channel id gives no channel, and the download
    // runs without events.
    static std::optional<Channel> progress_channel(const Invocation& call) {
        auto value = call.args().value("onEvent", Json());
        if (!value.is_string()) return std::nullopt;
        auto id = Channel::parse_id(value.get<std::string>());
        return id ? std::optional<Channel>(call.channel(*id)) : std::nullopt;
    }

    // The package, once its signature has been checked over exactly these bytes.
    std::string download(UpdateResource& update, std::optional<Channel> events) {
        auto send = [&](OrderedJson e) {
            if (events) events->send(e);
        };
        // timeout_ms stays 0, since a large package may take long over a slow line; the connect
        // and stall limits in fetch still apply.
        Transfer t;
        t.url = update.release.url;
        t.headers = &update.headers;
        t.proxy = update.proxy;
        t.max_bytes = kMaxPackageBytes;
        t.allow_loopback_http = options_.allow_loopback_http;
        t.on_start = [&](curl_off_t length) {
            // An unknown length (-1) and a length of 0 are both sent as null.
            send({{"event", "Started"}, {"data", {{"contentLength", length > 0 ? OrderedJson(length) : OrderedJson()}}}});
        };
        t.on_chunk = [&](std::size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
        auto got = fetch(std::move(t));
        // Progress events may already have gone out by now. A failure from here on reaches the
        // page as the command's error, without a "Finished" event.
        if (!got.error.empty()) throw PluginArgError("failed to download the update: " + got.error);
        if (got.status < 200 || got.status >= 300) {
            throw PluginArgError("failed to download the update: HTTP " + std::to_string(got.status));
        }
        std::string why;
        auto signature = minisign::parse_signature(update.release.signature, why);
        if (!signature) throw PluginArgError("the update's signature is not valid: " + why);
        // The key is read from the configuration again, so a key changed since the check is the
        // one that counts. This must come before the next test: the trusted comment means
        // something only once the signature over it has been verified.
        if (auto refused = minisign::verify(key(configuration()), *signature, got.body)) {
            VK_WARN(kLog, "refused the update to {}: {}", update.release.version.text, *refused);
            throw PluginArgError("the update's signature is not valid: " + *refused);
        }
        // Ties the signed bytes to this release: a package correctly signed as 1.0.0 is refused
        // when the description calls it 2.0.0.
        if (auto refused = updater::check_signed_release(signature->trusted_comment, update.release)) {
            VK_WARN(kLog, "refused the update to {}: {}", update.release.version.text, *refused);
            throw PluginArgError("the update's signature is not valid: " + *refused);
        }
        send({{"event", "Finished"}});
        // The body is a member of a local, which is not moved on return by itself; without the
        // move a package of up to 1 GiB would be copied.
        return std::move(got.body);
    }

    // Expects a package that download has already verified and does not look at the signature
    // again. The version is compared once more, so this step refuses an older or equal release on
    // its own account.
    void install(const UpdateResource& update, const std::string& package) {
        auto current = updater::parse_version(current_);
        if (!current || updater::compare(update.release.version, *current) <= 0) {
            throw PluginArgError("refused to install " + update.release.version.text + " over " + current_);
        }
        // A path set by the program wins over the detected one.
        auto target = options_.install_path.empty() ? program::installed_path() : options_.install_path;
        if (target.empty()) throw PluginArgError("cannot tell where the program is installed");
        if (auto failed = replace_file(target, package)) throw PluginArgError("failed to install the update: " + *failed);
        VK_INFO(kLog, "installed version {} at {}", update.release.version.text, target.string());
    }

    UpdaterOptions options_;
    // Both pointers are borrowed from the application in setup and are null until then.
    AppHandle* app_ = nullptr;
    ResourceTable* resources_ = nullptr;
    Json built_in_;
    // The version the running program was built with, set once in setup. It does not change after
    // an install, so later checks still compare with the running version.
    std::string current_;
};

}  // namespace

std::shared_ptr<Plugin> updater(UpdaterOptions options) { return std::make_shared<UpdaterPlugin>(std::move(options)); }

}  // namespace veko::fw::plugins
