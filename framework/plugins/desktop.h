#pragma once
// Integrations that need the window system (GTK backend), for the program to register in its
// order. No GTK type shows here.

#include <memory>

#include "bridge/plugin.h"

namespace veko::fw::plugins {

// "dialog": file choosers and message dialogs, modal to the calling window.
std::shared_ptr<Plugin> dialog();

// "clipboard-manager": text, HTML and images on the desktop clipboard.
std::shared_ptr<Plugin> clipboard_manager();

// "global-shortcut": keyboard shortcuts that reach the program while another one has the focus
// (X11; elsewhere registering fails with an error).
std::shared_ptr<Plugin> global_shortcut();

}  // namespace veko::fw::plugins
