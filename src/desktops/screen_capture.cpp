/*
 * Reads the monitor layout and the screen pixels from the X server and converts between the
 * logical units callers use and the physical pixels of the root window. The monitor list divides
 * the RandR geometry by the display's scale, the point lookup searches that list, and the capture
 * multiplies by the scale stored in the monitor it is given before it reads the image. Failures
 * come back as message strings, including an X error raised while the image is read.
 */
#include "desktops/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace veko::screen_capture {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr, std::string> open_display() {
    const char* name = std::getenv("DISPLAY");
    // A null name makes Xlib read DISPLAY itself; `name` only serves the error message.
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return unexpected(fmt::format("failed to open the X display \"{}\"", name ? name : ""));
    return display;
}

double display_scale(Display* display) {
    static std::once_flag once;
    // Xrm has to be initialized before its other functions are used, and once per process is
    // enough.
    std::call_once(once, [] { XrmInitialize(); });
    // The string belongs to the connection and must not be freed. It is fetched when the
    // connection opens, so a changed Xft.dpi shows up in the next call.
    const char* resources = XResourceManagerString(display);
    if (!resources) return 1.0;
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return 1.0;
    double scale = 1.0;
    char* type = nullptr;
    XrmValue value;
    // `value.addr` points into the database, so it is parsed before the database is destroyed.
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        char* end = nullptr;
        double dpi = std::strtod(value.addr, &end);
        // Xft.dpi 144 gives 1.5. Text without a leading number, zero, negative and non-finite
        // values leave the scale at 1.0.
        if (end != value.addr && std::isfinite(dpi) && dpi > 0) scale = dpi / 96.0;
    }
    XrmDestroyDatabase(db);
    return scale;
}

std::int32_t to_i32(double v) {
    // Only NaN differs from itself. It and out-of-range values are handled first because casting
    // them to an integer is undefined. Truncation goes toward zero, so -1.5 becomes -1.
    if (!(v == v)) return 0;
    v = std::trunc(v);
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
    // Negative values become 0 instead of reaching the unsigned cast.
    if (!(v == v) || v <= 0) return 0;
    v = std::trunc(v);
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// An X error during a request ends the request, not the process.
thread_local int g_x_error = 0;
// Replaces Xlib's default handler, which ends the process. After it returns, the failed XGetImage
// yields null and the stored code goes into the message.
int remember_error(Display*, XErrorEvent* event) {
    g_x_error = event->error_code;
    return 0;
}

int mask_shift(unsigned long mask) {
    int shift = 0;
    // Counts the zero bits below the mask: 0xFF0000 gives 16. The test for zero keeps an empty
    // mask from looping forever.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

Result<std::vector<Monitor>, std::string> monitors() {
    auto display = open_display();
    if (!display) return unexpected(display.error());
    Display* d = display->get();
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base)) return unexpected(std::string("the X server has no RandR extension"));
    const double scale = display_scale(d);
    int count = 0;
    // True asks for active monitors only. The array belongs to Xlib's allocator and is released by
    // XRRFreeMonitors after the copy.
    XRRMonitorInfo* infos = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    if (!infos) return unexpected(std::string("failed to list the monitors of the X display"));
    std::vector<Monitor> out;
    for (int i = 0; i < count; ++i) {
        // At scale 1.5 a monitor at x 1920 with width 1920 is listed at x 1280 with width 1280.
        out.push_back(Monitor{to_i32(infos[i].x / scale), to_i32(infos[i].y / scale), to_u32(infos[i].width / scale),
                              to_u32(infos[i].height / scale), scale});
    }
    XRRFreeMonitors(infos);
    return out;
}

Result<Monitor, std::string> monitor_at(std::int32_t x, std::int32_t y) {
    auto list = monitors();
    if (!list) return unexpected(list.error());
    for (const auto& m : *list) {
        // The sums are 64-bit so that x plus width cannot overflow. Right and bottom are
        // exclusive: with monitors at 0 to 1280 and 1280 to 2560, the point 1280 belongs to the
        // second.
        const std::int64_t right = std::int64_t{m.x} + m.width, bottom = std::int64_t{m.y} + m.height;
        if (m.x <= x && x < right && m.y <= y && y < bottom) return m;
    }
    return unexpected(fmt::format("no monitor holds the point ({}, {})", x, y));
}

Result<Capture, std::string> capture(const Monitor& monitor, std::int32_t x, std::int32_t y, std::uint32_t width,
                                     std::uint32_t height) {
    const std::int64_t left = monitor.x, top = monitor.y;
    const std::int64_t right = left + monitor.width, bottom = top + monitor.height;
    // The corner is clamped first and the size is then cut to what remains. On a monitor 1280
    // wide, x 1200 with width 200 leaves 80; x 1300 moves to the right edge, leaves 0 and fails.
    const std::int64_t cx = std::clamp<std::int64_t>(left + x, left, right);
    const std::int64_t cy = std::clamp<std::int64_t>(top + y, top, bottom);
    const std::int64_t w = std::min<std::int64_t>(width, right - cx);
    const std::int64_t h = std::min<std::int64_t>(height, bottom - cy);
    if (w <= 0 || h <= 0) return unexpected(std::string("the capture area is empty"));

    auto display = open_display();
    if (!display) return unexpected(display.error());
    Display* d = display->get();
    const Window root = DefaultRootWindow(d);
    const int root_w = DisplayWidth(d, DefaultScreen(d)), root_h = DisplayHeight(d, DefaultScreen(d));
    const double s = monitor.scale;
    std::int32_t px = to_i32(cx * s), py = to_i32(cy * s);
    // The second clamp, in physical pixels, keeps the request inside the root window, since
    // XGetImage fails for an area outside it. With px between 0 and root_w, the subtraction below
    // cannot go negative and wrap when made unsigned.
    px = std::clamp(px, 0, root_w);
    py = std::clamp(py, 0, root_h);
    const std::uint32_t pw = std::min<std::uint32_t>(to_u32(w * s), static_cast<std::uint32_t>(root_w - px));
    const std::uint32_t ph = std::min<std::uint32_t>(to_u32(h * s), static_cast<std::uint32_t>(root_h - py));
    if (pw == 0 || ph == 0) return unexpected(std::string("the capture area is empty"));

    g_x_error = 0;
    // Flushes earlier requests, so that their errors reach the previous handler and not this one.
    XSync(d, False);
    auto previous = XSetErrorHandler(&remember_error);
    XImage* image = XGetImage(d, root, px, py, pw, ph, AllPlanes, ZPixmap);
    // Collects any error of the image request before the previous handler returns.
    XSync(d, False);
    XSetErrorHandler(previous);
    if (!image) return unexpected(fmt::format("failed to read the screen (X error {})", g_x_error));
    struct ImageFree {
        void operator()(XImage* i) const { XDestroyImage(i); }
    };
    // Frees the image and its pixel data on every return from here on.
    std::unique_ptr<XImage, ImageFree> owned(image);

    // The loop below assembles pixels of three or four whole bytes and needs a mask for each
    // colour, so other formats, such as 16 bits per pixel, are refused.
    if ((image->bits_per_pixel != 32 && image->bits_per_pixel != 24) || image->red_mask == 0 ||
        image->green_mask == 0 || image->blue_mask == 0) {
        return unexpected(fmt::format("unsupported pixel format: {} bits per pixel", image->bits_per_pixel));
    }
    const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
    const int bytes = image->bits_per_pixel / 8;
    // Widening `pw` first makes the whole product std::size_t, so it does not wrap at 32 bits.
    Capture out{pw, ph, std::vector<std::uint8_t>(std::size_t{pw} * ph * 4)};
    std::uint8_t* o = out.rgba.data();
    for (std::uint32_t row = 0; row < ph; ++row) {
        // Rows may end in padding, so each start comes from bytes_per_line and not from the pixel
        // count.
        const auto* line = reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t{row} * image->bytes_per_line;
        for (std::uint32_t col = 0; col < pw; ++col) {
            const std::uint8_t* p = line + std::size_t{col} * bytes;
            unsigned long pixel = 0;
            // Builds the same number from either byte order. The LSBFirst bytes 33 22 11 00 are
            // read from last to first and give 0x00112233; with a red mask of 0xFF0000 red is
            // 0x11. Alpha is written as 255 whatever the fourth byte holds.
            if (image->byte_order == LSBFirst) {
                for (int b = bytes - 1; b >= 0; --b) pixel = (pixel << 8) | p[b];
            } else {
                for (int b = 0; b < bytes; ++b) pixel = (pixel << 8) | p[b];
            }
            *o++ = static_cast<std::uint8_t>((pixel & image->red_mask) >> rs);
            *o++ = static_cast<std::uint8_t>((pixel & image->green_mask) >> gs);
            *o++ = static_cast<std::uint8_t>((pixel & image->blue_mask) >> bs);
            *o++ = 255;
        }
    }
    return out;
}

}  // namespace veko::screen_capture
