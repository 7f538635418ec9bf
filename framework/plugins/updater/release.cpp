/*
 * Reads versions, release descriptions and addresses, and decides which of them the updater
 * accepts. parse_version turns text into numbers and pre-release identifiers that compare can
 * order, and parse_release uses the same parser while building a Release for one platform out of a
 * JSON answer. check_transport judges an address by the parts libcurl's URL parser finds in it,
 * and check_signed_release holds a signature's comment against a Release that has already been
 * read. The functions keep no state between calls; bad input comes back as an empty optional,
 * false or an error text.
 */
#include "plugins/updater/release.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <charconv>

namespace veko::fw::updater {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        // isdigit is undefined for negative values, so a byte above 0x7F has to be cast before the
        // call.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // No leading zeros in a version number.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // 18446744073709551616 is all digits but does not fit 64 bits: from_chars reports an error and
    // the number is refused instead of wrapping.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

// Keeps empty parts: "1..3" gives "1", "" and "3", and empty text gives one empty part. The
// callers rely on this to refuse doubled or trailing separators. The parts are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return parts;
}

int compare_identifiers(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros, which parse_version refuses, the longer number is the larger one:
        // "9" ranks below "10". Comparing text this way also works for numbers too long for 64
        // bits.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers rank lower
    return a < b ? -1 : a > b ? 1 : 0;
}

// A missing member and one that is not a string both give empty text, so callers test only for
// empty.
std::string text_member(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    Version v;
    v.text = std::string(text);
    // Build metadata has to come off before the search for '-', since it may contain hyphens
    // itself: in "1.2.3+a-b" the "-b" would otherwise be read as a pre-release. It is checked but
    // kept only in v.text.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        // Only the first '-' separates, so "1.0.0-rc-1.2" has the identifiers "rc-1" and "2". A
        // trailing '-' leaves one empty identifier, which is refused.
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A pre-release ranks below its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        // The first identifier that differs decides: for 1.0.0-rc.2 and 1.0.0-rc.10, "rc" ties and
        // then 2 ranks below 10.
        if (int c = compare_identifiers(a.pre[i], b.pre[i])) return c;
    }
    // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc is below
    // 1.0.0-rc.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

bool valid_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
    auto digits = [&](std::size_t at, std::size_t n) {
        return at + n <= s.size() && all_digits(s.substr(at, n));
    };
    // Does no checking of its own: the range must already be known to lie inside the text and hold
    // digits.
    auto value = [&](std::size_t at, std::size_t n) {
        int v = 0;
        std::from_chars(s.data() + at, s.data() + at + n, v);
        return v;
    };
    // The shortest valid text, with a plain "Z", has 20 characters. Testing the size first keeps
    // the fixed positions below within bounds.
    if (s.size() < 20 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2) || s[13] != ':' || !digits(14, 2) ||
        s[16] != ':' || !digits(17, 2)) {
        return false;
    }
    int month = value(5, 2), day = value(8, 2), hour = value(11, 2), minute = value(14, 2), second = value(17, 2);
    // Second 60 is let through because RFC 3339 allows leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
        if (at == start) return false;
    }
    auto zone = s.substr(at);
    if (zone == "Z" || zone == "z") return true;
    // The size test comes first so that the later positions exist. For "+02:00" the hours are at
    // 1, the colon at 3 and the minutes at 4.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1, 2)) && zone[3] == ':' &&
           all_digits(zone.substr(4, 2)) && value(at + 1, 2) < 24 && value(at + 4, 2) < 60;
}

std::optional<Release> parse_release(const Json& body, const std::string& platform, std::string& error) {
    if (!body.is_object()) {
        error = "the answer is not a release description";
        return std::nullopt;
    }
    auto version = parse_version(text_member(body, "version"));
    if (!version) {
        error = "the release has no valid version";
        return std::nullopt;
    }
    Release release;
    release.version = *version;
    release.platform = platform;
    release.notes = text_member(body, "notes");
    release.raw = body;
    if (body.contains("pub_date") && !body["pub_date"].is_null()) {
        // A pub_date that is not a string becomes empty text here and fails the date check; only a
        // missing or null one is accepted as no date.
        release.date = text_member(body, "pub_date");
        if (!valid_rfc3339(release.date)) {
            error = "the release's pub_date is not a date";
            return std::nullopt;
        }
    }
    // Points into `body`, either at the whole description or at one platform's entry. Once
    // "platforms" is present, an address at the top level is not used as a fallback.
    const Json* source = &body;
    if (auto platforms = body.find("platforms"); platforms != body.end()) {
        auto it = platforms->is_object() ? platforms->find(platform) : platforms->end();
        if (it == platforms->end() || !it->is_object()) {
            error = "the release has nothing for " + platform;
            return std::nullopt;
        }
        source = &*it;
    }
    release.url = text_member(*source, "url");
    release.signature = text_member(*source, "signature");
    if (release.url.empty() || release.signature.empty()) {
        error = "the release has no address or no signature for " + platform;
        return std::nullopt;
    }
    return release;
}

std::string substitute(std::string url, std::string_view current_version, std::string_view target, std::string_view arch) {
    for (auto [name, value] : {std::pair{std::string_view("{{current_version}}"), current_version},
                               {std::string_view("{{target}}"), target},
                               {std::string_view("{{arch}}"), arch}}) {
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder cannot make the loop run forever.
        for (auto at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size())) {
            url.replace(at, name.size(), value);
        }
    }
    return url;
}

namespace {

struct Parts {
    std::string scheme, host;
};

std::optional<Parts> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    std::optional<Parts> out;
    // Without flags libcurl guesses no scheme, so an address that lacks one fails here and the
    // result stays empty.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = Parts{scheme, host};
        }
        // libcurl allocates both strings for the caller. Either may still be null when a part was
        // not found, which curl_free accepts.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

bool is_loopback_http(const std::string& url) {
    auto parts = url_parts(url);
    if (!parts || parts->scheme != "http") return false;
    const auto& h = parts->host;
    // libcurl returns an IPv6 host with its brackets, hence the form of the second literal.
    if (h == "localhost" || h == "[::1]") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<std::string> check_transport(const std::string& url, bool allow_loopback_http) {
    auto parts = url_parts(url);
    if (!parts) return "not an address: " + url;
    if (parts->scheme == "https" || (allow_loopback_http && is_loopback_http(url))) return std::nullopt;
    return "updates come over https only: " + url;
}

std::optional<std::string> check_signed_release(std::string_view comment, const Release& release) {
    bool version = false, platform = false;
    while (!comment.empty()) {
        auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        auto word = comment.substr(0, comment.find_first_of(" \t"));
        comment.remove_prefix(word.size());
        if (word.rfind("version:", 0) == 0) {
            auto named = parse_version(word.substr(8));
            // Compares the text, not the precedence, so build metadata counts here: 1.2.3+a and
            // 1.2.3+b differ although compare ranks them equal. A "v" in front makes no
            // difference, as parse_version drops it.
            if (!named || named->text != release.version.text) return "the signature was made for another version";
            version = true;
        } else if (word.rfind("platform:", 0) == 0) {
            // Every matching word is tested, so a second "platform:" word naming something else
            // still refuses the release.
            if (word.substr(9) != release.platform) return "the signature was made for another platform";
            platform = true;
        }
    }
    if (!version || !platform) return "the signature does not name the release's version and platform";
    return std::nullopt;
}

}  // namespace veko::fw::updater
