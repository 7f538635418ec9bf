// The build-time generator: the perfect hash it builds and how the program behaves on its inputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "perfect_hash.h"
#include "scheme/assets_table.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks the built table the way a reader uses it: each path goes through hash, bucket and slot by
// hand, and must land where slot_of, indexed in input order, says it does. The bucket count is n /
// 5 rounded up, so 5 paths need one bucket, 6 need two and 414 need 83.
TEST(PerfectHash, EveryPathGetsItsOwnSlotThroughTheLookupFormula) {
    for (std::size_t n : {1u, 2u, 5u, 6u, 83u, 414u, 3000u}) {
        SCOPED_TRACE(n);
        std::vector<std::string> names;
        // The factor keeps the names distinct; a repeated path would hash to the same slot twice
        // and could not pass.
        for (std::size_t i = 0; i < n; ++i) names.push_back("/static/js/chunk-" + std::to_string(i * 7919) + ".js");
        // These views point into names, which must therefore stay unchanged until the last lookup.
        std::vector<std::string_view> paths(names.begin(), names.end());
        auto phf = veko::tools::build_perfect_hash(paths);
        EXPECT_EQ(phf.displacements.size(), (n + 4) / 5);
        std::set<std::size_t> used;
        for (std::size_t i = 0; i < n; ++i) {
            auto h = veko::fw::asset_hash(phf.key, paths[i]);
            auto d = phf.displacements[veko::fw::asset_bucket(h, phf.displacements.size())];
            auto slot = veko::fw::asset_slot(h, d, n);
            EXPECT_EQ(slot, phf.slot_of[i]);
            used.insert(slot);
        }
        // As many different slots as paths means that no two paths share one.
        EXPECT_EQ(used.size(), n);
    }
}

// The key is compared too, so the search for a working key must be repeatable and not seeded at
// random. An empty list has no table and throws.
TEST(PerfectHash, SameInputSameTable) {
    std::vector<std::string_view> paths = {"/index.html", "/login_bg.png", "/static/js/index-CCLRPfAf.js"};
    auto a = veko::tools::build_perfect_hash(paths);
    auto b = veko::tools::build_perfect_hash(paths);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.slot_of, b.slot_of);
    EXPECT_THROW(veko::tools::build_perfect_hash({}), std::runtime_error);
}

TEST(PerfectHash, SlotSumWrapsIn32Bits) {
    veko::fw::AssetHash h{0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // 1 + 0xFFFFFFFF * 2 + 0xFFFFFFFF is 0x2FFFFFFFE, kept as 0xFFFFFFFE in 32 bits; the two
    // leave different remainders, so a wider sum would look up the wrong slot.
    EXPECT_EQ(veko::fw::asset_slot(h, {2, 1}, 414), 0xFFFFFFFEu % 414);
    // Guards the test itself: the remainders are 56 for the wrapped sum and 172 for the wide one.
    // With a table size where they agreed, the check above would pass either way.
    EXPECT_NE(0xFFFFFFFEull % 414, 0x2FFFFFFFEull % 414);
}

struct Run {
    int status;
    std::string output;
};

// Runs the generator through the shell. Outputs, cache and log all lie below `out`, so a second
// call with the same folder meets what the first one left. The paths stand in single quotes and so
// must not contain one.
Run assetgen(const fs::path& input, const fs::path& out) {
    auto log = out / "run.log";
    // The shell opens run.log before the program starts, so the folder has to exist by then.
    fs::create_directories(out);
    std::string cmd = std::string("'") + VEKO_ASSETGEN + "' --input '" + input.string() + "' --cpp '" +
                      (out / "t.cpp").string() + "' --blob '" + (out / "t.bin").string() +
                      "' --function test_assets --cache '" + (out / "cache").string() + "' > '" + log.string() +
                      "' 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(log);
    // system() gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256.
    return {WEXITSTATUS(status), std::string(std::istreambuf_iterator<char>(in), {})};
}

// Replaces earlier content. The stream is a temporary, closed at the end of its statement, so the
// file is complete before the generator reads it.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

TEST(AssetGenerator, RefusesInputWithoutEntryPage) {
    veko::testsupport::TempDir dir;
    write(dir / "in/static/js/a.js", "1");
    auto run = assetgen(dir / "in", dir / "out");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("veko-assetgen: the input has no index.html"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir / "out/t.cpp"));

    // This folder is never created, which must be told apart from a folder that lacks its entry
    // page.
    auto missing = assetgen(dir / "nothing", dir / "out");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("input folder not found"), std::string::npos) << missing.output;
}

TEST(AssetGenerator, RewritesOutputsOnlyWhenTheInputChanges) {
    veko::testsupport::TempDir dir;
    write(dir / "in/index.html", "<title>Veko</title>");
    write(dir / "in/static/js/a.js", "export const a = 1");
    ASSERT_EQ(assetgen(dir / "in", dir / "out").status, 0);
    auto cpp_time = fs::last_write_time(dir / "out/t.cpp");
    auto blob_time = fs::last_write_time(dir / "out/t.bin");
    // The temporary stream lives until the whole expression ends, so its buffer stays valid while
    // it is copied.
    auto cpp = std::string(std::istreambuf_iterator<char>(std::ifstream(dir / "out/t.cpp").rdbuf()), {});

    ASSERT_EQ(assetgen(dir / "in", dir / "out").status, 0);
    EXPECT_EQ(fs::last_write_time(dir / "out/t.cpp"), cpp_time);
    EXPECT_EQ(fs::last_write_time(dir / "out/t.bin"), blob_time);

    // A changed file changes the blob, and the source with it (its digest names the blob).
    write(dir / "in/static/js/a.js", "export const a = 2");
    // The cache then holds two entries, one for each current input file; the one made for `a = 1`
    // has to be gone, or there would be three.
    ASSERT_EQ(assetgen(dir / "in", dir / "out").status, 0);
    auto changed = std::string(std::istreambuf_iterator<char>(std::ifstream(dir / "out/t.cpp").rdbuf()), {});
    EXPECT_NE(changed, cpp);
    // The cache keeps only what the last run used.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out/cache"), fs::directory_iterator()), 2);
}

TEST(AssetGenerator, DamagedCacheEntryIsMadeAgain) {
    veko::testsupport::TempDir dir;
    write(dir / "in/index.html", "<title>Veko</title>");
    ASSERT_EQ(assetgen(dir / "in", dir / "out").status, 0);
    auto blob = std::string(std::istreambuf_iterator<char>(std::ifstream(dir / "out/t.bin").rdbuf()), {});
    for (const auto& e : fs::directory_iterator(dir / "out/cache")) write(e.path(), "garbage");
    // With the input unchanged, a blob left in place could simply be kept, and the comparison
    // would prove nothing. Removing it forces the run to build one while the cache holds only
    // garbage.
    fs::remove(dir / "out/t.bin");
    ASSERT_EQ(assetgen(dir / "in", dir / "out").status, 0);
    auto again = std::string(std::istreambuf_iterator<char>(std::ifstream(dir / "out/t.bin").rdbuf()), {});
    EXPECT_EQ(again, blob);
}

}  // namespace
