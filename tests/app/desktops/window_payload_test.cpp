// Hand-over of payloads between windows, through the command table as the pages call it.

#include "desktops/window_payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "command_table.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using fw::testing::CapturedAnswer;
using fw::testing::make_invocation;
using fw::testing::RecordingAppHandle;

// Pushes and reads go through the command handler with JSON arguments, and each answer is awaited
// before the next call. The payload store is not tied to the app object, as the concurrency test
// reaches it without one, so entries can outlive a fixture. Each test therefore uses labels of its
// own, and a new test should do the same.
class WindowPayloadTest : public ::testing::Test {
protected:
    Json call(const std::string& command, Json args) {
        auto answer = std::make_shared<CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, make_invocation(command, std::move(args), answer)));
        // The wait may end without a response. The marker string returned in that case makes the
        // caller's comparison fail instead of reading through an empty result.
        auto response = answer->wait();
        EXPECT_TRUE(response && response->ok);
        return response ? Json(response->value) : Json("<no answer>");
    }
    Json push(const std::string& label, Json payload) {
        return call("push_window_payload", {{"label", label}, {"payload", std::move(payload)}});
    }
    // With once set, the read also removes the entry; without it, the entry stays for later
    // readers.
    Json get(const std::string& label, bool once) { return call("get_window_payload", {{"label", label}, {"once", once}}); }

    RecordingAppHandle app;
};

TEST_F(WindowPayloadTest, NeverPushedAnswersNull) {
    EXPECT_EQ(get("never-pushed", false), Json(nullptr));
    EXPECT_EQ(get("never-pushed", true), Json(nullptr));
}

TEST_F(WindowPayloadTest, SecondPushAnswersTheFirst) {
    EXPECT_EQ(push("replace", {{"v", "A"}}), Json(nullptr));
    // A push answers with the payload it replaced, so the first push to a label answers null and
    // the second hands back A.
    EXPECT_EQ(push("replace", {{"v", "B"}}), (Json{{"v", "A"}}));
    EXPECT_EQ(get("replace", false), (Json{{"v", "B"}}));
}

TEST_F(WindowPayloadTest, CopiesUntilTakenOnce) {
    push("copies", Json::array({1, 2, 3}));
    EXPECT_EQ(get("copies", false), Json::array({1, 2, 3}));
    EXPECT_EQ(get("copies", false), Json::array({1, 2, 3}));
    // The taking read still answers the full payload; only the read after it finds nothing.
    EXPECT_EQ(get("copies", true), Json::array({1, 2, 3}));
    EXPECT_EQ(get("copies", false), Json(nullptr));
}

TEST_F(WindowPayloadTest, StoredNullAnswersNullAndIsRemovedByOnce) {
    push("null-entry", "earlier");
    EXPECT_EQ(push("null-entry", nullptr), Json("earlier"));
    // A stored null reads exactly like a label that was never pushed, so a reader cannot tell the
    // two apart.
    EXPECT_EQ(get("null-entry", false), Json(nullptr));
    EXPECT_EQ(get("null-entry", true), Json(nullptr));
    // The entry is gone: the next push replaces nothing.
    EXPECT_EQ(push("null-entry", 1), Json(nullptr));
}

TEST_F(WindowPayloadTest, LabelsAreCaseSensitiveAndNeedNoWindow) {
    push("home", "lower");
    push("Home", "upper");
    EXPECT_EQ(get("home", true), Json("lower"));
    EXPECT_EQ(get("Home", true), Json("upper"));
    // No window was ever opened here, so a payload can be left for a window that does not exist
    // yet.
    EXPECT_TRUE(app.window_labels().empty());
}

TEST(WindowPayloadConcurrency, OnceReadersGetThePayloadExactlyOnce) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::string label = "race-" + std::to_string(round);
        // The store is called directly here, without the command handler, so the reader threads
        // compete for the entry itself.
        ASSERT_TRUE(window_payload::push(label, round).ok());
        std::atomic<int> winners{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                auto value = window_payload::get(label, true);
                // Each reader tries to take the entry, and only a non-null answer counts as a win.
                // Round 0 pushes the number 0, which is not null and so still counts.
                if (value.ok() && !value->is_null()) {
                    EXPECT_EQ(*value, Json(round));
                    ++winners;
                }
            });
        }
        // The joins must come before the counter is read, and before the label and counter that
        // the threads hold by reference go out of scope.
        for (auto& t : readers) t.join();
        EXPECT_EQ(winners.load(), 1) << label;
    }
}

}  // namespace
}  // namespace veko
