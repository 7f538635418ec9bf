#include "runtime/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace veko::fw::runtime {
namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::chrono::milliseconds idle_timeout{30000};

    void worker_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            while (queue.empty()) {
                ++idle;
                bool woke = cv.wait_for(lock, idle_timeout, [this] { return !queue.empty(); });
                --idle;
                if (!woke) {
                    --workers;
                    return;
                }
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task that throws is a bug of the task; the worker stays usable.
            }
            task = nullptr;
            lock.lock();
        }
    }
};

// Leaked on purpose: detached workers may still touch it while static destructors run at exit.
Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

}  // namespace

void spawn(std::function<void()> task) {
    Pool& p = pool();
    bool start_worker = false;
    {
        std::lock_guard lock(p.mutex);
        p.queue.push_back(std::move(task));
        // Every queued task needs its own idle worker; otherwise start one.
        if (p.idle < p.queue.size()) {
            ++p.workers;
            start_worker = true;
        }
    }
    if (start_worker) {
        std::thread([&p] { p.worker_loop(); }).detach();
    } else {
        p.cv.notify_one();
    }
}

void set_idle_timeout(std::chrono::milliseconds timeout) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.idle_timeout = timeout;
}

std::size_t worker_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.workers;
}

std::size_t idle_count() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.idle;
}

}  // namespace veko::fw::runtime
