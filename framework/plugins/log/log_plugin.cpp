#include <deque>
#include <mutex>

#include "plugins/plugins.h"
#include "runtime/main_thread.h"

namespace veko::fw::plugins {
namespace {

// Records go to the windows from the main thread, in batches. Whatever runs while a batch is
// delivered (or inside the sink itself) must not feed the sink again, or one record would breed
// the next forever; such records reach the other outputs only.
class WindowLogSink : public std::enable_shared_from_this<WindowLogSink> {
public:
    explicit WindowLogSink(AppHandle& app) : app_(app) {}

    void accept(const std::string& line, veko::log::Level level) {
        if (t_delivering) return;
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            // A full queue loses its oldest record: at 2000 waiting, the first goes and the new
            // one is kept.
            if (queue_.size() >= kMaxQueued) queue_.pop_front();
            queue_.push_back({line, static_cast<int>(level)});
            if (!scheduled_) scheduled_ = schedule = true;
        }
        // The captured shared pointer keeps the sink alive until the posted delivery has run, so
        // the sink must be owned by a shared_ptr.
        if (schedule) MainThread::post([self = shared_from_this()] { self->deliver(); });
    }

private:
    void deliver() {
        std::deque<std::pair<std::string, int>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(queue_);
            // Cleared under the same lock as the swap, so a record arriving just afterwards posts
            // a new delivery and is not stranded.
            scheduled_ = false;
        }
        t_delivering = true;
        for (auto& [message, level] : batch) app_.emit("log://log", Json{{"message", std::move(message)}, {"level", level}});
        t_delivering = false;
    }

    static constexpr std::size_t kMaxQueued = 2000;
    // One flag per thread: while the main thread delivers, records from other threads are still
    // queued.
    static thread_local bool t_delivering;
    AppHandle& app_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, int>> queue_;
    bool scheduled_ = false;
};

thread_local bool WindowLogSink::t_delivering = false;

veko::log::Level level_from(std::int64_t n) {
    switch (n) {
        case 1: return veko::log::Level::Trace;
        case 2: return veko::log::Level::Debug;
        case 4: return veko::log::Level::Warn;
        case 5: return veko::log::Level::Error;
        // Level 3 lands here, as would a number outside 1 to 5.
        default: return veko::log::Level::Info;
    }
}

class LogPlugin : public CommandPlugin {
public:
    explicit LogPlugin(veko::log::Config config) : config_(std::move(config)) {
        value_command("log", [](const Json& args) {
            auto level = level_from(plugin_args::integer(args, "level", 1, 5));
            auto message = plugin_args::string(args, "message");
            auto location = plugin_args::optional_string(args, "location");
            // A missing or empty location gives the target "webview:page".
            std::string target = "webview:" + (location && !location->empty() ? *location : std::string("page"));
            if (veko::log::enabled(target, level)) veko::log::write(target, level, message);
            return Json();
        });
    }
    std::string name() const override { return "log"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        veko::log::init(config_);
        sink_ = std::make_shared<WindowLogSink>(app);
        auto sink = sink_;
        veko::log::set_window_sink([sink](const std::string& line, veko::log::Level level) { sink->accept(line, level); });
        return std::nullopt;
    }
    ~LogPlugin() override {
        // An empty function detaches the sink; without a completed registration there is nothing
        // to detach.
        if (sink_) veko::log::set_window_sink({});
    }
    // The page helpers send fixed numbers that level_from turns back into levels: warn sends 4,
    // which becomes Warn.
    std::string init_script() const override {
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  const write = (level) => (message, options = {}) => i("plugin:log|log", { level, message: String(message), location: options.location });
  window.__VEKO__.log = { trace: write(1), debug: write(2), info: write(3), warn: write(4), error: write(5) }; })JS";
    }

private:
    veko::log::Config config_;
    std::shared_ptr<WindowLogSink> sink_;
};

}  // namespace

std::shared_ptr<Plugin> log(veko::log::Config config) { return std::make_shared<LogPlugin>(std::move(config)); }

}  // namespace veko::fw::plugins
