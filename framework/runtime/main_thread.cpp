/*
 * Keeps one process-wide dispatcher and the id of the thread that installed it, under one mutex,
 * and passes posted tasks to that dispatcher.
 */
#include "runtime/main_thread.h"

#include <mutex>
#include <thread>

namespace veko::fw {
namespace {
std::mutex g_mutex;
MainThread::Dispatcher g_dispatcher;
std::thread::id g_main_id;
bool g_installed = false;
}  // namespace

void MainThread::install(Dispatcher dispatcher) {
    std::lock_guard lock(g_mutex);
    g_dispatcher = std::move(dispatcher);
    g_main_id = std::this_thread::get_id();
    // An empty dispatcher counts as none installed.
    g_installed = static_cast<bool>(g_dispatcher);
}

bool MainThread::installed() {
    std::lock_guard lock(g_mutex);
    return g_installed;
}

bool MainThread::is_main_thread() {
    std::lock_guard lock(g_mutex);
    return g_installed && std::this_thread::get_id() == g_main_id;
}

void MainThread::post(std::function<void()> task) {
    Dispatcher dispatcher;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that it runs unlocked: a dispatcher that calls is_main_thread() would
        // otherwise deadlock on g_mutex.
        dispatcher = g_dispatcher;
    }
    if (dispatcher) dispatcher(std::move(task));
}

}  // namespace veko::fw
