// Calls on one machine, both ends in this process with test sources at 640x480:
//  - set-up: from the moment the called side answers (sets the offer and makes its answer) until
//    both ends report "connected", over many calls one after the other (median, min, max);
//  - memory over those calls: the resident size after 1, 20 and all closed calls, as it is and
//    after handing the allocator's free pages back (malloc_trim), and the media pipelines still
//    alive (each call has two; a closed call should leave none);
//  - a 60 s video call (VEKO_CALL_BENCH_SECONDS to change it): CPU time per second of call and the
//    resident memory of the process before and during the call, for the pair of ends (one end is
//    about half).
// Usage: call_bench [calls]   (100 by default)

#include <gst/gst.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/webrtc/peer_connection.h"

namespace wrtc = veko::fw::webrtc;
using namespace std::chrono;

namespace {

struct End {
    std::mutex mutex;
    std::deque<std::optional<wrtc::IceCandidate>> candidates;
    std::atomic<bool> connected{false};
    std::unique_ptr<wrtc::PeerConnection> pc;

    explicit End(bool video) {
        wrtc::MediaOptions m;
        m.video = video;
        m.audio_source = "audiotestsrc is-live=true";
        m.video_source = "videotestsrc is-live=true pattern=ball";
        m.audio_sink = "fakesink sync=false";
        m.width = 640;
        m.height = 480;
        m.framerate = 30;
        m.frame_rate_out = 15;
        wrtc::Observer o;
        o.on_ice_candidate = [this](const std::optional<wrtc::IceCandidate>& c) {
            std::lock_guard lock(mutex);
            candidates.push_back(c);
        };
        o.on_connection_state = [this](const std::string& s) {
            if (s == "connected") connected = true;
        };
        // Pictures are made as for a window; the bench does not draw them.
        o.on_frame = [](bool, const std::vector<std::uint8_t>&, int, int) {};
        std::string error;
        pc = wrtc::PeerConnection::create({{}, m}, o, error);
        if (!pc) {
            std::fprintf(stderr, "cannot start a call: %s\n", error.c_str());
            std::exit(1);
        }
    }
};

void move_candidates(End& from, End& to) {
    std::deque<std::optional<wrtc::IceCandidate>> batch;
    {
        std::lock_guard lock(from.mutex);
        batch.swap(from.candidates);
    }
    for (const auto& c : batch) to.pc->add_ice_candidate(c);
}

// Negotiates and waits for both ends; answers the set-up time in milliseconds.
double connect(End& caller, End& callee) {
    wrtc::SessionDescription offer, answer;
    caller.pc->create_offer(offer);
    caller.pc->set_local_description(offer);
    auto start = steady_clock::now();
    callee.pc->set_remote_description(offer);
    callee.pc->create_answer(answer);
    callee.pc->set_local_description(answer);
    caller.pc->set_remote_description(answer);
    while (!(caller.connected && callee.connected)) {
        move_candidates(caller, callee);
        move_candidates(callee, caller);
        if (steady_clock::now() - start > seconds(30)) {
            std::fprintf(stderr, "a call did not connect\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pipelines not yet freed, as the leak tracer counts them; -1 without that tracer.
int live_pipelines() {
    int live = -1;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* l = tracers; l; l = l->next) {
        if (std::string(G_OBJECT_TYPE_NAME(l->data)) != "GstLeaksTracer") continue;
        GstStructure* info = nullptr;
        g_signal_emit_by_name(l->data, "get-live-objects", &info);
        if (!info) continue;
        if (const GValue* list = gst_structure_get_value(info, "live-objects-list")) live = static_cast<int>(gst_value_list_get_size(list));
        gst_structure_free(info);
    }
    g_list_free_full(tracers, gst_object_unref);
    return live;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    int seconds_of_call = std::getenv("VEKO_CALL_BENCH_SECONDS") ? std::atoi(std::getenv("VEKO_CALL_BENCH_SECONDS")) : 60;
    // Tracks pipelines only, so the figures above are not weighed down by it.
    ::setenv("GST_TRACERS", "leaks(filters=GstPipeline)", 0);
    gst_init(nullptr, nullptr);

    long rss_start = rss_kib();
    std::printf("RSS at start %ld MiB (MALLOC_ARENA_MAX %s)\n", rss_start / 1024,
                std::getenv("MALLOC_ARENA_MAX") ? std::getenv("MALLOC_ARENA_MAX") : "unset");
    std::vector<double> setups;
    for (int i = 1; i <= calls; ++i) {
        {
            End a(true), b(true);
            setups.push_back(connect(a, b));
            a.pc->close();
            b.pc->close();
        }
        if (i == 1 || i == 20 || i == calls) {
            long rss = rss_kib();
            malloc_trim(0);
            std::printf("after %3d closed calls: RSS %ld MiB, after malloc_trim %ld MiB, pipelines alive %d\n", i, rss / 1024,
                        rss_kib() / 1024, live_pipelines());
        }
    }
    std::sort(setups.begin(), setups.end());
    std::printf("set-up, answer to connected (%d video calls): median %.1f ms, min %.1f ms, max %.1f ms\n", calls,
                setups[setups.size() / 2], setups.front(), setups.back());
    if (seconds_of_call <= 0) return 0;

    long rss_before = rss_kib();
    End a(true), b(true);
    connect(a, b);
    double cpu_start = cpu_seconds();
    auto start = steady_clock::now();
    long rss_peak = 0;
    std::vector<long> samples;
    while (steady_clock::now() - start < std::chrono::seconds(seconds_of_call)) {
        std::this_thread::sleep_for(milliseconds(1000));
        long rss = rss_kib();
        samples.push_back(rss);
        rss_peak = std::max(rss_peak, rss);
    }
    double wall = duration<double>(steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    auto stats_a = a.pc->stats();
    auto stats_b = b.pc->stats();
    std::sort(samples.begin(), samples.end());
    std::printf("%.0f s video call at 640x480, both ends: CPU %.2f s (%.0f%% of one core), RSS before %ld MiB, "
                "median during %ld MiB, peak %ld MiB\n",
                wall, cpu, 100.0 * cpu / wall, rss_before / 1024, samples[samples.size() / 2] / 1024, rss_peak / 1024);
    std::printf("frames received: %llu and %llu (%.1f per second per end)\n",
                static_cast<unsigned long long>(stats_a.video_frames_received),
                static_cast<unsigned long long>(stats_b.video_frames_received),
                (stats_a.video_frames_received + stats_b.video_frames_received) / 2.0 / wall);
    a.pc->close();
    b.pc->close();
    return 0;
}
