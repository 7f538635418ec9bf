#pragma once
// Origins of the addresses WebKit reports, and what an app window or a browser window may load.
// Pure decisions: the window backend asks them with what WebKit tells it.

#include <string>
#include <string_view>

namespace veko::fw {

// "<scheme>://<host>[:<port>]" of an address, lower-cased; "null" for addresses without a host
// (about:, data:, blob: of an opaque origin, a malformed address).
std::string origin_of(std::string_view uri);

// The lower-cased scheme of an address, empty when it has none.
std::string scheme_of(std::string_view uri);

// Addresses the desktop's own handlers take when the user follows them: web pages, e-mail and
// telephone.
bool opens_externally(std::string_view uri);

enum class NavigationVerdict {
    Allow,
    Refuse,
    // Refused here, and handed to the desktop's handler (the user followed a link).
    OpenExternally,
    // Let it start; the decision on its response refuses it when it turns out to be the window's
    // own page (WebKit's navigation decision does not say which frame navigates).
    DecideOnResponse,
};

struct Navigation {
    bool app_window = true;     // the window shows the application's pages (else a remote page it opened)
    std::string_view target;    // where it goes
    // WebKit's word that a user's action started it. Script that runs in a page's answer from the
    // native side counts as such too (WebKit runs that script as if the user had acted), so only a
    // followed link is taken for the user's wish to leave.
    bool user_gesture = false;
    bool link_clicked = false;  // a link was followed
    bool new_window = false;    // window.open or a link with a target: never a window of WebKit's own
};

NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view app_origin);

// The decision on a main frame's response: whether the window may show this document.
bool may_show_in_main_frame(bool app_window, std::string_view uri, std::string_view app_origin);

}  // namespace veko::fw
