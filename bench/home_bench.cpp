// Figures of the main window in the real program, driven by WebKitWebDriver (on a private X
// server of its own) against veko-devserver:
//
//   build/bench/home_bench [switches] [--long SWITCHES] [--no-scroll] [--settle SECONDS] [--smaps FOLDER]
//                          [--program PATH]
//
// `--program` runs another build's veko (a copy of it with its web extension at
// ../lib/veko/web-extensions, or a copy inside this build folder), for figures before and after a
// change taken in one session.
//
// 1. Sign-in: from the click on the sign-in button to the conversation list painted in the main
//    window, for a uid's first sign-in (with its first-sync overlay) and for a later one.
// 2. Room switch: from the click on a conversation to the first frame painted after its 20 newest
//    messages are in the page, over `switches` switches (default 30).
// 3. Memory: PSS, private and anonymous memory of every process of the program's tree before
//    signing in, with the main window, and with rooms opened (the devserver listens on the port the
//    demo's pictures name when it is free, so they show); the JavaScript each window loaded and the
//    pictures in its page; the same once more after `--long` switches in all (default 300), which
//    must not have grown. Beside them, the floor: the tree of a bare window with one web view and a
//    small page (veko_webview_floor), measured alone before the program starts. Each figure is taken
//    `--settle` seconds (default 5) after the last step; `--smaps` keeps every process's mappings of
//    each stage in a folder.
// 4. A 10,000-message room scrolled from its newest to its oldest message: the rows and elements in
//    the page stay bounded (left out with `--no-scroll`).

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_flows.h"
#include "support/temp_dir.h"
#include "percentile.h"
#include "process_memory.h"
#include "webdriver.h"

extern char** environ;

using namespace veko;
using namespace veko::e2e;

namespace {


using veko::bench::percentile;

// Clicks the sign-in button after stamping the time, so the main window can tell how long it took.
const char* kTimedSubmit = R"JS(
    localStorage.setItem('bench-click', String(Date.now()));
    document.querySelector("[data-testid='login-submit']").click();
)JS";

// Milliseconds from the stamped click to the list painted (the main window's own mark).
const char* kSignInMs = R"JS(
    const done = arguments[arguments.length - 1];
    const start = Date.now();
    (function attempt() {
      const mark = performance.getEntriesByName('home:list-painted')[0];
      if (mark) return done(performance.timeOrigin + mark.startTime - Number(localStorage.getItem('bench-click')));
      if (Date.now() - start > 60000) return done(null);
      setTimeout(attempt, 50);
    })();
)JS";

double timed_sign_in(const Session& session, const std::string& account, const std::string& password) {
    if (session.wait_for_window("login", 30s).empty()) return -1;
    if (wait_for(session, "document.querySelector(\"[data-testid='login-form']\") !== null") != true) return -1;
    // The form may remember the last account.
    session.execute(R"JS(for (const i of document.querySelectorAll("[data-testid='login-form'] input")) {
      i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true })) })JS");
    type_into(session, "[data-testid='login-account'] input", account);
    type_into(session, "[data-testid='login-password'] input", password);
    session.execute(kTimedSubmit);
    if (expect_home(session).empty()) return -1;
    auto ms = session.execute_async(kSignInMs).value();
    return ms.is_number() ? ms.get<double>() : -1;
}

// Switches between the conversations `count` times; answers the milliseconds of each switch: from
// the click to the first frame painted after the room's messages are in the page.
const char* kSwitches = R"JS(
    const [count, done] = arguments;
    const list = () => document.querySelector("[data-testid='chat-pane']");
    const rows = () => Array.from(document.querySelectorAll("[data-testid='session-list'] [data-room-id]"));
    const shownFor = (name) =>
      document.querySelector("[data-testid='chat-title']")?.textContent === name &&
      document.querySelectorAll("[data-testid='message-list'] [data-msg-id]").length > 0;
    // Resolves as soon as the page holds the room's messages (checked after every DOM change).
    const inPage = (name) => new Promise((resolve) => {
      if (shownFor(name)) return resolve();
      const observer = new MutationObserver(() => {
        if (shownFor(name)) { observer.disconnect(); resolve(); }
      });
      observer.observe(list(), { childList: true, subtree: true, characterData: true });
    });
    // The frame that shows the change has been painted once a task runs after its animation frame.
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    (async () => {
      const rooms = rows().map((r) => r.dataset.roomId);
      const times = [];
      for (let i = 0; i < count; i++) {
        const room = rooms[i % rooms.length];
        const row = rows().find((r) => r.dataset.roomId === room);
        const name = row.querySelector('.session__name').textContent;
        const start = performance.now();
        row.click();
        await inPage(name);
        await painted();
        times.push(performance.now() - start);
        await new Promise((r) => setTimeout(r, 50));
      }
      done(times);
    })();
)JS";

// The JavaScript a window loaded (every script it fetched, sized again), and the pictures
// in its page: how many, and the bytes their full-size decoded pixels take (4 per pixel); pictures
// drawn into canvases count with the canvas's own pixels.
const char* kWindowContent = R"JS(
    const done = arguments[arguments.length - 1];
    // The entry script, and every chunk the module preloader fetched for the window's views.
    const urls = new Set(Array.from(document.querySelectorAll('link[rel=modulepreload]')).map((l) => l.href));
    for (const s of document.scripts) if (s.src) urls.add(s.src);
    const images = Array.from(document.images).filter((i) => i.complete && i.naturalWidth > 0)
      .map((i) => ({ w: i.naturalWidth, h: i.naturalHeight }))
      .concat(Array.from(document.querySelectorAll('canvas')).filter((c) => c.width * c.height > 0).map((c) => ({ w: c.width, h: c.height })));
    Promise.all(Array.from(urls).map((u) => fetch(u).then((r) => r.arrayBuffer()).then((b) => b.byteLength).catch(() => 0)))
      .then((sizes) => done({ names: Array.from(urls).map((u) => u.split('/').pop()), files: sizes.length, bytes: sizes.reduce((a, b) => a + b, 0),
                             images: images.length, imageBytes: images.reduce((a, i) => a + i.w * i.h * 4, 0),
                             elements: document.getElementsByTagName('*').length, styleSheets: document.styleSheets.length,
                             label: window.__VEKO_INTERNALS__.metadata.currentWindow.label }));
)JS";

// Scrolls the open room towards its oldest message for at most `sliceMs`, page by page, keeping the
// largest counts seen in the window between calls; `finished` once the top stops growing.
const char* kScrollToOldest = R"JS(
    const [sliceMs, done] = arguments;
    const el = document.querySelector('.vlist__scroller');
    const st = (window.__benchScroll ??= { maxRows: 0, maxElements: 0, steps: 0, stable: 0, lastHeight: -1, start: Date.now(), ids: new Set() });
    const sliceStart = Date.now();
    const report = (finished) => done({ finished, maxRows: st.maxRows, maxElements: st.maxElements, seen: st.ids.size,
                                        steps: st.steps, ms: Date.now() - st.start, scrollHeight: el.scrollHeight });
    (function step() {
      st.maxRows = Math.max(st.maxRows, document.querySelectorAll('.vlist__row').length);
      st.maxElements = Math.max(st.maxElements, document.getElementsByTagName('*').length);
      for (const e of document.querySelectorAll('[data-msg-id]')) st.ids.add(e.dataset.msgId);
      if (el.scrollHeight !== st.lastHeight) st.grewAt = Date.now();
      st.lastHeight = el.scrollHeight;
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
      st.steps++;
      if (Date.now() - (st.grewAt ?? Date.now()) > 8000) return report(true);
      if (Date.now() - sliceStart > sliceMs) return report(false);
      setTimeout(step, 20);
    })();
)JS";

// The pid of the process running `program`.
int pid_of(const std::string& program) { return veko::bench::program_pid(program); }

// PSS is what the goal counts; it splits shared library pages among every process that maps them,
// so it also moves with what else runs on the machine. Private (pages no other process maps) and
// anonymous memory (heaps, JavaScript, decoded images) belong to the program alone and compare
// across runs.
struct MemoryOptions {
    int settle_s = 5;
    std::string smaps_dir;
    std::string program;
};

struct Memory {
    double pss_mib = 0;
    double web_anon_mib = 0;  // the web process's anonymous memory
};

Memory report_memory(const MemoryOptions& options, const std::string& program) {
    static int stage = 0;
    ++stage;
    std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
    Memory out;
    int pid = pid_of(program);
    if (!pid) {
        std::printf("memory: program not found\n");
        return out;
    }
    auto processes = veko::bench::tree_memory(pid);
    for (const auto& m : processes) {
        veko::bench::print_memory(m);
        if (m.name == "WebKitWebProces") out.web_anon_mib = std::max(out.web_anon_mib, m.anonymous_kib / 1024.0);
        if (!options.smaps_dir.empty())
            std::ofstream(options.smaps_dir + "/" + std::to_string(stage) + "-" + m.name + ".smaps")
                << veko::bench::read_text("/proc/" + std::to_string(m.pid) + "/smaps");
    }
    auto sum = veko::bench::total(processes);
    const long pss = sum.pss_kib, priv = sum.private_kib, anon = sum.anonymous_kib;
    std::printf("  pss total            %7.1f MiB  private %6.1f MiB  anonymous %6.1f MiB\n", pss / 1024.0, priv / 1024.0,
                anon / 1024.0);
    out.pss_mib = pss / 1024.0;
    return out;
}

// The floor's tree (the bare window, its web and network processes) on a display of its own, once its
// page has loaded. Measured before the program starts, so no library's pages are shared with it.
Memory floor_memory(const MemoryOptions& options) {
    const std::string floor = std::string(VEKO_BINARY_DIR) + "/bench/veko_webview_floor";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string display = std::string(VEKO_SOURCE_DIR) + "/tests/support/with-display";
    std::string hold = "--hold";
    std::string program = floor;
    char* argv[] = {display.data(), program.data(), hold.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    Memory memory;
    if (rc == 0) {
        std::string text;
        auto until = std::chrono::steady_clock::now() + 30s;
        while (text.find("loaded") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd pfd{out[0], POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            char chunk[256];
            ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        if (text.find("loaded") != std::string::npos) memory = report_memory(options, floor);
        else std::printf("  the bare window did not load its page\n");
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    return memory;
}

// The demo's pictures name the devserver at port 18760; they load only when it listens there.
constexpr std::uint16_t kDemoMediaPort = 18760;

bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

}  // namespace

int main(int argc, char** argv) {
    int switches = 30;
    int long_switches = 300;
    bool scroll = true;
    MemoryOptions memory;
    memory.program = veko_program();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-scroll") scroll = false;
        else if (arg == "--long" && i + 1 < argc) long_switches = std::atoi(argv[++i]);
        else if (arg == "--program" && i + 1 < argc) memory.program = std::filesystem::absolute(argv[++i]).string();
        else if (arg == "--settle" && i + 1 < argc) memory.settle_s = std::atoi(argv[++i]);
        else if (arg == "--smaps" && i + 1 < argc) memory.smaps_dir = argv[++i];
        else if (std::atoi(arg.c_str()) > 0) switches = std::atoi(arg.c_str());
        else {
            std::fprintf(stderr, "usage: home_bench [switches] [--long SWITCHES] [--no-scroll] [--settle SECONDS] "
                                 "[--smaps FOLDER] [--program PATH]\n");
            return 2;
        }
    }

    std::printf("memory of the floor (a bare window, one web view, a small page):\n");
    const Memory floor = floor_memory(memory);
    {
        const bool pictures = port_free(kDemoMediaPort);
        std::printf("demo pictures: %s\n", pictures ? "shown (devserver on port 18760)"
                                                   : "not shown (port 18760 is busy; memory figures leave them out)");
        AppServer server(pictures ? std::vector<std::string>{"--demo", "--port", std::to_string(kDemoMediaPort)}
                                  : std::vector<std::string>{"--demo"});
        testsupport::TempDir home;
        AppRun app(home.path(), memory.program);
        if (!app.ok()) {
            std::fprintf(stderr, "%s\n", app.error().c_str());
            return 1;
        }
        const Session& s = app.session;
        if (!s.wait_for_window("login", 30s).empty()) {
            std::printf("memory before signing in (the sign-in window and the declared windows):\n");
            report_memory(memory, memory.program);
        }
        double first = timed_sign_in(s, "alice", "Alice@123");
        wait_for(s, "document.querySelectorAll(\"[data-testid='session-list'] [data-room-id]\").length >= 4", 25s);
        wait_for(s, "document.querySelector(\"[data-testid='home-overlay']\") === null", 25s);

        std::printf("memory with the main window, no room open:\n");
        report_memory(memory, memory.program);
        auto times = s.execute_async(kSwitches, Json::array({switches})).value();
        std::vector<double> ms;
        if (times.is_array())
            for (const auto& t : times) ms.push_back(t.get<double>());
        std::printf("room switch (click to 20 messages painted), %zu switches: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
                    ms.size(), percentile(ms, 0.5), percentile(ms, 0.95), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));

        std::printf("memory with the main window, a room open and the declared windows, after %d switches:\n", switches);
        const Memory after = report_memory(memory, memory.program);
        for (const auto& handle : s.window_handles()) {
            if (!s.switch_to(handle)) continue;
            auto js = s.execute_async(kWindowContent).value();
            if (js.is_object())
                std::printf("  js %-12s %2d files, %7.1f KiB; %d elements, %d style sheets; %d pictures, %.1f MiB decoded; %s\n",
                            js["label"].get<std::string>().c_str(), js["files"].get<int>(), js["bytes"].get<double>() / 1024.0,
                            js["elements"].get<int>(), js["styleSheets"].get<int>(), js["images"].get<int>(),
                            js["imageBytes"].get<double>() / 1048576.0, js["names"].dump().c_str());
        }
        const auto to_home = [&s] {
            for (const auto& handle : s.window_handles()) {
                if (s.switch_to(handle) &&
                    s.execute_async(R"JS(arguments[0](window.__VEKO_INTERNALS__?.metadata.currentWindow.label))JS").value() == "home")
                    return;
            }
        };
        if (floor.pss_mib > 0)
            std::printf("after %d switches: pss %.2fx the floor (%.1f / %.1f MiB), web process anonymous %.1f MiB\n", switches,
                        after.pss_mib / floor.pss_mib, after.pss_mib, floor.pss_mib, after.web_anon_mib);

        if (long_switches > switches) {
            to_home();
            s.execute_async(kSwitches, Json::array({long_switches - switches}));
            std::printf("memory with the main window, a room open and the declared windows, after %d switches:\n", long_switches);
            const Memory later = report_memory(memory, memory.program);
            if (floor.pss_mib > 0)
                std::printf("after %d switches: pss %.2fx the floor (%.1f MiB), web process anonymous %.1f MiB "
                            "(%+.1f MiB pss, %+.1f MiB web anonymous since %d switches)\n",
                            long_switches, later.pss_mib / floor.pss_mib, later.pss_mib, later.web_anon_mib,
                            later.pss_mib - after.pss_mib, later.web_anon_mib - after.web_anon_mib, switches);
        }

        // Sign out and in again: a later sign-in of the same uid has no overlay.
        to_home();
        s.execute("window.__VEKO_INTERNALS__.invoke('plugin:event|emit', { event: 'relogin', payload: null });");
        double later = timed_sign_in(s, "alice", "Alice@123");
        std::printf("sign-in click to the conversation list painted: first sign-in of the uid %.0f ms, later sign-in %.0f ms\n",
                    first, later);
    }

    if (scroll) {
        AppServer server({"--messages", "40000"});
        testsupport::TempDir home;
        AppRun app(home.path(), memory.program);
        if (!app.ok()) return 1;
        const Session& s = app.session;
        sign_in_by_typing(s, "alice", "Alice@123");
        if (expect_home(s).empty()) return 1;
        for (int i = 0; i < 12 && wait_for(s, "document.querySelector(\"[data-testid='home-overlay']\") === null", 25s) != true; ++i) {
        }
        wait_for(s, "document.querySelector(\"[data-testid='session-list'] [data-room-id='20001']\") !== null", 25s);
        click(s, "[data-testid='session-list'] [data-room-id='20001']");
        wait_for(s, "document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\").length > 0", 60s);
        Json result;
        for (int slice = 0; slice < 60; ++slice) {
            result = s.execute_async(kScrollToOldest, Json::array({20000})).value();
            if (!result.is_object() || result["finished"] == true) break;
        }
        std::printf("scrolling a 10,000-message room to its oldest message: %s\n", result.dump().c_str());
    }
    return 0;
}
