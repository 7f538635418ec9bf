#pragma once
// The application as the native side sees it: windows by label, events, managed state, the
// application's directories, and exit. The GTK backend implements it for the real program; the
// recording fake in testing/ implements it for tests, so every command runs in a plain process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "core/program.h"
#include "core/resource_table.h"
#include "core/state_registry.h"
#include "core/tray.h"
#include "core/window.h"

namespace veko::fw {


// A directory, or the reason it cannot be resolved.
struct PathResult {
    std::filesystem::path path;
    std::string error;  // empty on success
    bool ok() const { return error.empty(); }
};

using EventHandler = std::function<void(const Json& payload)>;
using ListenerId = std::uint64_t;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Open windows, by label.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::shared_ptr<Window> get_window(const std::string& label) const = 0;

    // Events to the pages: to every window, or to the windows of one label. Returns an error text
    // on failure.
    virtual OpResult emit(const std::string& event, const Json& payload) = 0;
    virtual OpResult emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

    // Native listeners of events that pages emit (and of native emits).
    virtual ListenerId listen(const std::string& event, EventHandler handler) = 0;
    virtual void unlisten(ListenerId id) = 0;

    virtual StateRegistry& state() = 0;

    // The folder that holds the shipped resources ("configuration", "audio", "docs").
    virtual PathResult resource_dir() const = 0;
    // The per-user data directory joined with the application identifier.
    virtual PathResult app_data_dir() const = 0;
    virtual PathResult app_log_dir() const = 0;
    virtual PathResult app_cache_dir() const = 0;
    virtual PathResult app_config_dir() const = 0;

    virtual std::optional<Image> default_window_icon() const = 0;

    // Puts an icon in the desktop's tray; an error text when it cannot be made. A desktop without
    // a tray host still gets the icon, shown by a host that starts later.
    virtual OpResult create_tray_icon(TrayIconConfig config) {
        (void)config;
        return std::string("tray icons are not available");
    }

    // The desktop's monitors, each as its rectangle in physical screen pixels (its origin is its
    // own: a monitor left of the primary one has a negative x); empty where the backend cannot tell.
    virtual std::vector<MonitorArea> monitors() const { return {}; }

    // The native objects that each window's pages refer to by number.
    virtual ResourceTable& resources() = 0;

    // Ends the application with `code` once the event loop can stop.
    virtual void exit(int code) = 0;

    // Ends the application (status 0) and starts the installed program again with the same
    // arguments; an error text, and no exit, when it cannot be started. A backend that holds a
    // single-instance name starts the new process only once the name is released.
    virtual OpResult restart() {
        if (auto error = program::start_again()) return error;
        exit(0);
        return std::nullopt;
    }
};

}  // namespace veko::fw
