/*
 * Compares whole strings for the two texts an error yields: the one-line display and the debug
 * form that lists the causes below it.
 */
#include "common/common_error.h"

#include <gtest/gtest.h>

using veko::CommonError;
using veko::DbError;

TEST(CommonError, DisplayTexts) {
    // Handed to wrap directly, this adds its bare message; turned into a CommonError first, it
    // brings the "Database error: " prefix along.
    DbError db{"no such table: im_message", 1, {}};
    struct Case {
        CommonError error;
        const char* display;
    } cases[] = {
        {CommonError(db), "Database error: no such table: im_message"},
        {CommonError::wrap("Failed to query message count", db), "Failed to query message count: no such table: im_message"},
        {CommonError::request("boom"), "Request error: boom"},
        {CommonError::request(""), "Request error: "},
        {CommonError::token_expired(), "Token expired"},
        {CommonError::general("Message not found"), "Message not found"},
        {CommonError::wrap("Failed to create request client",
                           CommonError::general("Failed to create HTTP client: bad header")),
         "Failed to create request client: Failed to create HTTP client: bad header"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// A database error lists its own message as a cause, and wrapping puts one more level in front,
// each under its own "Caused by:". Errors made from text alone have no causes, so their debug form
// equals their display.
TEST(CommonError, DebugFormListsCauses) {
    DbError db{"database is locked", 5, {}};
    EXPECT_EQ(CommonError(db).debug(), "Database error: database is locked\n\nCaused by:\n\tdatabase is locked\n");
    auto wrapped = CommonError::wrap("Failed to save", CommonError(db));
    EXPECT_EQ(wrapped.debug(),
              "Failed to save: Database error: database is locked\n\n"
              "Caused by:\n\tDatabase error: database is locked\n"
              "Caused by:\n\tdatabase is locked\n");
    EXPECT_EQ(CommonError::request("x").debug(), "Request error: x");
    EXPECT_EQ(CommonError::token_expired().debug(), "Token expired");
    EXPECT_EQ(CommonError::general("plain").debug(), "plain");
}
