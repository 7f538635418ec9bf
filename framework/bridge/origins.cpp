#include "bridge/origins.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace veko::fw {
namespace {

bool is_one_of(std::string_view scheme, std::initializer_list<std::string_view> schemes) {
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// Documents that are made in place rather than fetched; they take their origin from whoever made
// them (or none), so they stay inside the window's own rules.
bool local_document(std::string_view scheme) { return is_one_of(scheme, {"about", "data", "blob"}); }

}  // namespace

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    auto scheme = uri.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return to_lower(scheme);
}

std::string origin_of(std::string_view uri) {
    auto scheme = scheme_of(uri);
    if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") return "null";
    auto rest = uri.substr(scheme.size() + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return "null";
    return scheme + "://" + to_lower(authority);
}

bool opens_externally(std::string_view uri) {
    auto scheme = scheme_of(uri);
    if (scheme == "mailto" || scheme == "tel") return uri.size() > scheme.size() + 1;
    return (scheme == "http" || scheme == "https") && origin_of(uri) != "null";
}

NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view app_origin) {
    auto scheme = scheme_of(navigation.target);
    auto origin = origin_of(navigation.target);
    bool external = opens_externally(navigation.target);
    auto away = [&] {
        return navigation.user_gesture && external ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
    };
    if (navigation.new_window) return away();
    if (scheme == "mailto" || scheme == "tel") return away();
    if (navigation.app_window) {
        if (origin == app_origin || local_document(scheme)) return NavigationVerdict::Allow;
        // A link the user follows leaves for the browser, whichever frame it was in.
        if (navigation.user_gesture && navigation.link_clicked && external) return NavigationVerdict::OpenExternally;
        // Other frames of a page may show other origins (and local files); the window itself may not.
        if (is_one_of(scheme, {"http", "https", "asset"}) || scheme == scheme_of(app_origin)) {
            return NavigationVerdict::DecideOnResponse;
        }
        return NavigationVerdict::Refuse;
    }
    // A remote page never reaches the application's pages or its local files.
    if (origin == app_origin || scheme == scheme_of(app_origin) || scheme == "asset") return NavigationVerdict::Refuse;
    if (scheme == "http" || scheme == "https" || local_document(scheme)) return NavigationVerdict::Allow;
    return NavigationVerdict::Refuse;
}

bool may_show_in_main_frame(bool app_window, std::string_view uri, std::string_view app_origin) {
    auto scheme = scheme_of(uri);
    auto origin = origin_of(uri);
    if (app_window) return origin == app_origin || scheme == "about";
    return origin != app_origin && scheme != scheme_of(app_origin) && scheme != "asset";
}

}  // namespace veko::fw
