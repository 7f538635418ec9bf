/*
 * Decides when closing a window ends the program and when the tray pop-up hides. The window-event
 * listener passes close requests and focus changes to their handlers. Closing "login" is settled
 * at once from the labels of the open windows, while closing "update" also depends on who is
 * signed in, so that decision runs in a spawned task that can wait for the session lock without
 * holding up the event.
 */
#include "desktops/init.h"

#include <array>

#include "log/log.h"
#include "runtime/task_pool.h"

namespace veko::desktops {
namespace {

constexpr const char* kTarget = "veko_app_lib::desktops::init";

// Labels that do not keep the program alive once "update" closes.
bool is_auxiliary(std::string_view label) {
    // "update" is listed too because its window is still open, and so still in the label list,
    // while its close is being handled.
    return label == "tray" || label == "update" || label == "capture" || label == "checkupdate";
}

// Length of the Unicode white-space character starting at `s`, 0 when there is none.
std::size_t white_space_length(std::string_view s) {
    // Needs a non-empty `s`; the loop in is_blank guarantees it.
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide) {
        // substr stops at the end of the text, so a multi-byte character cut short does not match
        // and counts as text.
        if (s.substr(0, w.size()) == w) return w.size();
    }
    return 0;
}

}  // namespace

bool is_blank(std::string_view text) {
    // An empty uid is blank at once. A space followed by U+00A0 loses one byte, then two, and is
    // blank as well; the first other character ends the loop.
    while (!text.empty()) {
        auto n = white_space_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

void exit_if_no_main_window(fw::AppHandle& app, const std::shared_ptr<fw::Mutex<UserSession>>& session,
                            bool other_window_open) {
    // A null session counts as signed out.
    bool signed_out = true;
    if (session) {
        // Waits for a sign-in that holds the session, then sees the uid it set.
        auto guard = session->lock();
        signed_out = is_blank(guard->uid);
    }
    if (signed_out && !other_window_open) app.exit(0);
}

void on_close_requested(fw::AppHandle& app, const std::string& label) {
    if (label == "login") {
        for (const auto& open : app.window_labels()) {
            // "login" itself is still in the list, so only these two labels keep the program
            // running; an open "tray" does not.
            if (open == "update" || open == "home") return;
        }
        app.exit(0);
        return;
    }
    if (label == "update") {
        std::shared_ptr<fw::Mutex<UserSession>> session;
        if (auto data = app.state().try_get<AppData>()) session = data->session;
        bool other_window_open = false;
        // The windows are counted here, before the task starts, so the task judges by what was
        // open at the close request however long it waits for the lock.
        for (const auto& open : app.window_labels()) {
            if (!is_auxiliary(open)) other_window_open = true;
        }
        // The task shares ownership of the session, but holds `app` by reference, so `app` must
        // outlive it.
        fw::runtime::spawn([&app, session, other_window_open] { exit_if_no_main_window(app, session, other_window_open); });
    }
}

void on_window_event(fw::AppHandle& app, const fw::WindowEvent& event) {
    switch (event.kind) {
        case fw::WindowEventKind::CloseRequested: on_close_requested(app, event.label); break;
        case fw::WindowEventKind::Focused: on_focus_changed(app, event.label, event.focused); break;
        default: break;
    }
}

void on_focus_changed(fw::AppHandle& app, const std::string& label, bool focused) {
    if (label == "tray") {
        if (focused) return;
        if (auto tray = app.get_window("tray")) {
            if (auto error = tray->hide()) VK_WARN(kTarget, "Failed to hide tray window: {}", *error);
        }
        return;
    }
    if (!focused) return;
    if (auto tray = app.get_window("tray")) (void)tray->hide();
}

void focus_home_window_on_second_instance(fw::AppHandle& app, const std::vector<std::string>&, const std::string&) {
    auto home = app.get_window("home");
    // Without a "home" window the later start changes nothing here. Below, a failed step is logged
    // and the next one still runs.
    if (!home) return;
    if (auto error = home->show()) VK_WARN(kTarget, "Failed to show home window: {}", *error);
    if (auto error = home->unminimize()) VK_WARN(kTarget, "Failed to unminimize home window: {}", *error);
    if (auto error = home->set_focus()) VK_WARN(kTarget, "Failed to focus home window: {}", *error);
}

}  // namespace veko::desktops
