/*
 * Produces pictures, short clips and tunes from an object key alone. generated_object matches the
 * key against three patterns and hands a seed hashed from it to picture, avi or wav, which take
 * colours, positions and notes from its bits. The clip and the tune are nested RIFF chunks built
 * in memory, inner ones first, because a chunk's length precedes its data.
 */
#include "storage/generated_media.h"

#include "storage/media_formats.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>

namespace veko::devserver::storage {
namespace {

using media::Canvas;
using media::Rgb;

void put_u16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
std::string chunk(const std::string& id, const std::string& data) {
    std::string out = id;
    // The length leaves out the padding byte added below, as RIFF requires.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    if (data.size() % 2) out += '\0';
    return out;
}
std::string list(const std::string& type, const std::string& data) { return chunk("LIST", type + data); }

Rgb colour(std::uint64_t seed, int shift) {
    return {static_cast<int>((seed >> shift) & 0xFF), static_cast<int>((seed >> (shift + 8)) & 0xFF),
            static_cast<int>((seed >> (shift + 16)) & 0xFF)};
}

Canvas picture(std::uint64_t seed, int width, int height, int frame = 0) {
    Canvas c(width, height, {250, 250, 250});
    c.vertical_gradient(0, height, colour(seed, 0), colour(seed, 24));
    const int r = std::min(width, height) / 5;
    const int cx = r + static_cast<int>((seed >> 40) % static_cast<std::uint64_t>(std::max(1, width - 2 * r)));
    // Each frame moves the disc on by a sixteenth of the width and wraps at the right edge: 20
    // pixels at width 320, so 16 frames make one full round.
    const int x = (cx + frame * width / 16) % width;
    c.circle(x, height / 3, r, {255, 255, 255});
    c.triangle(0, height, width / 2, height / 2, width, height, colour(seed, 12));
    return c;
}

std::string avi(std::uint64_t seed) {
    // 16 frames at 8 a second last two seconds.
    constexpr int kWidth = 320, kHeight = 240, kFps = 8, kFrames = 16;
    std::vector<std::string> frames;
    std::size_t largest = 0;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(media::jpeg(picture(seed, kWidth, kHeight, i)));
        largest = std::max(largest, frames.back().size());
    }
    std::string avih;
    put_u32(avih, 1'000'000 / kFps);
    put_u32(avih, static_cast<std::uint32_t>(largest * kFps));
    put_u32(avih, 0);
    put_u32(avih, 0x10);  // has an index
    put_u32(avih, kFrames);
    put_u32(avih, 0);
    put_u32(avih, 1);
    put_u32(avih, static_cast<std::uint32_t>(largest));
    put_u32(avih, kWidth);
    put_u32(avih, kHeight);
    for (int i = 0; i < 4; ++i) put_u32(avih, 0);

    std::string strh = "vidsMJPG";
    put_u32(strh, 0);
    put_u32(strh, 0);  // priority, language
    put_u32(strh, 0);
    // Scale, followed by rate: rate divided by scale is the frame rate, 8 / 1.
    put_u32(strh, 1);
    put_u32(strh, kFps);
    put_u32(strh, 0);
    put_u32(strh, kFrames);
    put_u32(strh, static_cast<std::uint32_t>(largest));
    put_u32(strh, 0xFFFFFFFF);
    put_u32(strh, 0);
    put_u16(strh, 0);
    put_u16(strh, 0);
    put_u16(strh, kWidth);
    put_u16(strh, kHeight);

    std::string strf;
    // The size of this header itself, up to and including the four zeros.
    put_u32(strf, 40);
    put_u32(strf, kWidth);
    put_u32(strf, kHeight);
    put_u16(strf, 1);
    put_u16(strf, 24);
    strf += "MJPG";
    put_u32(strf, kWidth * kHeight * 3);
    for (int i = 0; i < 4; ++i) put_u32(strf, 0);

    std::string movi, index;
    for (const auto& f : frames) {
        index += "00dc";
        put_u32(index, 0x10);
        // Offsets count from the movi type word, so the first frame is at 4. This must run before
        // the frame is appended to movi.
        put_u32(index, static_cast<std::uint32_t>(4 + movi.size()));
        put_u32(index, static_cast<std::uint32_t>(f.size()));
        movi += chunk("00dc", f);
    }
    const std::string hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
    return chunk("RIFF", "AVI " + hdrl + list("movi", movi) + chunk("idx1", index));
}

std::string wav(std::uint64_t seed) {
    constexpr std::uint32_t kRate = 22050;
    constexpr double kNotes[] = {261.63, 293.66, 329.63, 349.23, 392.0, 440.0, 493.88, 523.25};
    std::string samples;
    for (int n = 0; n < 8; ++n) {
        // Three bits of the seed choose each note from the eight.
        const double f = kNotes[(seed >> (n * 3)) % 8];
        const std::uint32_t count = kRate / 4;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Ramps up over the first 400 samples and down over the last, so that notes join
            // without clicks; sample 100 plays at a quarter of the volume.
            const double fade = std::min(1.0, std::min(i, count - i) / 400.0);
            const auto v = static_cast<std::int16_t>(std::sin(2 * M_PI * f * i / kRate) * 9000 * fade);
            put_u16(samples, static_cast<std::uint16_t>(v));
        }
    }
    std::string fmt;
    put_u16(fmt, 1);
    put_u16(fmt, 1);
    put_u32(fmt, kRate);
    // Bytes per second: one channel of two-byte samples.
    put_u32(fmt, kRate * 2);
    put_u16(fmt, 2);
    put_u16(fmt, 16);
    return chunk("RIFF", "WAVE" + chunk("fmt ", fmt) + chunk("data", samples));
}

}  // namespace

std::optional<DemoObject> generated_object(const std::string& key) {
    static const std::regex image(R"(image/([0-9a-f]{8,64})-([0-9]{2,4})x([0-9]{2,4})\.png)");
    static const std::regex video(R"(video/([0-9a-f]{8,64})\.avi)");
    static const std::regex audio(R"(audio/([0-9a-f]{8,64})\.wav)");
    std::smatch m;
    // The whole key is hashed, so the dimensions in an image key also change its colours.
    const std::uint64_t seed = std::hash<std::string>{}(key) * 0x9E3779B97F4A7C15ULL;
    if (std::regex_match(key, m, image)) {
        const int w = std::stoi(m[2]), h = std::stoi(m[3]);
        // The pattern lets numbers up to 9999 through, so the range is checked before memory is
        // taken for the pixels.
        if (w < 16 || h < 16 || w > 2048 || h > 2048) return std::nullopt;
        return DemoObject{media::png(picture(seed, w, h)), "image/png"};
    }
    if (std::regex_match(key, m, video)) return DemoObject{avi(seed), "video/x-msvideo"};
    if (std::regex_match(key, m, audio)) return DemoObject{wav(seed), "audio/wav"};
    return std::nullopt;
}

}  // namespace veko::devserver::storage
