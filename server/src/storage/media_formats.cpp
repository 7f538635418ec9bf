/*
 * Paints simple shapes into an RGB pixel buffer, writes it as PNG, JPEG or WebP, and builds ZIP
 * and PDF files, all as strings in memory. Canvas clips whatever falls outside it, so callers may
 * draw past the edges. The picture and PDF functions reach a wanted size through of_size, which
 * calls a maker with varying amounts of padding that readers skip; zip_of_size computes the room
 * in advance and lets its caller fill one part. Padding only adds bytes, so a result that is
 * already larger than asked stays larger.
 */
#include "storage/media_formats.h"

#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace veko::devserver::storage::media {
namespace {

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

void put_u32be(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_u16le(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32le(std::string& out, std::uint32_t v) {
    put_u16le(out, v & 0xFFFF);
    put_u16le(out, v >> 16);
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32be(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    // The checksum covers type and data but not the length.
    put_u32be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A PNG; `padding` bytes of a private ancillary chunk (skipped by readers) go before the end.
std::string png_with(const Canvas& c, std::size_t padding) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(c.height()) * (c.width() * 3 + 1));
    for (int y = 0; y < c.height(); ++y) {
        // Each row starts with its filter type; 0 means the bytes are unfiltered.
        raw.push_back(0);
        raw.append(reinterpret_cast<const char*>(c.rgb().data()) + static_cast<std::size_t>(y) * c.width() * 3,
                   static_cast<std::size_t>(c.width()) * 3);
    }
    // Room for the worst case; compress2 replaces packed_size with the real length, to which the
    // buffer is then cut.
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              raw.size(), 9);
    packed.resize(packed_size);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32be(header, static_cast<std::uint32_t>(c.width()));
    put_u32be(header, static_cast<std::uint32_t>(c.height()));
    // The explicit length keeps the zero bytes, at which a plain literal would end. The values
    // mean 8 bits per channel and RGB colour.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    // An empty chunk already takes 12 bytes for length, type and checksum, so a smaller padding
    // adds nothing.
    if (padding >= 12) png_chunk(out, "vkPd", std::string(padding - 12, '\0'));
    png_chunk(out, "IEND", "");
    return out;
}

// A JPEG with `comments` bytes of comment segments, each at most 65537 bytes long.
std::string jpeg_with(const Canvas& c, std::size_t comments) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    // The library allocates buffer and enlarges it as needed; this function owns it afterwards and
    // has to free it.
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = static_cast<JDIMENSION>(c.width());
    info.image_height = static_cast<JDIMENSION>(c.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 88, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::string text = "Drawn for the Veko demo. ";
    std::size_t left = comments;
    // A comment segment has 4 bytes of marker and length and at most 65533 of data, hence the
    // limits 4 and 65537.
    while (left >= 4) {
        std::size_t segment = std::min<std::size_t>(left, 65537);
        // A rest of 1 to 3 bytes could not form a segment. With left = 65539 the first segment
        // shrinks from 65537 to 65533 and leaves 6.
        if (left - segment > 0 && left - segment < 4) segment -= 4;
        std::string data;
        while (data.size() < segment - 4) data += text;
        data.resize(segment - 4);
        // Markers must be written after jpeg_start_compress and before the first row.
        jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(data.data()), static_cast<unsigned>(data.size()));
        left -= segment;
    }
    for (int y = 0; y < c.height(); ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(c.rgb().data() + static_cast<std::size_t>(y) * c.width() * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), length);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

std::string webp_with(const std::string& plain, std::size_t xmp_length) {
    if (xmp_length == 0) return plain;
    const std::string begin = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    const std::string end = "<?xpacket end='w'?>";
    std::string xmp = begin;
    // Blanks are allowed inside an XMP packet. The wrapper sets a minimum: a smaller xmp_length
    // still yields begin plus end.
    xmp.append(xmp_length > begin.size() + end.size() ? xmp_length - begin.size() - end.size() : 0, ' ');
    xmp += end;
    WebPData image{reinterpret_cast<const uint8_t*>(plain.data()), plain.size()};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    if (!mux) throw std::runtime_error("cannot open the WebP picture");
    WebPData meta{reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size()};
    WebPMuxSetChunk(mux, "XMP ", &meta, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    WebPMuxAssemble(mux, &assembled);
    // Copied out before the assembled data, which this function has to release, is cleared.
    std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return out;
}

// Grows `make(padding)` to `size`: the padding is found by trying, since formats add framing.
std::string of_size(std::size_t size, const std::function<std::string(std::size_t)>& make) {
    std::string out = make(0);
    if (out.size() >= size) return out;
    std::size_t padding = size - out.size();
    // Bounded because some sizes cannot be met; the last attempt is then returned, so an exact
    // size is not guaranteed.
    for (int attempt = 0; attempt < 8; ++attempt) {
        out = make(padding);
        if (out.size() == size) return out;
        // Signed, since a result can overshoot. If 1000 plain bytes are to become 1500 and the
        // framing takes 26, padding 500 gives 1526, diff is -26, and padding 474 then fits.
        const long long diff = static_cast<long long>(size) - static_cast<long long>(out.size());
        // The correction would push the padding below zero, so the search ends with the oversized
        // result.
        if (diff < 0 && static_cast<std::size_t>(-diff) > padding) break;
        padding = static_cast<std::size_t>(static_cast<long long>(padding) + diff);
    }
    return out;
}

}  // namespace

Canvas::Canvas(int width, int height, Rgb fill) : width_(width), height_(height) {
    // Three bytes per pixel, row after row without gaps; the encoders compute their row addresses
    // from this layout.
    pixels_.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels_.size(); i += 3) {
        pixels_[i] = clamp8(fill.r);
        pixels_[i + 1] = clamp8(fill.g);
        pixels_[i + 2] = clamp8(fill.b);
    }
}

void Canvas::put(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    auto* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 3];
    p[0] = clamp8(c.r);
    p[1] = clamp8(c.g);
    p[2] = clamp8(c.b);
}

void Canvas::rect(int x, int y, int w, int h, Rgb c) {
    // Clipping the bounds first avoids visiting pixels that put would drop. A width or height of
    // zero or less paints nothing.
    for (int j = std::max(0, y); j < std::min(height_, y + h); ++j) {
        for (int i = std::max(0, x); i < std::min(width_, x + w); ++i) put(i, j, c);
    }
}

// The border lies inside the w by h box, taking t pixels from each side.
void Canvas::frame(int x, int y, int w, int h, int t, Rgb c) {
    rect(x, y, w, t, c);
    rect(x, y + h - t, w, t, c);
    rect(x, y, t, h, c);
    rect(x + w - t, y, t, h, c);
}

void Canvas::circle(int cx, int cy, int radius, Rgb c) {
    for (int j = -radius; j <= radius; ++j) {
        // Half the width of the disc at distance j from its centre: radius 5 and j = 3 give 4, so
        // nine pixels are painted.
        int half = static_cast<int>(std::sqrt(static_cast<double>(radius) * radius - static_cast<double>(j) * j));
        for (int i = -half; i <= half; ++i) put(cx + i, cy + j, c);
    }
}

void Canvas::triangle(int x1, int y1, int x2, int y2, int x3, int y3, Rgb c) {
    const int top = std::max(0, std::min({y1, y2, y3})), bottom = std::min(height_ - 1, std::max({y1, y2, y3}));
    auto edge = [](int ax, int ay, int bx, int by, int px, int py) {
        // A cross product whose sign tells on which side of the edge the point lies; long long
        // keeps the products from overflowing.
        return static_cast<long long>(bx - ax) * (py - ay) - static_cast<long long>(by - ay) * (px - ax);
    };
    const int left = std::max(0, std::min({x1, x2, x3})), right = std::min(width_ - 1, std::max({x1, x2, x3}));
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            auto a = edge(x1, y1, x2, y2, x, y), b = edge(x2, y2, x3, y3, x, y), d = edge(x3, y3, x1, y1, x, y);
            // A point is inside when it lies on the same side of all three edges. Both signs are
            // accepted, so the corners may run in either direction, and zero includes the edges
            // themselves.
            if ((a >= 0 && b >= 0 && d >= 0) || (a <= 0 && b <= 0 && d <= 0)) put(x, y, c);
        }
    }
}

void Canvas::line(int x1, int y1, int x2, int y2, int thickness, Rgb c) {
    // The added 1 keeps the divisor above zero when both ends coincide.
    const int steps = std::max(std::abs(x2 - x1), std::abs(y2 - y1)) + 1;
    for (int s = 0; s <= steps; ++s) {
        // Multiplying before dividing keeps the fraction, and s = steps lands exactly on the end
        // point.
        int x = x1 + (x2 - x1) * s / steps, y = y1 + (y2 - y1) * s / steps;
        rect(x - thickness / 2, y - thickness / 2, thickness, thickness, c);
    }
}

void Canvas::vertical_gradient(int top, int bottom, Rgb from, Rgb to) {
    for (int y = std::max(0, top); y < std::min(height_, bottom); ++y) {
        // t runs from 0 on the first row to 1 on the last. It is measured from the unclipped top,
        // so clipping does not shift the colours; a single row takes from, which avoids a division
        // by zero.
        const double t = bottom - top > 1 ? static_cast<double>(y - top) / (bottom - top - 1) : 0.0;
        Rgb c{static_cast<int>(from.r + (to.r - from.r) * t), static_cast<int>(from.g + (to.g - from.g) * t),
              static_cast<int>(from.b + (to.b - from.b) * t)};
        rect(0, y, width_, 1, c);
    }
}

std::string png(const Canvas& canvas) { return png_with(canvas, 0); }

std::string png_of_size(const Canvas& canvas, std::size_t size) {
    return of_size(size, [&](std::size_t padding) { return png_with(canvas, padding); });
}

std::string jpeg(const Canvas& canvas) { return jpeg_with(canvas, 0); }

std::string jpeg_of_size(const Canvas& canvas, std::size_t size) {
    return of_size(size, [&](std::size_t padding) { return jpeg_with(canvas, padding); });
}

std::string webp_of_size(const Canvas& canvas, std::size_t size) {
    uint8_t* encoded = nullptr;
    std::size_t length = WebPEncodeRGB(canvas.rgb().data(), canvas.width(), canvas.height(), canvas.width() * 3, 80.0f,
                                       &encoded);
    if (length == 0) throw std::runtime_error("cannot encode the WebP picture");
    // Encoded once and copied; the search for the size repeats only the wrapping.
    std::string plain(reinterpret_cast<char*>(encoded), length);
    WebPFree(encoded);
    // RIFF chunks are padded to even lengths: an odd target cannot be met exactly.
    return of_size(size, [&](std::size_t padding) { return webp_with(plain, padding); });
}

std::string zip_of_size(std::vector<std::pair<std::string, std::string>> parts, std::size_t size,
                        const std::function<std::string(std::size_t)>& fill) {
    // The end record takes 22 bytes; each part adds a local header of 30, a central entry of 46,
    // its name twice and its data. One empty part named a.txt makes 108, so a size of 200 leaves
    // 92 to fill.
    std::size_t fixed = 22;
    std::size_t filler = parts.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        fixed += 30 + 46 + 2 * parts[i].first.size() + parts[i].second.size();
        if (parts[i].second.empty() && filler == parts.size()) filler = i;
    }
    // The size is met exactly only if fill returns as many bytes as it was given room for. Without
    // an empty part the archive keeps its natural size.
    if (filler < parts.size()) parts[filler].second = fill(size > fixed ? size - fixed : 0);

    std::string out, central;
    // Noon on 1 June 2024 in packed DOS form; a fixed time keeps the bytes equal from run to run.
    const std::uint16_t time = (12 << 11), date = ((2024 - 1980) << 9) | (6 << 5) | 1;
    for (const auto& [name, data] : parts) {
        const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        const bool utf8 = std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
        // Taken before the local header is written, because the central entry must point at its
        // start.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // Local header and central entry hold these fields in the same order, so one lambda serves
        // both. Parts are stored uncompressed, which makes the two sizes equal.
        auto common = [&](std::string& s) {
            put_u16le(s, 10);  // version needed
            put_u16le(s, utf8 ? 0x0800 : 0);
            put_u16le(s, 0);  // stored
            put_u16le(s, time);
            put_u16le(s, date);
            put_u32le(s, crc);
            put_u32le(s, static_cast<std::uint32_t>(data.size()));
            put_u32le(s, static_cast<std::uint32_t>(data.size()));
            put_u16le(s, static_cast<std::uint32_t>(name.size()));
            put_u16le(s, 0);
        };
        put_u32le(out, 0x04034b50);
        common(out);
        out += name;
        out += data;
        put_u32le(central, 0x02014b50);
        put_u16le(central, 20);  // made by
        common(central);
        put_u16le(central, 0);  // comment
        put_u16le(central, 0);  // disk
        put_u16le(central, 0);  // internal attributes
        put_u32le(central, 0);  // external attributes
        put_u32le(central, offset);
        central += name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put_u32le(out, 0x06054b50);
    put_u16le(out, 0);
    put_u16le(out, 0);
    put_u16le(out, static_cast<std::uint32_t>(parts.size()));
    put_u16le(out, static_cast<std::uint32_t>(parts.size()));
    put_u32le(out, static_cast<std::uint32_t>(central.size()));
    put_u32le(out, central_offset);
    put_u16le(out, 0);
    return out;
}

std::string pdf_of_size(const std::vector<std::string>& lines, std::size_t size) {
    auto make = [&](std::size_t padding) {
        std::string content = "BT /F1 16 Tf 72 760 Td 22 TL\n";
        for (const auto& line : lines) {
            std::string escaped;
            for (char ch : line) {
                // Parentheses delimit a PDF string and a backslash escapes, so these characters
                // need a backslash of their own.
                if (ch == '(' || ch == ')' || ch == '\\') escaped += '\\';
                escaped += ch;
            }
            content += "(" + escaped + ") Tj T*\n";
        }
        content += "ET\n";
        std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        // Comment lines that readers skip make up the size.
        for (std::size_t left = padding; left > 0;) {
            std::size_t line = std::min<std::size_t>(left, 128);
            // A comment needs at least the % and a newline. At left = 129 the line shrinks to 127,
            // so that 2 bytes remain and not 1.
            if (left - line == 1) line -= 1;
            // Reached when the whole padding is one byte.
            if (line < 2) {
                out += '\n';
                left -= 1;
                continue;
            }
            out += '%' + std::string(line - 2, '~') + '\n';
            left -= line;
        }
        // An object's number is its position plus one; references such as 4 0 R depend on this
        // order.
        std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
            "/Contents 5 0 R >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        };
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // Noted just before the object is written, so the offsets include the padding above.
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
        for (auto offset : offsets) {
            char entry[24];
            // Each entry must be exactly 20 bytes long, hence the ten digits and the blank before
            // the newline.
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
            out += entry;
        }
        out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        return out;
    };
    // Padding can add digits to the startxref value, which of_size evens out on a further attempt.
    return of_size(size, make);
}

}  // namespace veko::devserver::storage::media
