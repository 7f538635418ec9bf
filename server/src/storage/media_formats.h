#pragma once
// Just enough of a drawing surface and of a few file formats to make the demo data's media: PNG,
// JPEG and WebP pictures, stored ZIP archives (and the office documents built on them) and PDF,
// each grown to an exact size with padding that its readers skip.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace veko::devserver::storage::media {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

class Canvas {
public:
    Canvas(int width, int height, Rgb fill);
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint8_t>& rgb() const { return pixels_; }

    void rect(int x, int y, int w, int h, Rgb colour);
    void frame(int x, int y, int w, int h, int thickness, Rgb colour);
    void circle(int cx, int cy, int radius, Rgb colour);
    void triangle(int x1, int y1, int x2, int y2, int x3, int y3, Rgb colour);
    void line(int x1, int y1, int x2, int y2, int thickness, Rgb colour);
    // Rows [top, bottom) blend from `from` to `to`.
    void vertical_gradient(int top, int bottom, Rgb from, Rgb to);

private:
    void put(int x, int y, Rgb colour);
    int width_, height_;
    std::vector<std::uint8_t> pixels_;
};

std::string png(const Canvas& canvas);
std::string png_of_size(const Canvas& canvas, std::size_t size);
std::string jpeg(const Canvas& canvas);
std::string jpeg_of_size(const Canvas& canvas, std::size_t size);
std::string webp_of_size(const Canvas& canvas, std::size_t size);

// A stored (uncompressed) ZIP archive of `parts` whose one part with empty content is made by
// `fill(room)` so that the archive is `size` bytes long.
std::string zip_of_size(std::vector<std::pair<std::string, std::string>> parts, std::size_t size,
                        const std::function<std::string(std::size_t room)>& fill);

// A one-page PDF of text lines, `size` bytes long.
std::string pdf_of_size(const std::vector<std::string>& lines, std::size_t size);

}  // namespace veko::devserver::storage::media
