// Sending 100 pictures in a row in the real program, driven by WebKitWebDriver against
// veko-devserver (needs a display; run it under tests/support/with-display):
//
//   build/bench/send_pictures_bench [--pictures 100] [--batch 5] [--kib 1024]
//
// Each picture is the demo chart padded to about `--kib` KiB (photos of a phone's size; the
// composer takes pictures up to 2 MiB).
// The pictures are dropped on the main window in batches of `--batch` (the composer takes at most
// five at once), one batch right after the other. The object storage is reached through a counting
// relay in this process (the devserver hands out the relay's address), which sees every upload
// request: how many run at once, and how many each picture needed. Prints the time from the first
// drop to the last picture stored and shown, the most uploads at once, and the upload requests per
// picture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP relay to the devserver that tells upload requests (POST and PUT under /oss) apart and
// counts how many are between their first byte and the first byte of their answer.
class CountingRelay {
public:
    CountingRelay() {
        listener_ = testsupport::listen_on_loopback(64, port_);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        accepter_.join();
        for (auto& t : pipes_) t.join();
    }

    void set_target(std::uint16_t port) { target_ = port; }
    std::uint16_t port() const { return port_; }
    int most_at_once() const { return most_; }
    std::map<std::string, int> uploads() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard lock(mutex_);
            pipes_.emplace_back([this, client] { pipe(client); });
        }
    }

    void pipe(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        bool upload_in_flight = false;
        bool answered = true;
        std::vector<char> buffer(1 << 16);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stopping_) {
            if (::poll(fds, 2, 200) < 0) break;
            bool closed = false;
            for (int side = 0; side < 2 && !closed; ++side) {
                if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::read(fds[side].fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (side == 0 && answered) {
                    // The first bytes after an answer start the next request.
                    answered = false;
                    std::string head(buffer.data(), static_cast<std::size_t>(std::min<long>(n, 512)));
                    std::string line = head.substr(0, head.find("\r\n"));
                    bool upload = (line.rfind("POST /oss", 0) == 0 || line.rfind("PUT /oss", 0) == 0);
                    if (upload) {
                        upload_in_flight = true;
                        int now = ++at_once_;
                        int seen = most_.load();
                        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
                        }
                        std::lock_guard lock(mutex_);
                        ++requests_[line.substr(0, line.rfind(' '))];
                    }
                }
                if (side == 1 && !answered) {
                    answered = true;
                    if (upload_in_flight) --at_once_;
                    upload_in_flight = false;
                }
                for (long sent = 0; sent < n;) {
                    auto w = ::write(fds[1 - side].fd, buffer.data() + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    sent += w;
                }
            }
            if (closed) break;
        }
        if (upload_in_flight) --at_once_;
        ::close(client);
        ::close(server);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> target_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> at_once_{0};
    std::atomic<int> most_{0};
    std::mutex mutex_;
    std::map<std::string, int> requests_;
    std::vector<std::thread> pipes_;
    std::thread accepter_;
};

// The addresses of alice's pictures in room 20001 as the server keeps them.
std::set<std::string> stored_pictures(servertest::Client& client) {
    std::set<std::string> urls;
    for (const auto& record : client.post("im/chat/msg/list").data()) {
        const auto& message = record["message"];
        if (message["roomId"] == "20001" && message["type"] == 3) urls.insert(message["body"].value("url", ""));
    }
    return urls;
}

}  // namespace

int main(int argc, char** argv) {
    int pictures = 100;
    int batch = 5;
    int kib = 1024;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pictures" && i + 1 < argc) pictures = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--batch" && i + 1 < argc) batch = std::clamp(std::atoi(argv[++i]), 1, 5);
        else if (arg == "--kib" && i + 1 < argc) kib = std::clamp(std::atoi(argv[++i]), 0, 2000);
        else {
            std::fprintf(stderr, "usage: send_pictures_bench [--pictures 100] [--batch 5] [--kib 1024]\n");
            return 2;
        }
    }

    CountingRelay relay;
    AppServer server({"--demo", "--public-url", "http://127.0.0.1:" + std::to_string(relay.port())});
    relay.set_target(server.port());
    servertest::Client bob(server.base_url());
    bob.sign_in("bob", "Bob@123");
    auto png = bob.send("GET", "oss/demo/images/chart.png", "");
    if (png.status != 200) {
        std::fprintf(stderr, "no demo picture: %d\n", png.status);
        return 1;
    }

    // Distinct files: the same picture with a different trailer after its end, which viewers ignore.
    testsupport::TempDir home;
    std::vector<std::string> paths;
    for (int i = 0; i < pictures; ++i) {
        auto path = home.path() / ("picture-" + std::to_string(i) + ".png");
        const std::string mark = "veko bench picture " + std::to_string(i);
        const std::size_t pad = std::max<std::size_t>(0, static_cast<std::size_t>(kib) * 1024 - std::min(png.body.size(), static_cast<std::size_t>(kib) * 1024));
        std::ofstream(path, std::ios::binary) << png.body << mark << std::string(pad, '\0');
        paths.push_back(path.string());
    }
    const auto before = stored_pictures(bob);

    AppRun app(home.path());
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    const Session& s = app.session;
    sign_in_by_typing(s, "alice", "Alice@123");
    if (expect_home(s).empty()) return 1;
    wait_for(s, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                "document.querySelector(\"[data-room-id='20001']\") !== null",
             30s);
    click(s, "[data-testid='session-list'] [data-room-id='20001']");
    wait_for(s, "document.querySelector(\"[data-testid='message-list'] [data-msg-id]\") !== null");

    const auto start = Clock::now();
    Json batches = Json::array();
    for (int at = 0; at < pictures; at += batch) {
        Json list = Json::array();
        for (int k = at; k < std::min(pictures, at + batch); ++k) list.push_back(paths[k]);
        batches.push_back(list);
    }
    // One drop after the other, as fast as the window's events carry them.
    auto all_dropped = s.execute_async(R"JS(
        const [batches, done] = arguments;
        const emit = (event, payload) => window.__VEKO_INTERNALS__.invoke('plugin:event|emit', { event, payload });
        (async () => {
          for (const paths of batches) {
            await emit('veko://drag-enter', {});
            await emit('veko://drag-drop', { paths });
          }
          done(true);
        })().catch((e) => done(String(e)));
    )JS",
                                          Json::array({batches}))
                           .value();
    if (all_dropped != true) {
        std::fprintf(stderr, "the drops failed: %s\n", all_dropped.dump().c_str());
        return 1;
    }
    const auto dropped = Clock::now();

    std::size_t stored = 0;
    while (Clock::now() - start < 300s) {
        auto now = stored_pictures(bob);
        stored = 0;
        for (const auto& url : now)
            if (!before.count(url)) ++stored;
        if (stored >= static_cast<std::size_t>(pictures)) break;
        std::this_thread::sleep_for(100ms);
    }
    const auto all_stored = Clock::now();
    // Shown: the newest row of the list is a sent picture of alice's, and no row is pending or failed.
    auto shown = wait_for(s,
                          "(() => { const rows = Array.from(document.querySelectorAll(\"[data-testid='message-list'] [data-msg-id]\"));"
                          " const last = rows[rows.length - 1];"
                          " return !!last && !!last.querySelector(\"[data-testid='image-bubble']\") && /^\\d+$/.test(last.dataset.msgId) &&"
                          " !document.querySelector(\"[data-testid='message-list'] .msg__state\") })()",
                          60s);
    const auto all_shown = Clock::now();

    auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    int blocks = 0, joins = 0, puts = 0;
    for (const auto& [request, count] : relay.uploads()) {
        if (request.rfind("POST /oss/mkblk", 0) == 0) blocks += count;
        else if (request.rfind("POST /oss/mkfile", 0) == 0) joins += count;
        else puts += count;
    }
    std::printf("pictures: %d of %d KiB, dropped in batches of %d within %.0f ms\n", pictures, kib, batch, ms(start, dropped));
    std::printf("stored on the server: %zu of %d, %.0f ms after the first drop (%.1f pictures/s)\n", stored, pictures,
                ms(start, all_stored), stored * 1000.0 / std::max(1.0, ms(start, all_stored)));
    std::printf("shown as sent in the window: %s, %.0f ms after the first drop\n", shown == true ? "yes" : "no", ms(start, all_shown));
    std::printf("uploads at once: at most %d\n", relay.most_at_once());
    std::printf("upload requests: %d blocks, %d joins, %d other (%.2f block uploads per picture)\n", blocks, joins, puts,
                static_cast<double>(blocks + puts) / pictures);
    const bool ok = stored >= static_cast<std::size_t>(pictures) && shown == true && relay.most_at_once() <= 4 &&
                    blocks + puts == pictures;
    std::printf("%s\n", ok ? "all uploaded once and shown, at most 4 at once" : "FAILED: see the figures above");
    return ok ? 0 : 1;
}
