#include "window/gtk_app.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/paths.h"
#include "core/program.h"
#include "js/scripts.h"
#include "log/log.h"
#include "plugins/plugins.h"
#include "plugins/single_instance/single_instance.h"
#include "plugins/window/window_plugin.h"
#include "runtime/main_thread.h"
#include "scheme/handlers.h"
#include "web_extension/protocol.h"
#include "window/web_window.h"

namespace veko::fw {
namespace {

App::Impl* g_app = nullptr;
constexpr const char* kLog = "veko_fw::manager";
// When setup starts at the latest after the event loop has begun, and after the first page has
// loaded when no window has been shown.
constexpr unsigned kSetupLatestMs = 4000;
constexpr unsigned kSetupUnshownMs = 1000;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// GLib, GTK and WebKit messages go through the logging facade, so they reach the same outputs
// under the same filters as every other record.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    std::string_view domain, message;
    for (gsize i = 0; i < n; ++i) {
        std::string_view key(fields[i].key);
        if (fields[i].length >= 0) continue;  // binary fields carry nothing for us
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    veko::log::Level ours = veko::log::Level::Debug;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = veko::log::Level::Error;
    else if (level & G_LOG_LEVEL_WARNING) ours = veko::log::Level::Warn;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ours = veko::log::Level::Info;
    const char* target = domain.rfind("WebKit", 0) == 0 || domain.rfind("webkit", 0) == 0 ? kWebViewLogTarget
                                                                                         : kToolkitLogTarget;
    if (veko::log::enabled(target, ours)) {
        std::string text = domain.empty() ? std::string(message) : std::string(domain) + ": " + std::string(message);
        veko::log::write(target, ours, text);
    }
    if (level & G_LOG_LEVEL_ERROR) return g_log_writer_default(level, fields, n, nullptr);  // aborts, as GLib wants
    return G_LOG_WRITER_HANDLED;
}

// The folder of the web-process extension: the build folder's for a program that runs from the
// build folder, else the install folder, relative to the program's own file. Never a folder the
// environment names: whoever can set a variable for the program must not choose the code that
// tells the bridge who called.
std::optional<std::string> web_extension_dir(std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "cannot find the program's own file: " + ec.message();
        return std::nullopt;
    }
    fs::path build = fs::weakly_canonical(VEKO_FW_BUILD_DIR, ec);
    bool in_build = !ec && !build.empty() &&
                    std::mismatch(build.begin(), build.end(), program.begin(), program.end()).first == build.end();
    fs::path dir = in_build ? fs::path(VEKO_FW_WEB_EXTENSION_BUILD_DIR)
                            : (program.parent_path() / VEKO_FW_WEB_EXTENSION_FROM_BIN).lexically_normal();
    if (!fs::is_regular_file(dir / webext::kModuleFile, ec)) {
        error = "the web-process extension is missing: " + (dir / webext::kModuleFile).string();
        return std::nullopt;
    }
    return dir.string();
}

// With acceleration off nothing in this process draws with GL, yet GTK's visual probe and WebKit's
// display set-up would load the system's GL driver (its software rasteriser brings LLVM, about
// 12 MB of private memory). GTK is told not to use GL, and the GL vendor library loads its vendor
// list once, from an empty set, before WebKit asks; the variables are put back at once so the web
// process, which needs GL, starts with the environment as it was.
void keep_gl_out_of_this_process() {
    static constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    const char* before = std::getenv(kVendors);
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv(kVendors, "/dev/null/none.json", 1);
    if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL)) {
        using QueryString = const char* (*)(void*, int);
        constexpr int kEglExtensions = 0x3055;
        if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) query(nullptr, kEglExtensions);
    }
    if (saved) ::setenv(kVendors, saved->c_str(), 1);
    else ::unsetenv(kVendors);
}

}  // namespace

App::Impl* current_app() { return g_app; }

void WebViewTuning::apply_environment() {
    auto process = env("VEKO_WEBVIEW_PROCESS");
    if (process == "shared") shared_web_process = true;
    if (process == "per-view") shared_web_process = false;
    auto cache = env("VEKO_WEBVIEW_CACHE");
    if (cache == "viewer") cache_model = CacheModel::DocumentViewer;
    if (cache == "document-browser") cache_model = CacheModel::DocumentBrowser;
    if (cache == "web-browser") cache_model = CacheModel::WebBrowser;
    auto accel = env("VEKO_WEBVIEW_ACCELERATION");
    if (accel == "on-demand") acceleration = Acceleration::OnDemand;
    if (accel == "always") acceleration = Acceleration::Always;
    if (accel == "never") acceleration = Acceleration::Never;
}

// ---- transport ----

namespace gtk {

void GtkTransport::run_callback(const PageRef& page, std::uint32_t callback, const Json& data) {
    std::string script = "window.__VEKO_INTERNALS__&&window.__VEKO_INTERNALS__.runCallback(";
    script += std::to_string(callback);
    script += ',';
    script += data.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ");";
    queue(page.page_id, std::move(script));
}

void GtkTransport::queue(std::uint64_t page_id, std::string script) { enqueue(page_id, std::move(script)); }

void GtkTransport::queue_reply(std::uint64_t page_id, std::function<void()> send) {
    enqueue(page_id, std::move(send));
}

void GtkTransport::enqueue(std::uint64_t page_id, Item item) {
    bool schedule = false;
    WebKitWebView* direct = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(page_id);
        if (it == pages_.end()) return;
        // On the main thread with nothing waiting for this page, it goes out at once.
        if (!it->second.scheduled && it->second.items.empty() && it->second.view && MainThread::is_main_thread()) {
            direct = it->second.view;
        } else {
            it->second.items.push_back(std::move(item));
            if (!it->second.scheduled) {
                it->second.scheduled = true;
                schedule = true;
            }
        }
    }
    if (direct) {
        std::vector<Item> one;
        one.push_back(std::move(item));
        send(direct, one);
    }
    if (schedule) MainThread::post([this, page_id] { flush(page_id); });
}

void GtkTransport::send(WebKitWebView* view, std::vector<Item>& items) {
    std::string script;
    auto evaluate = [&] {
        if (script.empty()) return;
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        script.clear();
    };
    for (auto& item : items) {
        if (auto* text = std::get_if<std::string>(&item)) {
            script += *text;
        } else {
            evaluate();
            std::get<std::function<void()>>(item)();
        }
    }
    evaluate();
}

void GtkTransport::flush(std::uint64_t page_id) {
    std::vector<Item> items;
    WebKitWebView* view = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(page_id);
        if (it == pages_.end()) return;
        items.swap(it->second.items);
        it->second.scheduled = false;
        view = it->second.view;
    }
    if (view) send(view, items);
}

void GtkTransport::attach(std::uint64_t page_id, WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    pages_[page_id].view = view;
}

void GtkTransport::detach(std::uint64_t page_id) {
    std::lock_guard lock(mutex_);
    pages_.erase(page_id);
}

}  // namespace gtk

// ---- builder ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;
int App::run() { return impl_->run(); }
AppHandle& App::handle() { return *impl_; }

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::tuning(WebViewTuning tuning) {
    tuning_ = tuning;
    tuning_set_ = true;
    return *this;
}

std::unique_ptr<App> AppBuilder::build(AppContext context, std::string& error) {
    if (g_app) {
        error = "the application is already built";
        return nullptr;
    }
    WebViewTuning tuning = tuning_;
    tuning.apply_environment();
    auto impl = std::make_unique<App::Impl>(std::move(context), tuning);
    impl->window_handler = window_handler_;
    impl->setup_hook = setup_;
    impl->bridge = std::make_unique<Bridge>(kAppOrigin, impl->context.security, impl->plugins, impl->transport);
    impl->bridge->set_command_handler(command_handler_);
    if (auto failed = impl->init(plugins_)) {
        error = *failed;
        return nullptr;
    }
    return std::unique_ptr<App>(new App(std::move(impl)));
}

// ---- application ----

App::Impl::Impl(AppContext ctx, WebViewTuning t) : context(std::move(ctx)), tuning(t) {}

App::Impl::~Impl() {
    if (g_app == this) g_app = nullptr;
    {
        std::lock_guard lock(windows_mutex_);
        windows_.clear();
    }
    if (settings) g_object_unref(settings);
    if (web_context) g_object_unref(web_context);
    if (icon) g_object_unref(icon);
    if (gapp) g_object_unref(gapp);
}

std::optional<std::string> App::Impl::init(std::vector<std::shared_ptr<Plugin>> app_plugins) {
    static bool log_routed = false;
    if (!log_routed) {
        log_routed = true;
        g_log_set_writer_func(write_glib_log, nullptr, nullptr);
    }
    // The single-instance claim below needs the session bus. Connecting and authenticating there
    // takes a few round trips; started now, they run on GLib's bus thread while GTK starts, and the
    // claim finds the connection made (or still being made, and waits only for the rest).
    for (const auto& plugin : app_plugins) {
        if (!std::dynamic_pointer_cast<plugins::SingleInstance>(plugin)) continue;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer) {
            if (GDBusConnection* bus = g_bus_get_finish(result, nullptr)) g_object_unref(bus);
        }, nullptr);
        break;
    }
    const bool gl_off = tuning.acceleration == WebViewTuning::Acceleration::Never;
    const bool set_gdk_gl = gl_off && !std::getenv("GDK_GL");
    if (set_gdk_gl) g_setenv("GDK_GL", "disable", TRUE);
    if (gl_off) keep_gl_out_of_this_process();
    const bool display = gtk_init_check(nullptr, nullptr);
    if (set_gdk_gl) g_unsetenv("GDK_GL");
    if (!display) return std::string("failed to initialise GTK: cannot open the display");
    g_set_prgname(context.package.short_name.empty() ? context.identity.product_name.c_str()
                                                      : context.package.short_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    MainThread::install([](std::function<void()> task) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
    });
    g_app = this;

    // Before any integration starts: a later start of a single-instance program goes no further.
    for (const auto& plugin : app_plugins) {
        if (auto single = std::dynamic_pointer_cast<plugins::SingleInstance>(plugin)) single_instance = single;
    }
    create_application();

    std::vector<std::shared_ptr<Plugin>> all = {
        plugins::make_app_plugin([this](std::optional<std::string> theme) {
            if (GtkSettings* s = gtk_settings_get_default()) {
                g_object_set(s, "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
            }
        }),        plugins::make_event_plugin(events, *this), plugins::make_path_plugin(),
        plugins::make_window_plugin(*this), plugins::make_webview_plugin(*this), plugins::make_image_plugin(),
        plugins::make_menu_plugin(*this), plugins::make_tray_plugin(*this), plugins::make_resources_plugin()};
    all.insert(all.end(), app_plugins.begin(), app_plugins.end());
    for (auto& plugin : all) {
        if (auto err = plugins.add(plugin)) return err;
    }
    for (const auto& plugin : plugins.all()) {
        if (auto err = plugin->setup(*this, context)) return "integration `" + plugin->name() + "` failed: " + *err;
    }

    init_script_ = js::core_script();
    for (const auto& plugin : plugins.all()) {
        auto script = plugin->init_script();
        if (!script.empty()) init_script_ += "\n;" + script;
    }

    if (context.default_window_icon && context.default_window_icon->width > 0 &&
        context.default_window_icon->rgba.size() ==
            std::size_t{context.default_window_icon->width} * context.default_window_icon->height * 4) {
        const auto& image = *context.default_window_icon;
        auto* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                         static_cast<int>(image.height), static_cast<int>(image.width) * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(icon);
    }

    // A terminal's Ctrl+C, a kill and the end of the session leave the way a quit does.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
            static_cast<App::Impl*>(self)->exit(0);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // One that came during start-up is handed to the loop now.
    if (int held = program::held_end_signal()) ::raise(held);

    automation = env("VEKO_AUTOMATION") == "1";
    if (auto failed = create_web_context()) return failed;

    return std::nullopt;
}

void App::Impl::create_application() {
    const char* id = g_application_id_is_valid(context.identity.identifier.c_str()) ? context.identity.identifier.c_str()
                                                                                     : nullptr;
    if (single_instance && id) {
        gapp = gtk_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(gapp, "command-line",
                         G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                             static_cast<App::Impl*>(self)->command_line(line);
                             return 0;
                         }),
                         this);
        GError* error = nullptr;
        if (g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
            if (g_application_get_is_remote(G_APPLICATION(gapp))) hand_over_to_running_instance();
            return;
        }
        // No session bus: the program runs, only without the hand-off.
        VK_WARN(kLog, "single instance unavailable, running on its own: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        g_clear_object(&gapp);
    }
    gapp = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(gapp, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                         static_cast<App::Impl*>(self)->activate();
                     }),
                     this);
}

void App::Impl::command_line(GApplicationCommandLine* line) {
    if (!g_application_command_line_get_is_remote(line)) {
        activate();
        return;
    }
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    try {
        single_instance->second_start(*this, args, cwd ? cwd : "");
    } catch (const std::exception& e) {
        VK_ERROR(kLog, "second-start handler failed: {}", e.what());
    }
}

void App::Impl::hand_over_to_running_instance() {
    // Sends our command line and working directory and waits until the running instance took them.
    auto args = program::arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_application_run(G_APPLICATION(gapp), static_cast<int>(args.size()), argv.data());
    veko::log::flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

namespace {

WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<App::Impl*>(self)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<App::Impl*>(self);
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context.identity.product_name.c_str());
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    std::sscanf(app->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

}  // namespace

std::optional<std::string> App::Impl::create_web_context() {
    std::string error;
    auto extensions = web_extension_dir(error);
    if (!extensions) return error;
    auto data = app_data_dir();
    auto cache = app_cache_dir();
    std::string data_dir = data.ok() ? (data.path / "webview").string() : std::string();
    std::string cache_dir = cache.ok() ? (cache.path / "webview").string() : std::string();
    // The web cache holds what the user's conversations showed: owner-only like the data folder.
    if (!cache_dir.empty() && paths::make_private_dir(cache_dir)) cache_dir.clear();
    WebKitWebsiteDataManager* manager =
        data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                           cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_web_extensions_directory(web_context, extensions->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(web_context, g_variant_new_string(webext::kProtocol));
    if (!data_dir.empty()) {
        auto cookies = data_dir + "/cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web_context), cookies.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    switch (tuning.cache_model) {
        case WebViewTuning::CacheModel::DocumentViewer:
            webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
            break;
        case WebViewTuning::CacheModel::DocumentBrowser:
            webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
            break;
        case WebViewTuning::CacheModel::WebBrowser:
            webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
            break;
    }

    scheme::register_app_scheme(web_context, context.assets, context.security);
    scheme::register_asset_protocol(web_context, context.security);
    auto* security = webkit_web_context_get_security_manager(web_context);
    for (const char* name : {kAppScheme, kAssetScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, name);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name);
        // Local: a document of any other scheme (a web page, or a frame of one inside the app's
        // page) can neither load the user's files nor link to, or move a window to, the app's
        // pages. WebKit judges by the document that asks, which the scheme handler never learns.
        webkit_security_manager_register_uri_scheme_as_local(security, name);
    }

    settings = webkit_settings_new();
    WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    if (tuning.acceleration == WebViewTuning::Acceleration::Always) policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    if (tuning.acceleration == WebViewTuning::Acceleration::OnDemand) policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    // Otherwise WebKit gives each document of a local scheme an origin of its own, and the app's
    // pages could not load their own modules and workers. No window ever shows a file: page.
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, env("VEKO_DEVTOOLS") == "1");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "enable-webrtc")) {
        g_object_set(settings, "enable-webrtc", TRUE, nullptr);
    }

    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return std::nullopt;
}

WebKitWebView* App::Impl::automation_view() {
    // The session's first browsing context is the first window; later ones are new windows.
    if (automation_windows_++ == 0) {
        for (const auto& w : windows()) {
            if (w->alive()) return w->view();
        }
    }
    WindowConfig config;
    config.label = "automation-" + std::to_string(automation_windows_);
    config.url = "/";
    auto made = create_window(config);
    if (auto* w = std::get_if<std::shared_ptr<gtk::WebWindow>>(&made)) return (*w)->view();
    return nullptr;
}

WebKitWebView* App::Impl::related_view() const {
    if (!tuning.shared_web_process) return nullptr;
    std::lock_guard lock(windows_mutex_);
    for (const auto& label : order_) {
        auto it = windows_.find(label);
        if (it != windows_.end() && it->second->alive()) return it->second->view();
    }
    return nullptr;
}

void App::Impl::activate() {
    if (activated_) return;
    activated_ = true;
    g_application_hold(G_APPLICATION(gapp));
    // The first declared window's page loads alone: the pages share one web process, and the
    // others' scripts would hold up its first paint. Theirs start when setup is due. A driver
    // (automation) finds every window on its page from the start.
    bool first = true;
    for (const auto& config : context.windows) {
        if (!config.create) continue;
        auto made = create_window(config, first || automation);
        if (auto* err = std::get_if<std::string>(&made)) {
            VK_ERROR(kLog, "failed to create window `{}`: {}", config.label, *err);
            continue;
        }
        if (!first && !automation) waiting_loads_.push_back(std::get<std::shared_ptr<gtk::WebWindow>>(made));
        first = false;
    }
    // Setup blocks the main thread, so it waits for the first window to be painted; whatever
    // happens, it starts within a few seconds.
    bool any = false;
    for (const auto& config : context.windows) any = any || config.create;
    schedule_setup(any ? kSetupLatestMs : 0);
}

// Pages show their window once they have mounted. Should none do so, setup starts this long after
// the first page has loaded.
void App::Impl::first_window_loaded() { schedule_setup(kSetupUnshownMs); }

void App::Impl::window_mapped(gtk::WebWindow& window) {
    if (setup_done_ || paint_watched_ || !window.view()) return;
    paint_watched_ = true;
    setup_after_first_paint(window.view());
}

namespace {

struct PaintWatch {
    App::Impl* app;
    GdkFrameClock* clock = nullptr;
    gulong handler = 0;
};

}  // namespace

// WebKit has no signal for a painted page; a frame callback in the page tells it instead. The
// page is visible now, so its next frame is drawn; once that frame has been produced (the task
// after the frame callback), the window's next paint cycle shows it, and setup runs after that
// cycle. Any failure on the way starts setup at once: it is only a matter of order.
void App::Impl::setup_after_first_paint(WebKitWebView* view) {
    webkit_web_view_call_async_javascript_function(
        view, "return new Promise(done => requestAnimationFrame(() => setTimeout(done)));", -1, nullptr, "veko-paint",
        nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
            auto* app = static_cast<App::Impl*>(self);
            auto* view = WEBKIT_WEB_VIEW(source);
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr)) {
                g_object_unref(value);
            }
            GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
            GdkFrameClock* clock = gtk_widget_get_realized(toplevel) ? gtk_widget_get_frame_clock(toplevel) : nullptr;
            if (!clock || app->setup_done_) {
                app->schedule_setup(0);
                return;
            }
            auto* watch = new PaintWatch{app, GDK_FRAME_CLOCK(g_object_ref(clock))};
            watch->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
                                                  auto* w = static_cast<PaintWatch*>(data);
                                                  g_signal_handler_disconnect(c, w->handler);
                                                  w->app->schedule_setup(0);
                                                  g_object_unref(w->clock);
                                                  delete w;
                                              }),
                                              watch);
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
        },
        this);
}

void App::Impl::schedule_setup(unsigned delay_ms) {
    if (setup_done_) return;
    gint64 when = g_get_monotonic_time() + gint64{delay_ms} * 1000;
    if (setup_timer_ && when >= setup_due_) return;
    if (setup_timer_) g_source_remove(setup_timer_);
    setup_due_ = when;
    // Below the priority of drawing, so a paint that is due goes first.
    setup_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, delay_ms, +[](gpointer self) -> gboolean {
        auto* app = static_cast<App::Impl*>(self);
        app->setup_timer_ = 0;
        app->run_setup();
        return G_SOURCE_REMOVE;
    }, this, nullptr);
}

void App::Impl::run_setup() {
    if (setup_done_) return;
    setup_done_ = true;
    for (const auto& waiting : waiting_loads_) {
        if (auto w = waiting.lock()) w->load_page();
    }
    waiting_loads_.clear();
    if (setup_hook) {
        std::optional<std::string> failed;
        try {
            failed = setup_hook(*this);
        } catch (const std::exception& e) {
            failed = std::string(e.what());
        }
        if (failed) {
            VK_ERROR("veko_fw", "Failed to setup app: {}", *failed);
            std::fprintf(stderr, "Failed to setup app: %s\n", failed->c_str());
            std::fflush(stderr);
            exit_code_ = 1;
            quitting_ = true;
            quit();
            return;
        }
    }
    bridge->set_ready();
}

int App::Impl::run() {
    int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);
    // Give the web processes a moment to write what they hold (local storage) before we go.
    for (const auto& w : windows()) w->destroy();
    gint64 until = g_get_monotonic_time() + 200 * 1000;
    while (g_get_monotonic_time() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10 * 1000);
    }
    // Only now: the application has given up its name on the session bus, so the new process
    // becomes the running instance instead of handing itself over to this one.
    if (restart_requested_) {
        if (auto error = program::start_again()) VK_ERROR(kLog, "{}", *error);
    }
    return exit_code_ != 0 ? exit_code_ : status;
}

std::vector<MonitorArea> App::Impl::monitors() const {
    std::vector<MonitorArea> out;
    GdkDisplay* display = gdk_display_get_default();
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        if (auto info = gtk::monitor_info(gdk_display_get_monitor(display, i))) out.push_back({info->position, info->size});
    }
    return out;
}

OpResult App::Impl::create_tray_icon(TrayIconConfig config) {
    return MainThread::call([&]() -> OpResult { return trays.create(std::move(config)); });
}

OpResult App::Impl::restart() {
    auto path = program::installed_path();
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return std::string("failed to restart: cannot start the program again");
    restart_requested_ = true;
    exit(0);
    return std::nullopt;
}

void App::Impl::exit(int code) {
    if (quitting_.exchange(true)) return;
    MainThread::post([this, code] {
        exit_code_ = code;
        quit();
    });
}

void App::Impl::quit() {
    for (const auto& w : windows()) w->destroy();
    if (activated_) g_application_release(G_APPLICATION(gapp));
    g_application_quit(G_APPLICATION(gapp));
}

std::variant<std::shared_ptr<gtk::WebWindow>, std::string> App::Impl::create_window(const WindowConfig& config, bool load) {
    if (config.label.empty()) return std::string("a window label cannot be empty");
    {
        std::lock_guard lock(windows_mutex_);
        if (windows_.count(config.label)) return "a window with label `" + config.label + "` already exists";
    }
    auto window = std::make_shared<gtk::WebWindow>(*this, config);
    {
        std::lock_guard lock(windows_mutex_);
        windows_[config.label] = window;
        order_.push_back(config.label);
    }
    window->build(load);
    events.emit(gtk::kWindowCreatedEvent, Json{{"label", config.label}}, std::nullopt);
    return window;
}

std::shared_ptr<gtk::WebWindow> App::Impl::window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<gtk::WebWindow>> App::Impl::windows() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<gtk::WebWindow>> out;
    for (const auto& label : order_) {
        if (auto it = windows_.find(label); it != windows_.end()) out.push_back(it->second);
    }
    return out;
}

void App::Impl::forget_window(const std::string& label, const gtk::WebWindow* which) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.get() != which) return;
    windows_.erase(it);
    std::erase(order_, label);
    resources_.drop_window(label);
}

void App::Impl::window_event(const WindowEvent& event) {
    if (window_handler) {
        try {
            window_handler(*this, event);
        } catch (const std::exception& e) {
            VK_ERROR(kLog, "window-event listener failed: {}", e.what());
        }
    }
}

void App::Impl::page_message(gtk::WebWindow& window, const char* text, const PageRef& page, Caller caller,
                             Reply reply) {
    (void)window;
    bridge->handle_text(page, std::move(caller), std::string_view(text), std::move(reply));
}

std::vector<std::string> App::Impl::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& w : windows()) labels.push_back(w->label());
    return labels;
}

std::shared_ptr<Window> App::Impl::get_window(const std::string& label) const { return window(label); }

OpResult App::Impl::emit(const std::string& event, const Json& payload) {
    if (!valid_event_name(event)) return invalid_event_name_error(event);
    events.emit(event, payload, std::nullopt);
    return std::nullopt;
}

OpResult App::Impl::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    if (!valid_event_name(event)) return invalid_event_name_error(event);
    events.emit(event, payload, label);
    return std::nullopt;
}

ListenerId App::Impl::listen(const std::string& event, EventHandler handler) {
    return events.listen_native(event, std::move(handler));
}

void App::Impl::unlisten(ListenerId id) { events.unlisten_native(id); }

PathResult App::Impl::resource_dir() const { return paths::resource_dir(context.identity.product_name); }
PathResult App::Impl::app_data_dir() const { return paths::app_data_dir(context.identity.identifier); }
PathResult App::Impl::app_log_dir() const { return paths::app_log_dir(context.identity.identifier); }
PathResult App::Impl::app_cache_dir() const { return paths::app_cache_dir(context.identity.identifier); }
PathResult App::Impl::app_config_dir() const { return paths::app_config_dir(context.identity.identifier); }

}  // namespace veko::fw
