// The veko program: the process entry and the application builder on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.h"
#include "context/generate_context.h"
#include "core/paths.h"
#include "core/program.h"
#include "desktops/init.h"
#include "desktops/updater.h"
#include "env_file.h"
#include "lib.h"
#include "log/log.h"
#include "im_request_client.h"
#include "plugins/desktop.h"
#include "plugins/plugins.h"
#include "plugins/single_instance/single_instance.h"
#include "scheme/builtin_assets.h"

namespace veko {

namespace {

#ifdef VEKO_UPDATER_TEST_FEED
// The test build only: its updater asks the local feed a test names, over plain http too.
std::string test_feed_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fw::plugins::UpdaterOptions updater_options() {
    static const context::UpdaterEndpoints endpoints{test_feed_value("VEKO_TEST_UPDATE_CHECK_URL"), "accessKey",
                                                     test_feed_value("VEKO_TEST_UPDATE_FEED_URL"),
                                                     test_feed_value("VEKO_TEST_UPDATE_PUBKEY")};
    return {.configuration = [](fw::AppHandle& app) { return desktops::updater_configuration(app, endpoints); },
            .allow_loopback_http = true};
}
#else
fw::plugins::UpdaterOptions updater_options() {
    return {.configuration = [](fw::AppHandle& app) {
        return desktops::updater_configuration(app, context::shipped_updater_endpoints());
    }};
}
#endif

}  // namespace

[[noreturn]] void app_main() {
    env_file::load_from_working_directory();
    run();
}

namespace {

// Ends the process without running static destructors: detached runtime tasks may still hold
// process-wide state.
[[noreturn]] void end_process(int code) {
    log::flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

[[noreturn]] void run() {
    // The built-in configuration is one very large constant; it is built on a stack of its own.
    std::optional<fw::AppContext> context;
    run_on_large_stack([&] { context.emplace(context::generate_context(veko_builtin_assets())); });

    auto log_dir = fw::paths::app_log_dir(context->identity.identifier);

    fw::AppBuilder builder;
    // The integrations in their fixed order. Pages' own requests never carry the user's token.
    builder.plugin(fw::plugins::os());
    builder.plugin(fw::plugins::http({.reserved_headers = {kTokenHeader}}));
    builder.plugin(fw::plugins::upload());
    builder.plugin(fw::plugins::sql());
    builder.plugin(fw::plugins::notification());
    builder.plugin(fw::plugins::process());
    builder.plugin(fw::plugins::shell());
    builder.plugin(fw::plugins::dialog());
    builder.plugin(fw::plugins::opener());
    builder.plugin(fw::plugins::fs());
    builder.plugin(fw::plugins::clipboard_manager());
    builder.plugin(fw::plugins::mic_recorder());
    builder.plugin(fw::plugins::log(log_config(log_dir.ok() ? log_dir.path : std::filesystem::path())));
    builder.plugin(fw::plugins::autostart({"--flag1", "--flag2"}));
    builder.plugin(fw::plugins::single_instance(desktops::focus_home_window_on_second_instance));
    builder.plugin(fw::plugins::global_shortcut());
    builder.plugin(fw::plugins::updater(updater_options()));
    // Calls: the web view has no peer connection of its own.
    builder.plugin(fw::plugins::webrtc_plugin());

    builder.on_window_event(desktops::on_window_event);
    fw::AppHandle* handle = nullptr;
    builder.invoke_handler([&handle](fw::Invocation invocation) { return handle && invoke_handler(*handle, std::move(invocation)); });
    builder.setup([](fw::AppHandle& app) -> std::optional<std::string> {
        auto done = setup_app(app);
        if (!done) return done.error().display();
        return std::nullopt;
    });

    std::string error;
    auto app = builder.build(std::move(*context), error);
    if (!app) {
        auto failure = CommonError::request("failed to build the application: " + error);
        VK_ERROR("veko_app_lib", "Failed to setup desktop application: {}", failure.display());
        // Asked to end while starting: that is what happened, not a failure.
        end_process(fw::program::held_end_signal() ? 0 : 1);
    }
    handle = &app->handle();
    end_process(app->run());
}

}  // namespace veko

int main() {
    veko::fw::program::hold_end_signals();
    veko::app_main();
}
