/*
 * Checks and converts the arguments of a few desktop commands and hands the work to the capture,
 * audio and window code. Failures come back as error texts, successes as JSON. Sizes are worked
 * out in logical pixels and converted to physical ones at the window's scale factor.
 */
#include "desktops/common_cmd.h"

#include <cmath>
#include <limits>
#include <thread>

#include "common/base64.h"
#include "common/decimal.h"
#include "desktops/audio_player.h"
#include "desktops/screen_capture.h"

namespace veko::common_cmd {
namespace {

std::uint32_t logical(std::uint32_t physical, double scale) {
    double v = std::round(static_cast<double>(physical) / scale);
    // Written so that NaN also ends up as 0. Both bounds matter because converting an out-of-range
    // double to an integer is undefined.
    if (!(v >= 0)) return 0;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Has no test for NaN or negative values: the caller must pass a finite scale above 0, as
// `set_height` makes sure.
std::uint32_t physical(std::uint32_t logical_size, double scale) {
    double v = std::round(static_cast<double>(logical_size) * scale);
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

CommandResult screenshot(const std::string& x, const std::string& y, const std::string& width, const std::string& height) {
    // The monitor is chosen by this fixed point, not by `x` and `y`.
    auto monitor = screen_capture::monitor_at(100, 100);
    if (!monitor) return unexpected("获取屏幕信息失败: " + monitor.error());
    auto px = parse_decimal<std::int32_t>(x);
    if (!px) return unexpected(std::string("无效的 x 坐标参数"));
    auto py = parse_decimal<std::int32_t>(y);
    if (!py) return unexpected(std::string("无效的 y 坐标参数"));
    auto pw = parse_decimal<std::uint32_t>(width);
    if (!pw) return unexpected(std::string("无效的宽度参数"));
    auto ph = parse_decimal<std::uint32_t>(height);
    if (!ph) return unexpected(std::string("无效的高度参数"));
    auto captured = screen_capture::capture(*monitor, *px, *py, *pw, *ph);
    if (!captured) return unexpected("截图失败: " + captured.error());
    return OrderedJson(base64::encode(captured->rgba.data(), captured->rgba.size(), base64::Alphabet::Standard, false));
}

CommandResult audio(const std::string& filename, const fw::AppHandle& app) {
    // The path is resolved here: the playback thread outlives the call and must not hold the app handle.
    auto path = audio_player::resolve(app, filename);
    try {
        std::thread([path = std::move(path)] { audio_player::play_audio_thread(path); }).detach();
    } catch (const std::system_error& e) {
        return unexpected(std::string("启动音频播放线程失败: ") + e.what());
    }
    return OrderedJson(nullptr);
}

CommandResult set_height(std::uint32_t height, fw::AppHandle& app) {
    auto home = app.get_window("home");
    if (!home) return unexpected(std::string("未找到 home 窗口"));
    const double scale = home->scale_factor();
    if (!(scale > 0) || !std::isfinite(scale)) return unexpected("获取窗口缩放因子失败: invalid scale factor " + std::to_string(scale));
    auto inner = home->inner_size();
    if (!inner) return unexpected(std::string("获取窗口尺寸失败: the window is gone"));
    const std::uint32_t width = logical(inner->width, scale);
    // The window only grows. At scale 1.5, a 1200 x 900 window is 800 x 600 logical; asking for
    // 700 sets 1200 x 1050, asking for 500 leaves the height at 900.
    const std::uint32_t new_height = std::max(height, logical(inner->height, scale));
    if (auto error = home->set_size(fw::PhysicalSize{physical(width, scale), physical(new_height, scale)})) {
        return unexpected("设置窗口高度失败: " + *error);
    }
    return OrderedJson(nullptr);
}

CommandResult default_window_icon(fw::AppHandle& app, const std::string& calling_window) {
    auto icon = app.default_window_icon();
    // Having no icon is a normal answer, not an error.
    if (!icon) return OrderedJson(nullptr);
    return OrderedJson(app.resources().add_image(calling_window, std::move(*icon)));
}

}  // namespace veko::common_cmd
