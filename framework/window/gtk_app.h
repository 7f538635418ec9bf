#pragma once
// The GTK backend of the application (internal: only the framework and its test host include it).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/app.h"
#include "bridge/bridge.h"
#include "bridge/events.h"
#include "bridge/page.h"
#include "bridge/plugin.h"
#include "tray/tray_host.h"

namespace veko::fw {
namespace plugins {
class SingleInstance;
}
namespace gtk {

class WebWindow;

// Channel messages and events reach a page as script; answers go back as the replies to the calls'
// own messages. Both leave on the main thread in the order they were queued for their page; script
// queued back to back is evaluated in one go.
class GtkTransport : public PageTransport {
public:
    void run_callback(const PageRef& page, std::uint32_t callback, const Json& data) override;
    void attach(std::uint64_t page_id, WebKitWebView* view);  // main thread
    void detach(std::uint64_t page_id);                       // main thread
    void queue(std::uint64_t page_id, std::string script);
    // `send` runs on the main thread after what was queued for the page before it; it is dropped
    // (destroyed unrun) when the page has gone.
    void queue_reply(std::uint64_t page_id, std::function<void()> send);

private:
    using Item = std::variant<std::string, std::function<void()>>;
    void enqueue(std::uint64_t page_id, Item item);
    void flush(std::uint64_t page_id);
    static void send(WebKitWebView* view, std::vector<Item>& items);
    struct Outbox {
        WebKitWebView* view = nullptr;
        std::vector<Item> items;
        bool scheduled = false;
    };
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Outbox> pages_;
};

// The window-event names pages receive.
inline constexpr const char* kCloseRequestedEvent = "veko://close-requested";
inline constexpr const char* kFocusEvent = "veko://focus";
inline constexpr const char* kBlurEvent = "veko://blur";
inline constexpr const char* kResizedEvent = "veko://resize";
inline constexpr const char* kMovedEvent = "veko://move";
inline constexpr const char* kDestroyedEvent = "veko://destroyed";
inline constexpr const char* kWindowCreatedEvent = "veko://window-created";
inline constexpr const char* kDragEnterEvent = "veko://drag-enter";
inline constexpr const char* kDragOverEvent = "veko://drag-over";
inline constexpr const char* kDragDropEvent = "veko://drag-drop";
inline constexpr const char* kDragLeaveEvent = "veko://drag-leave";

}  // namespace gtk

struct App::Impl : public AppHandle {
    Impl(AppContext ctx, WebViewTuning tuning);
    ~Impl() override;

    // AppHandle
    std::vector<std::string> window_labels() const override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;
    OpResult emit(const std::string& event, const Json& payload) override;
    OpResult emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    ListenerId listen(const std::string& event, EventHandler handler) override;
    void unlisten(ListenerId id) override;
    StateRegistry& state() override { return state_; }
    PathResult resource_dir() const override;
    PathResult app_data_dir() const override;
    PathResult app_log_dir() const override;
    PathResult app_cache_dir() const override;
    PathResult app_config_dir() const override;
    std::optional<Image> default_window_icon() const override { return context.default_window_icon; }
    ResourceTable& resources() override { return resources_; }
    void exit(int code) override;
    OpResult restart() override;
    OpResult create_tray_icon(TrayIconConfig config) override;
    std::vector<MonitorArea> monitors() const override;

    // Internal, main thread.
    std::optional<std::string> init(std::vector<std::shared_ptr<Plugin>> app_plugins);
    int run();
    // `load`: start loading its page now (else load_page() later).
    std::variant<std::shared_ptr<gtk::WebWindow>, std::string> create_window(const WindowConfig& config, bool load = true);
    std::shared_ptr<gtk::WebWindow> window(const std::string& label) const;
    std::vector<std::shared_ptr<gtk::WebWindow>> windows() const;
    void forget_window(const std::string& label, const gtk::WebWindow* which);
    void window_event(const WindowEvent& event);
    // A call a page posted (`text`), with who made it as the web extension reports it.
    void page_message(gtk::WebWindow& window, const char* text, const PageRef& page, Caller caller, Reply reply);
    void first_window_loaded();
    // A window that has loaded its page is on screen (both orders of the two events end here).
    void window_mapped(gtk::WebWindow& window);
    const std::string& init_script() const { return init_script_; }
    WebKitWebView* related_view() const;
    std::uint64_t next_page_id() { return ++page_counter_; }
    void quit();
    WebKitWebView* automation_view();

    AppContext context;
    WebViewTuning tuning;
    PluginRegistry plugins;
    WindowEventHandler window_handler;
    SetupHook setup_hook;
    gtk::GtkTransport transport;
    EventHub events{transport};
    std::unique_ptr<Bridge> bridge;
    bool automation = false;
    GtkApplication* gapp = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitSettings* settings = nullptr;
    GdkPixbuf* icon = nullptr;
    std::shared_ptr<plugins::SingleInstance> single_instance;
    tray::TrayHost trays{*this};  // main thread

private:
    // Makes the GtkApplication; with single instance, claims the application's name on the session
    // bus, or hands this start over to the instance that holds it and ends the process (status 0).
    void create_application();
    void command_line(GApplicationCommandLine* line);
    [[noreturn]] void hand_over_to_running_instance();
    void activate();
    void schedule_setup(unsigned delay_ms);
    void setup_after_first_paint(WebKitWebView* view);
    void run_setup();
    std::optional<std::string> create_web_context();

    StateRegistry state_;
    ResourceTable resources_;
    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<gtk::WebWindow>> windows_;
    std::vector<std::string> order_;
    std::string init_script_;
    std::atomic<std::uint64_t> page_counter_{0};
    std::atomic<bool> quitting_{false};
    std::atomic<bool> restart_requested_{false};
    int exit_code_ = 0;
    bool activated_ = false;
    bool setup_done_ = false;
    bool setup_scheduled_ = false;
    guint setup_timer_ = 0;
    gint64 setup_due_ = 0;
    bool paint_watched_ = false;
    std::vector<std::weak_ptr<gtk::WebWindow>> waiting_loads_;  // declared windows after the first
    int automation_windows_ = 0;

    friend struct ImplCallbacks;
};

// The running application's backend, for the framework's own modules (window, webview, event) and
// the test host. Null before build and after the application is gone.
App::Impl* current_app();

}  // namespace veko::fw
