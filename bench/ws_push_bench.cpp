// Server pushes into a real page: veko-devserver pushes "receiveMessage" to the signed-in user, the
// WebSocket client acknowledges each one and raises "ws-receive-message" in the window "home",
// whose page listens to it. Measures
//   - pushes per second into the page (a burst of N, from the first push to the page's last one),
//   - the latency from the server's push to the page's listener, with 1 push in flight and with
//     1,000 in flight: median and 99th percentile.
// The page reports the pushes that reached its listener by invoking a command right after them (one
// call for all that arrived in one go), and the native side takes the time when that call arrives,
// so a latency includes that way back (tens of microseconds; see fw_window_bench).
// Server and page take their times from the same wall clock.
//
//   dbus-run-session -- xvfb-run -a build/bench/ws_push_bench [--single 2000] [--bursts 10]
//       [--burst-size 1000] [--throughput 20000] [--quiet-log]
//
// --quiet-log leaves the client's per-frame log lines out (warnings and errors only); by default
// the log is configured as the program configures it, writing to a file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app_data.h"
#include "configuration/settings.h"
#include "im_request_client.h"
#include "lib.h"
#include "log/log.h"
#include "plugins/plugins.h"
#include "runtime/task_pool.h"
#include "support/demo_sign_in.h"
#include "support/devserver_process.h"
#include "support/temp_dir.h"
#include "testing/memory_assets.h"
#include "websocket/client.h"
#include "websocket/commands.h"
#include "websocket/registry.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

const char* kIndex = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<script type="module" src="/static/main.js"></script></head><body>push bench</body></html>)HTML";

// "latency": every push is reported, those that reached the listener in one go (one evaluation of
// the native side's script) together, right after; "count": only the last of an expected number.
const char* kMain = R"JS(
const I = window.__VEKO_INTERNALS__;
const V = window.__VEKO__;
let mode = "latency", expected = 0, seen = 0, reached = [];
const report = () => { I.invoke("seen", { sentAtUs: reached }); reached = []; };
await V.event.listen("ws-receive-message", (e) => {
  if (mode === "latency") {
    if (reached.push(e.payload.sentAtUs) === 1) queueMicrotask(report);
  } else if (++seen === expected) {
    I.invoke("burst_done", { seen });
  }
});
await V.event.listen("bench-mode", (e) => {
  mode = e.payload.mode; expected = e.payload.expected; seen = 0;
  I.invoke("mode_set", {});
});
await I.invoke("ready", {});
)JS";

std::int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "ws_push_bench: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    int mode_acks = 0;
    std::vector<std::int64_t> latencies_us;
    std::int64_t last_arrival_us = 0;
    bool burst_done = false;
    Clock::time_point burst_done_at;
    // Raised by the client (a native listener sees every emit as it happens).
    std::atomic<std::int64_t> emitted{0};
    std::atomic<std::int64_t> last_emit_ns{0};

    template <typename Pred>
    bool wait(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }
};

struct Stats {
    std::size_t n = 0;
    double median_us = 0;
    double p99_us = 0;
};

Stats stats_of(std::vector<std::int64_t> values) {
    Stats s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.n = values.size();
    s.median_us = static_cast<double>(values[values.size() / 2]);
    s.p99_us = static_cast<double>(values[std::min(values.size() - 1, values.size() * 99 / 100)]);
    return s;
}

struct Options {
    int single = 2000;
    int bursts = 10;
    int burst_size = 1000;
    int throughput = 20000;
    bool quiet_log = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--single") o.single = next();
        else if (a == "--bursts") o.bursts = next();
        else if (a == "--burst-size") o.burst_size = next();
        else if (a == "--throughput") o.throughput = next();
        else if (a == "--quiet-log") o.quiet_log = true;
        else fail("unknown argument " + a);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    testsupport::TempDir scratch;

    log::Config log_config = veko::log_config(scratch.path() / "logs");
    log_config.to_stdout = false;
    if (options.quiet_log) log_config.targets.emplace_back("veko_app_lib::websocket", log::Level::Warn);

    testsupport::DevServerProcess server({"--demo", "--ws-control"});
    Settings settings;
    settings.backend = {server.base_url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/websocket", "veko_pc",
                        "veko_pc_secret"};
    auto client = create_request_client(settings);
    if (!client) fail(client.error());
    if (auto signed_in = testsupport::sign_in_demo_account(*client, "alice", "Alice@123"); !signed_in) {
        fail("sign-in failed: " + signed_in.error());
    }
    AppData app_data;
    app_data.session = std::make_shared<fw::Mutex<UserSession>>();
    app_data.settings = std::make_shared<fw::Mutex<Settings>>(settings);
    app_data.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));

    // The control calls: a client of our own so that the measured one is never blocked by them.
    auto control_settings = settings;
    auto control = create_request_client(control_settings);
    if (!control) fail(control.error());
    auto push = [&](int count) {
        auto request = control->build_request(HttpMethod::Post, "devserver/ws/push",
                                              OrderedJson{{"uid", "10001"}, {"type", "receiveMessage"},
                                                          {"count", count}, {"stamp", true}},
                                              std::nullopt);
        if (!request) fail(request.error());
        auto reply = control->send(*request, std::chrono::seconds(120));
        if (!reply || reply->status != 200) fail("push failed: " + (reply ? reply->body : reply.error()));
    };

    static fw::testing::MemoryAssetTable assets;
    assets.put("/index.html", kIndex);
    assets.put("/static/main.js", kMain);
    fw::AppContext context(assets);
    context.identity = {"VekoPushBench", "3.0.9", "com.veko.pushbench"};
    context.package = {"VekoPushBench", "3.0.9", "bench", "bench", "vekopushbench"};
    for (const char* c : {"listen", "unlisten", "emit", "emit_to"}) {
        context.security.allowed_commands[std::string("plugin:event|") + c] = {
            fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    }
    fw::WindowConfig home;
    home.label = "home";
    home.url = "/";
    home.width = 400;
    home.height = 300;
    home.visible = true;
    context.windows.push_back(home);

    Shared shared;
    fw::AppHandle* handle = nullptr;
    auto handler = [&](fw::Invocation call) -> bool {
        const auto& cmd = call.command();
        if (cmd == "seen") {
            const std::int64_t now = wall_us();
            call.resolve(Json());
            {
                std::lock_guard lock(shared.mutex);
                for (const auto& sent : call.args().value("sentAtUs", Json::array())) {
                    shared.latencies_us.push_back(now - sent.get<std::int64_t>());
                }
                shared.last_arrival_us = now;
            }
            shared.cv.notify_all();
        } else if (cmd == "burst_done") {
            const auto now = Clock::now();
            call.resolve(Json());
            {
                std::lock_guard lock(shared.mutex);
                shared.burst_done = true;
                shared.burst_done_at = now;
            }
            shared.cv.notify_all();
        } else if (cmd == "ready" || cmd == "mode_set") {
            call.resolve(Json());
            {
                std::lock_guard lock(shared.mutex);
                if (cmd == "ready") shared.ready = true;
                else ++shared.mode_acks;
            }
            shared.cv.notify_all();
        } else {
            return false;
        }
        return true;
    };

    std::thread driver;
    fw::AppBuilder builder;
    builder.plugin(fw::plugins::log(log_config));
    builder.invoke_handler(handler);
    builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
        handle = &app;
        app.listen("ws-receive-message", [&](const Json&) {
            shared.emitted.fetch_add(1);
            shared.last_emit_ns.store(Clock::now().time_since_epoch().count());
        });
        driver = std::thread([&] {
            if (!shared.wait([&] { return shared.ready; })) fail("the page did not load");
            auto started = websocket::ws_init_connection(websocket::InitWsParams{"bench"}, app_data, *handle);
            if (!started) fail(started.error());
            for (int i = 0; i < 500 && websocket::ws_get_state().value() != OrderedJson("CONNECTED"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (websocket::ws_get_state().value() != OrderedJson("CONNECTED")) fail("no connection");

            auto set_mode = [&](const char* mode, int expected) {
                int acks;
                {
                    std::lock_guard lock(shared.mutex);
                    acks = shared.mode_acks;
                    shared.latencies_us.clear();
                    shared.burst_done = false;
                }
                handle->emit("bench-mode", Json{{"mode", mode}, {"expected", expected}});
                if (!shared.wait([&] { return shared.mode_acks > acks; })) fail("the page did not switch mode");
            };

            // Warm-up.
            set_mode("latency", 0);
            push(200);
            if (!shared.wait([&] { return shared.latencies_us.size() == 200; })) fail("warm-up pushes lost");

            // One push in flight at a time.
            set_mode("latency", 0);
            for (int i = 0; i < options.single; ++i) {
                push(1);
                if (!shared.wait([&] { return shared.latencies_us.size() == static_cast<std::size_t>(i + 1); })) {
                    fail("a single push was lost");
                }
            }
            Stats single;
            {
                std::lock_guard lock(shared.mutex);
                single = stats_of(shared.latencies_us);
            }

            // Bursts of 1,000 in flight.
            std::vector<std::int64_t> burst_latencies;
            for (int b = 0; b < options.bursts; ++b) {
                set_mode("latency", 0);
                push(options.burst_size);
                if (!shared.wait([&] { return shared.latencies_us.size() == static_cast<std::size_t>(options.burst_size); })) {
                    fail("burst pushes lost");
                }
                std::lock_guard lock(shared.mutex);
                burst_latencies.insert(burst_latencies.end(), shared.latencies_us.begin(), shared.latencies_us.end());
            }
            Stats burst = stats_of(burst_latencies);

            // Throughput: the page counts and reports only the last one.
            set_mode("count", options.throughput);
            const auto emitted_before = shared.emitted.load();
            const auto t0 = Clock::now();
            push(options.throughput);
            if (!shared.wait([&] { return shared.burst_done; }, std::chrono::seconds(300))) fail("throughput pushes lost");
            const double seconds = std::chrono::duration<double>(shared.burst_done_at - t0).count();
            const double emit_seconds =
                std::chrono::duration<double>(Clock::time_point(Clock::duration(shared.last_emit_ns.load())) - t0).count();
            if (shared.emitted.load() - emitted_before != options.throughput) fail("the client raised a wrong number of events");

            std::printf("ws_push_bench (log: %s)\n", options.quiet_log ? "websocket lines off" : "as the program");
            std::printf("  latency, 1 in flight:     n=%zu median=%.0f us p99=%.0f us\n", single.n, single.median_us,
                        single.p99_us);
            std::printf("  latency, %d in flight:  n=%zu median=%.0f us p99=%.0f us\n", options.burst_size, burst.n,
                        burst.median_us, burst.p99_us);
            std::printf("  throughput: %d pushes in %.3f s = %.0f pushes/s into the page\n", options.throughput,
                        seconds, options.throughput / seconds);
            std::printf("              (all raised by the client after %.3f s = %.0f pushes/s)\n", emit_seconds,
                        options.throughput / emit_seconds);
            std::fflush(stdout);
            (void)websocket::ws_disconnect();
            websocket::wait_for_tasks_to_end(std::chrono::seconds(10));
            handle->exit(0);
        });
        return std::nullopt;
    });

    std::string error;
    auto app = builder.build(std::move(context), error);
    if (!app) fail("build failed: " + error);
    int code = app->run();
    if (driver.joinable()) driver.join();
    std::fflush(nullptr);
    std::_Exit(code);
}
