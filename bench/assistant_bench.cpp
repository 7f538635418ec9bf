// The assistant's answer page in the real program, driven by WebKitWebDriver against
// veko-devserver: a 20,000-character answer (markdown of every kind, 1,250 events of 16
// characters, one every 2 ms) streams into the chat while a frame recorder in the page notes the
// time between painted frames. Frames that stay near one display interval mean every chunk's work
// fits in a frame; no frame waits on the answer's whole length.
//
//   tests/support/with-display build/bench/assistant_bench [characters]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_flows.h"
#include "support/temp_dir.h"
#include "percentile.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;

namespace {

using veko::bench::percentile;

bool press(const Session& session, const std::string& css) {
    if (wait_for(session, "document.querySelector(" + Json(css).dump() + ") !== null") != true) return false;
    const std::string element = session.find(css);
    return !element.empty() && session.click(element);
}

}  // namespace

int main(int argc, char** argv) {
    const int characters = argc > 1 ? std::atoi(argv[1]) : 20000;
    AppServer server;
    testsupport::TempDir data;
    AppRun app(data.path());
    if (!app.ok()) {
        std::fprintf(stderr, "the program did not start: %s\n", app.error().c_str());
        return 1;
    }
    const Session& session = app.session;
    sign_in_by_typing(session, "alice", "Alice@123");
    const std::string home = expect_home(session);
    if (home.empty() || wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                          "document.querySelector(\"[data-entry='robot']\") !== null",
                                 30s) != true) {
        std::fprintf(stderr, "no main window\n");
        return 1;
    }
    press(session, "[data-entry='robot']");
    const std::string robot = session.wait_for_window("robot", 30s);
    if (robot.empty() || !session.switch_to(robot) || !press(session, "[data-test='welcome-start']") ||
        wait_for(session, "document.querySelector(\"[data-test='question'] textarea\") !== null") != true) {
        std::fprintf(stderr, "no assistant chat\n");
        return 1;
    }
    type_into(session, "[data-test='question'] textarea", "/long " + std::to_string(characters));

    // Frame intervals from the click on "send" until the answer has ended and one more second.
    session.execute(R"JS(
        window.__frames = [];
        let last = performance.now();
        const tick = (now) => { window.__frames.push(now - last); last = now; if (!window.__stopFrames) requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
        window.__streamStart = performance.now();
    )JS");
    press(session, "[data-test='send']");
    const Json ended = wait_for(session,
                                "document.querySelector(\"[data-status='done'] [data-test='answer']\") && "
                                "(window.__streamEnd ??= performance.now())",
                                120s);
    if (!ended.is_number()) {
        std::fprintf(stderr, "the answer did not end\n");
        return 1;
    }
    const Json result = session
                            .execute_async(R"JS(
        const done = arguments[0];
        setTimeout(() => {
          window.__stopFrames = true;
          const answer = document.querySelector("[data-status='done'] [data-test='answer']");
          done({ frames: window.__frames, ms: window.__streamEnd - window.__streamStart,
                 blocks: answer.querySelectorAll('.markdown__block').length, text: answer.textContent.length });
        }, 1000);
    )JS")
                            .value();
    std::vector<double> frames;
    for (const auto& f : result["frames"]) frames.push_back(f.get<double>());
    const auto over = std::count_if(frames.begin(), frames.end(), [](double f) { return f > 33.4; });
    std::printf("answer: %d characters asked, %d shown in %d blocks, streamed and rendered in %.0f ms\n", characters,
                result["text"].get<int>(), result["blocks"].get<int>(), result["ms"].get<double>());
    std::printf("frames: %zu, interval median %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms, %ld longer than two intervals\n",
                frames.size(), percentile(frames, 0.5), percentile(frames, 0.95), percentile(frames, 0.99),
                frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()), static_cast<long>(over));
    return 0;
}
