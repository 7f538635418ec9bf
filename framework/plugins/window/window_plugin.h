#pragma once
// The framework's window and web-view modules (GTK backend).

#include <memory>

#include "bridge/plugin.h"
#include "window/gtk_app.h"

namespace veko::fw::plugins {

std::shared_ptr<Plugin> make_window_plugin(App::Impl& app);
std::shared_ptr<Plugin> make_webview_plugin(App::Impl& app);
// The image and menu modules.
std::shared_ptr<Plugin> make_image_plugin();
std::shared_ptr<Plugin> make_menu_plugin(App::Impl& app);

}  // namespace veko::fw::plugins
