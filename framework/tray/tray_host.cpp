/*
 * Keeps the application's tray icons in a map and turns each host action into button events and,
 * where due, a menu. Setters go through change(), which finds the icon or returns an error text.
 * Clicks come back through act(), which looks the icon up again by id, so nothing holds a pointer
 * into the map between calls.
 */
#include "tray/tray_host.h"

namespace veko::fw::tray {

namespace {
std::string missing(const std::string& id) { return "tray icon not found: `" + id + "`"; }
}  // namespace

OpResult TrayHost::create(TrayIconConfig config) {
    if (icons_.count(config.id)) return "a tray icon with id `" + config.id + "` already exists";
    std::string error;
    auto item = StatusNotifierItem::create(config.id, error);
    if (!item) return error;
    item->set_icon(config.icon);
    item->set_title(config.title);
    item->set_tooltip(config.tooltip);
    // Copied before config is moved into the map below. The handler also captures the id and not
    // the Icon, so a click for a removed icon finds nothing in act(). It captures this as well, so
    // the host must stay at the same address while its icons live.
    auto id = config.id;
    item->on_action([this, id](StatusNotifierItem::Action action, int x, int y) { act(id, action, x, y); });
    icons_[id] = Icon{std::move(config), std::move(item), {}, true};
    return std::nullopt;
}

TrayHost::Icon* TrayHost::find(const std::string& id) {
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : &it->second;
}

// Runs apply only for an icon that exists and before returning, which is why the callers' lambdas
// may capture their arguments by reference.
OpResult TrayHost::change(const std::string& id, const std::function<void(Icon&)>& apply) {
    auto* icon = find(id);
    if (!icon) return missing(id);
    apply(*icon);
    return std::nullopt;
}

OpResult TrayHost::set_icon(const std::string& id, const std::optional<Image>& image) {
    return change(id, [&](Icon& i) {
        i.config.icon = image;
        i.item->set_icon(image);
    });
}

OpResult TrayHost::set_tooltip(const std::string& id, const std::string& tooltip) {
    return change(id, [&](Icon& i) {
        i.config.tooltip = tooltip;
        i.item->set_tooltip(tooltip);
    });
}

OpResult TrayHost::set_title(const std::string& id, const std::string& title) {
    return change(id, [&](Icon& i) {
        i.config.title = title;
        i.item->set_title(title);
    });
}

OpResult TrayHost::set_visible(const std::string& id, bool visible) {
    // Visibility is kept in the item alone; the stored config is not updated.
    return change(id, [&](Icon& i) { i.item->set_visible(visible); });
}

OpResult TrayHost::set_menu(const std::string& id, MenuPopup popup) {
    return change(id, [&](Icon& i) { i.menu = std::move(popup); });
}

OpResult TrayHost::set_menu_on_left_click(const std::string& id, bool on_left) {
    return change(id, [&](Icon& i) { i.menu_on_left_click = on_left; });
}

std::string TrayHost::bus_name(const std::string& id) const {
    auto it = icons_.find(id);
    return it == icons_.end() ? std::string() : it->second.item->bus_name();
}

void TrayHost::act(const std::string& id, StatusNotifierItem::Action action, int x, int y) {
    auto* icon = find(id);
    if (!icon) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.id = id;
    event.x = x;
    event.y = y;
    bool menu = false;
    // A left click opens the menu only if the icon asks for it, a right click always asks for it,
    // and a middle click only sends events.
    switch (action) {
        case StatusNotifierItem::Action::Activate:
            event.button = MouseButton::Left;
            menu = icon->menu_on_left_click;
            break;
        case StatusNotifierItem::Action::ContextMenu:
            event.button = MouseButton::Right;
            menu = true;
            break;
        case StatusNotifierItem::Action::SecondaryActivate: event.button = MouseButton::Middle; break;
    }
    // Copies: the handler may remove the icon.
    auto handler = icon->config.on_event;
    // Chosen before the handler runs, so a menu set during the click takes effect from the next
    // one. From here on the icon pointer is not used, as the handler may have erased its entry.
    auto popup = menu ? icon->menu : MenuPopup();
    // The host reports a click; the program hears it as the press and the release of a button.
    for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
        event.button_state = state;
        if (handler) handler(app_, event);
    }
    if (popup) popup(x, y);
}

}  // namespace veko::fw::tray
