// The block upload and the streamed PUT upload against the real stand-in server's object storage
// (and, for replies that server never gives, a scripted peer): progress, the stored bytes, keys,
// refusals and the texts the page receives.

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <thread>

#include "command/upload_command.h"
#include "command_table.h"
#include "common/base64.h"
#include "im_request_client.h"
#include "support/devserver_process.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

using namespace veko;
using fw::testing::CapturedAnswer;
using fw::testing::make_invocation;
using fw::testing::RecordingAppHandle;
using testsupport::DevServerProcess;
using testsupport::ScopedEnv;
using testsupport::ScriptedHttpServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedRequest;
using testsupport::TempDir;

namespace {

// The block size these tests expect: a file of kMiB4 + 1 bytes goes out as one block of 4194304
// bytes and one of 1. It is 64 bits wide like the progress counts, so products such as 5 * kMiB4
// keep their type.
constexpr std::uint64_t kMiB4 = 4194304;

// The standard fixes the mt19937 sequence, so the same size and seed give the same bytes on each
// run. Keeping the low 8 bits of a draw lets zero bytes and bytes above 127 appear, which text
// handling on the way would damage.
std::string make_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// upload that follows reads the complete file. An earlier file of the same name is replaced.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Two lower case digits for each of the 16 digest bytes, the form in which deduplicated keys carry
// the digest. Empty input gives d41d8cd98f00b204e9800998ecf8427e, the literal used for the empty
// file below.
std::string md5_hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

// A libcurl write callback. One body may arrive in several pieces, hence the append, and returning
// anything but the full piece size would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// GET of a download address: status and body.
std::pair<long, std::string> download(std::string url) {
    // Keys end with the file's own name, such as "photo 1.bin", and a blank may not stand in a
    // request line. Only blanks are replaced; the loop ends because the replacement contains none.
    for (std::size_t at; (at = url.find(' ')) != std::string::npos;) url.replace(at, 1, "%20");
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    long status = 0;
    // The status stays 0 when the transfer itself fails, so a check for 200 fails as well. A reply
    // such as 404 still counts as CURLE_OK here and comes back with its own status.
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return {status, body};
}

// One progress report: bytes sent so far, not the size of the last block, and the size of the
// whole file. The comparison lets a test match the whole sequence of reports at once.
struct Progress {
    std::uint64_t done;
    std::uint64_t total;
    bool operator==(const Progress&) const = default;
};

// Lets a failed comparison print reports as, for example, 4194304/4194305 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Progress& p) { return os << p.done << "/" << p.total; }

// One command call through the table, answered on the runtime; progress recorded on channel 7.
struct Call {
    // A reference, so the handle must outlive the Call.
    RecordingAppHandle& app;
    fw::InvokeResponse response;
    std::vector<Progress> progress;

    // Sends the command through the same table the page's calls use, blocks until the answer
    // arrives and only then collects the progress messages. The returned Call therefore holds both
    // the answer and the reports of the upload.
    static Call run(RecordingAppHandle& app, const std::string& command, Json args) {
        // The 7 here must agree with the 7 given to channel_messages below; with different numbers
        // the progress list would stay empty.
        args["onProgress"] = "__CHANNEL__:7";
        auto answer = std::make_shared<CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, make_invocation(command, std::move(args), answer, "home", app.channel_recorder())));
        // With no answer within 120 seconds the call turns into a failed response with the text
        // "no answer", so a hanging upload shows up as an ordinary test failure.
        auto response = answer->wait(std::chrono::seconds(120));
        Call call{app, response.value_or(fw::InvokeResponse{false, "no answer"}), {}};
        for (const auto& m : app.channel_messages(7)) {
            // Comparing the whole text catches an additional key in the message, which reading the
            // two fields alone would pass over.
            EXPECT_EQ(m.message.dump(), fmt::format(R"({{"progressTotal":{},"total":{}}})",
                                                    m.message.at("progressTotal").get<std::uint64_t>(),
                                                    m.message.at("total").get<std::uint64_t>()));
            call.progress.push_back({m.message.at("progressTotal").get<std::uint64_t>(),
                                     m.message.at("total").get<std::uint64_t>()});
        }
        return call;
    }
    // A string comes back without JSON quotes, so error texts can be compared as the page would
    // show them; any other value comes back as JSON text.
    std::string text() const { return response.value.is_string() ? response.value.get<std::string>() : response.value.dump(); }
};

// A signed-in user's upload credential from the stand-in server.
struct Credential {
    Json data;
    // A missing key or a value that is not a string throws, which ends the test at the credential
    // instead of sending an empty token or address.
    std::string str(const char* key) const { return data.at(key).get<std::string>(); }
};

// Signs in first and then asks for the upload token with the same client. The params choose what
// the credential is good for: the scene decides the key prefix, and fileName is given where a
// ready upload address is wanted.
Credential storage_credential(const DevServerProcess& server, const Json& params = Json{{"scene", "chat"}}) {
    Settings settings;
    settings.backend = {server.base_url(), server.base_url() + "/websocket", "veko_pc", "veko_pc_secret"};
    auto client = create_request_client(settings);
    EXPECT_TRUE(client.ok());
    auto signed_in = client->request(UrlKind::Login, OrderedJson{{"account", "alice"}, {"password", "Alice@123"}});
    EXPECT_TRUE(signed_in.ok() && signed_in->has_value());
    // Has to be set before the next request, which is made as the signed-in user. The two stars
    // unwrap first the result and then the optional inside it.
    client->token = (**signed_in).at("token").get<std::string>();
    auto reply = client->request(UrlKind::GetQiniuToken, std::nullopt, params);
    EXPECT_TRUE(reply.ok() && reply->has_value()) << (reply.ok() ? "no data" : reply.error());
    return Credential{**reply};
}

// Server process and credential are created once for the suite and shared by its tests, which
// saves a start and a sign-in for each. The temporary directory and the app handle are ordinary
// members, so each test gets new ones.
class BlockUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new DevServerProcess({"--demo"});
        credential_ = new Credential(storage_credential(*server_));
    }
    static void TearDownTestSuite() {
        delete credential_;
        delete server_;
    }

    // The least a block upload needs. Tests add to the returned object or overwrite entries in it,
    // for example the token when the key must lie under another prefix.
    Json args(const std::filesystem::path& path) const {
        return Json{{"path", path.string()}, {"token", credential_->str("token")}, {"domain", credential_->str("domain")}};
    }

    static DevServerProcess* server_;
    static Credential* credential_;
    TempDir dir_;
    RecordingAppHandle app_;
};

DevServerProcess* BlockUploadTest::server_ = nullptr;
Credential* BlockUploadTest::credential_ = nullptr;

TEST_F(BlockUploadTest, StoresEveryByteAndReportsEachBlock) {
    struct Case {
        std::size_t size;
        std::vector<std::uint64_t> steps;
    };
    // Steps are running totals. An empty file reports nothing, a file of exactly one block reports
    // once, and one byte more adds a second report: 4194304, then 4194305.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {1}},
        {kMiB4, {kMiB4}},
        {kMiB4 + 1, {kMiB4, kMiB4 + 1}},
        {5 * kMiB4, {kMiB4, 2 * kMiB4, 3 * kMiB4, 4 * kMiB4, 5 * kMiB4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        RecordingAppHandle app;
        // The size doubles as the seed, so the contents of the cases differ and a mixed-up object
        // would not compare equal.
        const std::string bytes = make_bytes(c.size, static_cast<unsigned>(c.size));
        const auto path = dir_ / ("photo " + std::to_string(c.size) + ".bin");
        write_file(path, bytes);
        Json a = args(path);
        // Set in each case although only files above one block take it: up to 4194304 bytes the
        // key still starts with "chat/", as the prefix check below shows.
        a["storagePrefix"] = "big";
        // A credential names the one prefix its keys lie under: "big" for the files above a block.
        if (c.size > kMiB4) a["token"] = storage_credential(*server_, Json{{"scene", "big"}}).str("token");
        auto call = Call::run(app, "qiniu_upload_resumable", a);
        ASSERT_TRUE(call.response.ok) << call.text();

        std::vector<Progress> expected;
        for (auto step : c.steps) expected.push_back({step, c.size});
        EXPECT_EQ(call.progress, expected);

        const std::string key = call.response.value.get<std::string>();
        const std::string prefix = c.size > kMiB4 ? "big/" : "chat/";
        EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
        // Only the end of the key is fixed: an underscore and the file name with its blank kept.
        // The part before it differs from upload to upload.
        EXPECT_TRUE(key.ends_with("_photo " + std::to_string(c.size) + ".bin")) << key;
        auto [status, stored] = download(credential_->str("domain") + "/" + key);
        EXPECT_EQ(status, 200);
        // Compared inside EXPECT_TRUE so that a mismatch prints the stored size and not up to 20
        // MiB of binary data.
        EXPECT_TRUE(stored == bytes) << "stored object differs (" << stored.size() << " bytes)";
    }
}

TEST_F(BlockUploadTest, DeduplicatedKeysFollowTheContent) {
    const std::string bytes = make_bytes(3000, 5);
    // The same bytes under two folders and two names must give one key. The double extension shows
    // that only the part after the last dot, ".JPG", is kept, with its case unchanged.
    write_file(dir_ / "a" / "photo.final.JPG", bytes);
    write_file(dir_ / "b" / "copy.final.JPG", bytes);
    // The name ends in a dot, so the extension is empty but the dot remains at the end of the key.
    write_file(dir_ / "empty.", "");
    // One byte above a block, so it goes up in two blocks and gets a name-based key even with
    // deduplication and an account given.
    write_file(dir_ / "big.png", make_bytes(kMiB4 + 1, 6));

    struct Case {
        std::string title;
        std::filesystem::path path;
        Json extra;
        std::string key;  // "" → scene/ms_name
    };
    const std::vector<Case> cases = {
        {"same content", dir_ / "a" / "photo.final.JPG", {{"enableDeduplication", true}, {"account", "alice"}},
         "chat/alice/" + md5_hex(bytes) + ".JPG"},
        {"same content, other name", dir_ / "b" / "copy.final.JPG", {{"enableDeduplication", true}, {"account", "alice"}},
         "chat/alice/" + md5_hex(bytes) + ".JPG"},
        // A credential names the scene its keys lie under.
        {"empty file, ext after the last dot", dir_ / "empty.",
         {{"enableDeduplication", true}, {"account", "alice"}, {"scene", "emoji"},
          {"token", storage_credential(*server_, Json{{"scene", "emoji"}}).str("token")}},
         "emoji/alice/d41d8cd98f00b204e9800998ecf8427e."},
        {"no account, no digest", dir_ / "a" / "photo.final.JPG", {{"enableDeduplication", true}}, ""},
        {"two blocks never deduplicate", dir_ / "big.png",
         {{"enableDeduplication", true}, {"account", "alice"}, {"storagePrefix", ""}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RecordingAppHandle app;
        Json a = args(c.path);
        // Entries of the case win over the defaults, which is how the emoji case replaces the
        // token along with the scene.
        a.update(c.extra);
        auto call = Call::run(app, "qiniu_upload_resumable", a);
        ASSERT_TRUE(call.response.ok) << call.text();
        const std::string key = call.response.value.get<std::string>();
        if (!c.key.empty()) {
            EXPECT_EQ(key, c.key);
        } else {
            const std::string name = c.path.filename().string();
            EXPECT_TRUE(key.rfind("chat/", 0) == 0 && key.ends_with("_" + name)) << key;
            // The search starts at 5, just behind "chat/". Finding no further slash proves that no
            // account folder was put into the key.
            EXPECT_EQ(key.find('/', 5), std::string::npos) << key;
        }
        EXPECT_EQ(download(credential_->str("domain") + "/" + key).first, 200);
    }
}

TEST_F(BlockUploadTest, RefusedCredentialEndsTheUploadAtTheFirstBlock) {
    write_file(dir_ / "f.bin", make_bytes(10, 1));
    Json a = args(dir_ / "f.bin");
    // The path and domain stay valid, so the token is the only reason for the refusal.
    a["token"] = "forged";
    auto call = Call::run(app_, "qiniu_upload_resumable", a);
    EXPECT_FALSE(call.response.ok);
    EXPECT_EQ(call.text(), R"(mkblk failed with status 401 Unauthorized: {"error":"bad upload token"})");
    // A block is reported only once the service has accepted it, so a refused first block leaves
    // no progress at all.
    EXPECT_TRUE(call.progress.empty());
}

TEST_F(BlockUploadTest, LocalFailuresComeBeforeAnyRequest) {
    // Both variables are set before the calls so that AppCache and AppData resolve to com.veko.pc
    // inside the temporary directory and not to the user's own folders.
    ScopedEnv cache("XDG_CACHE_HOME", (dir_ / "cache").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").c_str());
    write_file(dir_ / "cache" / "com.veko.pc" / "a" / "b.png", "png!");
    write_file(dir_ / "data" / "com.veko.pc" / "c.txt", "txt");
    write_file(dir_ / "outside.txt", "secret");
    std::filesystem::create_directories(dir_ / "cache" / "com.veko.pc" / "links");
    // The link's own path lies inside the base and only its target lies outside. Comparing path
    // texts would let it through; the link has to be resolved before the check.
    std::filesystem::create_symlink(dir_ / "outside.txt", dir_ / "cache" / "com.veko.pc" / "links" / "out.txt");

    struct Case {
        std::string title;
        Json path;
        Json base_dir;
        std::string error;  // "" → uploads
    };
    // The accepted spellings of baseDir are separate words, not a comparison without case:
    // "appCache" and "app_data" work, "appdata" is refused. With an absolute path the same
    // "appdata" does no harm because the base is not consulted.
    const std::vector<Case> cases = {
        {"AppCache relative", "a/b.png", "AppCache", ""},
        {"appCache", "a/b.png", "appCache", ""},
        {"app_data", "c.txt", "app_data", ""},
        {"all lower case", "a/b.png", "appdata", "Unsupported baseDir: appdata, expected AppCache/AppData"},
        {"absolute path ignores baseDir", (dir_ / "outside.txt").string(), "appdata", ""},
        {"climbs out of the base", "../../outside.txt", "AppCache",
         "Failed to resolve file path: ../../outside.txt is outside the AppCache directory"},
        {"link out of the base", "links/out.txt", "AppCache",
         "Failed to resolve file path: links/out.txt is outside the AppCache directory"},
        {"no file name", (dir_ / "..").string(), nullptr, "Failed to determine file name"},
        {"empty path", "", nullptr, "Failed to determine file name"},
        {"missing file", (dir_ / "nothing.bin").string(), nullptr,
         "Failed to open file: No such file or directory (os error 2)"},
        {"a directory", dir_.path().string(), nullptr, "Failed to read file: Is a directory (os error 21)"},
        {"a named pipe", (dir_ / "pipe").string(), nullptr, "Failed to open file: not a regular file"},
    };
    // Nobody writes to this pipe, and a plain blocking open for reading would wait for a writer.
    // The case passes only if the command recognises the file type without getting stuck.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RecordingAppHandle app;
        // Only token and domain are of use here; the path "x" is replaced at once. A null baseDir
        // stands for a call without a base.
        Json a = args("x");
        a["path"] = c.path;
        a["baseDir"] = c.base_dir;
        auto call = Call::run(app, "qiniu_upload_resumable", a);
        if (c.error.empty()) {
            EXPECT_TRUE(call.response.ok) << call.text();
        } else {
            EXPECT_FALSE(call.response.ok);
            EXPECT_EQ(call.text(), c.error);
        }
    }
}

// ---- a scripted object store --------------------------------------------------------------------

TEST(BlockUploadWire, RequestsRepliesAndKeyEncoding) {
    TempDir dir;
    // A name whose key encodes with "+" and "/" in the standard alphabet.
    const std::string name = "~~~>>>???.bin";
    // Two blocks, so a successful upload makes exactly three requests: two mkblk and one mkfile.
    write_file(dir / name, make_bytes(kMiB4 + 1, 3));

    // The first block always gets status 200; mkblk_status_second applies to the second alone, so
    // a refusal can be tried after one block has already gone through.
    struct Case {
        std::string title;
        std::string mkblk_reply;
        int mkblk_status_second = 200;
        std::string mkfile_reply;
        std::string expect;  // the answer, "=key" for the built key, or the error text
        bool ok;
    };
    // The first four cases fix which replies are accepted: a ctx by name or as the sole array
    // element, and a key that is null or absent, which leaves the built key in force. A key named
    // by the service replaces the built one in the answer.
    const std::vector<Case> cases = {
        {"ctx with more keys; key null", R"({"ctx":"c","offset":1})", 200, R"({"key":null})", "=key", true},
        {"ctx array; empty reply object", R"(["c"])", 200, R"({})", "=key", true},
        {"other keys only", R"({"ctx":"c"})", 200, R"({"hash":"h"})", "=key", true},
        {"the service names the key", R"({"ctx":"c"})", 200, R"({"key":"other/name"})", "other/name", true},
        {"ctx a number", R"({"ctx":5})", 200, "{}",
         "Failed to parse mkblk response: error decoding response body: invalid type: integer `5`, expected a string",
         false},
        {"ctx null", R"({"ctx":null})", 200, "{}",
         "Failed to parse mkblk response: error decoding response body: invalid type: null, expected a string", false},
        {"ctx missing", R"({})", 200, "{}",
         "Failed to parse mkblk response: error decoding response body: missing field `ctx`", false},
        {"ctx twice", R"({"ctx":"a","ctx":"b"})", 200, "{}",
         "Failed to parse mkblk response: error decoding response body: duplicate field `ctx`", false},
        {"second block refused", R"({"ctx":"c"})", 401, "{}", "mkblk failed with status 401 Unauthorized: expired",
         false},
        {"join refused with an odd status", R"({"ctx":"c"})", 200, "!599",
         "mkfile failed with status 599 <unknown status code>: nope", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Counts the blocks of this case only. The handler holds it by reference, so it is
        // declared before the peer and outlives it.
        int blocks = 0;
        ScriptedHttpServer peer([&](const ScriptedRequest& r) {
            if (r.path.find("/mkblk/") != std::string::npos) {
                ++blocks;
                if (blocks == 2 && c.mkblk_status_second != 200) return ScriptedReply::json("expired", c.mkblk_status_second);
                return ScriptedReply::json(c.mkblk_reply);
            }
            // "!599" is a marker of this table for a refused join, not a reply body.
            if (c.mkfile_reply == "!599") return ScriptedReply::json("nope", 599);
            return ScriptedReply::json(c.mkfile_reply);
        });
        RecordingAppHandle app;
        fw::Channel progress(7, app.channel_recorder());
        upload::ResumableArgs a;
        a.path = (dir / name).string();
        a.token = "tok";
        // The slashes at the end must be dropped before the operation is appended: "/up//" leads
        // to "/up/mkblk/4194304" below.
        a.domain = peer.base_url() + "/up//";
        a.storage_prefix = "P";
        auto result = upload::qiniu_upload_resumable(app, a, progress);
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result->dump() : result.error());

        auto requests = peer.requests();
        std::vector<ScriptedRequest> joins;
        for (const auto& r : requests) {
            if (r.path.find("/mkfile/") != std::string::npos) joins.push_back(r);
        }
        if (!c.ok) {
            EXPECT_EQ(result.error(), c.expect);
            // Errors in a block must end the upload before the blocks are joined. The excepted
            // case is the one in which the join itself is refused, so there a mkfile request is
            // expected.
            if (c.title != "join refused with an odd status") {
                EXPECT_TRUE(joins.empty());
            }
            continue;
        }
        ASSERT_EQ(requests.size(), 3u);
        // The path names the size of the block being sent, not of the file: 4194304 for the first
        // and the remaining 1 for the second.
        EXPECT_EQ(requests[0].path, "/up/mkblk/4194304");
        EXPECT_EQ(requests[1].path, "/up/mkblk/1");
        EXPECT_EQ(requests[0].headers.at("authorization"), "UpToken tok");
        EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
        // libcurl adds "Expect: 100-continue" to large bodies on its own and then waits for the
        // server's consent, so the header has to be switched off on purpose.
        EXPECT_EQ(requests[0].headers.count("expect"), 0u);
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].headers.at("content-type"), "text/plain");
        // The contexts of both blocks in upload order, separated by a comma; the peer gave "c"
        // each time.
        EXPECT_EQ(joins[0].body, "c,c");
        // 4194305 is the size of the whole file, 4194304 + 1.
        const std::string prefix = "/up/mkfile/4194305/key/";
        ASSERT_EQ(joins[0].path.rfind(prefix, 0), 0u) << joins[0].path;
        const std::string encoded = joins[0].path.substr(prefix.size());
        EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos) << encoded;
        const std::string answer = result->get<std::string>();
        if (c.expect == "=key") {
            // The answer is the plain key and the path carries its encoding, so encoding the
            // answer again must give the same text. The standard alphabet's "/" would split the
            // path into further segments.
            EXPECT_EQ(encoded, base64::encode(answer, base64::Alphabet::UrlSafe));
            EXPECT_TRUE(answer.rfind("P/", 0) == 0 && answer.ends_with("_" + name)) << answer;
        } else {
            EXPECT_EQ(answer, c.expect);
        }
    }
}

TEST(BlockUploadWire, StalledServiceFailsOnceNothingMoves) {
    TempDir dir;
    write_file(dir / "f.bin", "abc");
    ScriptedHttpServer peer([](const ScriptedRequest&) { return ScriptedReply::stall(); });
    RecordingAppHandle app;
    fw::Channel progress(7, app.channel_recorder());
    upload::ResumableArgs a{(dir / "f.bin").string(), {}, "tok", peer.base_url(), {}, {}, {}, false};
    upload::UploadTimeouts quick;
    // Shortened to one second so that the test does not sit through the normal limit.
    quick.low_speed_time = std::chrono::seconds(1);
    auto result = upload::qiniu_upload_resumable(app, a, progress, quick);
    ASSERT_FALSE(result.ok());
    // Only the start is compared, since curl adds measured figures to this message.
    EXPECT_EQ(result.error().rfind("Upload request failed: Operation too slow", 0), 0u) << result.error();
}

TEST(BlockUploadWire, UnsendableRequestsFailAtTheFirstBlock) {
    TempDir dir;
    write_file(dir / "f.bin", "abc");
    RecordingAppHandle app;
    fw::Channel progress(7, app.channel_recorder());
    struct Case {
        std::string token, domain, prefix;
    };
    // The line feed cannot go into a header and the second address has no scheme, so both fail
    // while the request is built. The third is well formed but finds no listener on port 1; its
    // text after the prefix comes from the transport and is left open.
    for (const auto& c : std::vector<Case>{{"a\nb", "http://127.0.0.1:9", "Upload request failed: builder error"},
                                          {"t", "no-scheme", "Upload request failed: builder error: invalid URL"},
                                          {"t", "http://127.0.0.1:1", "Upload request failed: "}}) {
        upload::ResumableArgs a{(dir / "f.bin").string(), {}, c.token, c.domain, {}, {}, {}, false};
        auto result = upload::qiniu_upload_resumable(app, a, progress);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << result.error();
    }
    // All three cases share this app and channel, so one check at the end covers them together.
    EXPECT_TRUE(app.channel_messages(7).empty());
}

// ---- PUT ----------------------------------------------------------------------------------------

TEST(PutUpload, StoresEveryByteAtTheReadyAddress) {
    DevServerProcess server({"--demo", "--storage-provider", "minio"});
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t(kMiB4 + 1), std::size_t(5 * kMiB4)}) {
        SCOPED_TRACE(size);
        const std::string bytes = make_bytes(size, static_cast<unsigned>(size) + 1);
        write_file(dir / "clip.mp4", bytes);
        // Asked for anew for each size, because the upload and download addresses come with the
        // credential.
        auto credential = storage_credential(server, Json{{"scene", "chat"}, {"fileName", "clip.mp4"}});
        RecordingAppHandle app;
        auto call = Call::run(app, "upload_file_put",
                              Json{{"url", credential.str("uploadUrl")},
                                   {"path", (dir / "clip.mp4").string()},
                                   {"headers", {{"Content-Type", "video/mp4"}}}});
        ASSERT_TRUE(call.response.ok) << call.text();
        EXPECT_EQ(call.response.value, OrderedJson(nullptr));
        // Unlike the block upload, the streamed one has no fixed steps. The reports must rise
        // strictly, by at most 4194304 bytes at a time, and end exactly at the file size; for an
        // empty file there is none and previous stays 0.
        std::uint64_t previous = 0;
        for (const auto& p : call.progress) {
            EXPECT_EQ(p.total, size);
            EXPECT_GT(p.done, previous);
            EXPECT_LE(p.done - previous, kMiB4);
            previous = p.done;
        }
        EXPECT_EQ(previous, size);
        EXPECT_EQ(call.progress.empty(), size == 0);
        auto [status, stored] = download(credential.str("downloadUrl"));
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(stored == bytes) << "stored object differs (" << stored.size() << " bytes)";
    }

    auto credential = storage_credential(server, Json{{"scene", "chat"}, {"fileName", "x.bin"}});
    std::string forged = credential.str("uploadUrl");
    // Everything before the query is kept and only the token is exchanged, so the address still
    // names a real place and the refusal is due to the token.
    forged = forged.substr(0, forged.find("?token=")) + "?token=forged";
    RecordingAppHandle app;
    auto call = Call::run(app, "upload_file_put", Json{{"url", forged}, {"path", (dir / "clip.mp4").string()}});
    EXPECT_FALSE(call.response.ok);
    EXPECT_EQ(call.text(), R"(Upload failed with status 401 Unauthorized: {"error":"bad upload token"})");

    // A named pipe is refused at once, before any request.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The forged address is used again on purpose: had a request gone out, the answer would be the
    // 401 text, so the file error proves that the check comes first.
    auto piped = Call::run(app, "upload_file_put", Json{{"url", forged}, {"path", (dir / "pipe").string()}});
    EXPECT_FALSE(piped.response.ok);
    EXPECT_EQ(piped.text(), "Failed to open file: not a regular file");
}

TEST(PutUpload, StatusesAndHeaders) {
    TempDir dir;
    write_file(dir / "f.bin", "hello");
    // reaches_service is false where the headers are refused while the request is being built, so
    // the peer must have seen nothing.
    struct Case {
        std::string title;
        Json headers;
        ScriptedReply reply;
        std::string error;  // "" → resolves null
        bool reaches_service = true;
    };
    // A null headers entry leaves the argument out altogether. "X-Extra" with an empty value must
    // still arrive; libcurl drops a header written as a name and a bare colon, so it needs special
    // treatment.
    const std::vector<Case> cases = {
        {"204 without a body", nullptr, ScriptedReply::json("", 204), ""},
        {"403 with a text", nullptr, ScriptedReply::json("denied", 403), "Upload failed with status 403 Forbidden: denied"},
        {"a content type", {{"Content-Type", "application/octet-stream"}, {"X-Extra", ""}}, ScriptedReply::json("{}"), ""},
        {"a blank in a name", {{"X Bad", "v"}}, ScriptedReply::json("{}"),
         "Upload request failed: builder error: invalid HTTP header name \"X Bad\"", false},
        {"an empty name", {{"", "v"}}, ScriptedReply::json("{}"),
         "Upload request failed: builder error: invalid HTTP header name \"\"", false},
        {"a line feed in a value", {{"X-Note", "a\nInjected: 1"}}, ScriptedReply::json("{}"),
         "Upload request failed: builder error: invalid HTTP header value for \"X-Note\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ScriptedHttpServer peer([&](const ScriptedRequest&) { return c.reply; });
        RecordingAppHandle app;
        Json args{{"url", peer.base_url() + "/bucket/f.bin?sig=1"}, {"path", (dir / "f.bin").string()}};
        if (!c.headers.is_null()) args["headers"] = c.headers;
        auto call = Call::run(app, "upload_file_put", args);
        if (c.error.empty()) {
            EXPECT_TRUE(call.response.ok) << call.text();
            EXPECT_EQ(call.response.value, OrderedJson(nullptr));
        } else {
            EXPECT_EQ(call.text(), c.error);
        }
        auto requests = peer.requests();
        // Checked before the first element is read, and it also shows that a refusal such as 403
        // is not tried again.
        ASSERT_EQ(requests.size(), c.reaches_service ? 1u : 0u);
        if (!c.reaches_service) continue;
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.path, "/bucket/f.bin");
        EXPECT_EQ(r.query, "sig=1");
        EXPECT_EQ(r.body, "hello");
        // The length is announced up front as 5, the size of "hello". With an unknown size curl
        // would send the body in chunks, which the next check rules out.
        EXPECT_EQ(r.headers.at("content-length"), "5");
        EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
        if (c.headers.is_null()) {
            EXPECT_EQ(r.headers.count("content-type"), 0u);
        } else {
            for (const auto& [name, value] : c.headers.items()) {
                // The peer lists header names in lower case, so the name is folded before the
                // lookup; the value must arrive unchanged.
                std::string lower = name;
                for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
                EXPECT_EQ(r.headers.at(lower), value.get<std::string>());
            }
        }
        // Holds for the 403 case too: progress counts bytes sent, whatever the service answers
        // afterwards.
        EXPECT_EQ(call.progress, (std::vector<Progress>{{5, 5}}));
    }
}

}  // namespace
