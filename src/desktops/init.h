#pragma once
// The global window rules: closing "login" or "update" may end the program, and the tray pop-up
// hides when it loses the focus or another window gains it. No close is ever prevented.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_data.h"
#include "core/app_handle.h"
#include "core/window_event.h"

namespace veko::desktops {

// The global window-event listener: acts on close requests and focus changes, ignores the rest.
void on_window_event(fw::AppHandle& app, const fw::WindowEvent& event);

// A close was requested for the window `label` (the window is still open).
void on_close_requested(fw::AppHandle& app, const std::string& label);

// The window `label` gained (`focused`) or lost the focus.
void on_focus_changed(fw::AppHandle& app, const std::string& label, bool focused);

// The task that the close of "update" starts: waits for the session lock and ends the program
// with status 0 when nobody is signed in and `other_window_open` is false.
void exit_if_no_main_window(fw::AppHandle& app, const std::shared_ptr<fw::Mutex<UserSession>>& session,
                            bool other_window_open);

// The single-instance integration's handler for a later start of the program: brings "home" to
// the front (show, unminimize, focus) when it exists. The arguments and the working directory of
// the later start are not used.
void focus_home_window_on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args,
                                          const std::string& cwd);

// Whether a uid counts as nobody signed in: nothing left after trimming white space.
bool is_blank(std::string_view text);

}  // namespace veko::desktops
