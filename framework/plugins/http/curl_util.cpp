/*
 * Checks request headers that come from pages, turns them into the list form libcurl takes, and
 * makes small bounded downloads. Headers pass through headers_arg first, which refuses names and
 * values that would break the header block, and HeaderList then writes them out as lines without
 * checking again. A HeaderList owns its lines, so it has to outlive the transfer that uses them.
 * The download shares only the one-time libcurl setup with the rest.
 */
#include "plugins/http/curl_util.h"

#include <cctype>
#include <mutex>

#include "bridge/plugin.h"

namespace veko::fw::plugins::curl {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

bool is_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (std::isalnum(c)) continue;
        // These are the signs HTTP allows in a header name besides letters and digits; a space, a
        // colon or a non-ASCII byte is refused.
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

void add(Headers& out, const std::string& name, const Json& value, const char* key) {
    if (!value.is_string()) throw PluginArgError(std::string("invalid args `") + key + "`: header values must be text");
    const auto& text = value.get_ref<const std::string&>();
    if (!is_token(name)) throw PluginArgError(std::string("invalid args `") + key + "`: invalid header name `" + name + "`");
    // A line break would start a further header line, and a zero byte would cut the value short
    // when HeaderList passes the line on as a C string.
    if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
        throw PluginArgError(std::string("invalid args `") + key + "`: the value of header `" + name + "` holds a line break");
    }
    out.emplace_back(name, text);
}

}  // namespace

Headers headers_arg(const Json& value, const char* key) {
    Headers out;
    if (value.is_null()) return out;
    if (value.is_object()) {
        // An object can hold a name once; a page that needs the same header twice has to use the
        // list form, which keeps repeats and their order.
        for (const auto& [name, v] : value.items()) add(out, name, v, key);
        return out;
    }
    if (!value.is_array()) throw PluginArgError(std::string("invalid args `") + key + "`: expected a list of [name, value]");
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
            throw PluginArgError(std::string("invalid args `") + key + "`: expected a list of [name, value]");
        }
        add(out, pair[0].get<std::string>(), pair[1], key);
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

HeaderList::HeaderList(const Headers& headers, const std::vector<std::string>& suppress) {
    for (const auto& [name, value] : headers) {
        // To libcurl "Name:" with nothing after it means leaving that header out, so an empty
        // value needs the "Name;" form. The suppress loop below uses "Name:" for just that
        // purpose.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list_ = curl_slist_append(list_, line.c_str());
    }
    for (const auto& own : suppress) {
        bool set = false;
        for (const auto& h : headers) set = set || same_name(h.first, own);
        if (!set) list_ = curl_slist_append(list_, (own + ":").c_str());
    }
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

std::optional<std::string> fetch_small(const std::string& url, std::size_t max_bytes, long timeout_ms) {
    global_init();
    struct Sink {
        std::string body;
        std::size_t max;
    } sink{{}, max_bytes};
    CURL* h = curl_easy_init();
    if (!h) return std::nullopt;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The limit is set for redirects as well, so an answer cannot lead the download to another
    // kind of address.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* s) -> std::size_t {
        auto* out = static_cast<Sink*>(s);
        // Returning less than was offered makes libcurl stop with an error, so a body that is too
        // long gives nullopt and not a cut-off text. With a limit of 100 and 60 bytes held, a
        // chunk of 50 is refused.
        if (out->body.size() + size * n > out->max) return 0;
        out->body.append(data, size * n);
        return size * n;
    });
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status < 200 || status >= 300) return std::nullopt;
    return std::move(sink.body);
}

}  // namespace veko::fw::plugins::curl
