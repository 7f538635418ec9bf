/*
 * Pins down the exact error texts and edge values of the JSON readers. A scalar reader hands back
 * either a value or an error naming both what it met and what it expected. ObjectReader instead
 * keeps a failure inside itself, so several fields can be read in a row and ok() or error() asked
 * once at the end.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

using namespace veko;
using namespace veko::json_read;

TEST(JsonRead, ScalarErrors) {
    EXPECT_EQ(as_bool(Json("x")).error(), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(as_u32(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
    // 4294967296 is 2^32, one past the largest u32.
    EXPECT_EQ(as_u32(Json(4294967296ull)).error(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*as_u32(Json(300)), 300u);
    EXPECT_EQ(as_u32(Json("300")).error(), "invalid type: string \"300\", expected u32");
    EXPECT_EQ(as_u8(Json(256)).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(as_string(Json(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(as_string(Json::array()).error(), "invalid type: sequence, expected a string");
    EXPECT_EQ(as_i64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected i64");
}

TEST(JsonRead, RecordKeepsFirstError) {
    Json obj = {{"baseUrl", "http://x"}, {"n", "nope"}};
    ObjectReader r(obj, "struct UpdateSettingsParams");
    auto base = r.required<std::string>("baseUrl");
    auto ws = r.required<std::string>("wsUrl");
    // This read fails too, since "nope" is no number, yet the error reported below stays that of
    // wsUrl, read before it.
    auto n = r.required<std::uint32_t>("n");
    EXPECT_EQ(base, "http://x");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "missing field `wsUrl`");
    (void)ws;
    (void)n;

    ObjectReader not_object(Json("s"), "struct UpdateSettingsParams");
    EXPECT_EQ(not_object.error(), "invalid type: string \"s\", expected struct UpdateSettingsParams");

    Json opt = {{"a", nullptr}};
    ObjectReader o(opt, "struct X");
    EXPECT_FALSE(o.optional<bool>("a").has_value());
    EXPECT_TRUE(o.or_default<bool>("b", true));
    EXPECT_TRUE(o.ok());
}
