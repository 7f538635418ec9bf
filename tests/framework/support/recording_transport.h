/*
 * Appends every callback run to one mutex-guarded list and hands out copies of it, so a test can
 * read the record while another thread is still delivering.
 */
#pragma once
// A page transport that records what would have been run in pages.

#include <mutex>
#include <vector>

#include "bridge/page.h"

namespace veko::testsupport {

struct PageCallback {
    fw::PageRef page;
    std::uint32_t callback;
    Json data;
};

class RecordingTransport : public fw::PageTransport {
public:
    void run_callback(const fw::PageRef& page, std::uint32_t callback, const Json& data) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({page, callback, data});
    }
    std::vector<PageCallback> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<PageCallback> calls_to(std::uint32_t callback) const {
        std::vector<PageCallback> out;
        // calls() returns a copy and has let go of the lock by now, so the filtering runs
        // unlocked. Locking mutex_ here first would deadlock, because std::mutex is not recursive.
        for (auto& c : calls()) {
            if (c.callback == callback) out.push_back(c);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PageCallback> calls_;
};

}  // namespace veko::testsupport
