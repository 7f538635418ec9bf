/*
 * Lets code written against AppHandle and Window run without a desktop, and lets a test steer and
 * inspect it. A test adds windows, hands the handle to the code under test, then reads back
 * operations, events, channel messages, tray icons and the exit code. Failures can be injected for
 * window operations and for tray icons. For commands, make_invocation ties an invocation to a
 * CapturedAnswer, on which the test waits. Windows, handle and answer each have a mutex of their
 * own.
 */
#pragma once
// A headless AppHandle for tests: windows are plain records of what was done to them, events and
// channel messages are recorded, directories follow the same rules as the real program.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "bridge/channel.h"
#include "bridge/invocation.h"
#include "core/app_handle.h"

namespace veko::fw::testing {

// A window whose setters all go through record, which logs the operation's name and then changes
// the field. The object is shared, so a test that keeps its pointer can still read the log after
// the window is destroyed or removed.
class FakeWindow : public Window {
public:
    explicit FakeWindow(std::string label, bool visible = false) : label_(std::move(label)), visible_(visible) {}

    const std::string& label() const override { return label_; }
    OpResult show() override { return record("show", [&] { visible_ = true; }); }
    OpResult hide() override { return record("hide", [&] { visible_ = false; }); }
    OpResult set_focus() override { return record("set_focus", [&] { focused_ = true; }); }
    // Leaves only a log entry, since no minimized state is kept.
    OpResult unminimize() override { return record("unminimize", [] {}); }
    OpResult destroy() override { return record("destroy", [&] { destroyed_ = true; }); }
    // Takes effect at once like destroy; only the logged name tells the two apart.
    OpResult close() override { return record("close", [&] { destroyed_ = true; }); }
    bool is_visible() const override { return visible_; }
    bool is_focused() const override { return focused_; }
    double scale_factor() const override { return scale_; }
    std::optional<PhysicalSize> outer_size() const override { return size_; }
    // Same value as outer_size: there is no frame, so set_size(400x300) makes both 400x300.
    std::optional<PhysicalSize> inner_size() const override { return size_; }
    std::optional<PhysicalPosition> outer_position() const override { return position_; }
    OpResult set_position(PhysicalPosition p) override { return record("set_position", [&] { position_ = p; }); }
    OpResult set_size(PhysicalSize s) override { return record("set_size", [&] { size_ = s; }); }
    // The minimum is logged but not stored, so a later set_size below it is accepted as given.
    OpResult set_min_size(std::optional<PhysicalSize>) override { return record("set_min_size", [] {}); }
    OpResult set_always_on_top(bool on) override { return record("set_always_on_top", [&] { on_top_ = on; }); }

    // Names in call order, including operations that failed; arguments are not logged.
    std::vector<std::string> operations() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    bool destroyed() const { return destroyed_; }
    bool always_on_top() const { return on_top_; }
    void set_scale(double s) { scale_ = s; }
    // Makes every later operation fail with `error` (empty: succeed again).
    void fail_with(std::string error) { fail_ = std::move(error); }

private:
    // The mutex is held while apply runs, so apply must touch fields only and not call
    // operations() or another recorded setter, which would lock it again.
    template <typename F>
    OpResult record(const char* op, F&& apply) {
        std::lock_guard lock(mutex_);
        ops_.emplace_back(op);
        // Checked after logging and before apply: with an injected error, show() appears in the
        // log while is_visible() keeps its old value.
        if (!fail_.empty()) return fail_;
        apply();
        return std::nullopt;
    }

    std::string label_;
    bool visible_;
    bool focused_ = false;
    bool destroyed_ = false;
    bool on_top_ = false;
    double scale_ = 1.0;
    PhysicalSize size_{800, 600};
    PhysicalPosition position_{};
    std::string fail_;
    mutable std::mutex mutex_;
    std::vector<std::string> ops_;
};

// One call to emit or emit_to, stored in the order the calls took the lock.
struct RecordedEvent {
    std::string target;  // "*" for every window, else the label
    std::string event;
    Json payload;
};

struct RecordedChannelMessage {
    std::uint32_t id;
    // The number handed over by the sender, not the position in the recording, so a test can check
    // ordering with it.
    std::uint64_t index;
    OrderedJson message;
};

// Owns the state registry, the resource table and the records. Windows are shared with the tests,
// which reach them as FakeWindow, while the code under test sees Window.
class RecordingAppHandle : public AppHandle {
public:
    explicit RecordingAppHandle(std::string identifier = "com.veko.pc", std::string product = "Veko")
        : identifier_(std::move(identifier)), product_(std::move(product)) {}

    std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = false);
    void remove_window(const std::string& label);

    std::vector<std::string> window_labels() const override;
    std::shared_ptr<Window> get_window(const std::string& label) const override;
    // The same object as get_window, with its concrete type, so a test can read its log or inject
    // errors. Null for an unknown label and for a destroyed window.
    std::shared_ptr<FakeWindow> fake_window(const std::string& label) const;

    OpResult emit(const std::string& event, const Json& payload) override;
    OpResult emit_to(const std::string& label, const std::string& event, const Json& payload) override;
    ListenerId listen(const std::string& event, EventHandler handler) override;
    void unlisten(ListenerId id) override;

    StateRegistry& state() override { return state_; }

    PathResult resource_dir() const override;
    PathResult app_data_dir() const override;
    PathResult app_log_dir() const override;
    PathResult app_cache_dir() const override;
    PathResult app_config_dir() const override;

    std::optional<Image> default_window_icon() const override { return icon_; }
    void set_default_window_icon(std::optional<Image> icon) { icon_ = std::move(icon); }
    ResourceTable& resources() override { return resources_; }

    void exit(int code) override;
    // Records the icon; tray_icon() hands it back so a test can send it events.
    OpResult create_tray_icon(TrayIconConfig config) override {
        std::lock_guard lock(mutex_);
        // A failed call stores nothing, so an icon created earlier under the same id stays as it
        // was.
        if (!tray_error_.empty()) return tray_error_;
        // std::move is only a cast here: the id is copied as the key before the assignment moves
        // the config. A second icon with the same id replaces the first.
        tray_icons_[config.id] = std::move(config);
        return std::nullopt;
    }
    std::optional<TrayIconConfig> tray_icon(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = tray_icons_.find(id);
        return it == tray_icons_.end() ? std::nullopt : std::optional<TrayIconConfig>(it->second);
    }
    // Makes create_tray_icon fail with `error` (empty: succeed again).
    void fail_tray_icons(std::string error) {
        std::lock_guard lock(mutex_);
        tray_error_ = std::move(error);
    }

    std::vector<MonitorArea> monitors() const override {
        std::lock_guard lock(mutex_);
        return monitors_;
    }
    void set_monitors(std::vector<MonitorArea> monitors) {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }

    // Records the request and exits with 0; starts nothing.
    OpResult restart() override {
        {
            std::lock_guard lock(mutex_);
            restarted_ = true;
        }
        // Called after the lock is released, because exit takes the same mutex. If an exit code is
        // already recorded it stays, so after exit(3) a restart sets restarted() and leaves the
        // code at 3.
        exit(0);
        return std::nullopt;
    }
    bool restarted() const {
        std::lock_guard lock(mutex_);
        return restarted_;
    }

    // What happened, for assertions.
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& event) const;
    // Empty until exit or restart is called, which tells "still running" apart from exit code 0.
    std::optional<int> exit_code() const;

    // A delivery that records channel messages here; pass it to Invocation or Channel.
    ChannelDelivery channel_recorder();
    // Messages of this one channel, in the order they were delivered.
    std::vector<RecordedChannelMessage> channel_messages(std::uint32_t id) const;

    // Overrides a directory (empty error = ok); unset ones follow the real rules.
    void set_resource_dir(PathResult dir) { resource_override_ = std::move(dir); }
    void set_app_data_dir(PathResult dir) { data_override_ = std::move(dir); }

private:
    std::string identifier_;
    std::string product_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::vector<RecordedEvent> events_;
    // Listener id to the event name it waits for and its handler; emit scans all entries for a
    // matching name.
    std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
    ListenerId next_listener_ = 1;
    std::vector<RecordedChannelMessage> channel_messages_;
    StateRegistry state_;
    std::optional<Image> icon_;
    ResourceTable resources_;
    std::optional<int> exit_code_;
    bool restarted_ = false;
    std::map<std::string, TrayIconConfig> tray_icons_;
    std::string tray_error_;
    std::vector<MonitorArea> monitors_;
    // Two layers: an unset optional means the real rule applies, while a set one is returned as it
    // is, so a test can also inject a failing directory.
    std::optional<PathResult> resource_override_;
    std::optional<PathResult> data_override_;
};

// An invocation's answer, for tests that call the command table directly; answers may arrive on
// another thread.
class CapturedAnswer {
public:
    void set(InvokeResponse response) {
        std::lock_guard lock(mutex_);
        // A further answer replaces the earlier one, so wait returns the latest.
        response_ = std::move(response);
        cv_.notify_all();
    }
    bool answered() const {
        std::lock_guard lock(mutex_);
        return response_.has_value();
    }
    // Waits up to `timeout` for the answer; nullopt when none came.
    std::optional<InvokeResponse> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an answer that came before the call returns
        // at once, and a spurious wakeup goes back to waiting.
        cv_.wait_for(lock, timeout, [this] { return response_.has_value(); });
        // Returns a copy and keeps the answer, so waiting again gives it once more.
        return response_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<InvokeResponse> response_;
};

// An invocation whose answer lands in `answer` (shared, so it may outlive the call).
Invocation make_invocation(const std::string& command, Json args, std::shared_ptr<CapturedAnswer> answer,
                           const std::string& window_label = "home", ChannelDelivery delivery = {});

}  // namespace veko::fw::testing
