#pragma once
// One window: a GtkWindow holding one WebKitWebView, registered by its label. Every operation may
// be called from any thread; it runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "app/app.h"
#include "bridge/page.h"
#include "core/window.h"



namespace veko::fw::gtk {

struct MonitorInfo {
    std::string name;
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalSize work_size;
    PhysicalPosition work_position;
    double scale_factor = 1.0;
    Json to_json() const;
};

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    WebWindow(App::Impl& app, WindowConfig config);
    ~WebWindow() override;

    // Main thread: makes the GtkWindow and the web view and, unless told to wait, starts loading
    // the page (load_page() does it later).
    void build(bool load = true);
    void load_page();

    const std::string& label() const override { return label_; }
    OpResult show() override;
    OpResult hide() override;
    OpResult set_focus() override;
    OpResult unminimize() override;
    OpResult destroy() override;
    OpResult close() override;
    bool is_visible() const override;
    bool is_focused() const override;
    double scale_factor() const override;
    std::optional<PhysicalSize> outer_size() const override;
    std::optional<PhysicalSize> inner_size() const override;
    std::optional<PhysicalPosition> outer_position() const override;
    OpResult set_position(PhysicalPosition position) override;
    OpResult set_size(PhysicalSize size) override;
    OpResult set_min_size(std::optional<PhysicalSize> size) override;
    OpResult set_always_on_top(bool on_top) override;

    // Main thread only: the rest of what pages may ask of a window.
    bool alive() const { return window_ != nullptr; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }
    PageRef page() const { return PageRef{label_, page_id_.load()}; }
    // The page a main-frame call came from, by the document id the web extension gave it. The
    // first call of a new document starts a new page, dropping the old one's listeners and
    // answers (load events cannot mark that point: they may reach us after the new document's
    // first calls). A late call of a document that was replaced gives nullopt.
    std::optional<PageRef> page_for(std::uint64_t document);
    // The origin of the main frame's address, as WebKit's view reports it.
    std::string page_origin() const;
    const WindowConfig& config() const { return config_; }
    void set_logical_size(double width, double height);
    void set_logical_min_size(std::optional<std::pair<double, double>> size);
    void set_logical_max_size(std::optional<std::pair<double, double>> size);
    void apply_size_limits();
    void set_logical_position(double x, double y);
    void set_resizable(bool resizable);
    void set_title(const std::string& title);
    std::string title() const;
    void center();
    void minimize();
    void maximize(bool on);
    void set_fullscreen(bool on);
    void set_enabled(bool enabled);
    void request_attention(bool critical);
    void start_dragging();
    void set_theme(const std::optional<std::string>& theme);
    bool is_maximized() const { return maximized_; }
    bool is_minimized() const { return minimized_; }
    bool is_fullscreen() const { return fullscreen_; }
    bool is_enabled() const;
    bool is_always_on_top() const { return on_top_; }
    std::optional<PhysicalPosition> inner_position() const;
    std::optional<MonitorInfo> current_monitor() const;
    void toggle_devtools();
    void evaluate(const std::string& script, std::function<void(std::string)> done);

    // Signal handlers.
    gboolean on_delete();
    void on_destroy();
    void gone();
    void take_down();
    void on_load_changed(WebKitLoadEvent event);
    void on_focus(bool in);
    void on_configure();
    void on_window_state(GdkWindowState state);
    void on_web_process_terminated();
    gboolean on_user_message(WebKitUserMessage* message);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean on_permission_request(WebKitPermissionRequest* request);
    void on_drag_motion(int x, int y);
    void on_drag_leave();
    void on_drag_drop();
    void on_drag_data(int x, int y, GtkSelectionData* data);

private:
    template <typename F>
    OpResult on_main(F&& fn);
    template <typename F>
    auto query(F&& fn) const;
    struct Geometry {
        PhysicalPosition position;
        PhysicalSize outer;
        PhysicalSize inner;
    };
    std::optional<Geometry> geometry() const;

    App::Impl& app_;
    WindowConfig config_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<std::uint64_t> page_id_{0};
    std::atomic<bool> focused_{false};
    std::atomic<bool> visible_{false};
    bool program_close_ = false;
    bool maximized_ = false, minimized_ = false, fullscreen_ = false, on_top_ = false;
    bool loaded_once_ = false;
    bool app_window_ = true;  // shows the application's pages (else a remote page it was opened on)
    std::uint64_t document_ = 0;
    std::deque<std::uint64_t> retired_documents_;
    PhysicalSize last_size_{};
    PhysicalPosition last_position_{};
    int crashes_ = 0;
    bool dragging_ = false;
    bool dropping_ = false;
};

std::optional<MonitorInfo> monitor_info(GdkMonitor* monitor);

}  // namespace veko::fw::gtk
