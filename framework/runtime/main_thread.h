#pragma once
// Reaching the main thread, the only one that touches windows and web views. The window backend
// installs the dispatcher (the GTK main loop); headless programs and tests install their own.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace veko::fw {

class MainThread {
public:
    using Dispatcher = std::function<void(std::function<void()>)>;

    // Installs the dispatcher and marks the calling thread as the main thread.
    static void install(Dispatcher dispatcher);
    static bool installed();
    static bool is_main_thread();

    // Fire and forget. Before a dispatcher is installed the task is dropped.
    static void post(std::function<void()> task);

    // Runs `fn` on the main thread and waits for its result; runs inline on the main thread itself.
    template <typename Fn>
    static auto call(Fn fn) -> std::invoke_result_t<Fn> {
        using R = std::invoke_result_t<Fn>;
        if (is_main_thread() || !installed()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future.get();
    }
};

}  // namespace veko::fw
