// "upload": sends a local file to an address (POST) or saves what an address answers into a
// local file, with progress on a channel.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "plugins/common/plugin_util.h"
#include "plugins/http/curl_util.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

struct Transfer {
    std::FILE* file = nullptr;
    std::optional<Channel> progress;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Starting at -1 makes a first count of 0 bytes look like a change, so it is still reported.
    curl_off_t last = -1;
    std::string reply;
    bool uploading = false;
};

// curl calls this many times with the same count, so only a changed count in the direction of the
// transfer goes to the channel. Returning 0 lets the transfer go on.
int on_progress(void* data, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
    auto* t = static_cast<Transfer*>(data);
    curl_off_t now = t->uploading ? ul_now : dl_now;
    curl_off_t total = t->uploading ? ul_total : dl_total;
    if (!t->progress || now == t->last) return 0;
    t->last = now;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t->start).count();
    OrderedJson message;
    message["progress"] = static_cast<std::uint64_t>(now);
    message["progressTotal"] = static_cast<std::uint64_t>(total);
    // The speed is the average since the Transfer was made, not the current rate: 5,000,000 bytes
    // after 2 seconds give 2,500,000. The test avoids dividing by zero.
    message["transferSpeed"] = seconds > 0 ? static_cast<std::uint64_t>(now / seconds) : 0;
    t->progress->send(message);
    return 0;
}

// curl compares the returned byte count with what it handed over. A short write, as on a full
// disk, therefore ends the transfer with an error that transfer() throws.
std::size_t to_file(char* data, std::size_t size, std::size_t n, void* t) {
    return std::fwrite(data, size, n, static_cast<Transfer*>(t)->file) * size;
}

// The answer to an upload is a short text; a longer one is cut off while it arrives.
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

std::size_t to_reply(char* data, std::size_t size, std::size_t n, void* t) {
    auto& reply = static_cast<Transfer*>(t)->reply;
    // The subtraction cannot wrap, because this test keeps the reply at or below the limit. With
    // 4,194,000 of the 4,194,304 bytes held, a chunk of 304 still fits, while one of 305 returns 0
    // and makes curl fail the request.
    if (size * n > kMaxReplyBytes - reply.size()) return 0;
    reply.append(data, size * n);
    return size * n;
}

std::size_t from_file(char* data, std::size_t size, std::size_t n, void* t) {
    return std::fread(data, size, n, static_cast<Transfer*>(t)->file);
}

// A missing `onProgress` means a silent transfer, while a value that does not parse as a channel
// id is an argument error.
std::optional<Channel> progress_channel(const Invocation& call) {
    auto value = plugin_args::optional_string(call.args(), "onProgress");
    if (!value) return std::nullopt;
    auto id = Channel::parse_id(*value);
    if (!id) throw PluginArgError("invalid channel value \"" + *value + "\"");
    return call.channel(*id);
}

OrderedJson transfer(const Invocation& call, bool uploading) {
    const Json& args = call.args();
    auto url = plugin_args::string(args, "url");
    fs::path path = plugin_args::string(args, "filePath");
    if (!path.is_absolute()) throw PluginArgError("invalid args `filePath`: expected an absolute path");
    auto headers = curl::headers_arg(args.value("headers", Json()), "headers");
    Transfer t;
    t.uploading = uploading;
    // This comes before the file is opened because it can throw: a bad channel must not leave an
    // open handle or a download target already truncated by "wb".
    t.progress = progress_channel(call);
    t.file = std::fopen(path.c_str(), uploading ? "rb" : "wb");
    if (!t.file) throw PluginArgError("failed to open `" + path.string() + "`: " + std::strerror(errno));
    curl::global_init();
    CURL* h = curl_easy_init();
    curl::HeaderList list(headers, {"Expect"});
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the limit to http and https has to cover their targets as well as
    // the first address.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Transfers run on worker threads, where curl's signal-based timeouts must not be used.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    // curl calls the progress function only when this option is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (uploading) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &from_file);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        // No body pointer is set, so curl reads the body through from_file and takes its length
        // from here.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ec ? 0 : size));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_reply);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_file);
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // Buffered data may reach the disk only now, so a download can still fail here. The result is
    // kept and checked last, letting a curl or status error be reported first.
    bool closed = std::fclose(t.file) == 0;
    if (rc != CURLE_OK) throw PluginArgError("error sending request for url (" + url + "): " + curl_easy_strerror(rc));
    if (status >= 400) throw PluginArgError("request failed with status code " + std::to_string(status));
    if (!closed) throw PluginArgError("failed to write `" + path.string() + "`");
    return uploading ? OrderedJson(t.reply) : OrderedJson();
}

class UploadPlugin : public CommandPlugin {
public:
    UploadPlugin() {
        command("upload", on_worker([](const Invocation& call, const CommandScope&) { return transfer(call, true); }));
        command("download", on_worker([](const Invocation& call, const CommandScope&) { return transfer(call, false); }));
    }
    std::string name() const override { return "upload"; }
    // The script always creates a channel, even without a progress handler, so calls made through
    // it always carry `onProgress`.
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; const Channel = window.__VEKO__.core.Channel;
  const channel = (fn) => { const c = new Channel(); if (fn) c.onmessage = fn; return c; };
  window.__VEKO__.upload = {
    upload: (url, filePath, progressHandler, headers) => i("plugin:upload|upload", { url, filePath, headers: headers || {}, onProgress: channel(progressHandler) }),
    download: (url, filePath, progressHandler, headers) => i("plugin:upload|download", { url, filePath, headers: headers || {}, onProgress: channel(progressHandler) }) }; })JS";
    }
};

}  // namespace

std::shared_ptr<Plugin> upload() { return std::make_shared<UploadPlugin>(); }

}  // namespace veko::fw::plugins
