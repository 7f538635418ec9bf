// The contact list of the main window with 10,000 friends and 1,000 groups, in the real program
// driven by WebKitWebDriver against veko-devserver:
//
//   build/bench/friends_bench [rounds] [--only open|scroll|search]
//
// 1. Open: from the click on the left bar's contacts entry to the first frame painted with friends
//    in it; the first open (the friends are fetched from the server then) and `rounds` later ones
//    (default 20), back and forth with the conversation list.
// 2. Scroll: the list, groups unfolded, from its top to its bottom; the interval between
//    each frame while it moves half a view a frame, and the rows and elements the page holds at
//    most.
// 3. Search as you type: each key typed into the centre column's search box, from the input to its
//    results in the page and to the frame painted with them, over words that match many, few and
//    none.

#include <cstdio>
#include <string>
#include <vector>

#include "app_flows.h"
#include "percentile.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

using veko::bench::percentile;

// Helpers every script below starts with.
const char* kPrelude = R"JS(
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // Resolves once `cond` holds, checked after every change of the page.
    const until = (cond) => new Promise((resolve) => {
      if (cond()) return resolve();
      const observer = new MutationObserver(() => {
        if (cond()) { observer.disconnect(); resolve(); }
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    const entry = (url) => document.querySelector(`[data-entry='${url}']`);
    const friendRows = () => document.querySelectorAll("[data-testid='friends-list'] [data-testid^='friend-']").length;
)JS";

// The first open may outlast one script's time limit: it leaves its figure in the page.
const char* kFirstOpen = R"JS(
    window.__firstOpen = null;
    (async () => {
      const start = performance.now();
      entry('friendsList').click();
      await until(() => friendRows() > 0);
      await painted();
      window.__firstOpen = performance.now() - start;
    })();
)JS";

const char* kOpen = R"JS(
    const [rounds, done] = arguments;
    (async () => {
      const times = [];
      const inPage = [];
      for (let i = 0; i < rounds; i++) {
        entry('message').click();
        await until(() => !document.querySelector("[data-testid='friends-list']"));
        await painted();
        await sleep(100);
        const start = performance.now();
        entry('friendsList').click();
        await until(() => friendRows() > 0);
        inPage.push(performance.now() - start);
        await painted();
        times.push(performance.now() - start);
      }
      done({ times, inPage, total: document.querySelector("[data-testid='header-friends']")?.textContent ?? '' });
    })();
)JS";

// Scrolls for at most `sliceMs` a call, keeping its progress in the page between calls.
const char* kScroll = R"JS(
    const [sliceMs, done] = arguments;
    (async () => {
      const list = document.querySelector("[data-testid='friends-list']");
      let st = window.__benchScroll;
      if (!st) {
        // Unfold the groups so the list holds both.
        if (!document.querySelector("[data-testid^='group-']")) {
          document.querySelector("[data-testid='header-groups']").click();
          await painted();
        }
        list.scrollTop = 0;
        await painted();
        st = window.__benchScroll = { steps: [], maxRows: 0, maxElements: 0, last: -1 };
      }
      // Half a view further every frame (a fast flick); a frame's interval says whether the
      // update and painting kept up.
      // The frame rate of the page at rest, for comparison.
      if (!st.idle) {
        st.idle = [];
        await new Promise((resolve) => {
          let previous = null;
          const frame = (now) => {
            if (previous !== null) st.idle.push(now - previous);
            previous = now;
            if (st.idle.length >= 120) return resolve();
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        });
      }
      const sliceStart = performance.now();
      await new Promise((resolve) => {
        let previous = null;
        const frame = (now) => {
          if (previous !== null) st.steps.push(now - previous);
          previous = now;
          st.maxRows = Math.max(st.maxRows, list.querySelectorAll('.friends__row').length);
          st.maxElements = Math.max(st.maxElements, document.getElementsByTagName('*').length);
          if (list.scrollTop === st.last || now - sliceStart > sliceMs) return resolve();
          st.last = list.scrollTop;
          list.scrollTop = st.last + list.clientHeight / 2;
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      done({ finished: list.scrollTop === st.last, steps: st.steps, idle: st.idle, maxRows: st.maxRows, maxElements: st.maxElements,
             height: list.scrollHeight, lastRow: Array.from(list.querySelectorAll('.friends__row')).pop()?.dataset.testid ?? '' });
    })();
)JS";

const char* kSearch = R"JS(
    const [words, rounds, done] = arguments;
    (async () => {
      const box = document.querySelector("input[type='search']");
      box.focus();
      box.dispatchEvent(new FocusEvent('focus'));
      await until(() => document.querySelector("[data-testid='search-details']"));
      const times = [];
      const inPage = [];
      const byWord = {};
      const hits = {};
      for (let r = 0; r < rounds; r++) {
        for (const word of words) {
          for (let n = 1; n <= word.length; n++) {
            const start = performance.now();
            box.value = word.slice(0, n);
            box.dispatchEvent(new Event('input', { bubbles: true }));
            await sleep(0);
            inPage.push(performance.now() - start);
            (byWord[word] ??= []).push(performance.now() - start);
            await painted();
            times.push(performance.now() - start);
          }
          hits[word] = document.querySelectorAll("[data-testid='search-details'] .search__hit").length;
          box.value = '';
          box.dispatchEvent(new Event('input', { bubbles: true }));
          await painted();
          await sleep(50);
        }
      }
      const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
      done({ times, inPage, hits, medianByWord: Object.fromEntries(Object.entries(byWord).map(([w, v]) => [w, median(v)])) });
    })();
)JS";

std::vector<double> numbers(const Json& array) {
    std::vector<double> out;
    if (array.is_array())
        for (const auto& v : array) out.push_back(v.get<double>());
    return out;
}

void print(const char* what, const std::vector<double>& ms) {
    std::printf("%s: %zu samples, median %.1f ms, p95 %.1f ms, max %.1f ms\n", what, ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.95), percentile(ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else if (std::atoi(arg.c_str()) > 0) rounds = std::atoi(arg.c_str());
        else {
            std::fprintf(stderr, "usage: friends_bench [rounds] [--only open|scroll|search]\n");
            return 2;
        }
    }
    auto runs = [&only](const char* part) { return only.empty() || only == part; };
    // alice's demo conversations are three one-to-one rooms and two groups; 1,003 in all makes
    // 1,000 groups.
    AppServer server({"--friends", "10000", "--contacts", "1003"});
    testsupport::TempDir home;
    AppRun app(home.path());
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const Session& s = app.session;
    sign_in_by_typing(s, "alice", "Alice@123");
    if (expect_home(s).empty()) return 1;
    for (int i = 0; i < 12 && wait_for(s, "document.querySelector(\"[data-testid='home-overlay']\") === null", 25s) != true; ++i) {
    }
    wait_for(s, "document.querySelectorAll(\"[data-testid='session-list'] [data-room-id]\").length >= 4", 25s);

    const std::string prelude = kPrelude;
    s.execute(prelude + kFirstOpen);
    Json first;
    for (int i = 0; i < 30 && !(first = wait_for(s, "window.__firstOpen", 20s)).is_number(); ++i) {
    }
    std::printf("first open (friends fetched from the server): %.1f ms\n", first.is_number() ? first.get<double>() : -1.0);
    auto open = s.execute_async(prelude + kOpen, Json::array({rounds})).value();
    if (!open.is_object() || !open["times"].is_array()) {
        std::fprintf(stderr, "opening the contact list failed: %s\n", open.dump().c_str());
        return 1;
    }
    auto times = numbers(open["times"]);
    std::printf("friends header: %s\n", open.value("total", std::string()).c_str());
    print("open (click to friends in the page)", numbers(open["inPage"]));
    print("open (click to friends painted)", times);

    Json scroll;
    for (int slice = 0; slice < 40 && runs("scroll"); ++slice) {
        scroll = s.execute_async(prelude + kScroll, Json::array({15000})).value();
        if (!scroll.is_object() || scroll["finished"] == true) break;
    }
    if (!runs("scroll")) {
    } else if (!scroll.is_object() || !scroll["steps"].is_array()) {
        std::fprintf(stderr, "scrolling failed: %s\n", scroll.dump().c_str());
    } else {
        print("frame interval at rest", numbers(scroll["idle"]));
        print("scroll frame interval (half a view a frame)", numbers(scroll["steps"]));
        std::printf("scrolled %.0f px to %s; at most %d rows and %d elements in the page\n", scroll["height"].get<double>(),
                    scroll.value("lastRow", std::string()).c_str(), scroll["maxRows"].get<int>(),
                    scroll["maxElements"].get<int>());
    }

    if (!runs("search")) return 0;
    auto search = s.execute_async(prelude + kSearch, Json::array({Json::array({"好友 12", "9999", "friend777", "zzq"}), 5})).value();
    if (!search.is_object() || !search["times"].is_array()) {
        std::fprintf(stderr, "searching failed: %s\n", search.dump().c_str());
    } else {
        print("search key (input to results in the page)", numbers(search["inPage"]));
        print("search key (input to results painted)", numbers(search["times"]));
        std::printf("hits per word: %s\n", search["hits"].dump().c_str());
        std::printf("median ms in the page per word: %s\n", search["medianByWord"].dump().c_str());
    }
    return 0;
}
