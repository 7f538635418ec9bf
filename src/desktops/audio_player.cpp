/*
 * Plays one sound file through a GStreamer pipeline and blocks the calling thread while it does.
 * `resolve` turns a file name into a path inside the audio folder, and `play_audio_thread` passes
 * that path to `play` or logs why there is none. `play` opens the file, then the output, then adds
 * the decoding chain, waits for preroll and finally lets the sound run for a fixed time. Each step
 * that fails returns its own text, which ends up in the log.
 */
#include "desktops/audio_player.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"

namespace veko::audio_player {
namespace {

// Fits GstObject types such as elements, pads and buses. Messages and caps are counted by other
// functions, so they are released by hand below.
struct Unref {
    void operator()(gpointer object) const {
        if (object) gst_object_unref(object);
    }
};
template <typename T>
using GstPtr = std::unique_ptr<T, Unref>;

// GStreamer is initialised at most once per process; a failure is remembered and returned to later
// callers too. `call_once` makes the text visible to other threads without a further lock.
Result<void, std::string> ensure_gstreamer() {
    static std::once_flag once;
    // Never destroyed: playback threads are detached and may still run while the process exits.
    static std::string& failure = *new std::string;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            failure = error ? error->message : "GStreamer could not be initialised";
            if (error) g_error_free(error);
        }
    });
    if (!failure.empty()) return unexpected(failure);
    return {};
}

// The first error on the bus, or `fallback`.
std::string bus_error(GstElement* pipeline, const std::string& fallback) {
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    // Does not wait: it takes an error already posted, dropping other messages queued before it.
    GstMessage* message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
    if (!message) return fallback;
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error ? error->message : fallback;
    if (error) g_error_free(error);
    gst_message_unref(message);
    return text;
}

// Runs when the decoder has found a stream. The first audio stream gets the converter's single
// input; video streams and further audio streams stay unlinked.
void link_decoded(GstElement*, GstPad* pad, gpointer convert) {
    GstPtr<GstPad> sink(gst_element_get_static_pad(static_cast<GstElement*>(convert), "sink"));
    if (gst_pad_is_linked(sink.get())) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A pad may have no negotiated format yet; what it could produce then tells the kind of
    // stream.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const bool audio = caps && gst_caps_get_size(caps) > 0 &&
                       g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
    if (caps) gst_caps_unref(caps);
    if (audio) gst_pad_link(pad, sink.get());
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> play(const std::filesystem::path& path, const Output& output) {
    // Declared before the pipeline and so closed after it, because `fdsrc` reads from this
    // descriptor.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fmt::format("打开音频文件失败: {} (os error {})", std::strerror(errno), errno);
    if (auto ready = ensure_gstreamer(); !ready) return "创建音频输出流失败: " + ready.error();

    GstPtr<GstElement> pipeline(gst_pipeline_new("veko-audio"));
    // The output first: without one there is nothing to decode for.
    GstElement* sink = gst_element_factory_make(output.sink.c_str(), "output");
    if (!sink) return fmt::format("创建音频输出流失败: no audio output element \"{}\"", output.sink);
    // The bin takes ownership of the element, which is why `sink` stays a raw pointer. It also
    // brings the element's errors to the pipeline's bus.
    gst_bin_add(GST_BIN(pipeline.get()), sink);
    if (gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        std::string text = bus_error(pipeline.get(), "the audio output cannot be opened");
        // GStreamer elements must be back in the NULL state before their last reference goes; the
        // other failure paths below do the same.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return "创建音频输出流失败: " + text;
    }

    GstElement* source = gst_element_factory_make("fdsrc", "file");
    GstElement* decoder = gst_element_factory_make("decodebin", "decoder");
    GstElement* convert = gst_element_factory_make("audioconvert", "convert");
    GstElement* resample = gst_element_factory_make("audioresample", "resample");
    if (!source || !decoder || !convert || !resample) {
        // Not yet in the bin, so the ones that were created have to be released here.
        for (GstElement* e : {source, decoder, convert, resample}) {
            if (e) gst_object_unref(e);
        }
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return std::string("解码音频文件失败: the GStreamer decoding elements are missing");
    }
    g_object_set(source, "fd", file.get(), "blocksize", 8192u, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, decoder, convert, resample, nullptr);
    gst_element_link(source, decoder);
    gst_element_link_many(convert, resample, sink, nullptr);
    // The decoder has no output pads until it has recognised the content, so this link is made
    // later. The handler must be connected before the pipeline starts, or the pad could appear
    // unnoticed.
    g_signal_connect(decoder, "pad-added", G_CALLBACK(link_decoded), convert);

    // Decoding starts when the pipeline prerolls: a file that is no sound fails here.
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Waits up to 10 s. No message at all means that no sound reached the output, and the default
    // text below is used.
    GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    if (!message || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        std::string text = "no audio stream";
        if (message) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            if (error) text = error->message;
            if (error) g_error_free(error);
            gst_message_unref(message);
        }
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return "解码音频文件失败: " + text;
    }
    gst_message_unref(message);

    // The end of the sound is not awaited: with the default 3000 ms, a 1 s sound still holds the
    // thread for 3 s and a 5 s sound is cut.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // A sleep that a signal interrupts goes on for the rest of the time.
    std::this_thread::sleep_for(output.play_for);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path, std::string> resolve(const fw::AppHandle& app, const std::string& filename) {
    auto dir = app.resource_dir();
    if (!dir.ok()) return unexpected("解析音频路径失败: " + dir.error);
    const std::filesystem::path folder = dir.path / "audio";
    // Joined as text, because `/` with an absolute name would replace the whole path.
    const std::filesystem::path path = dir.path / ("audio/" + filename);
    std::error_code ec;
    auto base = std::filesystem::weakly_canonical(folder, ec);
    auto full = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(path, ec);
    // Compares whole components after links and ".." are resolved: for "/res/audio", the name
    // "../a.wav" gives "/res/a.wav" and differs at "audio", and "/res/audio2" does not pass as
    // inside. A missing file is not noticed here but when `play` opens it.
    auto [end, _] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    if (ec || end != base.end() || full == base) {
        return unexpected("解析音频路径失败: " + filename + " is not a file in the audio folder");
    }
    return path;
}

void play_audio_thread(const Result<std::filesystem::path, std::string>& path, const Output& output) {
    std::optional<std::string> failure;
    if (!path) failure = path.error();
    else failure = play(*path, output);
    if (failure) VK_LOG_AT(log::Level::Error, kTarget, "Audio playback failed: {}", *failure);
}

}  // namespace veko::audio_player
