#pragma once
// Building and running the desktop application: the builder takes the integrations in their order,
// the global window-event listener, the command handler, the setup hook and the application
// context, and gives the running application. No GTK type shows here.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "bridge/plugin.h"
#include "core/app_context.h"
#include "core/app_handle.h"
#include "core/window_event.h"

namespace veko::fw {

// How the web views use memory and the GPU.
struct WebViewTuning {
    // One web process for all views (views created related to one another) instead of one each.
    bool shared_web_process = true;
    enum class CacheModel { DocumentViewer, DocumentBrowser, WebBrowser };
    CacheModel cache_model = CacheModel::DocumentViewer;
    enum class Acceleration { OnDemand, Always, Never };
    Acceleration acceleration = Acceleration::Never;

    // Overrides from VEKO_WEBVIEW_PROCESS ("shared"/"per-view"), VEKO_WEBVIEW_CACHE ("viewer",
    // "document-browser", "web-browser") and VEKO_WEBVIEW_ACCELERATION ("on-demand", "always",
    // "never"), for measuring the choices.
    void apply_environment();
};

// Runs once on the main thread after the declared windows exist: as soon as the first window that
// is shown has painted its page, so that the first paint comes before setup's work (1 s after the
// first page has loaded when no window is shown; at the latest 4 s after start). Only the first
// declared window's page loads before then; the others start loading just before setup. Calls of the application's commands
// made before then wait for it. An error text ends start-up: "Failed to setup app: <text>" on
// standard error and exit status 1.
using SetupHook = std::function<std::optional<std::string>(AppHandle& app)>;

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop until the application exits; returns the exit code.
    int run();
    AppHandle& handle();

    struct Impl;

private:
    friend class AppBuilder;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();

    // Integrations, in the order given (after the framework's own modules).
    AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& tuning(WebViewTuning tuning);

    // Builds the application on the calling thread, which becomes the main thread. Returns null
    // and sets `error` when it cannot be built (no display, an integration that fails its setup).
    std::unique_ptr<App> build(AppContext context, std::string& error);

private:
    std::vector<std::shared_ptr<Plugin>> plugins_;
    WindowEventHandler window_handler_;
    CommandHandler command_handler_;
    SetupHook setup_;
    WebViewTuning tuning_;
    bool tuning_set_ = false;
};

// The origin of the application's own pages.
inline constexpr const char* kAppOrigin = "veko://localhost";
inline constexpr const char* kAppScheme = "veko";
inline constexpr const char* kAssetScheme = "asset";

// Log targets: the framework's own records, and the toolkit's and the web view's messages, which
// reach the logging facade under these names (for the levels of the logging configuration).
inline constexpr const char* kFrameworkLogTargets[] = {"veko_fw", "veko_fw::manager", "veko_fw::event",
                                                       "veko_fw::plugin", "veko_fw::ipc"};
inline constexpr const char* kToolkitLogTarget = "gtk";
inline constexpr const char* kWebViewLogTarget = "webkit";

// The framework's own version, answered by plugin:app|framework_version.
inline constexpr const char* kFrameworkVersion = "1.0.0";

}  // namespace veko::fw
