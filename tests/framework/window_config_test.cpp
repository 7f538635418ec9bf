/*
 * Checks how window options sent as JSON become a window configuration. A good object yields a
 * value whose omitted fields hold defaults, while a bad one yields nothing and puts the reason
 * into the caller's error string.
 */
#include <gtest/gtest.h>

#include "core/app_context.h"

using namespace veko;

namespace {

TEST(WindowOptions, ReadsWhatAPageSends) {
    std::string error;
    // The key "unknown" is in the input on purpose: options that are not recognised are ignored,
    // not refused.
    auto c = fw::WindowConfig::from_json(Json::parse(R"({"label":"settings","url":"/settings?x=1","title":"设置",
        "width":840,"height":736,"minWidth":840,"minHeight":600,"center":true,"resizable":true,"decorations":false,
        "transparent":true,"visible":false,"skipTaskbar":false,"dragDropEnabled":true,"parent":"home","unknown":1})"),
                                         error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->label, "settings");
    EXPECT_EQ(c->url, "/settings?x=1");
    EXPECT_EQ(c->title, "设置");
    EXPECT_EQ(c->width, 840);
    EXPECT_EQ(c->min_height, 600);
    EXPECT_TRUE(c->center);
    EXPECT_FALSE(c->decorations);
    EXPECT_TRUE(c->transparent);
    EXPECT_FALSE(c->visible);
    EXPECT_EQ(c->parent, "home");

    // With a label alone the defaults show. The label also proves that slashes and digits are
    // allowed.
    auto plain = fw::WindowConfig::from_json(Json{{"label", "announList/12/0"}}, error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->url, "/");
    EXPECT_TRUE(plain->visible);
    EXPECT_TRUE(plain->decorations);
}

TEST(WindowOptions, Errors) {
    struct Case {
        Json options;
        const char* error;
    };
    // Values are not converted: the string "300" is no number and 1 is no boolean. A height of 0
    // has the right type and fails the later size check.
    std::vector<Case> cases = {
        {Json::array(), "invalid window options: expected an object"},
        {Json::object(), "invalid window options: `label` is required"},
        {Json{{"label", ""}}, "invalid window options: `label` is required"},
        {Json{{"label", "a b"}}, "invalid window label `a b`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed"},
        {Json{{"label", "x"}, {"width", "300"}}, "invalid window option `width`: expected a number"},
        {Json{{"label", "x"}, {"visible", 1}}, "invalid window option `visible`: expected a boolean"},
        {Json{{"label", "x"}, {"title", 5}}, "invalid window option `title`: expected a string"},
        {Json{{"label", "x"}, {"height", 0}}, "invalid window options: the size must be positive"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case keeps an earlier message from satisfying the comparison.
        std::string error;
        EXPECT_FALSE(fw::WindowConfig::from_json(c.options, error)) << c.options.dump();
        EXPECT_EQ(error, c.error) << c.options.dump();
    }
}

}  // namespace
