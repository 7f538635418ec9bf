// "mic-recorder": records the microphone to a WAV file (GStreamer), one recording at a time.

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/paths.h"
#include "plugins/common/plugin_util.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

// The first error on the bus within `timeout`, or nullopt when `until` came first (or time ran out
// with `until` zero).
std::optional<std::string> wait_bus(GstElement* pipeline, GstMessageType until, std::chrono::milliseconds timeout) {
    // The bus comes with a new reference, dropped as soon as the wait is over; the popped message
    // is owned here too and is released at the end.
    GstBus* bus = gst_element_get_bus(pipeline);
    // Errors are always part of the mask. GST_MESSAGE_UNKNOWN is zero, so passing it as `until`
    // leaves a wait for errors alone.
    auto types = static_cast<GstMessageType>(GST_MESSAGE_ERROR | until);
    // GstClockTime counts nanoseconds: the 5 seconds given by stop() become 5000 * 1,000,000 =
    // 5,000,000,000. A zero timeout only looks at what is already queued and returns at once.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeout.count()) * GST_MSECOND, types);
    gst_object_unref(bus);
    if (!msg) return std::nullopt;
    std::optional<std::string> error;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        // Parsing hands out a copy of the error, so its text must be taken before the copy is
        // freed.
        gst_message_parse_error(msg, &err, nullptr);
        error = err && err->message ? err->message : "unknown error";
        if (err) g_error_free(err);
    }
    gst_message_unref(msg);
    return error;
}

// Whether the system offers any audio capture device.
bool any_microphone() {
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    bool found = false;
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        // The answer is read before the list is freed; an empty list is a null pointer in GLib. If
        // the monitor cannot start, the answer stays false.
        found = devices != nullptr;
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return found;
}

// Holds at most one GStreamer pipeline. start() builds it, waits until it really plays and only
// then stores it; stop() ends the stream, takes the pipeline down and returns the path that
// start() had returned.
class MicRecorderPlugin : public CommandPlugin {
public:
    explicit MicRecorderPlugin(MicRecorderOptions options) : options_(std::move(options)) {
        command("start_recording", on_worker([this](const Invocation& call, const CommandScope&) {
            return OrderedJson(start(plugin_args::optional_string(call.args(), "savePath")));
        }));
        command("stop_recording", on_worker([this](const Invocation&, const CommandScope&) {
            return OrderedJson(stop());
        }));
    }

    ~MicRecorderPlugin() override {
        // A pipeline has to be brought to the NULL state before its last reference goes, otherwise
        // its elements are disposed of while still running.
        std::lock_guard lock(mutex_);
        if (pipeline_) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
    }

    std::string name() const override { return "mic-recorder"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        return std::nullopt;
    }

private:
    std::string start(std::optional<std::string> save_path) {
        // Held for the whole start, including the wait of up to 3 seconds for the device, so a
        // stop() arriving meanwhile waits and then sees either a running recording or none.
        std::lock_guard lock(mutex_);
        if (pipeline_) throw PluginArgError("a recording is already in progress");
        fs::path path;
        if (save_path && !save_path->empty()) {
            // A relative path is refused, as it would depend on the working directory of the
            // process. An empty string counts as no path and takes the branch below.
            path = *save_path;
            if (!path.is_absolute()) throw PluginArgError("invalid args `savePath`: expected an absolute path");
        } else {
            // Needs app_, so setup() must have run before a recording without `savePath`.
            auto cache = app_->app_cache_dir();
            if (!cache.ok()) throw PluginArgError(cache.error);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
            // The name carries the milliseconds since the epoch: at 1700000000000 the file is
            // recordings/recording-1700000000000.wav under the cache directory.
            path = cache.path / "recordings" / ("recording-" + std::to_string(ms) + ".wav");
        }
        if (save_path && !save_path->empty()) {
            std::error_code ec;
            // Missing parents of a path chosen by the caller are created with ordinary
            // permissions; only the app's own directories below go through make_private_dir.
            fs::create_directories(path.parent_path(), ec);
            if (ec) throw PluginArgError("failed to create `" + path.parent_path().string() + "`: " + ec.message());
        } else {
            // The cache directory comes first, then `recordings` inside it, so that both levels
            // are made private and not just the inner one.
            if (auto cache = app_->app_cache_dir(); auto failed = paths::make_private_dir(cache.path)) {
                throw PluginArgError(*failed);
            }
            if (auto failed = paths::make_private_dir(path.parent_path())) throw PluginArgError(*failed);
        }
        const bool private_file = !(save_path && !save_path->empty());

        static std::once_flag init;
        // The flag is static, so GStreamer is initialised once per process however many plugin
        // objects exist. It must come before the device monitor and the parser below.
        std::call_once(init, [] { gst_init(nullptr, nullptr); });
        // Only the automatic source is checked for a device; any other configured source goes
        // straight to the pipeline. A `has_microphone` callback in the options replaces the device
        // query.
        if (options_.source == "autoaudiosrc") {
            bool present = options_.has_microphone ? options_.has_microphone() : any_microphone();
            if (!present) throw PluginArgError("failed to start recording: no microphone was found");
        }
        // Whatever the source delivers is converted to 16-bit mono at 44100 Hz, which makes 44100
        // * 2 = 88200 bytes of sound per second. The sink is named so that it can be found again
        // below.
        std::string description = options_.source +
                                  " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=44100"
                                  " ! wavenc ! filesink name=sink";
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        // The parser can return a pipeline and an error together; that counts as a failure as
        // well, and both have to be released.
        if (!pipeline || error) {
            std::string why = error && error->message ? error->message : "unknown error";
            if (error) g_error_free(error);
            if (pipeline) gst_object_unref(pipeline);
            throw PluginArgError("failed to start recording: " + why);
        }
        // The user's voice: owner-only from the start (the sink keeps the mode of the file). Made
        // only once recording can start, so a refusal leaves no file behind.
        if (private_file) {
            if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
        }
        // The path is set as a property and not written into the description, where spaces or `!`
        // would be read as pipeline syntax. The lookup returns its own reference, hence the unref.
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        g_object_set(sink, "location", path.c_str(), nullptr);
        gst_object_unref(sink);

        // Ends every failure after this point: it stops and frees the pipeline, removes the file
        // and throws, so nothing after a call to it runs. pipeline_ is still null then, and a
        // later start is not blocked.
        auto failed = [&](const std::string& why) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            std::error_code ignored;
            fs::remove(path, ignored);
            throw PluginArgError("failed to start recording: " + why);
        };
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // Polls without waiting for an error the failing element has already posted, which
            // says more than the fallback text.
            auto why = wait_bus(pipeline, GST_MESSAGE_UNKNOWN, std::chrono::milliseconds(0));
            failed(why.value_or("no microphone could be opened"));
        }
        GstState state = GST_STATE_NULL;
        // The change to PLAYING may finish in the background. This waits up to 3 seconds and then
        // gives the state reached so far, so a slow device shows up as a state other than PLAYING.
        gst_element_get_state(pipeline, &state, nullptr, 3 * GST_SECOND);
        if (auto why = wait_bus(pipeline, GST_MESSAGE_UNKNOWN, std::chrono::milliseconds(0))) failed(*why);
        if (state != GST_STATE_PLAYING) failed("the microphone did not start");
        // Stored only after every check has passed; from here stop() or the destructor owns the
        // reference.
        pipeline_ = pipeline;
        path_ = path;
        return path.string();
    }

    std::string stop() {
        std::lock_guard lock(mutex_);
        if (!pipeline_) throw PluginArgError("no recording is in progress");
        // The end of the stream lets the WAV header take its final sizes.
        gst_element_send_event(pipeline_, gst_event_new_eos());
        auto error = wait_bus(pipeline_, GST_MESSAGE_EOS, std::chrono::seconds(5));
        // Comes after the wait, because going to NULL earlier would cut off the header update.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        // Cleared before the error is thrown, so a failed recording does not stand in the way of
        // the next one.
        pipeline_ = nullptr;
        if (error) throw PluginArgError("recording failed: " + *error);
        return path_.string();
    }

    MicRecorderOptions options_;
    AppHandle* app_ = nullptr;
    // Guards pipeline_ and path_.
    std::mutex mutex_;
    // Non-null exactly while a recording runs; this is what start() and stop() test.
    GstElement* pipeline_ = nullptr;
    fs::path path_;
};

}  // namespace

std::shared_ptr<Plugin> mic_recorder(MicRecorderOptions options) {
    return std::make_shared<MicRecorderPlugin>(std::move(options));
}

}  // namespace veko::fw::plugins
