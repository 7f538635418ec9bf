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
// The tray module: icons that pages make, with their menus and click events.
std::shared_ptr<Plugin> make_tray_plugin(App::Impl& app);

// A menu a page holds (its rid, or [rid, kind]); throws PluginArgError for anything else.
std::shared_ptr<Resource> menu_arg(const ResourceTable& table, const Invocation& call, const Json& value);
// Pops a menu up at a point of the screen (physical pixels), as a context menu.
void popup_menu_on_screen(const std::shared_ptr<Resource>& menu, int x, int y);

}  // namespace veko::fw::plugins
