// The object key of the block upload and the status texts of refused uploads.

#include "command/upload_command.h"

#include <gtest/gtest.h>

namespace veko {
namespace {

// Each row is one call with the time fixed at 1700, so even a key built from the time can be
// compared as a whole string.
TEST(UploadObjectKey, Rules) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const std::uint64_t block = upload::kBlockSize;
    struct Case {
        std::string title;
        std::string scene;
        // Absent and empty are separate inputs. An empty account still gives a digest key, with an
        // empty segment as in chat//, while an empty prefix gives way to the scene.
        std::optional<std::string> account, prefix;
        bool dedup;
        std::uint64_t size;
        std::string name;
        std::optional<std::string> digest;
        std::string key;
    };
    // The first row has an account, a digest and dedup set, yet its key is big/1700_a.png: above
    // one block the prefix and the time win over the digest. In digest keys the suffix is what
    // follows the last dot, case kept, so photo.final.JPG ends in .JPG.
    const std::vector<Case> cases = {
        {"several blocks use the prefix", "chat", "al", "big", true, block + 1, "a.png", md5, "big/1700_a.png"},
        {"empty prefix falls back to the scene", "chat", std::nullopt, "", false, block + 1, "a.png", std::nullopt,
         "chat/1700_a.png"},
        {"one block never uses the prefix", "chat", std::nullopt, "big", false, block, "a.png", std::nullopt,
         "chat/1700_a.png"},
        {"deduplicated", "emoji", "al", "big", true, 10, "photo.final.JPG", md5, "emoji/al/" + md5 + ".JPG"},
        {"no dot: the whole name", "chat", "al", std::nullopt, true, 10, "README", md5, "chat/al/" + md5 + ".README"},
        {"ending in a dot", "chat", "al", std::nullopt, true, 10, "archive.", md5, "chat/al/" + md5 + "."},
        {"empty account counts", "chat", "", std::nullopt, true, 10, "a.b", md5, "chat//" + md5 + ".b"},
        {"no digest", "chat", "al", std::nullopt, true, 10, "a.b", std::nullopt, "chat/1700_a.b"},
        {"empty scene", "", std::nullopt, std::nullopt, false, 10, "a.b", std::nullopt, "/1700_a.b"},
        {"slashes add segments", "a/b", std::nullopt, std::nullopt, false, 10, "n", std::nullopt, "a/b/1700_n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(upload::build_upload_object_key(c.scene, c.account, c.prefix, c.dedup, c.size, block, c.name, 1700,
                                                  c.digest),
                  c.key);
    }
}

TEST(UploadStatusText, StandardPhraseOrUnknown) {
    EXPECT_EQ(upload::status_text(401), "401 Unauthorized");
    EXPECT_EQ(upload::status_text(413), "413 Payload Too Large");
    EXPECT_EQ(upload::status_text(403), "403 Forbidden");
    // 599 has no standard phrase; the number is kept and a fixed filler follows it.
    EXPECT_EQ(upload::status_text(599), "599 <unknown status code>");
}

TEST(UploadProgress, CompactRecord) {
    EXPECT_EQ(upload::upload_progress(4194304, 5000000).dump(), R"({"progressTotal":4194304,"total":5000000})");
}

}  // namespace
}  // namespace veko
