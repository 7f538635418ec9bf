/*
 * Runs one top-level GTK window with a WebKit view inside it and ties both to the application.
 * Signals from GTK and WebKit become window events for the program and script events for the page,
 * and calls posted by the page go to the app together with a reply that returns through the
 * transport. build() makes the widgets and connects the signals; gone() clears window_ and view_,
 * and the methods below test those pointers before using a widget. A new main-frame document gets
 * a new page id, which keeps calls and listeners of a replaced document apart from its
 * successor's. A window ends either by request, where program and page have a say (on_delete), or
 * outright (take_down).
 */
#include "window/web_window.h"

#include <algorithm>
#include <cmath>

#include "bridge/origins.h"
#include "core/text.h"
#include "log/log.h"
#include "runtime/main_thread.h"
#include "web_extension/protocol.h"
#include "window/external_open.h"
#include "window/gtk_app.h"

namespace veko::fw::gtk {
namespace {

constexpr const char* kLog = "veko_fw::manager";
// Documents whose late calls are recognised as such (a page rarely reloads more often than this
// while its last calls are still on their way).
constexpr std::size_t kRetiredDocuments = 16;

// Where an address leads, for the log: its origin, or its scheme alone (an e-mail address or a
// path says more than a log should).
std::string destination(const std::string& uri) {
    // An address without an origin of its own comes back as "null"; a mailto link is then logged
    // as "mailto:" and the person's address stays out of the log.
    auto origin = origin_of(uri);
    return origin != "null" ? origin : scheme_of(uri) + ":";
}

// Makes the configured address absolute. An address with "://" passes unchanged, "index.html" and
// "/index.html" both become the app's origin plus "/index.html", and an empty one becomes the
// origin plus "/".
std::string page_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    if (url.empty() || url.front() != '/') return std::string(kAppOrigin) + "/" + url;
    return std::string(kAppOrigin) + url;
}

}  // namespace

// Sizes and positions go out as monitor_info() filled them, in physical pixels; workArea is the
// part of the monitor that panels and docks leave free.
Json MonitorInfo::to_json() const {
    return Json{{"name", name},
                {"size", {{"width", size.width}, {"height", size.height}}},
                {"position", {{"x", position.x}, {"y", position.y}}},
                {"workArea",
                 {{"size", {{"width", work_size.width}, {"height", work_size.height}}},
                  {"position", {{"x", work_position.x}, {"y", work_position.y}}}}},
                {"scaleFactor", scale_factor}};
}

// GDK measures monitors in logical units, so every length is multiplied by the monitor's
// whole-number scale: a monitor of 1920x1080 at scale 2 is reported as 3840x2160. A null monitor
// gives an empty result, which lets callers pass on a failed lookup unchecked.
std::optional<MonitorInfo> monitor_info(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    MonitorInfo info;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK may know no model for a monitor; the name is then empty.
    const char* model = gdk_monitor_get_model(monitor);
    info.name = model ? model : "";
    info.scale_factor = scale;
    info.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
    info.position = {geometry.x * scale, geometry.y * scale};
    info.work_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)};
    info.work_position = {work.x * scale, work.y * scale};
    return info;
}

// The label is read from config_ and not from the parameter, which has been moved from by then;
// this relies on config_ being declared before label_. No widget exists until build().
WebWindow::WebWindow(App::Impl& app, WindowConfig config)
    : app_(app), config_(std::move(config)), label_(config_.label) {}

// Does its work only if the window is still there, that is, when gone() has not run. The handlers
// are disconnected first: destroying the widget would otherwise call on_destroy(), and gone()
// cannot take shared_from_this() of an object that is being destroyed.
WebWindow::~WebWindow() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(view_, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
        }
        // The transport holds the bare view pointer, so it must let go of it before the widget is
        // destroyed.
        app_.transport.detach(page_id_.load());
        app_.events.forget_page(page_id_.load());
        gtk_widget_destroy(window_);
    }
}

// Runs fn on the main thread and hands back its result. The call has to wait for fn, since fn is
// held by reference and the callers' lambdas capture their arguments by reference too. The shared
// pointer keeps this object alive meanwhile, so the window must be owned by a shared_ptr.
template <typename F>
OpResult WebWindow::on_main(F&& fn) {
    auto self = shared_from_this();
    return MainThread::call([self, &fn]() -> OpResult {
        // Tested on the main thread and not before the hop, because the window may go while the
        // call is waiting its turn. After this test fn may use window_ without a check.
        if (!self->window_) return std::string("window `" + self->label_ + "` no longer exists");
        return fn();
    });
}

// The order matters. The view gets its settings and scripts as it is constructed, the signals are
// connected before anything loads or appears, and the page id is attached before the load starts.
// Maximized and fullscreen are requested before show(), so the window can first appear in that
// state. With `load` false the page waits for load_page().
void WebWindow::build(bool load) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, display_text(config_.title ? *config_.title : app_.context.identity.product_name).c_str());
    gtk_window_set_default_size(w, static_cast<int>(config_.width), static_cast<int>(config_.height));
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_deletable(w, config_.closable);
    gtk_window_set_keep_above(w, config_.always_on_top);
    on_top_ = config_.always_on_top;
    gtk_window_set_keep_below(w, config_.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
    gtk_window_set_focus_on_map(w, config_.focus);
    gtk_window_set_accept_focus(w, config_.focusable);
    if (config_.visible_on_all_workspaces) gtk_window_stick(w);
    if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // A position counts only when both coordinates are configured; one alone is ignored.
    if (config_.x && config_.y) gtk_window_move(w, static_cast<int>(*config_.x), static_cast<int>(*config_.y));
    if (config_.parent) {
        // A parent label that names no living window is passed over, and the window is then built
        // without a parent.
        if (auto parent = app_.window(*config_.parent); parent && parent->alive()) {
            gtk_window_set_transient_for(w, parent->gtk_window());
        }
    }
    if (config_.transparent) {
        // Transparency needs three things: a visual with an alpha channel, chosen before the
        // window is realized; an app-paintable window, so that GTK does not draw its theme
        // background; and the clear background set on the web view further down. Without such a
        // visual the window is still built.
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    if (config_.theme) set_theme(config_.theme);

    // Settled once, from the configured address and not from where the page goes later. The
    // navigation rules in on_decide_policy() depend on it.
    app_window_ = origin_of(page_url(config_.url)) == kAppOrigin;
    // Calls arrive through the web extension (user messages), which tells which frame made them;
    // no script message handler is registered, so no frame can post without that stamp.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The label becomes the argument of a wrapping function, so the init script can read it
    // without making a global. Dumping it as JSON adds the quotes and escapes: the label main ends
    // as ("main"). The newline before the closing brace keeps a trailing line comment in the init
    // script from swallowing it.
    std::string script = "(function(__vekoLabel){" + app_.init_script() + "\n})(" + Json(label_).dump() + ");";
    // Injected at document start, so it runs before the page's own scripts, and into subframes as
    // well. The two null lists mean that no address is singled out or left out.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(user_script);

    // Windows share the app's settings object unless one asks for something of its own. A fresh
    // object starts from WebKit's defaults, so the shared values this window must keep are copied
    // by hand; a setting added to the shared object has to be copied here as well if such windows
    // need it.
    WebKitSettings* settings = app_.settings;
    bool own_settings = false;
    if (config_.javascript_disabled || config_.devtools || config_.user_agent) {
        settings = webkit_settings_new();
        own_settings = true;
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         webkit_settings_get_hardware_acceleration_policy(app_.settings));
        webkit_settings_set_allow_file_access_from_file_urls(settings,
                                                             webkit_settings_get_allow_file_access_from_file_urls(app_.settings));
        webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        webkit_settings_set_enable_javascript(settings, !config_.javascript_disabled);
        // Either source is enough: a window's own devtools option turns the extras on, and the
        // app-wide setting is not turned off by a window that lacks the option.
        webkit_settings_set_enable_developer_extras(settings,
                                                    config_.devtools || webkit_settings_get_enable_developer_extras(app_.settings));
        if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
    }
    // The app's own sounds (a call's ring, a message alert) start without a click; the settings'
    // gesture switch alone does not allow that, the view's autoplay policy must too.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // A view made with a related view shares its web process and takes over its web context, which
    // is why only the other branch names the context. That branch serves when there is no view to
    // relate to, as for the first window.
    WebKitWebView* related = app_.related_view();
    if (related) {
        // Built with g_object_new because the related view, the content manager, the policies and
        // the automation flag can be given only during construction.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                             "settings", settings, "website-policies", policies,
                                             "is-controlled-by-automation", app_.automation, nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context,
                                             "user-content-manager", content, "settings", settings, "website-policies",
                                             policies, "is-controlled-by-automation", app_.automation, nullptr));
    }
    // The view now holds its own references to these objects, so the ones taken here are dropped.
    // The shared settings object belongs to the app and is released here only when it was made for
    // this window.
    g_object_unref(policies);
    g_object_unref(content);
    if (own_settings) g_object_unref(settings);
    if (config_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Showing the child does not put anything on screen yet; the top-level window stays hidden
    // until show().
    gtk_widget_show(GTK_WIDGET(view_));
    // These come after the view is in the window, because set_resizable() puts a size request on
    // the view.
    apply_size_limits();
    set_resizable(config_.resizable);

    // The handlers that use this object are connected with it as their data, which is what the
    // disconnect-by-data calls in take_down() and the destructor match. A handler connected with
    // other data would outlive those calls and must not touch the window.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<WebWindow*>(self)->on_delete();
                     }),
                     this);
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->on_destroy(); }), this);
    // The focus, configure and state handlers return FALSE, so GTK goes on to its own handling of
    // the same event; TRUE would cut that off.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<WebWindow*>(self)->on_focus(true);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<WebWindow*>(self)->on_focus(false);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<WebWindow*>(self)->on_configure();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         static_cast<WebWindow*>(self)->on_window_state(e->new_window_state);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         w->visible_ = true;
                         // window_mapped() needs both a loaded page and a window on screen. If the
                         // page is still loading, on_load_changed() makes the call later. A loaded
                         // window that is hidden and shown again gets here once more, so
                         // window_mapped() must bear repeated calls.
                         if (w->loaded_once_) w->app_.window_mapped(*w);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "hide",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->visible_ = false; }), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                         static_cast<WebWindow*>(self)->on_load_changed(e);
                     }),
                     this);
    // A page that closes itself (window.close(), or an automation session that ends) goes away
    // without a close request.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<WebWindow*>(self)->destroy();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<WebWindow*>(self)->on_web_process_terminated();
                     }),
                     this);
    // WebKit makes no windows: window.open and links with a target are decided in the policy.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                         return static_cast<WebWindow*>(self)->on_decide_policy(decision, type);
                     }),
                     this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer self) -> gboolean {
                         return static_cast<WebWindow*>(self)->on_permission_request(request);
                     }),
                     this);
    g_signal_connect(view_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                         return static_cast<WebWindow*>(self)->on_user_message(message);
                     }),
                     this);

    if (config_.drag_drop_enabled) {
        // Ours run before the view's own handlers, which still give the page its DOM drop events.
        g_signal_connect(view_, "drag-motion",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) -> gboolean {
                             static_cast<WebWindow*>(self)->on_drag_motion(x, y);
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                             static_cast<WebWindow*>(self)->on_drag_leave();
                         }),
                         this);
        g_signal_connect(view_, "drag-drop",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                             static_cast<WebWindow*>(self)->on_drag_drop();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(view_, "drag-data-received",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                        gpointer self) { static_cast<WebWindow*>(self)->on_drag_data(x, y, data); }),
                         this);
    }

    // This id serves the first document; page_for() hands out another one when a later document
    // takes its place. Attaching before the load gives script queued for the page a view to go to.
    page_id_ = app_.next_page_id();
    app_.transport.attach(page_id_, view_);
    if (load) load_page();
    if (config_.maximized) maximize(true);
    if (config_.fullscreen) set_fullscreen(true);
    // A window configured as not visible is complete at this point and may already be loading; it
    // just stays off screen until show().
    if (config_.visible) show();
}

// Before the first address is set, or once the view has gone, the answer is "null", which does not
// match the app's origin.
std::string WebWindow::page_origin() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? origin_of(uri) : "null";
}

// Answers a close request from the user (delete-event) or from close(). TRUE means that nothing
// more is to be done by the caller, FALSE that the window should now go: GTK then destroys it, or
// close() calls take_down().
gboolean WebWindow::on_delete() {
    // The flag is read and cleared in one go, so it covers a single request. It lets the program
    // close a window whose user is not allowed to.
    bool by_program = program_close_;
    program_close_ = false;
    if (!by_program && !config_.closable) return TRUE;
    // The program's handler may destroy the window during window_event(), which can drop the
    // registry's reference; this one keeps the object alive to the end.
    auto self = shared_from_this();
    app_.window_event(WindowEvent{WindowEventKind::CloseRequested, label_});
    // The handler already took the window down, so nothing is left for GTK or close() to destroy.
    if (!window_) return TRUE;
    // A page that listens for the close request decides: it destroys its window or keeps it.
    if (app_.events.page_listens(label_, kCloseRequestedEvent)) {
        app_.events.emit(kCloseRequestedEvent, Json(), label_);
        return TRUE;
    }
    return FALSE;
}

// Reached when GTK destroys the widget itself, as after a close request that nobody held back. The
// check keeps gone() from running twice.
void WebWindow::on_destroy() {
    if (window_) gone();
}

// Ends this object's part in the application without destroying the widget. The page's listeners
// and queue go first, then the pointers are cleared and the registry entry is removed, so handlers
// of the Destroyed event already find the window gone.
void WebWindow::gone() {
    // forget_window() may release the last outside reference, and members are still used after it.
    auto self = shared_from_this();
    auto old = page_id_.load();
    app_.events.forget_page(old);
    app_.transport.detach(old);
    window_ = nullptr;
    view_ = nullptr;
    visible_ = false;
    focused_ = false;
    app_.forget_window(label_, this);
    app_.window_event(WindowEvent{WindowEventKind::Destroyed, label_});
    // Sent without a target label, since this window's own page can no longer receive it; the
    // payload says which window went.
    app_.events.emit(kDestroyedEvent, Json{{"label", label_}}, std::nullopt);
}

// Turns the document number of a main-frame call into the page it belongs to. If document 7 is
// current and a call comes from 9, then 7 is retired and 9 gets a fresh page id. A late call from
// 7 then yields nothing; without the retired list it would pass for a new document and throw out
// the listeners of 9.
std::optional<PageRef> WebWindow::page_for(std::uint64_t document) {
    if (document != document_) {
        if (std::find(retired_documents_.begin(), retired_documents_.end(), document) != retired_documents_.end()) {
            return std::nullopt;
        }
        // Zero means that no document has called yet. The first one keeps the page id given in
        // build(), along with anything already queued under it.
        if (document_ != 0) {
            retired_documents_.push_back(document_);
            // Drops the oldest entry once there are seventeen, so the list stays at sixteen.
            if (retired_documents_.size() > kRetiredDocuments) retired_documents_.pop_front();
            // The new id is swapped in first, then listeners and queued items of the old id are
            // dropped, and last the same view is attached under the new id. Replies still due to
            // the old document are therefore discarded and do not reach the new one.
            auto old = page_id_.exchange(app_.next_page_id());
            app_.events.forget_page(old);
            app_.transport.detach(old);
            app_.transport.attach(page_id_.load(), view_);
        }
        document_ = document;
    }
    return page();
}

namespace {

// A call's message, kept until the call is answered. The last reference goes on the main thread:
// WebKit replies to a message dropped unanswered, and only from there.
struct HeldMessage {
    // The signal only lends the message for the length of its handler, while an answer may come
    // much later; hence a reference of its own.
    explicit HeldMessage(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    ~HeldMessage() {
        if (MainThread::is_main_thread()) {
            g_object_unref(message);
        } else {
            // Captures the bare pointer and not `this`, because the struct no longer exists when
            // the posted function runs.
            MainThread::post([m = message] { g_object_unref(m); });
        }
    }
    // A copy would release the same reference twice; sharing goes through the shared_ptr around
    // it.
    HeldMessage(const HeldMessage&) = delete;
    HeldMessage& operator=(const HeldMessage&) = delete;
    WebKitUserMessage* message;
};

}  // namespace

// Takes the calls posted by pages. FALSE leaves a message that is not a well-formed call to
// WebKit's default handling; TRUE says that it was dealt with here.
gboolean WebWindow::on_user_message(WebKitUserMessage* message) {
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kCallMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // The type is checked before unpacking, since g_variant_get() requires that the value matches
    // its format string.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(webext::kCallFormat))) return FALSE;
    const char* text = nullptr;
    gboolean main_frame = FALSE;
    const char* origin = nullptr;
    guint64 document = 0;
    // The "&" in the format borrows the strings: text and origin point into the message's
    // parameters and last only as long as the message does. The format string and the variables
    // must change together with kCallFormat.
    g_variant_get(parameters, "(&sb&st)", &text, &main_frame, &origin, &document);

    bool main = main_frame != FALSE;
    // Only main-frame documents move the window to a new page. A subframe has a document number
    // too, and passing that to page_for() would retire the main document; its calls count for the
    // current page.
    std::optional<PageRef> page = main ? page_for(document) : std::optional(this->page());
    // A late call of a replaced document goes unanswered (WebKit tells its frame so).
    if (!page) return TRUE;
    // The answer is the reply to the call's own message: it reaches the frame that called, main
    // frame or not, in order with the script queued for the page.
    auto held = std::make_shared<HeldMessage>(message);
    // The reply owns a share of the message but refers to the transport by reference, so it must
    // not be used after the App::Impl that owns the transport.
    Reply reply = [&transport = app_.transport, held, page_id = page->page_id](std::uint32_t callback,
                                                                              const OrderedJson& value) {
        // The text is made on the answering thread, and only finished JSON crosses to the main
        // thread. With `replace`, invalid UTF-8 in a result becomes the replacement character
        // where the dump would otherwise throw.
        std::string json = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        transport.queue_reply(page_id, [held, callback, json = std::move(json)] {
            // Both the variant and the new message are created floating and are taken over by the
            // calls they are passed to, so nothing is released here.
            GVariant* answer = g_variant_new(webext::kAnswerFormat, callback, json.c_str());
            webkit_user_message_send_reply(held->message, webkit_user_message_new(webext::kAnswerMessage, answer));
        });
    };
    // The caller's frame and origin come from the message's stamp and not from the call's text,
    // which the page writes itself.
    app_.page_message(*this, text, *page, Caller{main, origin}, std::move(reply));
    return TRUE;
}

// WebKit asks twice about a page: before the request is sent, and when the response arrives. FALSE
// leaves the decision to WebKit's default, which goes ahead; TRUE means it was made here, and so
// each TRUE path must have called ignore first.
gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Images, scripts and subframes pass; at this stage only the document about to fill the
        // window is judged.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
        if (may_show_in_main_frame(app_window_, uri ? uri : "", kAppOrigin)) return FALSE;
        VK_WARN(kLog, "window `{}` refused to show a page of {}", label_, destination(uri ? uri : ""));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = target ? target : "";
    // Both ordinary navigations and new-window requests come through here, told apart by the last
    // field. A missing address is treated as an empty one.
    Navigation navigation{app_window_, uri, webkit_navigation_action_is_user_gesture(action) != FALSE,
                          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
    switch (decide_navigation(navigation, kAppOrigin)) {
        case NavigationVerdict::Allow:
        // A navigation that cannot be judged yet is let through to the response branch above,
        // which sees the address reached after redirects.
        case NavigationVerdict::DecideOnResponse:
            return FALSE;
        case NavigationVerdict::OpenExternally:
            webkit_policy_decision_ignore(decision);
            // The outcome may come when the window has gone, so the callback holds copies of the
            // label and the destination and no pointer to this object.
            open_externally(uri, [label = label_, where = destination(uri)](std::optional<std::string> error) {
                if (error) VK_WARN(kLog, "window `{}`: no program opened a link to {}: {}", label, where, *error);
            });
            return TRUE;
        case NavigationVerdict::Refuse:
            break;
    }
    VK_WARN(kLog, "window `{}` refused {} to {}", label_, navigation.new_window ? "a new window" : "a navigation",
            destination(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean WebWindow::on_permission_request(WebKitPermissionRequest* request) {
    // What the application's pages use: notifications. Calls capture the camera and the microphone
    // natively, only while a call runs, so no page opens them through the web view. Nothing for a
    // page of another origin; nothing else at all.
    bool app_page = page_origin() == kAppOrigin;
    // Refusal is the starting point, so a kind of request that is not named below is denied for
    // the app's own pages too.
    bool allow = false;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        allow = app_page;
    }
    if (allow) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
}

// Reacts to the first finished load only; reloads and later navigations change nothing. WebKit
// also reports a failed load as finished, so a window whose page could not load does not hold up
// the start. This is the counterpart of the map-event handler: whichever comes second calls
// window_mapped().
void WebWindow::on_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_FINISHED && !loaded_once_) {
        loaded_once_ = true;
        app_.first_window_loaded();
        if (visible_) app_.window_mapped(*this);
    }
}

void WebWindow::on_focus(bool in) {
    // Swaps in the new state and compares it with the old, so repeated signals for the same state
    // give one event.
    if (focused_.exchange(in) == in) return;
    WindowEvent event{WindowEventKind::Focused, label_};
    event.focused = in;
    app_.window_event(event);
    // The program's handler may have destroyed the window, and then its page is no longer told.
    if (window_) app_.events.emit(in ? kFocusEvent : kBlurEvent, Json(), label_);
}

// GTK sends one configure event for moves and resizes alike, often with nothing changed, so both
// values are compared with the last reported ones. They are kept in physical pixels: a window of
// 800x600 at scale 2 is reported as 1600x1200, and a change of scale alone counts as a resize.
void WebWindow::on_configure() {
    if (!window_) return;
    int scale = gtk_widget_get_scale_factor(window_);
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    PhysicalSize size{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
    PhysicalPosition position{x * scale, y * scale};
    if (size.width != last_size_.width || size.height != last_size_.height) {
        last_size_ = size;
        WindowEvent event{WindowEventKind::Resized, label_};
        event.size = size;
        app_.window_event(event);
        app_.events.emit(kResizedEvent, Json{{"width", size.width}, {"height", size.height}}, label_);
    }
    if (position.x != last_position_.x || position.y != last_position_.y) {
        last_position_ = position;
        WindowEvent event{WindowEventKind::Moved, label_};
        event.position = position;
        app_.window_event(event);
        app_.events.emit(kMovedEvent, Json{{"x", position.x}, {"y", position.y}}, label_);
    }
}

// The window manager's report decides these flags. It also overwrites the on_top_ value that
// set_always_on_top() set in advance, in case the request was not honoured.
void WebWindow::on_window_state(GdkWindowState state) {
    maximized_ = state & GDK_WINDOW_STATE_MAXIMIZED;
    minimized_ = state & GDK_WINDOW_STATE_ICONIFIED;
    fullscreen_ = state & GDK_WINDOW_STATE_FULLSCREEN;
    on_top_ = state & GDK_WINDOW_STATE_ABOVE;
}

void WebWindow::on_web_process_terminated() {
    // A crashed web process leaves a blank window; load the page again a few times at most.
    VK_WARN(kLog, "the web process of window `{}` ended unexpectedly", label_);
    // Counting from zero, the first three ends reload the page and the fourth leaves it blank,
    // which stops a page that crashes on load from looping. The count is not reset after a good
    // load.
    if (view_ && ++crashes_ <= 3) webkit_web_view_reload(view_);
}

namespace {
// GTK gives the point in the view's logical units; pages get physical pixels, so (100, 40) at
// scale 2 becomes (200, 80).
Json drag_position(GtkWidget* widget, int x, int y) {
    int scale = gtk_widget_get_scale_factor(widget);
    return Json{{"x", x * scale}, {"y", y * scale}};
}
}  // namespace

// GTK has no separate enter signal, so the first motion of a drag stands for it and sends both
// enter and over. dragging_ stays set until the drag leaves or its data has been dropped.
void WebWindow::on_drag_motion(int x, int y) {
    if (!dragging_) {
        dragging_ = true;
        app_.events.emit(kDragEnterEvent, Json{{"position", drag_position(GTK_WIDGET(view_), x, y)}}, label_);
    }
    app_.events.emit(kDragOverEvent, Json{{"position", drag_position(GTK_WIDGET(view_), x, y)}}, label_);
}

void WebWindow::on_drag_leave() {
    // GTK leaves before it drops; a leave is told only when no drop follows.
    auto weak = weak_from_this();
    // Posted and not done at once, so that the drag-drop handler, which follows the leave
    // directly, can set dropping_ first. The weak pointer covers a window that goes in between.
    MainThread::post([weak] {
        auto self = weak.lock();
        if (!self || !self->window_ || self->dropping_ || !self->dragging_) return;
        self->dragging_ = false;
        self->app_.events.emit(kDragLeaveEvent, Json(), self->label_);
    });
}

// The dropped files are not known yet. The flag keeps the posted leave quiet and tells
// on_drag_data() that the data it gets belongs to a drop.
void WebWindow::on_drag_drop() { dropping_ = true; }

void WebWindow::on_drag_data(int x, int y, GtkSelectionData* data) {
    // Data can also arrive while the drag is merely hovering, because the view may ask for it
    // early; such data is ignored.
    if (!dropping_) return;
    dropping_ = false;
    dragging_ = false;
    Json paths = Json::array();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            // An address that is not a local file gives null and is skipped. Dropping a web link
            // therefore still sends the drop event, with an empty list of paths.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.push_back(std::string(path));
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    app_.events.emit(kDragDropEvent, Json{{"paths", paths}, {"position", drag_position(GTK_WIDGET(view_), x, y)}}, label_);
}

void WebWindow::load_page() {
    if (view_) webkit_web_view_load_uri(view_, page_url(config_.url).c_str());
}

OpResult WebWindow::show() {
    return on_main([&]() -> OpResult {
        gtk_widget_show(window_);
        // The window is raised and given focus only if it was configured to take it; otherwise it
        // appears without disturbing the active window.
        if (config_.focus) gtk_window_present(GTK_WINDOW(window_));
        // Set without waiting for the map-event, so is_visible() is right as soon as show()
        // returns.
        visible_ = true;
        return std::nullopt;
    });
}

OpResult WebWindow::hide() {
    return on_main([&]() -> OpResult {
        gtk_widget_hide(window_);
        visible_ = false;
        return std::nullopt;
    });
}

OpResult WebWindow::set_focus() {
    return on_main([&]() -> OpResult {
        // Presenting a hidden window would also show it, so a hidden one only has its keyboard
        // focus moved to the view, ready for when it appears.
        if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return std::nullopt;
    });
}

OpResult WebWindow::unminimize() {
    return on_main([&]() -> OpResult {
        gtk_window_deiconify(GTK_WINDOW(window_));
        return std::nullopt;
    });
}

// Destroys without a close request, so neither the program nor the page can keep the window. It
// does not use on_main(): a window that has already gone counts as success here and not as an
// error.
OpResult WebWindow::destroy() {
    auto self = shared_from_this();
    return MainThread::call([self]() -> OpResult {
        self->take_down();
        return std::nullopt;
    });
}

void WebWindow::take_down() {
    if (!window_) return;
    // The window leaves the registry at once; the widget itself goes in a moment, since the call
    // may come from inside one of its own web view's signals.
    GtkWidget* widget = window_;
    // The handlers must go before the widget does. By the time the idle function destroys it, this
    // object may have been freed, and a destroy signal would reach dead memory.
    g_signal_handlers_disconnect_by_data(widget, this);
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
    // Takes the window off the screen now; its "hide" handler is already disconnected, and gone()
    // resets visible_ instead.
    gtk_widget_hide(widget);
    gone();
    // gone() has cleared window_, so from here the local pointer and this extra reference hold the
    // widget until the idle function has run. That function uses nothing but the widget.
    g_object_ref(widget);
    g_idle_add(+[](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        g_object_unref(w);
        return G_SOURCE_REMOVE;
    }, widget);
}

// Goes the same way as a click on the close button, except that a window configured as not
// closable still closes. The page or the program's handler may keep it open, and the call reports
// success all the same.
OpResult WebWindow::close() {
    return on_main([&]() -> OpResult {
        program_close_ = true;
        if (!on_delete()) take_down();
        return std::nullopt;
    });
}

// Read from the stored flag, without a trip to the main thread.
bool WebWindow::is_visible() const { return visible_.load(); }
bool WebWindow::is_focused() const { return focused_.load(); }

// The const counterpart of on_main(), without its check for a living window: fn has to deal with a
// null window_ itself. The return type is deduced, so this definition must stay above the methods
// that use it.
template <typename F>
auto WebWindow::query(F&& fn) const {
    auto self = std::const_pointer_cast<WebWindow>(shared_from_this());
    return MainThread::call([self, &fn] { return fn(*self); });
}

// Physical pixels: the frame as the window manager placed it when shown, else what GTK holds.
std::optional<WebWindow::Geometry> WebWindow::geometry() const {
    if (!window_) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(window_);
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    Geometry g;
    g.inner = {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
    // Until the window has a frame on screen, the outer size is taken to be the inner one.
    g.outer = g.inner;
    g.position = {x * scale, y * scale};
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // The GDK window exists only once the widget is realized, and its frame extents are used while
    // the window is shown. They include the title bar: content of 800x600 under a bar of 30 gives
    // an outer size of 800x630 at scale 1.
    if (gdk && gtk_widget_get_visible(window_)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        g.outer = {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
        g.position = {frame.x * scale, frame.y * scale};
    }
    return g;
}

// Falls back to 1.0 when the window has gone, so callers can divide by the result.
double WebWindow::scale_factor() const {
    return query([](const WebWindow& w) {
        return w.window_ ? static_cast<double>(gtk_widget_get_scale_factor(w.window_)) : 1.0;
    });
}

std::optional<PhysicalSize> WebWindow::outer_size() const {
    return query([](const WebWindow& w) -> std::optional<PhysicalSize> {
        auto g = w.geometry();
        return g ? std::optional(g->outer) : std::nullopt;
    });
}

std::optional<PhysicalSize> WebWindow::inner_size() const {
    return query([](const WebWindow& w) -> std::optional<PhysicalSize> {
        auto g = w.geometry();
        return g ? std::optional(g->inner) : std::nullopt;
    });
}

std::optional<PhysicalPosition> WebWindow::outer_position() const {
    return query([](const WebWindow& w) -> std::optional<PhysicalPosition> {
        auto g = w.geometry();
        return g ? std::optional(g->position) : std::nullopt;
    });
}

// The place of the content and not of the frame: the origin of the GDK window in root coordinates.
// A window not yet realized has none, and GTK's own idea of its position is used.
std::optional<PhysicalPosition> WebWindow::inner_position() const {
    if (!window_) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    else gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * scale, y * scale};
}

// GTK moves windows in logical units. The division is between integers and drops the remainder:
// 301 at scale 2 becomes 150.
OpResult WebWindow::set_position(PhysicalPosition position) {
    return on_main([&]() -> OpResult {
        int scale = gtk_widget_get_scale_factor(window_);
        gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
        return std::nullopt;
    });
}

OpResult WebWindow::set_size(PhysicalSize size) {
    return on_main([&]() -> OpResult {
        // A double, so that the halves survive until set_logical_size() rounds them: a width of
        // 1001 at scale 2 is 500.5 and ends as 501.
        double scale = gtk_widget_get_scale_factor(window_);
        set_logical_size(size.width / scale, size.height / scale);
        return std::nullopt;
    });
}

OpResult WebWindow::set_min_size(std::optional<PhysicalSize> size) {
    return on_main([&]() -> OpResult {
        double scale = gtk_widget_get_scale_factor(window_);
        if (size) set_logical_min_size(std::make_pair(size->width / scale, size->height / scale));
        else set_logical_min_size(std::nullopt);
        return std::nullopt;
    });
}

OpResult WebWindow::set_always_on_top(bool on_top) {
    return on_main([&]() -> OpResult {
        gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
        // Stored at once for callers that ask straight away; the next window-state event replaces
        // it with what the window manager reports.
        on_top_ = on_top;
        return std::nullopt;
    });
}

// Takes logical units and keeps both sides at 1 or more, as GTK refuses to resize to zero. The
// size is also stored in config_, from where set_resizable() takes it when it fixes the window
// later.
void WebWindow::set_logical_size(double width, double height) {
    if (!window_) return;
    int w = std::max(1, static_cast<int>(std::lround(width)));
    int h = std::max(1, static_cast<int>(std::lround(height)));
    config_.width = w;
    config_.height = h;
    // A fixed-size window takes its size from what its content asks for.
    if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    // The default size serves a window that has not been shown yet, the resize one that has.
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void WebWindow::set_logical_position(double x, double y) {
    if (window_) gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

namespace {
// Sets or clears both sides of a limit together, so an empty size removes it.
void store(std::optional<std::pair<double, double>> size, std::optional<double>& width, std::optional<double>& height) {
    width = size ? std::optional(size->first) : std::nullopt;
    height = size ? std::optional(size->second) : std::nullopt;
}
}  // namespace

void WebWindow::set_logical_min_size(std::optional<std::pair<double, double>> size) {
    store(size, config_.min_width, config_.min_height);
    apply_size_limits();
}

void WebWindow::set_logical_max_size(std::optional<std::pair<double, double>> size) {
    store(size, config_.max_width, config_.max_height);
    apply_size_limits();
}

// Rebuilds both limits from config_ each time, because a call to GTK replaces all earlier hints.
// The mask says which fields of the geometry count; if it stays 0, the window has no limits.
void WebWindow::apply_size_limits() {
    if (!window_) return;
    GdkGeometry geometry{};
    int mask = 0;
    if (config_.min_width || config_.min_height) {
        geometry.min_width = static_cast<int>(config_.min_width.value_or(0));
        geometry.min_height = static_cast<int>(config_.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_width || config_.max_height) {
        // GTK takes a maximum as a pair, so a side without a limit gets a value no window should
        // reach: a maximum width of 800 alone becomes 800x100000. For the minimum, 0 plays that
        // part.
        geometry.max_width = static_cast<int>(config_.max_width.value_or(100000));
        geometry.max_height = static_cast<int>(config_.max_height.value_or(100000));
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// GTK shrinks a fixed-size window to what its content asks for, so the view has to request the
// configured size. Going back to resizable, -1 withdraws the request; otherwise the user could not
// make the window smaller than that.
void WebWindow::set_resizable(bool resizable) {
    config_.resizable = resizable;
    if (!window_) return;
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    if (resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), -1, -1);
    else gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width), static_cast<int>(config_.height));
}

void WebWindow::set_title(const std::string& title) {
    // A page may put a person's or a file's name in its title.
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), display_text(title).c_str());
}

// A window that has gone, or has no title, gives an empty string.
std::string WebWindow::title() const {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
}

void WebWindow::center() {
    if (!window_) return;
    auto monitor = current_monitor();
    if (!monitor) return;
    int scale = static_cast<int>(monitor->scale_factor);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // The monitor's values are physical and are scaled back to GTK's units. The work area is used
    // so that panels do not count: with an area of 1920x1040 at (0, 40), scale 1, a window of
    // 800x600 goes to x = 560 and y = 40 + 220 = 260.
    int x = monitor->work_position.x / scale + (static_cast<int>(monitor->work_size.width) / scale - w) / 2;
    int y = monitor->work_position.y / scale + (static_cast<int>(monitor->work_size.height) / scale - h) / 2;
    gtk_window_move(GTK_WINDOW(window_), x, y);
}

void WebWindow::minimize() {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

// Only asks the window manager; maximized_ changes when on_window_state() hears the result. The
// same holds for fullscreen and minimizing.
void WebWindow::maximize(bool on) {
    if (!window_) return;
    if (on) gtk_window_maximize(GTK_WINDOW(window_));
    else gtk_window_unmaximize(GTK_WINDOW(window_));
}

void WebWindow::set_fullscreen(bool on) {
    if (!window_) return;
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
}

// An insensitive window takes no input, and that covers the web view inside it.
void WebWindow::set_enabled(bool enabled) {
    if (window_) gtk_widget_set_sensitive(window_, enabled);
}

bool WebWindow::is_enabled() const { return window_ && gtk_widget_get_sensitive(window_); }

void WebWindow::request_attention(bool critical) {
    if (!window_) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    // A critical request also raises the window, but not a hidden one, since presenting it would
    // put it on screen.
    if (critical && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

// Hands the move over to the window manager as if the left button (1) had been pressed at the
// pointer's present position. The request comes from a call and not from a GTK event, so position
// and time are not at hand: the first is asked from the pointer device, the second is given as the
// current time.
void WebWindow::start_dragging() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

// The preference belongs to GTK's settings for the whole application, so setting it for one window
// changes the others too. Anything but "dark", including no theme, turns the dark preference off.
void WebWindow::set_theme(const std::optional<std::string>& theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
}

std::optional<MonitorInfo> WebWindow::current_monitor() const {
    if (!window_) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window not yet realized is on no monitor, so the primary one stands in. Some displays name
    // no primary; then the first monitor is taken, and if there is none at all monitor_info()
    // returns an empty result.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor_info(monitor);
}

void WebWindow::toggle_devtools() {
    if (!view_) return;
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The inspector opens only with the extras enabled. The settings object may be the one shared
    // by the app's windows, in which case they get the extras as well.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    // The inspector has a web view of its own only while it is open, which makes this the test for
    // which way to switch.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
}

// Passes the script's result to `done` as JSON text. "null" stands for several cases: no view, a
// script that failed, a value that has no JSON form such as undefined, and a real null. Without a
// view `done` runs before this method returns, otherwise later from the main loop.
void WebWindow::evaluate(const std::string& script, std::function<void(std::string)> done) {
    if (!view_) {
        done("null");
        return;
    }
    // WebKit's callback carries a single pointer, so the function moves to the heap; the callback
    // takes it into a unique_ptr first thing and so frees it on every path.
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string out = "null";
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                if (json) out = json;
                g_free(json);
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*cb)(out);
        },
        callback);
}

}  // namespace veko::fw::gtk
