// The page lookup and the table, against a table generated at build time from fixtures/assets.

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "scheme/assets.h"
#include "scheme/assets_table.h"

// Declared outside the unnamed namespace: inside it the name would have internal linkage and could
// not refer to the generated definition.
const veko::fw::AssetTable& veko_fixture_assets();

namespace {

namespace fs = std::filesystem;
using veko::fw::resolve_page;

const fs::path kFixtures = VEKO_ASSET_FIXTURES;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Drops the leading slash of the key, since joining an absolute path with `/` would discard
// kFixtures. The key must not be empty, or substr throws.
std::vector<std::uint8_t> fixture(std::string_view key) {
    return file_bytes(kFixtures / fs::path(key.substr(1)));
}

// The 32 digest bytes become 44 base64 characters. EVP_EncodeBlock also writes a closing NUL,
// which fits in the 64 bytes and is cut off again by resizing to the returned length.
std::string sha256_base64(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out(64, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
    return out;
}

// Debug lines of the scheme target, message text only.
class SchemeLog {
public:
    // Replaces the log settings and the window sink of the whole process, so only one such object
    // can collect at a time. The sink holds `this`; the mutex member keeps the object from being
    // copied or moved away from under it.
    SchemeLog() {
        veko::log::Config config;
        config.to_stdout = false;
        config.targets = {{"veko_fw::scheme", veko::log::Level::Debug}};
        veko::log::init(config);
        veko::log::set_window_sink([this](const std::string& line, veko::log::Level) {
            static const std::string kTag = "[veko_fw::scheme] ";
            auto at = line.find(kTag);
            std::lock_guard lock(mutex_);
            // A line without the tag is kept whole, so an unexpected record shows up as a mismatch
            // instead of vanishing.
            lines_.push_back(at == std::string::npos ? line : line.substr(at + kTag.size()));
        });
    }
    // The sink must go before lines_ and mutex_ do, as it would write to them.
    ~SchemeLog() { veko::log::set_window_sink(nullptr); }

    // Empties the list as it returns it, so each lookup is compared with its own lines only.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// `log` is the complete list of expected messages in order; an empty one demands that the lookup
// logs nothing.
struct LookupCase {
    const char* request;
    const char* answered_by;
    std::vector<std::string> log;
};

// The messages of a path that matches neither itself nor its .html page, in the order tried. `key`
// is the cleaned path, so "/login/" and "/checkupdate?from=tray" are reported as "/login" and
// "/checkupdate".
std::vector<std::string> both_fallbacks(const std::string& key) {
    return {"Asset `" + key + "` not found; fallback to " + key + ".html",
            "Asset `" + key + "` not found; fallback to index.html"};
}

TEST(AssetLookup, RequestsAndTheirFallbacks) {
    SchemeLog log;
    // The rows show how a request becomes a key: scheme and host, query, fragment and trailing
    // slash go, a missing leading slash is added, and percent escapes are decoded with hex digits
    // in either case. Letter case counts in the path itself, so "/INDEX.HTML" is not found
    // directly. Broken escapes such as "%zz" stay as they are. Bytes that are not UTF-8 turn into
    // U+FFFD: "%FF" gives one and the cut-off sequence "%E8%AF" another, hence two in the last
    // row.
    const std::vector<LookupCase> cases = {
        {"/", "/index.html", {}},
        {"", "/index.html", {}},
        {"//", "/index.html", {}},
        {"/index.html", "/index.html", {}},
        {"app://localhost", "/index.html", {}},
        {"app://localhost/", "/index.html", {}},
        {"/login", "/index.html", both_fallbacks("/login")},
        {"/login/", "/index.html", both_fallbacks("/login")},
        {"/tray", "/index.html", both_fallbacks("/tray")},
        {"/checkupdate?from=tray", "/index.html", both_fallbacks("/checkupdate")},
        {"app://localhost/home#top", "/index.html", both_fallbacks("/home")},
        {"/announList/42/1", "/index.html", both_fallbacks("/announList/42/1")},
        {"/index", "/index.html", {"Asset `/index` not found; fallback to /index.html"}},
        {"/about/", "/about.html", {"Asset `/about` not found; fallback to /about.html"}},
        {"/emoji/party%2Dpopper.webp", "/emoji/party-popper.webp", {}},
        {"/emoji/party%2dpopper.webp", "/emoji/party-popper.webp", {}},
        {"/file/%E8%AF%B4%E6%98%8E.svg", "/file/说明.svg", {}},
        {"/static/js/index-CCLRPfAf.js?v=3", "/static/js/index-CCLRPfAf.js", {}},
        {"/static/js/index-CCLRPfAf.js#main", "/static/js/index-CCLRPfAf.js", {}},
        {"/static/js/index-CCLRPfAf.js?a=1#b?c", "/static/js/index-CCLRPfAf.js", {}},
        {"static/css/index-DVUOQyJE.css", "/static/css/index-DVUOQyJE.css", {}},
        {"app://localhost/static/css/index-DVUOQyJE.css?x=%2F", "/static/css/index-DVUOQyJE.css", {}},
        {"/emoji/party-popper.webp/", "/emoji/party-popper.webp", {}},
        {"/INDEX.HTML", "/index.html", both_fallbacks("/INDEX.HTML")},
        {"/%zz%4", "/index.html", both_fallbacks("/%zz%4")},
        {"/%FF%E8%AF", "/index.html", both_fallbacks("/\xEF\xBF\xBD\xEF\xBF\xBD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto found = resolve_page(veko_fixture_assets(), c.request);
        // Has to be an ASSERT, since the lines below dereference the result; a failure ends the
        // remaining cases too.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, c.answered_by);
        // Compared with the file on disk, so this covers unpacking the stored bytes as well as
        // finding them.
        EXPECT_EQ(found->bytes, fixture(c.answered_by));
        EXPECT_EQ(found->mime_type, veko::fw::mime_type_for(c.answered_by));
        EXPECT_EQ(log.take(), c.log);
    }
}

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room available and comes back as the number of bytes written, to which the
    // buffer is then cut.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A page that asks for a script or an image must not receive HTML in its place, so a known file
// extension turns the fallback off. The kind is judged on the cleaned path: "/sound/none.mp3?x=1"
// and "/emoji/gone.webp/" are refused as well.
TEST(AssetLookup, MissingFilesOfAKnownKindAreNotAnsweredWithTheEntryPage) {
    for (const char* request : {"/static/js/missing-0123abcd.js", "/status/nowhere.png", "/sound/none.mp3?x=1",
                                "app://localhost/file/unknown.svg", "/emoji/gone.webp/"}) {
        SCOPED_TRACE(request);
        EXPECT_FALSE(resolve_page(veko_fixture_assets(), request).has_value());
    }
    // Route paths and unknown extensions still land on the entry page.
    for (const char* request : {"/chat.v2", "/login", "/INDEX.HTML"}) {
        // "/chat.v2" has a dot but no known file type, so it counts as a route.
        SCOPED_TRACE(request);
        auto found = resolve_page(veko_fixture_assets(), request);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, "/index.html");
    }
}

TEST(AssetLookup, NoAnswerWhenTheEntryPageIsMissingOrDamaged) {
    // One-entry tables: every path shares the single pair and the single slot.
    static constexpr std::array<veko::fw::DisplacementPair, 1> pairs{{{0, 0}}};
    static constexpr std::array<std::string_view, 0> hashes{};
    auto blob = brotli("<!doctype html>");

    // The last two numbers are the compressed length and the plain length; "<!doctype html>" has
    // 15 characters.
    const std::array<veko::fw::StoredAsset, 1> other{{{"/only.html", 0, blob.size(), 15}}};
    veko::fw::StaticAssetTable without_entry({0, pairs, other, blob.data(), hashes});
    // Shows that the table itself works, so the missing answer below can only come from the absent
    // entry page. Every path reaches the one slot, and only comparing the stored key tells
    // "/login" from "/only.html".
    EXPECT_TRUE(without_entry.get("/only.html").has_value());
    EXPECT_FALSE(resolve_page(without_entry, "/login").has_value());

    // Two bytes short, so the stream breaks off before its end. The page must then count as
    // absent, not be served in part.
    const std::array<veko::fw::StoredAsset, 1> damaged{{{"/index.html", 0, blob.size() - 2, 15}}};
    veko::fw::StaticAssetTable with_damage({0, pairs, damaged, blob.data(), hashes});
    EXPECT_FALSE(with_damage.get("/index.html").has_value());
    EXPECT_FALSE(resolve_page(with_damage, "/").has_value());
}

TEST(AssetTable, HoldsEveryFixtureFileByteForByte) {
    std::vector<std::string> expected;
    for (const auto& e : fs::recursive_directory_iterator(kFixtures)) {
        // Builds the key form from a file: its path relative to the fixture folder, with forward
        // slashes and one in front.
        if (e.is_regular_file()) expected.push_back("/" + e.path().lexically_relative(kFixtures).generic_string());
    }
    auto keys = veko_fixture_assets().keys();
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    // Equality of the sorted lists works both ways: no fixture file is missing from the table and
    // no key lacks a file.
    EXPECT_EQ(keys, expected);
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(veko_fixture_assets().get(key), fixture(key));
    }
}

// get() takes exact keys only; cleaning and fallbacks belong to resolve_page, which does answer
// "/about/" and the script with "?v=3". A perfect hash gives unknown paths a slot too, so the
// stored key has to be compared.
TEST(AssetTable, UnknownPathsAreAbsent) {
    const auto& table = veko_fixture_assets();
    for (const char* key : {"/login", "index.html", "/Index.html", "/index.html/", "/static/js", "", "/about",
                            "/static/js/index-CCLRPfAf.js?v=3"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(table.get(key).has_value());
    }
}

// The hashes cover the unpacked scripts, which is what a browser checks, in the quoted form a
// Content-Security-Policy expects. Both lists are sorted because their order is not part of the
// check.
TEST(AssetTable, ScriptHashesAreSha256OfThePlainScripts) {
    std::vector<std::string> expected;
    for (const char* key : {"/static/js/index-CCLRPfAf.js", "/static/js/vendor-0a1b2c3d.js"})
        expected.push_back("'sha256-" + sha256_base64(fixture(key)) + "'");
    auto hashes = veko_fixture_assets().script_hashes();
    std::sort(hashes.begin(), hashes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hashes, expected);
    // 53 is two quotes, the 7 characters of "sha256-" and 44 of base64.
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetTable, DecompressionChecksTheStreamAndTheSize) {
    std::string text = "汉字 and text, text and 汉字, again and again and again";
    std::vector<std::uint8_t> plain(text.begin(), text.end());
    auto compressed = brotli(text);
    // The second argument is the exact plain size the caller expects, not an upper limit.
    EXPECT_EQ(veko::fw::brotli_decompress(compressed, plain.size()), plain);
    // An empty result is still a result: success with no bytes differs from the absent value that
    // reports a failure.
    EXPECT_EQ(veko::fw::brotli_decompress(brotli(""), 0), std::vector<std::uint8_t>{});

    auto cut = compressed;
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(veko::fw::brotli_decompress(cut, plain.size()).has_value());
    // An intact stream is refused when the stated size is wrong by a single byte in either
    // direction.
    EXPECT_FALSE(veko::fw::brotli_decompress(compressed, plain.size() + 1).has_value());
    EXPECT_FALSE(veko::fw::brotli_decompress(compressed, plain.size() - 1).has_value());
    EXPECT_FALSE(veko::fw::brotli_decompress(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}, 4).has_value());
}

// The type follows what comes after the last dot of the last path segment, in any letter case. The
// dot in "/dir.d/noext" belongs to a folder and "/trailingdot." has nothing after its dot, so both
// get the general binary type, as unknown extensions do.
TEST(MimeType, ByExtension) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/index.html", "text/html"},
        {"/static/js/index-CCLRPfAf.js", "text/javascript"},
        {"/static/js/worker.mjs", "text/javascript"},
        {"/static/css/index-DVUOQyJE.css", "text/css"},
        {"/file/pdf.svg", "image/svg+xml"},
        {"/veko.png", "image/png"},
        {"/avatar/001.webp", "image/webp"},
        {"/veko_favicon.ico", "image/vnd.microsoft.icon"},
        {"/sound/message.mp3", "audio/mpeg"},
        {"/static/mp4/star.mp4", "video/mp4"},
        {"/static/woff2/font.woff2", "font/woff2"},
        {"/static/ttf/icon.ttf", "font/ttf"},
        {"/manifest.json", "application/json"},
        {"/static/wasm/codec.wasm", "application/wasm"},
        {"/photo.JPG", "image/jpeg"},
        {"/LOGO.PNG", "image/png"},
        {"/static/data/blob", "application/octet-stream"},
        {"/archive.unknownext", "application/octet-stream"},
        {"/dir.d/noext", "application/octet-stream"},
        {"/trailingdot.", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(veko::fw::mime_type_for(key), type) << key;
}

// SipHash-1-3 (128-bit) against OpenSSL's independent implementation, over the lengths that
// exercise every tail size.
TEST(AssetHash, SipHash13MatchesOpenSsl) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    ASSERT_NE(mac, nullptr);
    std::uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::uint64_t k0 = 0, k1 = 0;
    // SipHash reads its key as two little-endian words, so the bytes 0 to 15 give k0 =
    // 0x0706050403020100 and k1 = 0x0F0E0D0C0B0A0908. Starting from the highest byte makes this
    // independent of the machine's byte order.
    for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i], k1 = (k1 << 8) | key[8 + i];
    std::vector<std::uint8_t> message;
    // The message holds the bytes 0 to len - 1 in each round. Lengths 0 to 63 meet every remainder
    // of the 8-byte block size eight times.
    for (int len = 0; len < 64; ++len) {
        SCOPED_TRACE(len);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        // OpenSSL defaults to SipHash-2-4, so the rounds must be set to 1 and 3. The parameters
        // keep pointers to these variables, which have to live until EVP_MAC_init has read them.
        unsigned int size = 16, c_rounds = 1, d_rounds = 3;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, message.data(), message.size()), 1);
        std::uint8_t out[16];
        std::size_t out_len = 0;
        ASSERT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
        EVP_MAC_CTX_free(ctx);
        ASSERT_EQ(out_len, 16u);
        std::uint64_t lo = 0, hi = 0;
        // The output is little-endian as well: the first eight bytes form lo, the last eight hi.
        for (int i = 7; i >= 0; --i) lo = (lo << 8) | out[i], hi = (hi << 8) | out[8 + i];

        auto ours = veko::fw::siphash13_128(k0, k1, message);
        EXPECT_EQ(ours.lo, lo);
        EXPECT_EQ(ours.hi, hi);
        // Appended only after the comparison, so the next round tests a message one byte longer.
        message.push_back(static_cast<std::uint8_t>(len));
    }
    EVP_MAC_free(mac);
}

}  // namespace
