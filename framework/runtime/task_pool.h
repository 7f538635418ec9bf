#pragma once
// The asynchronous runtime that command bodies and background tasks run on. Bodies are written in
// plain blocking style, so the pool hands every task to an idle worker or starts a new one: a task
// that blocks (a long download holding a lock) never starves the others.

#include <chrono>
#include <cstddef>
#include <functional>

namespace veko::fw::runtime {

// Runs `task` on a worker thread. Never blocks and never runs the task inline.
void spawn(std::function<void()> task);

// Workers idle longer than this end; the next spawn starts a new one.
void set_idle_timeout(std::chrono::milliseconds timeout);

// Current numbers of worker threads and of idle ones (for benchmarks and diagnostics).
std::size_t worker_count();
std::size_t idle_count();

}  // namespace veko::fw::runtime
