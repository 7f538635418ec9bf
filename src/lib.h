#pragma once
// Start-up of the application: the process entry, the builder with its integrations, setup with the
// shared application state, the data initialisation and the logout clean-up. The command table is
// in command_table.h.

#include <functional>
#include <memory>
#include <string>

#include "app_data.h"
#include "command_table.h"
#include "common/common_error.h"
#include "core/app_handle.h"
#include "log/log.h"
#include "oauth_state.h"

namespace veko {

// APP_STATE_READY: false until setup has registered AppData and OAuthServerState, then true for the
// rest of the process.
bool app_state_ready();

// What the data initialisation hands to setup, in this order.
struct AppDataHandles {
    std::shared_ptr<fw::RwLock<db::Connection>> db_conn;
    std::shared_ptr<fw::Mutex<UserSession>> session;
    std::shared_ptr<fw::Mutex<ImRequestClient>> request_client;
    std::shared_ptr<fw::Mutex<Settings>> settings;
};

// Loads the settings, opens and migrates the default database and builds the request client. A
// failed migration is reported on standard error and start-up goes on.
CResult<AppDataHandles> init_app_data(fw::AppHandle& app);

// The setup hook, called once on the main thread after the declared windows exist. Its error text
// ends start-up.
CResult<void> setup_app(fw::AppHandle& app);

// Listener of the "logout" event: starts close_windows_on_logout as a task and returns.
void on_logout_event(fw::AppHandle& app);
// Hides and destroys the user's windows, hides "capture" and "checkupdate", leaves "tray" and
// "login" alone. Destroying raises no close request, so the window rules do not run.
void close_windows_on_logout(fw::AppHandle& app);

// The logging integration's configuration: levels per target, standard output, and the file
// "logs.log" in `log_dir` (removed at start when larger than 40000 bytes). The integration itself
// adds the windows as an output.
log::Config log_config(const std::filesystem::path& log_dir);

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot be
// started is a fatal stop ("unable to create thread with 8MiB stack"); an exception inside `fn`
// prints a line on standard error and ends the process with status 101.
void run_on_large_stack(const std::function<void()>& fn);

// The process entry: applies ".env", then runs the application. Never returns.
[[noreturn]] void app_main();
// Builds the application and runs its event loop; ends the process with its exit status.
[[noreturn]] void run();

}  // namespace veko
