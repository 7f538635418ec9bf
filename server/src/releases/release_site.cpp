/*
 * Answers the two release addresses, the feed and the record of one tag, from the options alone,
 * with no stored state. handles() picks the requests and handle() must only be given those,
 * because it treats every path other than the feed as a tag. A method other than GET and a missing
 * version are dealt with first, then the feed, and only then the token, so the feed can be read
 * without one.
 */
#include "releases/release_site.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace veko::devserver::releases {
namespace {

using Json = nlohmann::json;

constexpr const char* kFeedPath = "releases/download/latest/latest.json";
// Ends in the tag's "v", so what follows it in a path is the bare version.
constexpr const char* kTagPrefix = "api/v5/repos/Tarnwick/Veko/releases/tags/v";

http::Response json_reply(int status, const Json& body) {
    http::Response response;
    response.status = status;
    response.body = body.dump();
    return response;
}

http::Response not_found(const std::string& what) { return json_reply(404, Json{{"message", what}}); }

// Every byte is looked at, so the time taken does not tell how much of a guess was right.
bool same_secret(const std::string& a, std::string_view b) {
    // Unequal lengths count as a difference from the start, so "abc" does not match "ab" although
    // the loop finds nothing wrong in the first two bytes.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    // The loop always runs over the configured secret; past the end of a shorter guess, 0 stands
    // in so that b is not read out of bounds.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return differ == 0;
}

}  // namespace

bool valid_version(const std::string& text) {
    // Refusing a leading dot also makes the look back at text[i - 1] below valid, since a dot can
    // then only be met at index 1 or later.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "3..1" fails here at index 2, while "v3" fails on the next line because v is not a
        // digit.
        if (c == '.' && text[i - 1] == '.') return false;
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool ReleaseSite::handles(const http::Request& request) {
    return request.path == kFeedPath || request.path.rfind(kTagPrefix, 0) == 0;
}

std::string ReleaseSite::release_notes() {
    return "## 更新内容\n"
           "* feat(chat): 引用回复可以跳转到原消息\n"
           "* fix(tray): 托盘菜单在第二块屏幕上的位置正确了\n"
           "* perf: 会话列表滚动更流畅\n"
           "* docs: 更新了快捷键说明\n";
}

// Const and free of shared changes, so worker threads can call it together; set_public_url has to
// be called before serving starts.
http::Response ReleaseSite::handle(const http::Request& request) const {
    if (request.method != "GET") {
        auto response = json_reply(405, Json{{"message", "405 Method Not Allowed"}});
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    if (!options_.version) return not_found("no release is published");
    const std::string& version = *options_.version;

    if (request.path == kFeedPath) {
        // The feed carries a one-line summary; the full notes are in the release record.
        return json_reply(200, Json{{"version", version},
                                    {"notes", "* feat: Veko v" + version},
                                    {"pub_date", options_.published_at},
                                    {"platforms",
                                     {{"linux-x86_64",
                                       {{"url", options_.public_url + "/releases/download/v" + version + "/veko"},
                                        {"signature", "unsigned"}}}}}});
    }

    if (options_.token) {
        auto given = request.query_param("access_token");
        if (!given || !same_secret(*options_.token, *given)) return json_reply(401, Json{{"message", "401 Unauthorized"}});
    }
    // substr throws when the path is shorter than the prefix, which handles() has ruled out. Only
    // the one configured version has a record.
    if (request.path.substr(std::string_view(kTagPrefix).size()) != version) return not_found("Not Found Tag");
    return json_reply(200, Json{{"tag_name", "v" + version},
                                {"name", "v" + version},
                                {"body", release_notes()},
                                {"prerelease", false},
                                {"created_at", options_.published_at}});
}

}  // namespace veko::devserver::releases
