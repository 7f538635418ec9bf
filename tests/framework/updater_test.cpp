// The updater's parts: version order, release descriptions, which addresses it uses, and minisign
// signatures made with the minisign tool.

#include <gtest/gtest.h>

#include "plugins/updater/minisign.h"
#include "plugins/updater/release.h"
#include "support/minisign_keys.h"

using namespace veko;
using namespace veko::fw;

namespace {

TEST(UpdaterVersions, OrderFollowsSemanticVersioning) {
    struct Case {
        const char* a;
        const char* b;
        // The exact result of compare(a, b): -1, 0 or 1. Another negative or positive number would
        // fail the test.
        int order;
    } cases[] = {
        {"3.0.9", "3.0.10", -1},       {"3.0.10", "3.0.9", 1},        {"3.9.0", "3.10.0", -1},
        {"3.0.9", "v3.0.9", 0},        {"3.0.9+build.7", "3.0.9", 0}, {"3.1.0-beta.1", "3.1.0", -1},
        {"3.1.0-alpha", "3.1.0-beta", -1}, {"3.1.0-beta.2", "3.1.0-beta.11", -1}, {"3.1.0-1", "3.1.0-alpha", -1},
        {"3.1.0-beta", "3.1.0-beta.1", -1}, {"4.0.0", "3.99.99", 1},
    };
    for (const auto& c : cases) {
        // Numeric parts compare as numbers, so beta.2 comes before beta.11 although "11" sorts
        // before "2" as text. A pre-release comes before its release, and what follows "+" does
        // not count.
        auto a = updater::parse_version(c.a), b = updater::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(updater::compare(*a, *b), c.order) << c.a << " vs " << c.b;
    }
    // Exactly three numbers are needed. Leading zeros are refused both in a number (03.0.9) and in
    // a numeric pre-release part (3.0.9-01), and so is a dash with nothing after it. A leading
    // "v", accepted above, is the only extra allowed in front.
    for (const char* bad : {"", "3", "3.0", "3.0.9.1", "03.0.9", "3.0.x", "3.0.9-", "3.0.9-01", "3..9", "latest"}) {
        EXPECT_FALSE(updater::parse_version(bad)) << bad;
    }
}

TEST(UpdaterReleases, TheFeedsAndTheServicesFormsAreRead) {
    std::string why;
    auto feed = updater::parse_release(Json{{"version", "v3.1.0"},
                                            {"notes", "Fixes"},
                                            {"pub_date", "2025-03-07T09:05:02Z"},
                                            {"platforms",
                                             {{"linux-x86_64", {{"url", "https://x.example/veko"}, {"signature", "c2ln"}}},
                                              {"windows-x86_64", {{"url", "https://x.example/veko.exe"}, {"signature", "x"}}}}}},
                                       "linux-x86_64", why);
    ASSERT_TRUE(feed) << why;
    // The feed said "v3.1.0"; the stored text has lost the "v", so both spellings give the same
    // version.
    EXPECT_EQ(feed->version.text, "3.1.0");
    EXPECT_EQ(feed->notes, "Fixes");
    EXPECT_EQ(feed->date, "2025-03-07T09:05:02Z");
    // Two platforms are listed, and the address and the signature must come from the entry that
    // was asked for.
    EXPECT_EQ(feed->url, "https://x.example/veko");
    EXPECT_EQ(feed->signature, "c2ln");

    // The service's form has no platforms map: the address and the signature stand at the top
    // level, and the platform argument has nothing to select.
    auto service = updater::parse_release(
        Json{{"version", "3.1.0"}, {"url", "https://x.example/veko"}, {"signature", "c2ln"}}, "linux-x86_64", why);
    ASSERT_TRUE(service) << why;
    // A missing date or missing notes leave empty strings and do not make the description invalid.
    // A date that is present but malformed does, as the next test shows.
    EXPECT_EQ(service->date, "");
    EXPECT_EQ(service->notes, "");
}

TEST(UpdaterReleases, DescriptionsThatAreNotValid) {
    struct Case {
        const char* name;
        Json body;
    } cases[] = {
        {"not an object", Json::array({1})},
        {"no version", Json{{"url", "https://x"}, {"signature", "s"}}},
        {"bad version", Json{{"version", "next"}, {"url", "https://x"}, {"signature", "s"}}},
        {"no signature", Json{{"version", "3.1.0"}, {"url", "https://x"}}},
        {"empty signature", Json{{"version", "3.1.0"}, {"url", "https://x"}, {"signature", ""}}},
        {"no address", Json{{"version", "3.1.0"}, {"signature", "s"}}},
        {"other platforms only", Json{{"version", "3.1.0"}, {"platforms", {{"darwin-aarch64", {{"url", "https://x"}, {"signature", "s"}}}}}}},
        {"platform without signature", Json{{"version", "3.1.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://x"}}}}}}},
        {"malformed date", Json{{"version", "3.1.0"}, {"pub_date", "yesterday"}, {"url", "https://x"}, {"signature", "s"}}},
        {"impossible date", Json{{"version", "3.1.0"}, {"pub_date", "2025-13-01T00:00:00Z"}, {"url", "https://x"}, {"signature", "s"}}},
        {"date without zone", Json{{"version", "3.1.0"}, {"pub_date", "2025-03-07T09:05:02"}, {"url", "https://x"}, {"signature", "s"}}},
    };
    for (const auto& c : cases) {
        // New for each case, so a reason left by an earlier failure cannot pass for this one's.
        std::string why;
        EXPECT_FALSE(updater::parse_release(c.body, "linux-x86_64", why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // A fraction of a second, a numeric offset and a space in place of the "T" are all accepted;
    // the zone itself may not be left out.
    for (const char* date : {"2025-03-07T09:05:02Z", "2025-03-07T09:05:02.123+08:00", "2025-03-07 09:05:02-05:30"}) {
        EXPECT_TRUE(updater::valid_rfc3339(date)) << date;
    }
}

TEST(UpdaterAddresses, PlaceholdersAndTransports) {
    // The target placeholder occurs twice, so replacing only the first one found would fail.
    EXPECT_EQ(updater::substitute("https://u/c?v={{current_version}}&t={{target}}&a={{arch}}&again={{target}}", "3.0.9",
                                  "linux", "x86_64"),
              "https://u/c?v=3.0.9&t=linux&a=x86_64&again=linux");
    // Plain http from this machine only where a test build allows it.
    struct Case {
        const char* url;
        bool allowed;
        bool allowed_in_test_build;
    } cases[] = {
        {"https://updates.example/check", true, true}, {"http://127.0.0.1:8080/latest.json", false, true},
        {"http://localhost/latest.json", false, true},  {"http://[::1]:99/x", false, true},
        {"http://updates.example/check", false, false}, {"http://127.evil.example/x", false, false},
        {"ftp://updates.example/x", false, false},      {"file:///tmp/latest.json", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        // check_transport() returns an error for a refused address and nothing for an allowed one,
        // hence the negation.
        EXPECT_EQ(!updater::check_transport(c.url), c.allowed) << c.url;
        EXPECT_EQ(!updater::check_transport(c.url, true), c.allowed_in_test_build) << c.url;
    }
}

// The signed comment ties the signature to one release: an old signed package announced as a
// newer version, or one made for another platform, is refused.
TEST(UpdaterSignatures, TheTrustedCommentMustNameTheAnnouncedVersionAndPlatform) {
    // Only the version and the platform are filled in, as the signed comment is compared with
    // nothing else.
    updater::Release release;
    release.version = *updater::parse_version("3.1.0");
    release.platform = "linux-x86_64";
    struct Case {
        const char* comment;
        // No value means the comment is accepted.
        std::optional<std::string> error;
    } cases[] = {
        {"version:3.1.0 platform:linux-x86_64", std::nullopt},
        {"timestamp:1700000000\tplatform:linux-x86_64  version:v3.1.0 file:veko", std::nullopt},
        {"version:3.0.8 platform:linux-x86_64", "the signature was made for another version"},
        {"version:3.1.0 platform:linux-aarch64", "the signature was made for another platform"},
        {"version:3.1.0", "the signature does not name the release's version and platform"},
        {"timestamp:1700000000 file:veko hashed", "the signature does not name the release's version and platform"},
        {"version:3.1.0x platform:linux-x86_64", "the signature was made for another version"},
    };
    // The words may come in any order, split by tabs or several spaces, among others that are
    // ignored. Both must be there, and each is compared whole: 3.1.0x is another version, not
    // 3.1.0 with something after it.
    for (const auto& c : cases) EXPECT_EQ(updater::check_signed_release(c.comment, release), c.error) << c.comment;
}

TEST(UpdaterSignatures, MinisignSignaturesOfTheToolVerifyOverTheExactBytes) {
    testsupport::MinisignKey key, other;
    ASSERT_TRUE(key.ok() && other.ok()) << "the minisign tool is needed";
    // The length is given because the text holds a zero byte: 11 characters, the zero and 16 more
    // make 28. Without it the string would end after "new program", and bytes past a zero would go
    // untested.
    const std::string package = std::string("new program\0with a zero byte", 28);
    std::string why;
    auto public_key = minisign::parse_public_key(key.public_key_base64(), why);
    ASSERT_TRUE(public_key) << why;
    // The file's text works as well as its Base64.
    ASSERT_TRUE(minisign::parse_public_key(key.public_key_file(), why)) << why;

    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = minisign::parse_signature(key.sign_base64(package, legacy), why);
        ASSERT_TRUE(signature) << why;
        // The form is read from the signature itself; verify() is not told which one to expect.
        EXPECT_EQ(signature->prehashed, !legacy);
        // verify() returns an error text, so a result that tests false means the signature holds.
        EXPECT_FALSE(minisign::verify(*public_key, *signature, package));
        auto tampered = package;
        // Changing the last byte and, below, adding one after it show that the signature covers
        // the package to its very end and no further.
        tampered.back() ^= 1;
        EXPECT_EQ(minisign::verify(*public_key, *signature, tampered), "the signature does not match the package");
        EXPECT_EQ(minisign::verify(*public_key, *signature, package + "x"), "the signature does not match the package");
        // Changed in a copy, with the package and its signature left intact. The trusted comment
        // is signed separately, so this fails with a message of its own.
        auto altered = *signature;
        altered.trusted_comment += " and more";
        EXPECT_EQ(minisign::verify(*public_key, altered, package), "the signature's trusted comment has been altered");
    }

    auto foreign = minisign::parse_signature(other.sign_base64(package), why);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(minisign::verify(*public_key, *foreign, package), "the package was signed with another key");
    // Same key id, another key: the signature itself does not hold.
    auto other_key = minisign::parse_public_key(other.public_key_base64(), why);
    // With equal ids the comparison that refused the foreign signature above now passes, and the
    // error changes to the one for a signature that does not fit.
    other_key->key_id = public_key->key_id;
    auto mine = minisign::parse_signature(key.sign_base64(package), why);
    EXPECT_EQ(minisign::verify(*other_key, *mine, package), "the signature does not match the package");
}

TEST(UpdaterSignatures, MalformedKeysAndSignaturesAreRefused) {
    std::string why;
    // The third one has the two lines of a key file, but its four Base64 characters hold only
    // three bytes, far fewer than a key needs.
    for (const char* key : {"", "bm90IGEga2V5", "untrusted comment: x\nAAAA\n", "RWQ="}) {
        EXPECT_FALSE(minisign::parse_public_key(key, why)) << key;
    }
    // A signature file has four lines. The third text has them all but too little data in them,
    // and the last stops after two.
    for (const char* sig : {"", "c2lnbmF0dXJl", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                            "untrusted comment: x\nonly two lines\n"}) {
        EXPECT_FALSE(minisign::parse_signature(sig, why)) << sig;
    }
}

}  // namespace
