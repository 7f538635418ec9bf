// The assistant and the feed in the real program against the stand-in server: an answer streams
// in and is stopped, and the stopped answer is what the reopened window shows; a role made in
// the settings is offered to a new conversation; a generated picture is kept on disk and shown
// from there; a post with a picture published in one account reaches a friend with a badge, and
// the friend's like and comment come back as a notification.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app_flows.h"
#include "server/server_client.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace veko;
using namespace veko::e2e;
using veko::servertest::OrderedJson;

namespace {

// Runs the real program as one account and plays the other account over HTTP, so that what one
// does can be checked from the other's side. The server is started once for the suite and sets the
// environment the program reads, so it must exist before an AppRun is made. Its data carries over
// from test to test, while each test gives the program a fresh data folder. Page checks poll
// through wait_for in the session's current window, so the right window must be switched to first.
class AssistantAndFeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<AppServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    static servertest::Client http(const std::string& account, const std::string& password) {
        servertest::Client c(server_->base_url());
        c.sign_in(account, password);
        return c;
    }

    static std::unique_ptr<AppServer> server_;
};
std::unique_ptr<AppServer> AssistantAndFeed::server_;

// A JSON string is also a valid JavaScript literal, so selectors that contain quotes can be placed
// in an expression unharmed.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// Waits for an element, then clicks it.
void press(const Session& session, const std::string& css) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its next
    // step. The check is made here because click() ignores the result of its own wait.
    ASSERT_EQ(wait_for(session, "document.querySelector(" + quoted(css) + ") !== null"), true) << "no " << css;
    click(session, css);
}

// Signs in and waits for the left bar of the main window.
std::string open_home(const Session& session, const std::string& account, const std::string& password) {
    sign_in_by_typing(session, account, password);
    std::string home = expect_home(session);
    // Both conditions are in one expression so that they hold at the same moment: the overlay is
    // gone and the entry can be clicked.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-testid='home-overlay']\") === null && "
                                "document.querySelector(\"[data-entry='robot']\") !== null",
                       30s),
              true)
        << "no left bar";
    return home;
}

// The entry name serves both as the button's attribute and as the window's label. The session is
// left in the opened window, so later steps act there; a caller that needs the main window must
// switch back.
std::string open_from_left_bar(const Session& session, const std::string& home, const std::string& entry) {
    EXPECT_TRUE(session.switch_to(home));
    press(session, "[data-entry='" + entry + "']");
    std::string window = session.wait_for_window(entry, 30s);
    EXPECT_FALSE(window.empty()) << "the " << entry << " window did not open";
    EXPECT_TRUE(session.switch_to(window));
    return window;
}

// Types into a text area of the component library.
void type_text(const Session& session, const std::string& css, const std::string& text) {
    ASSERT_EQ(wait_for(session, "document.querySelector(" + quoted(css) + ") !== null"), true) << css;
    type_into(session, css, text);
}

TEST_F(AssistantAndFeed, AStoppedAnswerIsKeptARoleIsOfferedAndAPictureIsGeneratedAndCached) {
    testsupport::TempDir data;
    // The folder is kept in a variable because the test later searches it for the cached picture.
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    const std::string home = open_home(session, "alice", "Alice@123");
    ASSERT_FALSE(home.empty());

    open_from_left_bar(session, home, "robot");
    ASSERT_EQ(wait_for(session, "location.pathname === '/welcome'"), true);
    press(session, "[data-test='welcome-start']");
    ASSERT_EQ(wait_for(session, "location.pathname === '/chat' && document.querySelector(\"[data-test='question'] textarea\") !== null"), true);

    // A slow answer, stopped while it streams.
    type_text(session, "[data-test='question'] textarea", "/slow");
    press(session, "[data-test='send']");
    // More than 20 characters while the status is still streaming means that the answer has begun
    // and can still be stopped. A missing element counts as length 0 and the wait goes on.
    ASSERT_EQ(wait_for(session, "(document.querySelector(\"[data-status='streaming'] [data-test='answer']\")?.textContent.length ?? 0) > 20"), true)
        << "no answer streamed in";
    press(session, "[data-test='stop']");
    ASSERT_EQ(wait_for(session, "document.querySelector(\"[data-status='stopped']\") !== null"), true);
    EXPECT_EQ(wait_for(session, "[...document.querySelectorAll('.n-message')].some((e) => e.textContent.includes('已停止生成'))"), true);
    // Read after the status has become stopped, so the text no longer grows and can be compared
    // exactly with the reopened window's.
    const std::string stopped =
        wait_for(session, "document.querySelector(\"[data-status='stopped'] [data-test='answer']\")?.textContent").get<std::string>();
    ASSERT_FALSE(stopped.empty());
    // The full answer repeats its middle three times; a stopped one is shorter.
    EXPECT_EQ(stopped.find("\xF0\x9F\x8E\x89"), std::string::npos) << "the answer ran to its end: " << stopped;

    // Closed and opened again, the window shows the saved part.
    press(session, "[data-testid='title-bar-close']");
    // The old window must be gone before the entry is pressed again, or the wait for a window of
    // that name could find the one that is closing.
    ASSERT_TRUE(session.wait_until_gone("robot", 20s));
    open_from_left_bar(session, home, "robot");
    ASSERT_EQ(wait_for(session, "document.querySelector('[data-conversation]') !== null"), true);
    press(session, "[data-conversation]");
    // Exact equality, so a saved answer that is shorter or longer than the one shown at the stop
    // fails. On failure the text is read once more for the message.
    EXPECT_EQ(wait_for(session, "document.querySelector(\".is-assistant [data-test='answer']\")?.textContent === " + quoted(stopped)), true)
        << wait_for(session, "document.querySelector(\".is-assistant [data-test='answer']\")?.textContent", 1s);

    // A role made in the settings is offered to a new conversation.
    press(session, "[data-test='chat-settings']");
    ASSERT_EQ(wait_for(session, "location.pathname === '/chatSettings'"), true);
    click_text(session, ".n-tabs-tab", "角色");
    press(session, "[data-test='new-role']");
    type_text(session, "[data-test='role-name'] input", "端到端诗人");
    press(session, "[data-test='save-role']");
    // Waiting for the dialog's mask to go as well matters for the next press, which the mask would
    // otherwise cover.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-role='端到端诗人']\") !== null && "
                                "document.querySelector('.n-modal-mask') === null"),
              true);
    press(session, "[data-test='new-conversation']");
    // The selector is limited to the list on the chat page, since the settings page marks its
    // roles with the same attribute.
    ASSERT_EQ(wait_for(session, "location.pathname === '/chat' && document.querySelector(\".chat__roles [data-role='端到端诗人']\") !== null"), true)
        << "the new role is not offered";
    press(session, ".chat__roles [data-role='端到端诗人']");
    EXPECT_EQ(wait_for(session, "document.querySelector('.chat__role')?.textContent === '端到端诗人'"), true);

    // A generated picture appears once its job ends, shown from the copy on disk.
    press(session, "[data-tool='/imageGeneration']");
    type_text(session, "[data-test='gen-prompt'] textarea", "海边的灯塔");
    press(session, "[data-test='gen-start']");
    // An image that failed to load is also complete, so a width above 0 is what proves that it was
    // decoded. The asset: address shows that it is not loaded from the server.
    ASSERT_EQ(wait_for(session, "(() => { const img = document.querySelector(\"[data-test='gen-image']\"); "
                                "return img && img.complete && img.naturalWidth > 0 && img.src.startsWith('asset:'); })()",
                       30s),
              true)
        << wait_for(session, "document.querySelector(\"[data-test='gen-image']\")?.src", 1s);
    bool cached = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
        const std::string name = entry.path().filename().string();
        // The file must lie exactly one folder below userData, as in userData/x/ai-image-1.png;
        // the name of the folder between is not checked.
        cached = cached || (name.starts_with("ai-image-") && name.ends_with(".png") &&
                            entry.path().parent_path().parent_path().filename() == "userData");
    }
    EXPECT_TRUE(cached) << "no ai-image- file under userData/";
}

TEST_F(AssistantAndFeed, AFriendsPostArrivesWithABadgeAndGetsALikeAndAComment) {
    servertest::Client alice = http("alice", "Alice@123");
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    const std::string home = open_home(session, "bob", "Bob@123");
    ASSERT_FALSE(home.empty());

    const std::string picture = server_->base_url() + "/oss/demo/images/chart.png";
    // Posted only after bob's main window is up, so the badge has to appear in a window that is
    // already open.
    const std::string id = alice.post("im/feed/pushFeed", {{"content", "端到端的晚霞"}, {"urls", {picture}}}).data()["id"];
    // The text must be exactly 1, so a post counted twice would fail as well.
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-badge='dynamic']\")?.textContent.trim() === '1'"), true)
        << "no badge on the feed entry";

    open_from_left_bar(session, home, "dynamic");
    // Each selector below starts with this post's id, because the shared server may hold posts of
    // other tests.
    const std::string post = "[data-feed='" + id + "']";
    ASSERT_EQ(wait_for(session, "(() => { const img = document.querySelector(" + quoted(post + " [data-test='feed-picture'] img") +
                                    "); return img && img.complete && img.naturalWidth > 0; })()"),
              true)
        << "the post or its picture did not show";
    press(session, post + " [data-test='like']");
    // The like is recognised by bob's display name among the names under the post.
    EXPECT_EQ(wait_for(session, "document.querySelector(" + quoted(post + " [data-test='likes']") + ")?.textContent.includes('李博文')"), true);
    press(session, post + " [data-test='comment']");
    type_text(session, post + " [data-test='comment-input'] input", "真好看");
    press(session, post + " [data-test='comment-send']");
    EXPECT_EQ(wait_for(session, "document.querySelector(" + quoted(post + " [data-test='feed-comment']") + ")?.textContent.includes('真好看')"), true);

    // Asked from alice's side, which shows that the like and the comment reached the server and
    // are not just drawn in bob's window. The uid is compared as a string.
    EXPECT_EQ(alice.get("im/feed/like/list?feedId=" + id).data()[0]["uid"], "10002");
    EXPECT_EQ(alice.get("im/feed/comment/all?feedId=" + id).data()[0]["content"], "真好看");
    // Seen in the feed window, the post no longer counts as new in the main window.
    ASSERT_TRUE(session.switch_to(home));
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-badge='dynamic']\") === null"), true);
}

TEST_F(AssistantAndFeed, APostWithAPictureIsPublishedAndAFriendsCommentComesBackAsANotification) {
    servertest::Client bob = http("bob", "Bob@123");
    testsupport::TempDir data;
    AppRun app(data.path());
    ASSERT_TRUE(app.ok()) << app.error();
    const Session& session = app.session;
    const std::string home = open_home(session, "alice", "Alice@123");
    ASSERT_FALSE(home.empty());
    open_from_left_bar(session, home, "dynamic");

    press(session, "[data-test='publish-open']");
    type_text(session, "[data-test='publish-text'] textarea", "端到端发布");
    // A picture as a file input receives it from a picker.
    session.execute_async(R"JS(
        const done = arguments[0];
        const canvas = document.createElement('canvas');
        canvas.width = 64; canvas.height = 48;
        const g = canvas.getContext('2d'); g.fillStyle = '#13987f'; g.fillRect(0, 0, 64, 48);
        canvas.toBlob((blob) => {
          const input = document.querySelector("[data-test='publish-file']");
          const list = new DataTransfer();
          list.items.add(new File([blob], 'green.png', { type: 'image/png' }));
          input.files = list.files;
          input.dispatchEvent(new Event('change'));
          done(true);
        }, 'image/png');
    )JS");
    // The thumbnail must be there before publishing, or the post could go out without its picture.
    ASSERT_EQ(wait_for(session, "document.querySelector('.dyn__thumb img') !== null"), true) << "the picture did not upload";
    press(session, "[data-test='publish']");
    // The width of 64 is that of the canvas drawn above, so another picture or a placeholder would
    // not pass.
    ASSERT_EQ(wait_for(session, "(() => { const img = document.querySelector(\"[data-feed] [data-test='feed-picture'] img\"); "
                                "return img && img.complete && img.naturalWidth === 64; })()"),
              true)
        << "the published post does not show its picture";

    OrderedJson posts = bob.post("im/feed/list", {{"pageSize", 10}, {"cursor", ""}}).data()["list"];
    ASSERT_FALSE(posts.empty());
    // The newest post is expected first, which matters because an earlier test may have left its
    // own post on the same server.
    ASSERT_EQ(posts[0]["content"], "端到端发布");
    ASSERT_EQ(posts[0]["urls"].size(), 1u);
    const std::string id = posts[0]["id"];
    // Sent while alice's feed window is open, so the badge, the notice and the comment below must
    // appear without the test reloading anything.
    ASSERT_EQ(bob.post("im/feed/comment/add", {{"feedId", id}, {"content", "拍得好"}}).code(), 200);

    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-test='feed-notices'] .n-badge-sup\") !== null"), true)
        << "no notification badge";
    press(session, "[data-test='feed-notices']");
    // Name and text must be found in the same notice; two notices that each hold one of them do
    // not count.
    EXPECT_EQ(wait_for(session, "[...document.querySelectorAll(\"[data-test='feed-notice']\")].some((e) => "
                                "e.textContent.includes('李博文') && e.textContent.includes('拍得好'))"),
              true);
    EXPECT_EQ(wait_for(session, "document.querySelector(\"[data-feed='" + id + "'] [data-test='feed-comment']\")?.textContent.includes('拍得好')"), true)
        << "the post's comments were not read again";
}

}  // namespace
