#pragma once
// One tray icon as a StatusNotifierItem on the session bus: a name of its own, the item's object
// with its icon, title and tooltip, and registration with the desktop's StatusNotifierWatcher,
// now or whenever one appears. The host calls Activate, ContextMenu and SecondaryActivate with the
// pointer's screen position. GIO only; everything runs on the thread that made the item (the
// main thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/image.h"

namespace veko::fw::tray {

class StatusNotifierItem {
public:
    enum class Action { Activate, ContextMenu, SecondaryActivate };
    using ActionHandler = std::function<void(Action action, int x, int y)>;

    // Null, with `error` set, when there is no session bus or the name cannot be had.
    static std::unique_ptr<StatusNotifierItem> create(const std::string& id, std::string& error);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    void set_icon(const std::optional<Image>& icon);
    void set_title(const std::string& title);
    void set_tooltip(const std::string& tooltip);
    // A hidden item stays on the bus with the status "Passive", which hosts do not show.
    void set_visible(bool visible);
    void on_action(ActionHandler handler);

    const std::string& bus_name() const;

    struct State;

private:
    explicit StatusNotifierItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Where hosts find items.
inline constexpr const char* kItemObjectPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherObjectPath = "/StatusNotifierWatcher";

}  // namespace veko::fw::tray
