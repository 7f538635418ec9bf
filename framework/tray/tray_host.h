#pragma once
// The application's tray icons, by id: the program's own and those pages make. Each is a
// StatusNotifierItem; its host's calls become click events (a press and a release) with the
// pointer's position, and a right click (or a left one, when asked) pops up the icon's menu
// there. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/tray.h"
#include "tray/status_notifier_item.h"

namespace veko::fw::tray {

class TrayHost {
public:
    explicit TrayHost(AppHandle& app) : app_(app) {}

    // An error text when the id is taken or there is no session bus.
    OpResult create(TrayIconConfig config);
    bool exists(const std::string& id) const { return icons_.count(id) > 0; }
    bool remove(const std::string& id) { return icons_.erase(id) > 0; }

    // Each an error text when there is no icon of that id.
    OpResult set_icon(const std::string& id, const std::optional<Image>& icon);
    OpResult set_tooltip(const std::string& id, const std::string& tooltip);
    OpResult set_title(const std::string& id, const std::string& title);
    OpResult set_visible(const std::string& id, bool visible);
    // `popup` shows the icon's menu at a screen point (physical pixels); empty: no menu.
    using MenuPopup = std::function<void(int x, int y)>;
    OpResult set_menu(const std::string& id, MenuPopup popup);
    OpResult set_menu_on_left_click(const std::string& id, bool on_left);

    // The bus name of an icon's item (tests, diagnostics); empty when there is none.
    std::string bus_name(const std::string& id) const;

private:
    struct Icon {
        TrayIconConfig config;
        std::unique_ptr<StatusNotifierItem> item;
        MenuPopup menu;
        bool menu_on_left_click = true;
    };
    Icon* find(const std::string& id);
    OpResult change(const std::string& id, const std::function<void(Icon&)>& apply);
    void act(const std::string& id, StatusNotifierItem::Action action, int x, int y);

    AppHandle& app_;
    std::map<std::string, Icon> icons_;
};

}  // namespace veko::fw::tray
