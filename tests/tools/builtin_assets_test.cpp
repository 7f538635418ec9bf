// The web application's real table, as the program links it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scheme/assets.h"
#include "scheme/assets_table.h"
#include "scheme/builtin_assets.h"

namespace {

using veko::fw::resolve_page;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Gives the quoted form that the generator writes for a script, computed here from the content
// itself so that the table's stored hashes are checked against a separate calculation.
std::string script_hash(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out: a 32-byte
    // digest takes 45 of these 64 bytes, and the resize then keeps the 44 characters of text.
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size))));
    return "'sha256-" + b64 + "'";
}

// The module entry script that the entry page names.
std::string entry_script() {
    // Needs /index.html in the table, since the optional is dereferenced directly; the generator
    // refuses an input folder without that file.
    auto page = text_of(*veko_builtin_assets().get("/index.html"));
    auto at = page.find("src=\"/static/js/");
    if (at == std::string::npos) return {};
    // Skips the five characters of src=" so that the result starts at the slash of /static/js/ and
    // can be used as a table key.
    auto start = at + 5;
    return page.substr(start, page.find('"', start) - start);
}

TEST(BuiltinAssets, EntryPageIsTheApplicationsShell) {
    auto page = veko_builtin_assets().get("/index.html");
    ASSERT_TRUE(page.has_value());
    auto html = text_of(*page);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<title>Veko</title>"), std::string::npos);
    EXPECT_NE(html.find("id=\"app\""), std::string::npos);
    EXPECT_NE(html.find("<style id=\"loading-css\">"), std::string::npos);
    EXPECT_NE(html.find("type=\"module\""), std::string::npos);
}

TEST(BuiltinAssets, RoutesLoadTheEntryPage) {
    auto index = veko_builtin_assets().get("/index.html");
    ASSERT_TRUE(index.has_value());
    // The last request carries a scheme, host and query, none of which may change the outcome.
    for (const char* request : {"/", "/login", "/login/", "/tray", "/checkupdate", "/home", "/index",
                                "app://localhost/settings?x=1"}) {
        SCOPED_TRACE(request);
        auto found = resolve_page(veko_builtin_assets(), request);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, "/index.html");
        EXPECT_EQ(found->mime_type, "text/html");
        EXPECT_EQ(found->bytes, *index);
    }
}

TEST(BuiltinAssets, FilesAreServedByTheirOwnPath) {
    auto script = entry_script();
    ASSERT_FALSE(script.empty());
    // Four spellings of one file: plain, with a query, with a fragment and without the leading
    // slash. Each must come back under the key that has the slash.
    for (const auto& request : {script, script + "?v=1", script + "#x", script.substr(1)}) {
        SCOPED_TRACE(request);
        auto found = resolve_page(veko_builtin_assets(), request);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, script);
        EXPECT_EQ(found->mime_type, "text/javascript");
    }
    // Sends every key through the lookup and expects the same key back, so an entry stored in the
    // wrong slot shows up here.
    for (const auto& key : veko_builtin_assets().keys()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(key.front(), '/');
        auto found = resolve_page(veko_builtin_assets(), key);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->key, key);
        if (key.rfind("/static/js/", 0) == 0 || key.rfind("/static/css/", 0) == 0) {
            // Hashed names: "<module>-<8 characters>.<ext>"; the hash itself may hold "-" and "_".
            auto name = key.substr(key.rfind('/') + 1);
            auto dot = name.rfind('.');
            ASSERT_NE(dot, std::string::npos);
            // Keeps dot - 9 from wrapping and leaves at least one character for the module. In
            // "a-0123abcd.js" the dot is at 10, so the dash must be at 1.
            ASSERT_GT(dot, 9u);
            EXPECT_EQ(name[dot - 9], '-');
        }
    }
}

TEST(BuiltinAssets, CarriesItsOwnPicturesAndSounds) {
    // The %2D in the emoji path is an encoded "-", so that request succeeds only if the path is
    // percent-decoded before the lookup.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/veko_favicon.ico", "image/vnd.microsoft.icon"}, {"/veko.png", "image/png"},
        {"/sound/message.mp3", "audio/mpeg"},              {"/sound/veko_bell.mp3", "audio/mpeg"},
        {"/status/online.png", "image/png"},               {"/file/other.svg", "image/svg+xml"},
        {"/file/pdf.svg", "image/svg+xml"},                {"/avatar/001.webp", "image/webp"},
        {"/emoji/party%2Dpopper.webp", "image/webp"},      {"/msgAction/like.png", "image/png"},
        {"/video/update.webm", "video/webm"},
    };
    for (const auto& [request, type] : files) {
        SCOPED_TRACE(request);
        auto found = resolve_page(veko_builtin_assets(), request);
        ASSERT_TRUE(found.has_value());
        // A fallback to the entry page would also have a value, so the key has to show that the
        // picture or sound itself was found.
        EXPECT_NE(found->key, "/index.html");
        EXPECT_EQ(found->mime_type, type);
        EXPECT_GT(found->bytes.size(), 100u);
    }
    // Unlike a route such as /tray, a missing picture or script must give no result, not the entry
    // page.
    EXPECT_FALSE(resolve_page(veko_builtin_assets(), "/status/no-such-state.png").has_value());
    EXPECT_FALSE(resolve_page(veko_builtin_assets(), "/static/js/missing-0123abcd.js").has_value());
}

TEST(BuiltinAssets, OneScriptHashPerScriptMatchingItsPlainContent) {
    std::vector<std::string> expected;
    for (const auto& key : veko_builtin_assets().keys()) {
        // The size check comes first because key.size() - 3 would wrap for a shorter key and make
        // compare throw.
        if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
            expected.push_back(script_hash(*veko_builtin_assets().get(key)));
    }
    auto hashes = veko_builtin_assets().script_hashes();
    // The generator lists script hashes in path order but entries in slot order, so both lists are
    // sorted before comparing. Duplicates still count: two identical scripts need two equal
    // hashes.
    std::sort(expected.begin(), expected.end());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected);
    auto entry = script_hash(*veko_builtin_assets().get(entry_script()));
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), entry), hashes.end());
}

}  // namespace
