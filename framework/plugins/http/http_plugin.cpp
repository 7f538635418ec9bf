// "http": fetch for pages, outside the web view's own network stack. A request is made (fetch),
// sent (fetch_send answers once the headers are in), and its body streamed to the page over a
// channel (fetch_read_body); fetch_cancel stops it at any point. Every address, redirects
// included, must pass the call's scope.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "bridge/origins.h"
#include "core/base64.h"
#include "core/http_status.h"
#include "core/text.h"
#include "plugins/common/plugin_util.h"
#include "plugins/http/curl_util.h"
#include "plugins/plugins.h"
#include "plugins/resources/page_resources.h"
#include "runtime/task_pool.h"

namespace veko::fw::plugins {
namespace {

constexpr const char* kCancelled = "Request cancelled";
// A body that nobody reads yet is held up to this size; the transfer waits beyond it.
constexpr std::size_t kMaxBuffered = 8u << 20;

// An empty username means no login is sent to the proxy, and an empty no_proxy leaves libcurl's
// own setting alone.
struct Proxy {
    std::string url, username, password, no_proxy;
};

// What a page asked for, fixed once the Fetch is made. A body that is absent differs from one that
// is empty: the latter is still sent, with length 0. A connect timeout of 0 keeps libcurl's
// default, and max_redirections of 0 hands a redirect answer to the page as it is. The plugin must
// fill in max_body_bytes, since at 0 the first body byte is refused.
struct RequestConfig {
    std::string method = "GET";
    std::string url;
    curl::Headers headers;
    std::optional<std::vector<std::uint8_t>> body;
    long connect_timeout_ms = 0;
    long max_redirections = 20;
    std::optional<Proxy> http_proxy, https_proxy;
    std::size_t max_body_bytes = 0;
};

// Takes a plain address or an object with url, basicAuth and noProxy; null means no proxy. If
// basicAuth is an object, both its username and password are read as required texts.
std::optional<Proxy> proxy_entry(const Json& value) {
    if (value.is_null()) return std::nullopt;
    Proxy p;
    if (value.is_string()) {
        p.url = value.get<std::string>();
        return p;
    }
    if (!value.is_object()) throw PluginArgError("invalid args `clientConfig.proxy`: expected an address or {url}");
    p.url = plugin_args::string(value, "url");
    if (auto auth = value.find("basicAuth"); auth != value.end() && auth->is_object()) {
        p.username = plugin_args::string(*auth, "username");
        p.password = plugin_args::string(*auth, "password");
    }
    p.no_proxy = plugin_args::optional_string(value, "noProxy").value_or("");
    return p;
}

// Lower case, so that "HTTPS:" compares equal to "https"; empty when the address has no colon.
std::string scheme_of(const std::string& url) {
    auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : to_lower(std::string_view(url).substr(0, colon));
}

// One request of a page, from its making to the end of its body.
class Fetch : public Resource, public std::enable_shared_from_this<Fetch> {
public:
    explicit Fetch(RequestConfig config) : config_(std::move(config)) {}

    // Closing the resource ends its transfer too, so a request does not run on after its page has
    // let go of it.
    void close() override { cancel(); }

    void cancel() {
        Answers answers;
        {
            std::lock_guard lock(mutex_);
            // The flag stops the worker at its next callback, and the notify wakes it if it waits
            // in on_body for room. The waiting calls are answered right here, without waiting for
            // the transfer to end; the worker's own finish then finds body_done_ set and does
            // nothing.
            cancelled_ = true;
            cv_.notify_all();
            finish_locked(kCancelled, answers);
        }
        for (auto& a : answers) a();
    }

    // Sends the request on a worker; `sent` is answered with the response head.
    void send(const Invocation& sent, const CommandScope& scope, const std::string& user_agent) {
        {
            std::lock_guard lock(mutex_);
            // A Fetch can be sent once. A cancel that came before the send is honoured here, so no
            // transfer is started for it.
            if (started_) throw PluginArgError("the request was already sent");
            if (cancelled_) throw PluginArgError(kCancelled);
            started_ = true;
            sent_ = sent;
        }
        // The worker holds its own reference, so the object lives until run returns even if the
        // resource is dropped meanwhile. Scope and user agent are captured by copy, because the
        // references end with the command.
        runtime::spawn([self = shared_from_this(), scope, user_agent] { self->run(scope, user_agent); });
    }

    // Streams the body to `channel` (Base64 chunks, then null) and answers `reader` at its end;
    // without a channel the whole body is the answer.
    void check_readable() {
        // Lets the caller refuse a read before it sets anything up for it. read_body makes the
        // same tests again, because the lock is released between the two calls.
        std::lock_guard lock(mutex_);
        if (!started_) throw PluginArgError("the request was not sent yet");
        if (reader_) throw PluginArgError("the body is already being read");
    }

    void read_body(const Invocation& reader, std::optional<Channel> channel) {
        Answers answers;
        {
            std::lock_guard lock(mutex_);
            if (!started_) throw PluginArgError("the request was not sent yet");
            if (reader_) throw PluginArgError("the body is already being read");
            // From here on a second read is refused, also after the body has ended, since reader_
            // is not reset.
            reader_ = reader;
            channel_ = std::move(channel);
            if (channel_) {
                // What was buffered before the page began to read goes out first and under the
                // lock, so on_body cannot send a newer chunk ahead of it.
                while (!chunks_.empty()) {
                    channel_->send(OrderedJson(base64::encode(chunks_.front())));
                    buffered_ -= chunks_.front().size();
                    chunks_.pop_front();
                }
            }
            // A transfer held back by a full buffer waits for a channel among other things, so it
            // has to be woken once one is set.
            cv_.notify_all();
            // If the transfer ended before anyone read, finish_locked found no reader to answer,
            // so the answer is made here.
            if (body_done_) answer_reader_locked(answers);
        }
        for (auto& a : answers) a();
    }

private:
    // libcurl calls this for each header line, with the blank line that ends a head passed as a
    // line of its own. The text is not zero-terminated, hence the explicit length.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        auto* f = static_cast<Fetch*>(self);
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) {
            // The end of a head: the status is known before the first body byte, so a redirect's
            // body is skipped.
            long code = 0;
            // The callback is given only the Fetch, so the handle comes from current_, which
            // perform sets before it starts the transfer.
            curl_easy_getinfo(f->current_, CURLINFO_RESPONSE_CODE, &code);
            f->status_ = code;
            f->redirect_to_.clear();
            bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
            // With max_redirections at 0 nothing is resolved, so the redirect answer counts as the
            // final one and its body reaches the page.
            if (redirect && f->config_.max_redirections > 0) {
                for (const auto& [name, value] : f->head_headers_) {
                    if (curl::same_name(name, "location")) f->redirect_to_ = resolve(f->url_, value);
                }
            }
            // A redirect status without a readable Location is not followed either; it is treated
            // as the final answer.
            f->redirecting_ = !f->redirect_to_.empty();
        } else if (line.rfind("HTTP/", 0) == 0) {
            // A new status line (after an interim answer or a redirect) starts a new head.
            f->head_headers_.clear();
            // The reason is what follows the second space: in "HTTP/1.1 404 Not Found" the spaces
            // are at 8 and 12, which gives "Not Found". A status line without that part leaves it
            // empty, and head_ready fills in a standard phrase.
            auto sp = line.find(' ');
            auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
            f->head_reason_ = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
        } else if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
            // Leading blanks are not part of the value, and a value of blanks alone becomes empty.
            // The bytes a server sends need not be UTF-8, but the JSON answer must be, hence
            // utf8_lossy.
            auto value = line.substr(colon + 1);
            auto first = value.find_first_not_of(" \t");
            value = first == std::string::npos ? std::string() : value.substr(first);
            f->head_headers_.emplace_back(line.substr(0, colon), utf8_lossy(value));
        }
        return size * n;
    }

    // A Location relative to the address it came from; empty when it cannot be read.
    static std::string resolve(const std::string& base, const std::string& location) {
        CURLU* u = curl_url();
        std::string out;
        char* full = nullptr;
        // Setting a second address on a handle that already holds one resolves it against the
        // first: base path /x/y with location z gives /x/z, while a full address replaces the
        // base. The order of the two calls is therefore essential.
        if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
            out = full;
        }
        // The pointer is still null if any step failed, which curl_free accepts.
        curl_free(full);
        curl_url_cleanup(u);
        return out;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
        auto* f = static_cast<Fetch*>(self);
        std::size_t bytes = size * n;
        // Reporting the bytes as taken lets the redirect's transfer end normally, without counting
        // them towards the limit or passing them to the page.
        if (f->redirecting_) return bytes;
        // Written as a subtraction so that it cannot overflow: received_ never exceeds the limit,
        // while a sum might wrap. With a limit of 100 and 60 received, a chunk of 50 is more than
        // the 40 left. Returning 0 makes libcurl fail, and perform uses too_large_ to give the
        // real reason.
        if (bytes > f->config_.max_body_bytes - f->received_) {
            f->too_large_ = true;
            return 0;
        }
        f->received_ += bytes;
        // The first body bytes of the final answer show that its head is complete, so the send is
        // answered before any body is passed on. This comes before the lock because head_ready
        // takes the same mutex, which is not recursive.
        f->head_ready();
        std::unique_lock lock(f->mutex_);
        if (f->cancelled_) return 0;
        if (f->channel_) {
            f->channel_->send(OrderedJson(base64::encode(std::string_view(data, bytes))));
            return bytes;
        }
        // Blocking here stops libcurl from reading on, which slows the server down instead of
        // filling memory. The test looks at what is held before the new chunk, so the buffer may
        // pass the limit by one chunk: 8388000 bytes held plus 16384 more makes 8404384.
        f->cv_.wait(lock, [f] { return f->cancelled_ || f->channel_ || f->buffered_ < kMaxBuffered; });
        if (f->cancelled_) return 0;
        // The channel may have arrived during the wait. read_body has by then sent all buffered
        // chunks, so sending this one directly keeps the order.
        if (f->channel_) {
            f->channel_->send(OrderedJson(base64::encode(std::string_view(data, bytes))));
        } else {
            f->chunks_.emplace_back(data, bytes);
            f->buffered_ += bytes;
        }
        return bytes;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* f = static_cast<Fetch*>(self);
        std::lock_guard lock(f->mutex_);
        // A result other than 0 makes libcurl abort. It calls this regularly even when no data
        // moves, so a cancel also takes effect while connecting or waiting for the server.
        return f->cancelled_ ? 1 : 0;
    }

    // The head of the final response is complete: the send is answered.
    void head_ready() {
        std::lock_guard lock(mutex_);
        // Called for each body chunk and once more at the end, but only the first call answers.
        // After a cancel head_sent_ is already set by finish_locked, so the send is not answered
        // twice.
        if (head_sent_ || !sent_) return;
        head_sent_ = true;
        OrderedJson head;
        head["status"] = status_;
        // HTTP/2 sends no reason text, so the standard phrase for the status stands in for it.
        head["statusText"] = head_reason_.empty() ? std::string(http_reason_phrase(status_)) : utf8_lossy(head_reason_);
        // The address of the last hop, which differs from the requested one after a redirect.
        head["url"] = url_;
        OrderedJson headers = OrderedJson::array();
        for (const auto& [k, v] : head_headers_) headers.push_back(OrderedJson::array({k, v}));
        head["headers"] = std::move(headers);
        head["rid"] = nullptr;
        sent_->resolve(std::move(head));
    }

    void run(const CommandScope& scope, const std::string& user_agent) {
        curl::global_init();
        url_ = config_.url;
        // Method, headers and body are copied because redirects change them from hop to hop, while
        // config_ stays as the page gave it.
        std::string method = config_.method;
        auto headers = config_.headers;
        auto body = config_.body;
        for (long hop = 0;; ++hop) {
            auto failed = perform(method, headers, body, user_agent);
            if (failed) {
                finish(*failed);
                return;
            }
            if (!redirect_to_.empty()) {
                // hop counts the redirects already followed. With a limit of 2, the answers at
                // hops 0 and 1 may redirect, and a redirect at hop 2 is the error.
                if (hop >= config_.max_redirections) {
                    finish("error sending request for url (" + url_ + "): too many redirects");
                    return;
                }
                // The fetch command checked only the first address, so each redirect target has to
                // be checked before it is contacted.
                if (!scope.allows_url(redirect_to_)) {
                    finish("url not allowed on the configured scope: " + redirect_to_);
                    return;
                }
                // 303, and 301/302 after a POST, turn into a GET without a body (as browsers do).
                if (status_ == 303 || ((status_ == 301 || status_ == 302) && method == "POST")) {
                    // A HEAD stays a HEAD, since its caller expects no body. Redirects by 307 and
                    // 308 skip this block and repeat the method and the body unchanged.
                    if (method != "HEAD") method = "GET";
                    body.reset();
                    // These headers describe the body that has just been dropped and would be
                    // wrong on a request without one.
                    std::erase_if(headers, [](const auto& h) {
                        return curl::same_name(h.first, "content-type") || curl::same_name(h.first, "content-length");
                    });
                }
                // Credentials stay with the origin they were meant for: a move to plain http on the same
                // host would send them in clear.
                if (origin_of(redirect_to_) != origin_of(url_)) {
                    // The headers are taken out of the running copy, so they stay out for later
                    // hops, even if one of them leads back to the first origin.
                    std::erase_if(headers, [](const auto& h) {
                        return curl::same_name(h.first, "authorization") || curl::same_name(h.first, "cookie");
                    });
                }
                // Assigned last, because the origin test above still needs the address that sent
                // the redirect.
                url_ = redirect_to_;
                continue;
            }
            // An answer without a body never reaches on_body, so its head is given here. It must
            // come before finish, which would otherwise reject the unanswered send as cancelled.
            head_ready();
            finish("");
            return;
        }
    }

    // One hop. nullopt on a completed transfer (redirect_to_ says whether another hop follows).
    std::optional<std::string> perform(const std::string& method, const curl::Headers& headers,
                                       const std::optional<std::vector<std::uint8_t>>& body, const std::string& user_agent) {
        // The callbacks leave the state of the previous hop behind; without this reset an old
        // redirect target could send run round the loop again.
        redirect_to_.clear();
        redirecting_ = false;
        head_headers_.clear();
        head_reason_.clear();
        CURL* h = curl_easy_init();
        if (!h) return std::string("error sending request: cannot start a transfer");
        // libcurl adds a form Content-Type to request bodies and may add an Expect header to
        // larger ones. Both are left out unless the page set them.
        curl::HeaderList list(headers, {"Content-Type", "Expect"});
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // run follows redirects itself, so that it can check the scope and drop headers between
        // the hops.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        bool ua_set = false;
        for (const auto& hd : headers) ua_set = ua_set || curl::same_name(hd.first, "user-agent");
        if (!ua_set) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        if (config_.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, config_.connect_timeout_ms);
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (body || method == "POST") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            // libcurl does not copy these bytes, so the body must stay alive and unchanged through
            // the transfer; run's local copy does. The empty text is there because a null pointer
            // would make libcurl read the body from its read callback instead.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : "");
            // Setting the post fields turns the request into a POST, so another method has to be
            // put back by name: a PUT with 3 bytes is sent as a POST in form but with PUT on the
            // request line.
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // Chosen again for each hop, since a redirect can change the scheme. If no proxy was
        // given, no option is set and libcurl's own rules apply, such as the proxy environment
        // variables.
        const auto& proxy = scheme_of(url_) == "https" ? config_.https_proxy : config_.http_proxy;
        if (proxy) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy->url.c_str());
            if (!proxy->username.empty()) {
                curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
            }
            if (!proxy->no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Fetch::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Fetch::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        // libcurl does not call the progress function while this option is at its default of 1,
        // and cancelling an idle transfer depends on that call.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Fetch::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        status_ = 0;
        // Frees the handle on each return below. It is declared after the header list and so
        // destroyed before it, which keeps the list alive as long as the handle that refers to it.
        struct Guard {
            CURL* h;
            ~Guard() { curl_easy_cleanup(h); }
        } guard{h};
        current_ = h;
        CURLcode rc = curl_easy_perform(h);
        current_ = nullptr;
        {
            // Tested before the result code, because a cancel makes libcurl fail as well and its
            // own error text would hide the cause. The size test below comes before it for the
            // same reason.
            std::lock_guard lock(mutex_);
            if (cancelled_) return std::string(kCancelled);
        }
        if (too_large_) {
            return "error reading the body of " + url_ + ": it is larger than the " + std::to_string(config_.max_body_bytes) +
                   " bytes a response may hold";
        }
        if (rc != CURLE_OK) {
            return "error sending request for url (" + url_ + "): " + curl_easy_strerror(rc);
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        status_ = code;
        return std::nullopt;
    }

    void finish(const std::string& error) {
        Answers answers;
        {
            std::lock_guard lock(mutex_);
            finish_locked(error, answers);
        }
        for (auto& a : answers) a();
    }

    // Answers are given once the lock is released: answering the body's reader closes the
    // request, which takes the lock again.
    using Answers = std::vector<std::function<void()>>;

    // The transfer ended (error empty: completely); whoever waits is answered.
    void finish_locked(const std::string& error, Answers& answers) {
        // The first end counts. After a cancel the worker still reports its own end, which must
        // not replace the error or answer anyone again.
        if (body_done_) return;
        body_done_ = true;
        error_ = error;
        // A request that ends before its head was given still owes an answer to the send, so the
        // page's promise does not stay open.
        if (sent_ && !head_sent_) {
            head_sent_ = true;
            answers.push_back([sent = *sent_, text = error.empty() ? std::string(kCancelled) : error] { sent.reject_text(text); });
        }
        // With no reader yet, the error and the buffered chunks stay here until read_body asks for
        // them.
        if (reader_) answer_reader_locked(answers);
        cv_.notify_all();
    }

    void answer_reader_locked(Answers& answers) {
        if (reader_answered_) return;
        reader_answered_ = true;
        // The answers run after the lock is released, so they carry copies of the reader and the
        // text and do not touch the members.
        const Invocation reader = *reader_;
        // After an error the channel gets no closing null; the rejected call tells the page, so a
        // broken body is not taken for a complete one.
        if (!error_.empty()) {
            answers.push_back([reader, text = error_] { reader.reject_text(text); });
            return;
        }
        if (channel_) {
            // The null goes out before the call is resolved. The page's script closes its stream
            // on it.
            channel_->send(OrderedJson());
            answers.push_back([reader] { reader.resolve(OrderedJson()); });
            return;
        }
        std::string all;
        // The chunks are joined before encoding, because Base64 pieces encoded one by one could
        // have padding in the middle of the text.
        for (auto& c : chunks_) all += c;
        chunks_.clear();
        buffered_ = 0;
        answers.push_back([reader, body = base64::encode(all)] { reader.resolve(OrderedJson(body)); });
    }

    RequestConfig config_;
    // Guards the state that page calls and the transfer thread share: the flags, the two waiting
    // calls, the channel, the chunks with their size, and the error.
    std::mutex mutex_;
    std::condition_variable cv_;
    // Each flag goes from false to true and is not set back, so a Fetch serves one request and its
    // calls are answered once.
    bool started_ = false, cancelled_ = false, head_sent_ = false, body_done_ = false, reader_answered_ = false;
    std::optional<Invocation> sent_, reader_;
    std::optional<Channel> channel_;
    std::deque<std::string> chunks_;
    // The sum of the sizes in chunks_, to be changed together with it; the wait in on_body relies
    // on it.
    std::size_t buffered_ = 0;
    std::string error_;
    // Owned by the transfer thread.
    std::size_t received_ = 0;
    bool too_large_ = false;
    CURL* current_ = nullptr;
    std::string url_, redirect_to_, head_reason_;
    bool redirecting_ = false;
    long status_ = 0;
    curl::Headers head_headers_;
};

RequestConfig read_config(const Json& args) {
    const Json& c = plugin_args::require(args, "clientConfig");
    if (!c.is_object()) throw PluginArgError("invalid args `clientConfig`: expected an object");
    RequestConfig config;
    config.method = plugin_args::optional_string(c, "method").value_or("GET");
    // The method is compared with "GET", "HEAD" and "POST" later, with case taken into account, so
    // "post" has to become "POST" here.
    for (auto& ch : config.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The method is written into the request line, where a blank or a line break would end it
    // early.
    if (config.method.empty() || config.method.find_first_of(" \t\r\n") != std::string::npos) {
        throw PluginArgError("invalid args `clientConfig.method`: not an HTTP method");
    }
    config.url = plugin_args::string(c, "url");
    auto scheme = scheme_of(config.url);
    // An address without a colon has an empty scheme and is refused here as well.
    if (scheme != "http" && scheme != "https") {
        throw PluginArgError("invalid args `clientConfig.url`: scheme `" + scheme + "` is not supported");
    }
    config.headers = curl::headers_arg(c.value("headers", Json()), "clientConfig.headers");
    // Null counts as no body, which is what the page's script sends for an empty one.
    if (c.contains("data") && !c["data"].is_null()) config.body = bytes_arg(c, "data");
    if (auto t = plugin_args::optional_number(c, "connectTimeout")) config.connect_timeout_ms = static_cast<long>(*t);
    if (auto r = plugin_args::optional_number(c, "maxRedirections")) config.max_redirections = static_cast<long>(*r);
    if (auto p = c.find("proxy"); p != c.end() && p->is_object()) {
        auto all = proxy_entry(p->value("all", Json()));
        config.http_proxy = proxy_entry(p->value("http", Json()));
        config.https_proxy = proxy_entry(p->value("https", Json()));
        // An entry for the scheme wins over "all": with "all" set to A and "https" to B, plain
        // http goes through A and https through B.
        if (!config.http_proxy) config.http_proxy = all;
        if (!config.https_proxy) config.https_proxy = all;
    }
    return config;
}

class HttpPlugin : public CommandPlugin {
public:
    explicit HttpPlugin(HttpOptions options) : options_(std::move(options)) {
        command("fetch", [this](const Invocation& call, const CommandScope& scope) {
            auto config = read_config(call.args());
            // The scope is checked before a resource is made, so a refused address leaves nothing
            // behind in the table.
            if (!scope.allows_url(config.url)) throw PluginArgError("url not allowed on the configured scope: " + config.url);
            for (const auto& [name, value] : config.headers) {
                for (const auto& reserved : options_.reserved_headers) {
                    // Compared without regard to case, as HTTP does, so another spelling of a
                    // reserved name is refused too.
                    if (curl::same_name(name, reserved)) {
                        throw PluginArgError("the header `" + name + "` is reserved for the program's own requests");
                    }
                }
            }
            // The limit comes from the program's options and not from the page's arguments.
            config.max_body_bytes = options_.max_body_bytes;
            // Nothing is sent yet: the page gets an id, which it needs for cancelling while
            // fetch_send is still waiting.
            call.resolve(add_resource(*resources_, call, std::make_shared<Fetch>(std::move(config))));
        });
        command("fetch_send", [this](const Invocation& call, const CommandScope& scope) {
            resource_arg<Fetch>(*resources_, call)->send(call, scope, user_agent_);
        });
        command("fetch_read_body", [this](const Invocation& call, const CommandScope&) {
            auto fetch = resource_arg<Fetch>(*resources_, call);
            fetch->check_readable();
            std::optional<Channel> channel;
            // Without a channel the whole body comes back as one Base64 text in the answer to this
            // call.
            if (auto value = plugin_args::optional_string(call.args(), "streamChannel")) {
                auto id = Channel::parse_id(*value);
                if (!id) throw PluginArgError("invalid channel value \"" + *value + "\"");
                channel = call.channel(*id);
            }
            // The resource is done with once its body has been handed over.
            auto rid = call.args()["rid"].get<ResourceId>();
            auto table = resources_;
            Invocation reader(call.command(), call.args(), call.window_label(), call.origin(),
                              [call, table, rid](InvokeResponse r) {
                                  table->drop(rid);
                                  if (r.ok) call.resolve(std::move(r.value));
                                  else call.reject(std::move(r.value));
                              });
            fetch->read_body(reader, std::move(channel));
        });
        command("fetch_cancel", [this](const Invocation& call, const CommandScope&) {
            close_resource(*resources_, call, plugin_args::require(call.args(), "rid"));
            call.resolve(Json());
        });
    }

    std::string name() const override { return "http"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext& context) override {
        // The commands use this pointer, so setup must have run before a page calls them; the
        // table belongs to the application.
        resources_ = &app.resources();
        user_agent_ = context.identity.product_name + "/" + context.identity.version;
        // Done here so that libcurl is set up before a worker starts its first transfer; the later
        // call in run then has no effect.
        curl::global_init();
        return std::nullopt;
    }

    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; const Channel = window.__VEKO__.core.Channel;
  const b64 = (buffer) => { const u = new Uint8Array(buffer); let s = "";
    for (let k = 0; k < u.length; k += 0x8000) s += String.fromCharCode.apply(null, u.subarray(k, k + 0x8000)); return btoa(s); };
  const unb64 = (s) => { const t = atob(s); const u = new Uint8Array(t.length); for (let k = 0; k < t.length; k++) u[k] = t.charCodeAt(k); return u; };
  const cancelled = () => new DOMException("Request cancelled", "AbortError");
  // The web view cannot read a Request whose form holds files (nor always a Blob body), so such
  // bodies are turned into bytes here, a form with its own boundary.
  const quoted = (s) => String(s).replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
  async function formBytes(form) {
    const boundary = "----veko" + Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
    const enc = new TextEncoder(); const parts = [];
    for (const [name, value] of form.entries()) {
      let head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"";
      if (typeof value === "string") { parts.push(enc.encode(head + "\r\n\r\n" + value + "\r\n")); continue; }
      head += "; filename=\"" + quoted(value.name ?? "blob") + "\"\r\nContent-Type: " + (value.type || "application/octet-stream") + "\r\n\r\n";
      parts.push(enc.encode(head), new Uint8Array(await value.arrayBuffer()), enc.encode("\r\n"));
    }
    parts.push(enc.encode("--" + boundary + "--\r\n"));
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0)); let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return { bytes: out, type: "multipart/form-data; boundary=" + boundary };
  }
  async function readableInit(init) {
    const body = init.body;
    if (body instanceof FormData) {
      const { bytes, type } = await formBytes(body);
      const headers = new Headers(init.headers); headers.set("Content-Type", type);
      return { ...init, body: bytes, headers };
    }
    if (body instanceof Blob) {
      const headers = new Headers(init.headers);
      if (body.type && !headers.has("Content-Type")) headers.set("Content-Type", body.type);
      return { ...init, body: new Uint8Array(await body.arrayBuffer()), headers };
    }
    return init;
  }
  async function fetch(input, init = {}) {
    const signal = init.signal;
    if (signal && signal.aborted) throw cancelled();
    const { maxRedirections, connectTimeout, proxy } = init;
    const request = new Request(input, await readableInit(init));
    const buffer = await request.arrayBuffer();
    const clientConfig = { method: request.method, url: request.url, headers: Array.from(request.headers.entries()),
      data: buffer.byteLength ? b64(buffer) : null, maxRedirections, connectTimeout, proxy };
    const rid = await i("plugin:http|fetch", { clientConfig });
    let done = false;
    const abort = () => { if (!done) i("plugin:http|fetch_cancel", { rid }).catch(() => {}); };
    if (signal) signal.addEventListener("abort", abort, { once: true });
    let head;
    try { head = await i("plugin:http|fetch_send", { rid }); }
    catch (e) { done = true; if (signal && signal.aborted) throw cancelled(); throw new TypeError(String(e)); }
    const empty = [101, 103, 204, 205, 304].includes(head.status) || request.method === "HEAD";
    if (empty) {
      i("plugin:http|fetch_read_body", { rid }).then(() => { done = true; }, () => { done = true; });
      const response = new Response(null, { status: head.status, statusText: head.statusText, headers: head.headers });
      Object.defineProperty(response, "url", { value: head.url });
      return response;
    }
    const body = new ReadableStream({
      start(controller) {
        const channel = new Channel((m) => { if (m === null) controller.close(); else controller.enqueue(unb64(m)); });
        i("plugin:http|fetch_read_body", { rid, streamChannel: channel }).then(() => { done = true; },
          (e) => { done = true; controller.error(signal && signal.aborted ? cancelled() : new TypeError(String(e))); });
      },
      cancel() { abort(); },
    });
    const response = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(response, "url", { value: head.url });
    return response;
  }
  window.__VEKO__.http = { fetch }; })JS";
    }

private:
    HttpOptions options_;
    ResourceTable* resources_ = nullptr;
    std::string user_agent_ = "veko";
};

}  // namespace

std::shared_ptr<Plugin> http(HttpOptions options) { return std::make_shared<HttpPlugin>(std::move(options)); }

}  // namespace veko::fw::plugins
