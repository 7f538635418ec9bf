/*
 * Checks the text parsing behind serving local files: parse_range turns a Range header and a file
 * size into a span of bytes, and asset_request_path turns an asset address into an absolute path
 * or nothing. The address side is also run against asset_url, which must be its exact inverse.
 */
#include <gtest/gtest.h>

#include "scheme/http_range.h"

using namespace veko::fw::scheme;

namespace {

struct RangeCase {
    const char* header;
    std::uint64_t size;
    RangeStatus status;
    // Both ends are inclusive. They are compared for satisfiable ranges alone; the zeros in other
    // cases are fillers.
    std::uint64_t start, end;
};

TEST(Ranges, Parse) {
    // With 100 bytes, `bytes=-10` starts at 100 - 10 = 90 and ends at 99, and `90-500` is cut to
    // 99. A start at or past the end is unsatisfiable, while reversed or malformed text counts as
    // no range.
    const RangeCase cases[] = {RangeCase{"", 100, RangeStatus::None, 0, 0}, RangeCase{"bytes=0-", 100, RangeStatus::Satisfiable, 0, 99},
                      RangeCase{"bytes=10-19", 100, RangeStatus::Satisfiable, 10, 19},
                      RangeCase{"bytes=90-500", 100, RangeStatus::Satisfiable, 90, 99},
                      RangeCase{"bytes=-10", 100, RangeStatus::Satisfiable, 90, 99},
                      RangeCase{"bytes=-500", 100, RangeStatus::Satisfiable, 0, 99},
                      RangeCase{"bytes=0-0, 5-9", 100, RangeStatus::Satisfiable, 0, 0},
                      RangeCase{"bytes=100-", 100, RangeStatus::Unsatisfiable, 0, 0},
                      RangeCase{"bytes=-0", 100, RangeStatus::Unsatisfiable, 0, 0},
                      RangeCase{"bytes=0-", 0, RangeStatus::Unsatisfiable, 0, 0},
                      RangeCase{"bytes=20-10", 100, RangeStatus::None, 0, 0},
                      RangeCase{"items=0-5", 100, RangeStatus::None, 0, 0},
                      RangeCase{"bytes=a-b", 100, RangeStatus::None, 0, 0}};
    for (const auto& c : cases) {
        ByteRange r;
        EXPECT_EQ(parse_range(c.header, c.size, r), c.status) << c.header;
        if (c.status == RangeStatus::Satisfiable) {
            EXPECT_EQ(r.start, c.start) << c.header;
            EXPECT_EQ(r.end, c.end) << c.header;
        }
    }
}

TEST(AssetPaths, RequestAddressesNameAbsolutePaths) {
    EXPECT_EQ(asset_request_path("asset://localhost/%2Fhome%2Fu%2Fvoice%20note.mp3"), "/home/u/voice note.mp3");
    EXPECT_EQ(asset_request_path("asset://localhost/home/u/a.mp3?x=1#t"), "/home/u/a.mp3");
    EXPECT_EQ(asset_request_path("asset://localhost/%2F%E4%B8%AD.png"), "/中.png");
    EXPECT_FALSE(asset_request_path("asset://other/%2Fa"));
    EXPECT_FALSE(asset_request_path("asset://localhost/"));
    EXPECT_FALSE(asset_request_path("asset://localhost/%2Fa%00b")) << "an embedded NUL cannot name a file";
    EXPECT_FALSE(asset_request_path("asset://localhost/%zz"));

    // The percent sign in `x%41` must itself be encoded, or it would come back as `xA`.
    for (std::string path : {"/home/u/a b#c?.mp3", "/tmp/中文/x%41.webm", "/"}) {
        EXPECT_EQ(asset_request_path(asset_url(path)), path);
    }
}

}  // namespace
