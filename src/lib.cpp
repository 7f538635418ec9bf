/*
 * Builds the application's shared state at start-up, closes windows at logout, sets the log levels
 * and runs a function on a thread with a larger stack. setup_app calls init_app_data, moves the
 * handles it returns into one AppData, registers that as managed state and only then raises the
 * ready flag and sends the event. The logout listener is registered before this work and needs
 * nothing but the window list, so it does not depend on the initialisation having succeeded.
 * Initialisation errors travel up as results, each step adding its own prefix.
 */
#include "lib.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "configuration/configuration.h"
#include "configuration/database.h"
#include "desktops/tray.h"
#include "im_request_client.h"
#include "migration/migrator.h"
#include "plugins/fs/fs_scope.h"
#include "repository/im_message_repository.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib";

// Turns true once setup_app has registered both state objects, and nothing here sets it back.
// After a failed initialisation it stays false.
std::atomic<bool> g_app_state_ready{false};

}  // namespace

bool app_state_ready() { return g_app_state_ready.load(); }

// ---- data initialisation and setup ----

CResult<AppDataHandles> init_app_data(fw::AppHandle& app) {
    // The settings are loaded first because the request client is built from them, and a failure
    // here ends start-up before a database is opened.
    auto loaded = get_configuration(app);
    if (!loaded) return unexpected(CommonError::wrap("Failed to load configuration", loaded.error()));
    auto settings = std::make_shared<fw::Mutex<Settings>>(std::move(*loaded));

    std::shared_ptr<fw::RwLock<db::Connection>> db_conn;
    {
        // This block ends the hold on the settings before the request client's block takes the
        // same lock again.
        auto held = settings->lock();
        // The callback migrates the freshly opened connection and hands the result back to
        // connect_database in every case. A corruption error is not printed here, only returned.
        auto conn = connect_database(app, std::nullopt, [](const db::Connection& opened) {
            auto migrated = migration::migrator_up(opened);
            if (migrated) {
                VK_INFO(kTarget, "Database migration completed");
            } else if (!is_corruption(migrated.error())) {
                // Straight to the console: start-up goes on with the database as it is.
                std::fprintf(stderr, "Warning: Database migration failed: %s\n", migrated.error().display().c_str());
                std::fflush(stderr);
            }
            return migrated;
        });
        if (!conn) return unexpected(std::move(conn).error());
        db_conn = std::make_shared<fw::RwLock<db::Connection>>(std::move(*conn));
    }

    // Thumbnail paths that messages bring are kept only inside the user's media folder there.
    if (auto dir = app.app_data_dir(); dir.ok()) repository::im_message_repository::set_media_data_folder(dir.path);

    std::shared_ptr<fw::Mutex<ImRequestClient>> request_client;
    {
        auto held = settings->lock();
        auto client = create_request_client(*held);
        if (!client) return unexpected(CommonError::wrap("Failed to create request client", client.error()));
        request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
    }

    return AppDataHandles{std::move(db_conn), std::make_shared<fw::Mutex<UserSession>>(), std::move(request_client),
                          std::move(settings)};
}


CResult<void> setup_app(fw::AppHandle& app) {
    // The shipped settings folder, for pages that read it; only a warning when it cannot be added.
    auto scope = app.state().try_get<fw::FsScope>();
    // A missing FsScope is given an error text of its own, so both kinds of failure end in the
    // same warning and start-up continues.
    auto scope_error = scope ? scope->allow_directory("configuration", false)
                             : std::optional<std::string>("the file-system integration is not registered");
    if (scope_error) VK_WARN(kTarget, "Failed to allow configuration directory: {}", *scope_error);

    // The listener keeps a reference to `app`, so the handle must outlive it.
    app.listen("logout", [&app](const Json&) { on_logout_event(app); });

    auto handles = init_app_data(app);
    if (!handles) {
        auto text = handles.error().display();
        VK_ERROR(kTarget, "Failed to initialize application data: {}", text);
        return unexpected(CommonError::general("Failed to initialize app data: " + text));
    }

    auto data = std::make_shared<AppData>();
    data->db_conn = std::move(handles->db_conn);
    data->session = std::move(handles->session);
    data->request_client = std::move(handles->request_client);
    data->settings = std::move(handles->settings);
    // Both objects must be registered before the flag and the event below, since code reacting to
    // either may look them up at once. `data` is empty after this move.
    app.state().manage(std::move(data));
    app.state().manage(std::make_shared<OAuthServerState>());

    // Set before the event is sent, so a listener that checks app_state_ready() sees true. It also
    // lets a failed emit remain a mere warning, as readiness can still be queried.
    g_app_state_ready.store(true);

    if (auto error = app.emit("app-state-ready", nullptr)) {
        VK_WARN(kTarget, "Failed to emit app-state-ready event: {}", *error);
    }
    VK_DEBUG(kTarget, "Application state ready");

    // A tray failure becomes the result of setup_app even though the state is already registered
    // and announced.
    return desktops::create_tray_icon(app);
}

// ---- logout clean-up ----

void on_logout_event(fw::AppHandle& app) {
    // The closing runs as a separate task, so the listener does not carry it out itself. The task
    // also holds `app` by reference.
    fw::runtime::spawn([&app] { close_windows_on_logout(app); });
}

void close_windows_on_logout(fw::AppHandle& app) {
    VK_INFO(kTarget, "[LOGOUT] Starting to close windows and preserve capture/checkupdate windows");
    // The labels are a snapshot: a window may disappear before it is looked up or closed, so the
    // pointers stored below can be null.
    auto labels = app.window_labels();
    VK_INFO(kTarget, "[LOGOUT] Found {} windows", labels.size());

    std::vector<std::pair<std::string, std::shared_ptr<fw::Window>>> preserve;
    std::vector<std::pair<std::string, std::shared_ptr<fw::Window>>> close;
    for (const auto& label : labels) {
        // These two go into neither list and are left exactly as they are.
        if (label == "tray" || label == "login") {
            VK_INFO(kTarget, "[LOGOUT] Skipping window: {}", label);
        } else if (label == "capture" || label == "checkupdate") {
            VK_INFO(kTarget, "[LOGOUT] Marking window for preservation: {}", label);
            preserve.emplace_back(label, app.get_window(label));
        } else {
            VK_INFO(kTarget, "[LOGOUT] Marking window for closure: {}", label);
            close.emplace_back(label, app.get_window(label));
        }
    }

    for (const auto& [label, window] : preserve) {
        VK_INFO(kTarget, "[LOGOUT] Hiding window (preserving): {}", label);
        // An OpResult holds an error text, and an empty one means success. A null window is
        // reported like a failed hide.
        fw::OpResult error = window ? window->hide() : fw::OpResult("window not found");
        if (error) VK_WARN(kTarget, "[LOGOUT] Failed to hide window {}: {}", label, *error);
    }

    for (const auto& [label, window] : close) {
        VK_INFO(kTarget, "[LOGOUT] Closing window: {}", label);
        // Starts as an error so that a null window takes the failure path below. Otherwise the
        // result of destroy() replaces it, while that of hide() is ignored.
        fw::OpResult error = fw::OpResult("window not found");
        if (window) {
            (void)window->hide();
            error = window->destroy();
        }
        // On an error the label is looked up again: if the window is gone, the goal is reached and
        // an info line suffices; if it still exists, the error is logged as a warning.
        if (!error) {
            VK_INFO(kTarget, "[LOGOUT] Successfully closed window: {}", label);
        } else if (!app.get_window(label)) {
            VK_INFO(kTarget, "[LOGOUT] Window {} no longer exists, skipping closure", label);
        } else {
            VK_WARN(kTarget, "[LOGOUT] Warning when closing window {}: {} (this is usually normal)", label, *error);
        }
    }
    VK_INFO(kTarget, "[LOGOUT] Logout completed - windows closed and capture/checkupdate windows preserved");
}

// ---- logging ----

log::Config log_config(const std::filesystem::path& log_dir) {
    log::Config config;
    config.default_level = log::Level::Info;
    config.targets = {
        {"veko_app_lib", log::Level::Debug},
        // Our database layer and SQLite's own error log.
        {"veko_app_lib::database", log::Level::Warn},
        {"sqlite", log::Level::Warn},
        // Our framework: its root, window manager, events, integrations and the page bridge.
        {"veko_fw", log::Level::Warn},
        {"veko_fw::manager", log::Level::Warn},
        {"veko_fw::event", log::Level::Warn},
        {"veko_fw::plugin", log::Level::Warn},
        {"veko_fw::ipc", log::Level::Warn},
        // The window toolkit and the web view, when their messages are routed into the facade.
        {"gtk", log::Level::Warn},
        {"webkit", log::Level::Warn},
    };
    config.to_stdout = true;
    // Joining an empty folder with the name would give the relative path "logs.log" in the working
    // directory, so an empty folder yields an empty path instead.
    config.file = log_dir.empty() ? std::filesystem::path() : log_dir / "logs.log";
    config.max_file_bytes = 40000;
    return config;
}

// ---- the context thread ----

namespace {

// Lives on the stack of run_on_large_stack. The new thread writes `failed` and `error`, and the
// caller reads them only after the join; `fn` is borrowed.
struct LargeStackTask {
    const std::function<void()>* fn;
    bool failed = false;
    std::string error;
};

// An exception leaving a thread's start function would terminate the process, so it is turned into
// a flag and a copied text that outlives the exception.
void* run_large_stack_task(void* arg) {
    auto* task = static_cast<LargeStackTask*>(arg);
    try {
        (*task->fn)();
    } catch (const std::exception& e) {
        task->failed = true;
        task->error = e.what();
    } catch (...) {
        task->failed = true;
        task->error = "unknown error";
    }
    return nullptr;
}

}  // namespace

// Blocks until `fn` has finished, so `fn` may use the caller's locals. Errors do not come back to
// the caller: they end the process.
void run_on_large_stack(const std::function<void()>& fn) {
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
    LargeStackTask task{&fn};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        // pthread calls return 0 on success, and the && skips thread creation when the stack size
        // was refused. The attributes can be destroyed either way, as a created thread no longer
        // needs them.
        started = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
                  pthread_create(&thread, &attr, run_large_stack_task, &task) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    // The join must come before `task` is read or goes out of scope, because the thread works on
    // it through a pointer.
    pthread_join(thread, nullptr);
    if (task.failed) {
        std::fprintf(stderr, "The generated application context failed while it was being created: %s\n",
                     task.error.c_str());
        // _Exit runs no destructors or exit handlers and need not flush streams, so buffered
        // standard output is written out first.
        std::fflush(stdout);
        std::_Exit(101);
    }
}

}  // namespace veko
