#include "core/text.h"

#include <gtest/gtest.h>

using namespace veko;

TEST(DisplayText, NamesLoseTheirBidirectionalControlsAndKeepEverythingElse) {
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        // "invoice" + RIGHT-TO-LEFT OVERRIDE + "gnp.sh" would read as "invoicehs.png".
        {"invoice\u202Egnp.sh", "invoicegnp.sh"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
        {"\u2066photo\u2069.jpg\u2067\u2068", "photo.jpg"},
        {"\u200Ereport\u200F.pdf\u061C", "report.pdf"},
        {"\u202E\u202E\u202E", ""},
        // Right-to-left letters, other scripts, joiners and line breaks stay.
        {"\u05E9\u05DC\u05D5\u05DD.txt", "\u05E9\u05DC\u05D5\u05DD.txt"},
        {"\u0645\u0644\u0641.png", "\u0645\u0644\u0641.png"},
        {"\u7167\u7247 2024.png", "\u7167\u7247 2024.png"},
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},
        {"first line\nsecond", "first line\nsecond"},
        {"\u2028\u202F\u2065", "\u2028\u202F\u2065"},
        // Broken UTF-8 cannot hide a control either: each bad sequence becomes U+FFFD.
        {"a\xFF" "b", "a\uFFFDb"},
        {"x\xE2\x80", "x\uFFFD"},
        {"\xE2\x80\xAE\xE2\x80", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::display_text(c.name), c.shown) << c.name;
}
