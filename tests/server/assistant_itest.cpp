// The assistant's endpoints on veko-devserver: conversations and what the answer stream keeps of
// them, roles, models with their usage, API keys (never answered in full) and generation jobs.

#include "demo_server_test.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace veko::servertest {
namespace {

// ask drives curl directly to collect a streamed reply as raw text, while messages reads the
// stored result through the ordinary client. Together they let a test compare what was streamed
// with what was kept.
class AssistantTest : public DemoServerSuite {
protected:
    // The whole stream of one question.
    static std::string ask(Client& c, const std::string& conversation, const std::string& question) {
        std::string body;
        CURL* h = curl_easy_init();
        const std::string url = server_->base_url() + "/ai/chat/message/send-stream";
        // curl does not copy the data given to CURLOPT_POSTFIELDS, so payload has to be a named
        // string that lives until the transfer is over. Setting that option also makes the request
        // a POST.
        const std::string payload = Json{{"conversationId", conversation}, {"content", question}, {"reasoningEnabled", true}}.dump();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, ("Authorization: " + kDefaultCredential).c_str());
        // The client must already be signed in, because its token is dereferenced without a check.
        // curl_slist_append copies the text, so the temporary strings may go, but the list itself
        // is needed until the transfer ends.
        headers = curl_slist_append(headers, ("token: " + *c.token()).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning anything other than s * n would make curl abort the
        // transfer.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        // Blocks until the server ends the stream. A transfer that fails leaves the body empty or
        // cut short, so callers have to judge the outcome by the text.
        curl_easy_perform(h);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        return body;
    }

    // Messages come oldest first, so a question stands directly before its answer.
    static OrderedJson messages(Client& c, const std::string& conversation) {
        return c.get("ai/chat/message/list-by-conversation-id?conversationId=" + conversation).data();
    }
};

TEST_F(AssistantTest, EveryEndpointNeedsASignedInUser) {
    Client anonymous(server_->base_url());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "ai/chat/conversation/page"}, {"POST", "ai/chat/conversation/create-my"},
             {"GET", "ai/chat-role/page"},         {"GET", "ai/model/page"},
             {"GET", "ai/api-key/page"},           {"POST", "ai/image/draw"},
             {"GET", "ai/audio/voices"},           {"POST", "im/feed/list"}}) {
        SCOPED_TRACE(path);
        // No prompt is given to ai/image/draw, yet the answer is 401 and not the 400 that an empty
        // prompt gets, so sign-in is checked before the arguments.
        EXPECT_EQ(anonymous.send(method, path).code(), 401);
    }
}

TEST_F(AssistantTest, AConversationKeepsItsQuestionsAndAnswersForItsOwnerOnly) {
    Client alice = signed_in("alice", "Alice@123");
    Client bob = signed_in("bob", "Bob@123");
    // create-my answers the bare id as its data. Role 1 belongs to the server and supplies the
    // title and system message checked below.
    const std::string id = alice.post("ai/chat/conversation/create-my", {{"roleId", "1"}}).data();
    OrderedJson conv = alice.get("ai/chat/conversation/get-my?id=" + id).data();
    EXPECT_EQ(conv["title"], "写作助手") << "a role names the conversation";
    EXPECT_EQ(conv["modelId"], "1");
    EXPECT_EQ(conv["systemMessage"], "你是一位细心的中文写作助手。");

    const std::string stream = ask(alice, id, "怎样写好开头？");
    ASSERT_NE(stream.find("event: done"), std::string::npos);
    // The answer is stored once the last byte has gone out; give the server a moment after ours.
    OrderedJson list;
    // Fetches up to 50 times with 20 ms between tries, so it waits about a second at most. The
    // list is assigned inside the condition, and the assertion after the loop sees the last one
    // fetched.
    for (int i = 0; i < 50 && (list = messages(alice, id)).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["type"], "user");
    EXPECT_EQ(list[0]["content"], "怎样写好开头？");
    EXPECT_EQ(list[1]["type"], "assistant");
    // The demo answer repeats the question, which ties the stored answer to it. The reasoning is
    // there because ask sends reasoningEnabled as true.
    EXPECT_NE(list[1]["content"].get<std::string>().find("怎样写好开头？"), std::string::npos);
    EXPECT_NE(list[1]["reasoningContent"].get<std::string>().find("先想一想"), std::string::npos);

    // Bob can neither read, change, ask in nor delete it.
    EXPECT_EQ(bob.get("ai/chat/message/list-by-conversation-id?conversationId=" + id).code(), 403);
    EXPECT_EQ(bob.send("PUT", "ai/chat/conversation/update-my", Json{{"id", id}, {"title", "x"}}.dump()).code(), 403);
    EXPECT_EQ(bob.send("DELETE", "ai/chat/conversation/delete-my?id=" + id).code(), 403);
    EXPECT_EQ(bob.post("ai/chat/message/save-generated-content", {{"conversationId", id}, {"prompt", "p"}, {"generatedContent", "g"}}).code(), 403);
    // ask returns raw text and no parsed reply, so the refusal is recognised by its code in the
    // body.
    EXPECT_NE(ask(bob, id, "偷看").find("\"code\":403"), std::string::npos);
    // Still two messages, so neither bob's refused save nor his refused question left anything
    // behind.
    EXPECT_EQ(messages(alice, id).size(), 2u);

    // Renamed and pinned, it leads alice's list.
    alice.post("ai/chat/conversation/create-my", {{"title", "另一个"}});
    ASSERT_EQ(alice.send("PUT", "ai/chat/conversation/update-my", Json{{"id", id}, {"title", "开头"}, {"pinned", true}}.dump()).code(), 200);
    // The other conversation is newer, so first place here has to come from the update and not
    // from the order of creation.
    OrderedJson page = alice.get("ai/chat/conversation/page?pageNo=1&pageSize=10").data();
    EXPECT_EQ(page["list"][0]["id"], id);
    EXPECT_EQ(page["list"][0]["title"], "开头");
    EXPECT_EQ(page["list"][0]["pinned"], true);
    // The total covers all of bob's conversations, so it holds only while he has created none on
    // this server.
    EXPECT_EQ(bob.get("ai/chat/conversation/page").data()["total"], 0);
    // The owner gets 400 for an empty title: this is a check of the value, not of the rights.
    EXPECT_EQ(alice.send("PUT", "ai/chat/conversation/update-my", Json{{"id", id}, {"title", ""}}.dump()).code(), 400);

    ASSERT_EQ(alice.send("DELETE", "ai/chat/conversation/delete-my?id=" + id).code(), 200);
    // A deleted conversation answers 404 even to its former owner, unlike the 403 a stranger gets
    // for one that exists.
    EXPECT_EQ(alice.get("ai/chat/conversation/get-my?id=" + id).code(), 404);
}

TEST_F(AssistantTest, AStoppedAnswerIsSavedOnceForItsQuestion) {
    Client alice = signed_in("alice", "Alice@123");
    const std::string id = alice.post("ai/chat/conversation/create-my", Json::object()).data();
    ask(alice, id, "第一问");
    OrderedJson list;
    // The full answer has to be stored before the partial one is sent, or there would be nothing
    // to replace.
    for (int i = 0; i < 50 && (list = messages(alice, id)).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(list.size(), 2u);
    // The client stopped late: its partial answer replaces the full one instead of adding a second.
    ASSERT_EQ(alice.post("ai/chat/message/save-generated-content", {{"conversationId", id}, {"prompt", "第一问"}, {"generatedContent", "半个答案"}}).code(), 200);
    // The prompt matches the stored question, so the count stays at two and just the answer's text
    // changes.
    list = messages(alice, id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["content"], "半个答案");
    // For a question without an answer yet it is added.
    ASSERT_EQ(alice.post("ai/chat/message/save-generated-content", {{"conversationId", id}, {"prompt", "别的"}, {"generatedContent", "另一半"}}).code(), 200);
    // The prompt matches no stored question, and the count goes from 2 to 3: the answer is added
    // alone, without a user message for its prompt.
    EXPECT_EQ(messages(alice, id).size(), 3u);
    EXPECT_EQ(alice.send("DELETE", "ai/chat/message/delete-by-conversation-id?conversationId=" + id).code(), 200);
    EXPECT_EQ(messages(alice, id).size(), 0u);
}

TEST_F(AssistantTest, RolesOfOthersAndOfTheServerCannotBeChanged) {
    Client carol = signed_in("carol", "Carol@123");
    Client dave = signed_in("dave", "Dave@123");
    EXPECT_EQ(carol.get("ai/chat-role/category-list").data(), OrderedJson::parse(R"(["写作","编程","学习","生活"])"));
    const std::string mine = carol.post("ai/chat-role/create", {{"name", "诗人"}, {"category", "写作"}, {"systemMessage", "只用诗回答"}}).data();
    OrderedJson page = carol.get("ai/chat-role/page?pageNo=1&pageSize=50").data();
    EXPECT_EQ(page["list"][0]["id"], mine) << "own roles first";
    EXPECT_EQ(page["list"][0]["own"], true);
    // The escaped category is 编程 in UTF-8. Carol's new role is in 写作, so the single hit is one she
    // did not create.
    EXPECT_EQ(carol.get("ai/chat-role/page?category=%E7%BC%96%E7%A8%8B").data()["total"], 1);
    EXPECT_EQ(dave.get("ai/chat-role/page?publicStatus=false").data()["total"], 0) << "dave does not see carol's role";

    struct Case {
        std::string who, method, path, body;
        int code;
    };
    // The codes follow one pattern: changing a role of another user or of the server gives 403, an
    // id that does not exist gives 404, and a bad value gives 400. Starting a conversation with
    // someone else's private role gives 404 instead of 403.
    const Case cases[] = {
        {"dave", "PUT", "ai/chat-role/update", Json{{"id", mine}, {"name", "x"}}.dump(), 403},
        {"dave", "DELETE", "ai/chat-role/delete?id=" + mine, "{}", 403},
        {"carol", "PUT", "ai/chat-role/update", Json{{"id", "1"}, {"name", "x"}}.dump(), 403},
        {"carol", "DELETE", "ai/chat-role/delete?id=999999", "{}", 404},
        {"carol", "POST", "ai/chat-role/create", Json{{"name", ""}}.dump(), 400},
        {"dave", "POST", "ai/chat/conversation/create-my", Json{{"roleId", mine}}.dump(), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // A reference, so the signed-in client is used and not a copy. A name other than carol
        // falls through to dave.
        Client& who = c.who == "carol" ? carol : dave;
        EXPECT_EQ(who.send(c.method, c.path, c.body).code(), c.code);
    }
    // A conversation with the role takes its system message.
    const std::string conv = carol.post("ai/chat/conversation/create-my", {{"roleId", mine}}).data();
    EXPECT_EQ(carol.get("ai/chat/conversation/get-my?id=" + conv).data()["systemMessage"], "只用诗回答");
    ASSERT_EQ(carol.send("DELETE", "ai/chat-role/delete?id=" + mine).code(), 200);
    // Deleting the role does not delete the conversations made with it; they stay readable and
    // their roleId becomes null.
    EXPECT_EQ(carol.get("ai/chat/conversation/get-my?id=" + conv).data()["roleId"], nullptr);
}

TEST_F(AssistantTest, ModelUsageGoesDownWithEveryQuestionAndStopsAtZero) {
    Client erin = signed_in("erin", "Erin@123");
    OrderedJson models = erin.get("system/model/list").data();
    ASSERT_FALSE(models.empty());
    for (const auto& m : models) EXPECT_EQ(m["type"], 1) << "only chat models are offered for conversations";
    // The starting value is read and not assumed, so the test depends neither on the configured
    // limit nor on questions asked earlier.
    const std::int64_t before = erin.get("ai/model/get-remaining-usage?id=1").data();
    const std::string conv = erin.post("ai/chat/conversation/create-my", {{"modelId", "1"}}).data();
    ask(erin, conv, "一");
    ask(erin, conv, "二");
    // Each question costs one use, so two of them give before - 2. There is no polling here, so
    // the count has to be down by the time the stream closes.
    EXPECT_EQ(erin.get("ai/model/get-remaining-usage?id=1").data(), before - 2);

    // An own model with a small limit: the server's models stay read-only.
    const std::string platform_model = erin.post("ai/platform/add-model", {{"platform", "Ollama"}, {"model", "qwen"}}).data();
    EXPECT_EQ(erin.post("ai/platform/add-model", {{"platform", "Nope"}, {"model", "x"}}).code(), 400);
    // The body has a name, model and platform, so the refusal is about who owns the model and not
    // about missing fields.
    EXPECT_EQ(erin.send("PUT", "ai/model/update", Json{{"id", "1"}, {"name", "x"}, {"model", "x"}, {"platform", "Demo"}}.dump()).code(), 403);
    EXPECT_EQ(erin.send("DELETE", "ai/model/delete?id=1").code(), 403);
    Client alice = signed_in("alice", "Alice@123");
    // Another user's model answers 404, as if it did not exist, whereas another user's API key
    // answers 403 in the test below.
    EXPECT_EQ(alice.get("ai/model/get-remaining-usage?id=" + platform_model).code(), 404) << "erin's model is hers";
    ASSERT_EQ(erin.send("DELETE", "ai/model/delete?id=" + platform_model).code(), 200);
}

TEST_F(AssistantTest, ApiKeysAreAnsweredMaskedAndAMaskedKeySentBackKeepsTheStoredOne) {
    Client bob = signed_in("bob", "Bob@123");
    const std::string secret = "sk-demo-1234567890abcdefWXYZ";
    const std::string id = bob.post("ai/api-key/create", {{"name", "我的密钥"}, {"platform", "OpenAI"}, {"apiKey", secret}}).data();
    const std::string listed = bob.get("ai/api-key/page").body;
    // Searches the whole reply and not one field, so the middle of the key may not turn up
    // anywhere in it.
    EXPECT_EQ(listed.find("1234567890"), std::string::npos) << listed;
    OrderedJson key = bob.get("ai/api-key/page").data()["list"][0];
    // The mask keeps the first three and the last four characters. This key has 28, so the 21
    // between them shrink to eight asterisks and the answer does not give away the length.
    EXPECT_EQ(key["apiKey"], "sk-********WXYZ");
    // The full key cannot be read back, so the balance serves as evidence of which key is stored.
    const double balance = bob.get("ai/api-key/balance?id=" + id).data()["balance"];

    // Sends the masked text back as a form would when just the name was edited. It must not be
    // stored as the new key.
    ASSERT_EQ(bob.send("PUT", "ai/api-key/update", Json{{"id", id}, {"name", "改名"}, {"platform", "OpenAI"}, {"apiKey", key["apiKey"]}}.dump()).code(), 200);
    EXPECT_EQ(bob.get("ai/api-key/balance?id=" + id).data()["balance"], balance) << "the stored key is unchanged";
    EXPECT_EQ(bob.get("ai/api-key/simple-list").data()[0]["name"], "改名");
    EXPECT_FALSE(bob.get("ai/api-key/simple-list").data()[0].contains("apiKey"));

    Client carol = signed_in("carol", "Carol@123");
    EXPECT_EQ(carol.get("ai/api-key/balance?id=" + id).code(), 403);
    EXPECT_EQ(carol.send("DELETE", "ai/api-key/delete?id=" + id).code(), 403);
    // An empty key is refused on creation, where there is no stored key to fall back on.
    EXPECT_EQ(bob.post("ai/api-key/create", {{"name", "空"}, {"platform", "OpenAI"}, {"apiKey", ""}}).code(), 400);
    EXPECT_EQ(bob.send("DELETE", "ai/api-key/delete?id=" + id).code(), 200);
}

TEST_F(AssistantTest, GenerationJobsRunThenFinishWithAResultOrAnError) {
    Client dave = signed_in("dave", "Dave@123");
    const std::string image = dave.post("ai/image/draw", {{"prompt", "一只猫"}, {"width", 256}, {"height", 128}}).data();
    const std::string video = dave.post("ai/video/generate", {{"prompt", "海浪"}}).data();
    const std::string audio = dave.post("ai/audio/generate", {{"prompt", "你好"}, {"voice", "robot"}}).data();
    // The /fail prefix makes the demo job end in an error after it was accepted, unlike the empty
    // prompt below, which is refused at once.
    const std::string failing = dave.post("ai/image/draw", {{"prompt", "/fail 画不出来"}}).data();
    EXPECT_EQ(dave.post("ai/image/draw", {{"prompt", ""}}).code(), 400);
    EXPECT_EQ(dave.post("ai/audio/generate", {{"prompt", "x"}, {"voice", "nobody"}}).code(), 400);
    // Status 10 means still running, so this has to be read soon after the job was created.
    EXPECT_EQ(dave.get("ai/image/my-list-by-ids?ids=" + image).data()[0]["status"], 10);

    // One fixed wait covers the four jobs. Their status is read once afterwards without a retry,
    // so a job slower than this fails the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    struct Case {
        std::string kind, id, type;
        std::size_t min_size;
    };
    // The sizes are lower bounds that rule out empty or token files; they are not the expected
    // lengths.
    for (const Case& c : {Case{"image", image, "image/png", 100}, Case{"video", video, "video/x-msvideo", 10000},
                          Case{"audio", audio, "audio/wav", 40000}}) {
        SCOPED_TRACE(c.kind);
        OrderedJson job = dave.get("ai/" + c.kind + "/my-list-by-ids?ids=" + c.id).data()[0];
        ASSERT_EQ(job["status"], 20);
        const std::string url = job["url"];
        // Keeps the part from oss/ on, without the leading slash: "X/oss/a.png" becomes
        // "oss/a.png", the relative form that send takes.
        const std::string path = url.substr(url.find("/oss/") + 1);
        // This client never signs in, so the finished media has to be readable without a token.
        Client fetch(server_->base_url());
        Reply media = fetch.send("GET", path);
        EXPECT_EQ(media.status, 200);
        EXPECT_GT(media.body.size(), c.min_size);
        EXPECT_EQ(fetch.send("GET", path).body, media.body) << "the same job gives the same bytes";
    }
    OrderedJson failed = dave.get("ai/image/my-list-by-ids?ids=" + failing).data()[0];
    EXPECT_EQ(failed["status"], 30);
    EXPECT_EQ(failed["url"], nullptr);
    // The cat and the failed job make two. The empty prompt created no job, and video and audio
    // jobs are not counted among the images.
    EXPECT_EQ(dave.get("ai/image/my-page?pageNo=1&pageSize=10").data()["total"], 2);

    Client erin = signed_in("erin", "Erin@123");
    // Ids of another user are left out of the list without an error, while deleting one is refused
    // with 403.
    EXPECT_EQ(erin.get("ai/image/my-list-by-ids?ids=" + image).data().size(), 0u);
    EXPECT_EQ(erin.send("DELETE", "ai/image/delete-my?id=" + image).code(), 403);
    EXPECT_EQ(dave.send("DELETE", "ai/image/delete-my?id=" + image).code(), 200);
    EXPECT_EQ(dave.get("ai/image/my-page").data()["total"], 1);
}

}  // namespace
}  // namespace veko::servertest
