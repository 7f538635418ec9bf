// Memory of the program's process tree before and after every window of the desktop shell has been
// opened and closed once: the settings window with its notification, storage and shortcut
// sections, the tray pop-up and the online-state window it opens, the update notice, the
// check-update dialog, plugin management, and the lock dialog with the lock screen (locked and
// unlocked again). Driven by WebKitWebDriver (on a private X server) against veko-devserver:
//
//   build/bench/shell_windows_bench [--cycles N] [--settle SECONDS] [--only GROUP]
//
// After signing in, the figure is taken `--settle` seconds (default 8) after the main window's
// first sync; then once after each of `--cycles` rounds (default 3) of opening and closing. The
// goal: PSS back within 10% of where it started (no window, page or listener left behind).
// `--only` opens one group (settings, states, notice, dialogs, lock) to find what keeps memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_flows.h"
#include "process_memory.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

bench::ProcessMemory measure(int settle_s) {
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    int pid = bench::program_pid(veko_program());
    if (!pid) return {};
    auto processes = bench::tree_memory(pid);
    for (const auto& m : processes) bench::print_memory(m);
    auto sum = bench::total(processes);
    bench::print_memory(sum);
    return sum;
}

bool step(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "step failed: %s\n", what);
    return ok;
}

bool invoke_window(const Session& s, const std::string& command, const std::string& label) {
    return wait_for(s, "bridge.invoke('plugin:window|" + command + "', { label: '" + label + "' }).then(() => true)") == true;
}

void more_menu(const Session& s, const std::string& entry) {
    click(s, "[data-entry='more']");
    click_text(s, ".n-dropdown-option-body", entry);
}

bool close_modal(const Session& s, const std::string& css) {
    s.execute("document.querySelector(arguments[0])?.closest('.n-card')?.querySelector('.n-base-close')?.click()",
              Json::array({css}));
    return wait_for(s, "document.querySelector(" + Json(css).dump() + ") === null", 10s) == true;
}

// Which groups of windows a round opens; all of them unless `--only` names one.
std::string only;
bool runs(const char* group) { return only.empty() || only == group; }

// Settings: the three sections of the shell, then closed.
bool settings_round(const Session& s, const std::string& home) {
    more_menu(s, "设置");
    std::string settings = s.wait_for_window("settings", 30s);
    if (!step(!settings.empty() && s.switch_to(settings), "settings opens")) return false;
    for (const char* section : {"通知", "存储", "快捷键"}) click_text(s, ".settings__item", section);
    return step(s.switch_to(home) && invoke_window(s, "close", "settings") && s.wait_until_gone("settings", 20s),
                "settings closes");
}

// The tray pop-up, and the online-state window its "更多状态" opens.
bool states_round(const Session& s, const std::string& home) {
    if (!step(s.switch_to(home) && invoke_window(s, "show", "tray"), "tray shows")) return false;
    std::string tray = s.wait_for_window("tray", 20s);
    if (!step(!tray.empty() && s.switch_to(tray), "tray page")) return false;
    // The pop-up hides as soon as another window has the focus: clicked from its page.
    if (!step(wait_for(s, "document.querySelector(\"[data-entry='moreStates']\") !== null") == true, "tray entries")) return false;
    s.execute("document.querySelector(\"[data-entry='moreStates']\").click()");
    std::string states = s.wait_for_window("onlineStatus", 30s);
    if (!step(!states.empty(), "online states open")) return false;
    if (!step(s.switch_to(home) && invoke_window(s, "close", "onlineStatus") && s.wait_until_gone("onlineStatus", 20s),
              "online states close"))
        return false;
    return step(s.switch_to(home) && invoke_window(s, "hide", "tray"), "tray hides");
}

// The update notice (a declared window: shown and hidden, never closed).
bool notice_round(const Session& s, const std::string& home) {
    if (!step(s.switch_to(home) && invoke_window(s, "show", "checkupdate"), "notice shows")) return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return step(s.switch_to(home) && invoke_window(s, "hide", "checkupdate"), "notice hides");
}

// The check-update dialog and plugin management, in the main window.
bool dialogs_round(const Session& s) {
    more_menu(s, "检查更新");
    if (!step(wait_for(s, "document.querySelector(\"[data-testid='check-update-dialog']\") !== null") == true, "check dialog"))
        return false;
    if (!step(close_modal(s, "[data-testid='check-update-dialog']"), "check dialog closes")) return false;
    click(s, "[data-entry='overflow']");
    click_text(s, ".n-dropdown-option-body", "插件管理");
    if (!step(wait_for(s, "document.querySelector(\"[data-testid='plugin-manager']\") !== null") == true, "plugins")) return false;
    return step(close_modal(s, "[data-testid='plugin-manager']"), "plugins close");
}

// The lock dialog, the lock screen, and unlocking.
bool lock_round(const Session& s) {
    more_menu(s, "锁定屏幕");
    if (!step(wait_for(s, "document.querySelector(\"input[name='lock-dialog-password']\") !== null") == true, "lock dialog"))
        return false;
    type_into(s, "input[name='lock-dialog-password']", "bench-lock");
    click(s, "[data-testid='lock-dialog-confirm']");
    if (!step(wait_for(s, "document.querySelector(\"[data-testid='lock-screen']\") !== null", 60s) == true, "lock screen"))
        return false;
    click(s, "[data-testid='lock-screen']");
    if (!step(wait_for(s, "document.querySelector(\"input[name='lock-password']\") !== null") == true, "password view"))
        return false;
    // The password view fades in; the value is given through the page once the field is there.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s.execute(R"JS(const field = document.querySelector("input[name='lock-password']");
      field.value = 'bench-lock'; field.dispatchEvent(new Event('input', { bubbles: true }));
      setTimeout(() => document.querySelector("[data-testid='lock-enter']").click(), 100);)JS");
    return step(wait_for(s, "document.querySelector(\"[data-testid='lock-screen']\") === null", 20s) == true, "unlock");
}

// One round of every window; false (with the step named) when one did not open or close.
bool open_and_close_everything(const Session& s, const std::string& home) {
    if (!step(s.switch_to(home), "main window")) return false;
    if (runs("settings") && !settings_round(s, home)) return false;
    if (runs("states") && !states_round(s, home)) return false;
    if (runs("notice") && !notice_round(s, home)) return false;
    if (runs("dialogs") && !dialogs_round(s)) return false;
    return !runs("lock") || lock_round(s);
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 3, settle_s = 8;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc) cycles = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--settle" && i + 1 < argc) settle_s = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: shell_windows_bench [--cycles N] [--settle SECONDS] [--only settings|states|notice|dialogs|lock]\n");
            return 2;
        }
    }
    AppServer server;
    testsupport::TempDir data;
    AppRun app(data.path());
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const Session& s = app.session;
    sign_in_by_typing(s, "alice", "Alice@123");
    std::string home = expect_home(s);
    if (home.empty() || wait_for(s, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                    "document.querySelector(\"[data-entry='more']\") !== null",
                                 60s) != true) {
        std::fprintf(stderr, "the main window did not get ready\n");
        return 1;
    }
    std::printf("memory after signing in:\n");
    const auto start = measure(settle_s);
    if (start.pss_kib == 0) {
        std::fprintf(stderr, "the program was not found\n");
        return 1;
    }
    int status = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const auto began = std::chrono::steady_clock::now();
        if (!open_and_close_everything(s, home)) return 1;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("memory after round %d of opening and closing every window (%.1f s):\n", cycle, seconds);
        const auto now = measure(settle_s);
        const double ratio = static_cast<double>(now.pss_kib) / static_cast<double>(start.pss_kib);
        std::printf("round %d: pss %.1f MiB -> %.1f MiB, ratio %.3f (goal <= 1.10); anonymous %.1f -> %.1f MiB\n", cycle,
                    start.pss_kib / 1024.0, now.pss_kib / 1024.0, ratio, start.anonymous_kib / 1024.0,
                    now.anonymous_kib / 1024.0);
        if (cycle == 1 && ratio > 1.10) status = 3;
    }
    return status;
}
