// The stand-in server's object storage: the credential and provider answers, block store and
// join, form and PUT uploads, downloads with ranges, and the demo data's media.

#include <gtest/gtest.h>

#include <map>

#include "server_client.h"
#include "support/devserver_process.h"

namespace veko::servertest {
namespace {

using testsupport::DevServerProcess;

struct Fetched {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<std::map<std::string, std::string>*>(user)->emplace(name, value);
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

Fetched fetch(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {}) {
    static CurlGlobal global;
    CURL* c = curl_easy_init();
    Fetched out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return out;
}

std::string fmt_percent(unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    return std::string{'%', hex[c >> 4], hex[c & 15]};
}

std::string b64(const std::string& text, bool url_safe) {
    std::string out;
    static const char* std_table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(text[i]) << 16) | (std::uint8_t(text[i + 1]) << 8) | std::uint8_t(text[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += std_table[(v >> s) & 63];
    }
    if (i < text.size()) {
        std::uint32_t v = std::uint8_t(text[i]) << 16;
        if (i + 1 < text.size()) v |= std::uint8_t(text[i + 1]) << 8;
        out += std_table[v >> 18];
        out += std_table[(v >> 12) & 63];
        out += i + 1 < text.size() ? std_table[(v >> 6) & 63] : '=';
        out += '=';
    }
    if (url_safe) {
        for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

class StorageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new DevServerProcess({"--demo"}); }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        Client client(server_->base_url());
        client.sign_in("alice", "Alice@123");
        Reply reply = client.get("system/anyTenant/ossToken?scene=chat");
        ASSERT_EQ(reply.code(), 200) << reply.body;
        token_ = reply.data().at("token").get<std::string>();
        domain_ = reply.data().at("domain").get<std::string>();
    }

    std::string auth() const { return "Authorization: UpToken " + token_; }

    std::string block(const std::string& bytes) {
        auto r = fetch("POST", domain_ + "/mkblk/" + std::to_string(bytes.size()), bytes, {auth()});
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body).at("ctx").get<std::string>();
    }

    static DevServerProcess* server_;
    std::string token_, domain_;
};

DevServerProcess* StorageTest::server_ = nullptr;

TEST_F(StorageTest, CredentialAndProviderAnswers) {
    Client client(server_->base_url());
    client.sign_in("bob", "Bob@123");
    Reply reply = client.get("system/anyTenant/ossToken?scene=avatar&fileName=me.png");
    ASSERT_EQ(reply.code(), 200);
    const OrderedJson data = reply.data();
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "domain", "storagePrefix", "region"}));
    EXPECT_EQ(reply.data()["domain"], server_->base_url() + "/oss");
    EXPECT_EQ(reply.data()["storagePrefix"], "avatar");
    EXPECT_EQ(client.get("system/anyTenant/storage/provider").data(), (OrderedJson{{"provider", "qiniu"}}));

    client.clear_token();
    EXPECT_EQ(client.get("system/anyTenant/ossToken").code(), 401);

    DevServerProcess minio({"--demo", "--storage-provider", "minio"});
    Client other(minio.base_url());
    other.sign_in("bob", "Bob@123");
    auto ready = other.get("system/anyTenant/ossToken?scene=chat&fileName=a%20b.png").data();
    EXPECT_EQ(other.get("system/anyTenant/storage/provider").data()["provider"], "minio");
    const std::string key = ready.at("objectKey").get<std::string>();
    EXPECT_TRUE(key.rfind("chat/", 0) == 0 && key.ends_with("_a b.png")) << key;
    EXPECT_EQ(ready.at("downloadUrl").get<std::string>().find(' '), std::string::npos);
    auto put = fetch("PUT", ready.at("uploadUrl").get<std::string>(), "bytes!", {"Content-Type: image/png"});
    EXPECT_EQ(put.status, 200) << put.body;
    auto got = fetch("GET", ready.at("downloadUrl").get<std::string>());
    EXPECT_EQ(got.body, "bytes!");
    EXPECT_EQ(got.headers["content-type"], "image/png");
}

TEST_F(StorageTest, BlocksJoinUnderEitherBase64Alphabet) {
    for (bool url_safe : {true, false}) {
        SCOPED_TRACE(url_safe ? "URL-safe" : "standard");
        // "???>>>" encodes with "/" and "+" in the standard alphabet.
        const std::string key = std::string("chat/k/???>>>") + (url_safe ? "1" : "2");
        auto a = block("first-"), b = block("second");
        auto r = fetch("POST", domain_ + "/mkfile/12/key/" + b64(key, url_safe), a + "," + b,
                       {auth(), "Content-Type: text/plain"});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Json::parse(r.body)["key"], key);
        auto got = fetch("GET", domain_ + "/chat/k/%3F%3F%3F%3E%3E%3E" + (url_safe ? "1" : "2"));
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "first-second");
        // A joined block is gone.
        EXPECT_EQ(fetch("POST", domain_ + "/mkfile/6/key/" + b64("chat/again", true), a, {auth()}).status, 400);
    }
    auto empty = fetch("POST", domain_ + "/mkfile/0/key/" + b64("chat/empty.txt", true), "", {auth()});
    EXPECT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(fetch("GET", domain_ + "/chat/empty.txt").body, "");
}

TEST_F(StorageTest, RefusedUploads) {
    auto ctx = block("abc");
    struct Case {
        std::string title;
        std::string method, path, body;
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Case> cases = {
        {"block without a credential", "POST", "/mkblk/3", "abc", {}, 401},
        {"block with a forged credential", "POST", "/mkblk/3", "abc", {"Authorization: UpToken x:y"}, 401},
        {"block of another length", "POST", "/mkblk/4", "abc", {auth()}, 400},
        {"block over 4 MiB", "POST", "/mkblk/4194305", "abc", {auth()}, 400},
        {"join of the wrong size", "POST", "/mkfile/4/key/" + b64("chat/x", true), ctx, {auth()}, 400},
        {"join of an unknown block", "POST", "/mkfile/3/key/" + b64("chat/x", true), "0123", {auth()}, 400},
        {"join without a key", "POST", "/mkfile/3", ctx, {auth()}, 400},
        {"join without a credential", "POST", "/mkfile/3/key/" + b64("chat/x", true), ctx, {}, 401},
        {"join outside the credential's prefix", "POST", "/mkfile/3/key/" + b64("avatar/x", true), ctx, {auth()}, 403},
        {"PUT without a credential", "PUT", "/some/key", "abc", {}, 401},
        {"PUT outside the credential's prefix", "PUT", "/avatar/a.png?token=" + token_, "abc", {}, 403},
        {"PUT over a demo object", "PUT", "/demo/avatars/alice.png?token=" + token_, "abc", {}, 403},
        {"PUT of the bare prefix", "PUT", "/chat/?token=" + token_, "abc", {}, 403},
        {"form without a body", "POST", "", "", {auth()}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto r = fetch(c.method, domain_ + c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(Json::parse(r.body).contains("error")) << r.body;
    }
}

TEST_F(StorageTest, FormUpload) {
    const std::string boundary = "----vekoform";
    auto form = [&](const std::string& token) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n--" +
               boundary + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nchat/form.bin\r\n--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"form.bin\"\r\n"
               "Content-Type: application/x-demo\r\n\r\n" +
               std::string("a\r\n--b\0c", 9) + "\r\n--" + boundary + "--\r\n";
    };
    const std::string type = "Content-Type: multipart/form-data; boundary=" + boundary;
    auto r = fetch("POST", domain_, form(token_), {type});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["key"], "chat/form.bin");
    auto got = fetch("GET", domain_ + "/chat/form.bin");
    EXPECT_EQ(got.body, std::string("a\r\n--b\0c", 9));
    EXPECT_EQ(got.headers["content-type"], "application/x-demo");
    EXPECT_EQ(fetch("POST", domain_, form("forged"), {type}).status, 401);
}

TEST_F(StorageTest, LargePutStreamsPastTheRequestLimit) {
    std::string bytes(20 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    auto r = fetch("PUT", domain_ + "/chat/big/file.bin?token=" + token_, bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = fetch("GET", domain_ + "/chat/big/file.bin");
    EXPECT_TRUE(got.body == bytes) << got.body.size();
    // The messaging API keeps its limit.
    Client client(server_->base_url());
    EXPECT_EQ(client.send("POST", "oauth/anyTenant/login", std::string(9 * 1024 * 1024, ' ')).status, 413);
}

TEST_F(StorageTest, DownloadsWithRanges) {
    ASSERT_EQ(fetch("PUT", domain_ + "/chat/r/digits.txt?token=" + token_, "0123456789").status, 200);
    const std::string url = domain_ + "/chat/r/digits.txt";
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string content_range;
    };
    const std::vector<Case> cases = {
        {"", 200, "0123456789", ""},
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"lines=1-2", 200, "0123456789", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> headers;
        if (!c.range.empty()) headers.push_back("Range: " + c.range);
        auto r = fetch("GET", url, "", headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers["content-range"], c.content_range);
        EXPECT_EQ(r.headers["accept-ranges"], "bytes");
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << "no object is readable by any site";
        auto from_app = fetch("GET", url, "", {"Origin: veko://localhost"});
        EXPECT_EQ(from_app.headers["access-control-allow-origin"], "veko://localhost") << "the application reads objects";
        auto from_site = fetch("GET", url, "", {"Origin: https://evil.example"});
        EXPECT_EQ(from_site.headers.count("access-control-allow-origin"), 0u);
    }
    auto head = fetch("HEAD", url);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], "10");
    EXPECT_EQ(head.body, "");
    // The connection stays usable after HEAD: a second exchange on a new handle still works.
    EXPECT_EQ(fetch("GET", url).body, "0123456789");
    EXPECT_EQ(fetch("GET", domain_ + "/chat/r/none.txt").status, 404);
}

// Any user could overwrite any object (another user's upload, everyone's avatars): a key that
// another user stored is refused, whichever way it is uploaded; the owner may replace it.
TEST_F(StorageTest, AnotherUsersObjectCannotBeOverwritten) {
    ASSERT_EQ(fetch("PUT", domain_ + "/chat/owned/photo.png?token=" + token_, "alice's", {"Content-Type: image/png"}).status, 200);

    Client bob(server_->base_url());
    bob.sign_in("bob", "Bob@123");
    const std::string bob_token = bob.get("system/anyTenant/ossToken?scene=chat").data().at("token").get<std::string>();
    auto put = fetch("PUT", domain_ + "/chat/owned/photo.png?token=" + bob_token, "bob's");
    EXPECT_EQ(put.status, 403) << put.body;

    auto bob_block = fetch("POST", domain_ + "/mkblk/5", "bob's", {"Authorization: UpToken " + bob_token});
    ASSERT_EQ(bob_block.status, 200);
    auto join = fetch("POST", domain_ + "/mkfile/5/key/" + b64("chat/owned/photo.png", true),
                      Json::parse(bob_block.body).at("ctx").get<std::string>(), {"Authorization: UpToken " + bob_token});
    EXPECT_EQ(join.status, 403) << join.body;

    const std::string boundary = "----vekoform";
    auto form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + bob_token + "\r\n--" +
                boundary + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nchat/owned/photo.png\r\n--" +
                boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n\r\nbob's\r\n--" +
                boundary + "--\r\n";
    EXPECT_EQ(fetch("POST", domain_, form, {"Content-Type: multipart/form-data; boundary=" + boundary}).status, 403);
    EXPECT_EQ(fetch("GET", domain_ + "/chat/owned/photo.png").body, "alice's");

    // The owner replaces her own object.
    EXPECT_EQ(fetch("PUT", domain_ + "/chat/owned/photo.png?token=" + token_, "alice's new", {"Content-Type: image/png"}).status, 200);
    EXPECT_EQ(fetch("GET", domain_ + "/chat/owned/photo.png").body, "alice's new");
    // A scene that names no folder of its own is not handed out.
    EXPECT_EQ(bob.get("system/anyTenant/ossToken?scene=demo").code(), 400);
    EXPECT_EQ(bob.get("system/anyTenant/ossToken?scene=..%2Fdemo").code(), 400);
}

// Objects come from the server's own origin: an uploaded page or picture with script must not
// run there, and nothing may be guessed into one.
TEST_F(StorageTest, UploadsAreNeverServedAsPages) {
    struct Case {
        const char* key;
        const char* sent_type;
        const char* served_type;
        bool attachment;
    } cases[] = {
        {"chat/t/page.html", "text/html", "application/octet-stream", true},
        {"chat/t/pic.svg", "image/svg+xml", "application/octet-stream", true},
        {"chat/t/data.xml", "application/xml; charset=utf-8", "application/octet-stream", true},
        {"chat/t/x.xhtml", "application/xhtml+xml", "application/octet-stream", true},
        {"chat/t/app.js", "text/javascript", "application/octet-stream", true},
        {"chat/t/photo.png", "image/png", "image/png", false},
        {"chat/t/notes.txt", "text/plain; charset=utf-8", "text/plain; charset=utf-8", false},
        {"chat/t/report.pdf", "application/pdf", "application/pdf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(fetch("PUT", domain_ + "/" + c.key + "?token=" + token_, "<script>alert(1)</script>",
                        {std::string("Content-Type: ") + c.sent_type}).status, 200);
        auto got = fetch("GET", domain_ + "/" + c.key);
        EXPECT_EQ(got.headers["content-type"], c.served_type);
        EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(got.headers.count("content-disposition") == 1, c.attachment);
        EXPECT_EQ(got.headers.count("access-control-allow-origin"), 0u);
    }
}

TEST_F(StorageTest, DemoMediaAsTheDemoMessagesDescribeThem) {
    struct Case {
        std::string key;
        std::string type;
        std::string magic;
        std::size_t size;  // 0: not declared
    };
    const std::vector<Case> cases = {
        {"images/whiteboard.jpg", "image/jpeg", "\xFF\xD8\xFF", 384221},
        {"images/mountain-view.jpg", "image/jpeg", "\xFF\xD8\xFF", 812004},
        {"images/login-mockup.png", "image/png", "\x89PNG", 204817},
        {"images/team-lunch.jpg", "image/jpeg", "\xFF\xD8\xFF", 451390},
        {"images/chart.png", "image/png", "\x89PNG", 58230},
        {"images/cat.webp", "image/webp", "RIFF", 96512},
        {"files/123/需求说明 v3.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "PK",
         245760},
        {"files/9/release-notes.pdf", "application/pdf", "%PDF", 1048576},
        {"files/77/徒步路线.gpx", "application/gpx+xml", "<?xml", 18230},
        {"files/5/budget-2024.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "PK", 73216},
        {"files/1/screenshots.zip", "application/zip", "PK", 5242880},
        {"files/42/会议纪要.txt", "text/plain; charset=utf-8", "", 2048},
        {"avatars/alice.png", "image/png", "\x89PNG", 0},
        {"avatars/group-30001.png", "image/png", "\x89PNG", 0},
    };
    const std::string base = server_->base_url() + "/oss/demo/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string url = base;
        for (unsigned char ch : c.key) {
            if (ch == ' ' || ch >= 0x80) url += fmt_percent(ch);
            else url += static_cast<char>(ch);
        }
        auto r = fetch("GET", url);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], c.type);
        EXPECT_EQ(r.body.rfind(c.magic, 0), 0u);
        if (c.size) EXPECT_EQ(r.body.size(), c.size);
        if (c.size) EXPECT_EQ(fetch("GET", url).body, r.body);
    }
    EXPECT_EQ(fetch("GET", base + "images/none.png").status, 404);
    EXPECT_EQ(fetch("GET", base + "avatars/nobody.png").status, 404);
}

}  // namespace
}  // namespace veko::servertest
