/*
 * Runs get_configuration on YAML files in a temporary resource folder plus environment variables,
 * then checks the merged settings or the error text. The fixture first unsets inherited variables;
 * a test writes files, sets variables and loads, and the load also captures standard output.
 * Loading goes in two passes: base.yaml alone yields active_config, which is printed, and then the
 * base file, the file it names and the environment are merged in rising priority. Most failures
 * sit in a table run through one parameterized test, with a flag for whether the name was printed
 * before the load failed.
 */
#include "configuration/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

// The POSIX process environment, an array of NAME=value strings ended by a null pointer. It has to
// be declared at global scope: inside a namespace the name would mean a different variable.
extern char** environ;

using namespace veko;
using veko::fw::testing::RecordingAppHandle;
using veko::testsupport::ScopedEnv;
using veko::testsupport::TempDir;

namespace {

// The two sections a load cannot do without. The active_config line is left out so that a test can
// put its own in front, or none at all to provoke the missing-field error.
constexpr const char* kRequired =
    "database:\n"
    "  sqlite_file: db.sqlite\n"
    "backend:\n"
    "  base_url: http://base\n"
    "  ws_url: ws://base/websocket\n"
    "  client_id: base_id\n"
    "  client_secret: base_secret\n";

// The outcome of one load with all it printed, so a test can tell a failure before active_config
// was announced from one after it.
struct Loaded {
    Result<Settings, std::string> result;
    std::string console;
};

// A resource folder in a temporary directory, with no APP_ variable of the outer environment
// leaking into the loads.
class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Names are collected first and unset afterwards, because changing the environment while
        // walking environ could shift or move the array under the loop.
        std::vector<std::string> names;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto name = entry.substr(0, entry.find('='));
            // OR with 0x20 folds ASCII upper case to lower: 'A' is 0x41 and becomes 0x61, 'a'. The
            // loader takes the prefix in either case, so App_ and app_ must be caught too. The
            // underscore is compared as it is, since the same OR would turn 0x5F into 0x7F.
            if (name.size() >= 4 && (name[0] | 0x20) == 'a' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 'p' &&
                name[3] == '_')
                names.push_back(name);
        }
        for (const auto& name : names) env(name, nullptr);
        std::filesystem::create_directory(folder());
        // The handle gets the parent folder; the loader looks in "configuration" below it, which
        // is where write puts its files.
        app_.set_resource_dir({dir_.path(), {}});
    }

    std::filesystem::path folder() const { return dir_ / "configuration"; }
    std::string folder_text() const { return folder().string(); }

    // Opening truncates, so writing a name again replaces the file between two loads of one test.
    // The bytes go out as given, which the case with invalid UTF-8 needs.
    void write(const std::string& name, const std::string& content) {
        std::ofstream out(folder() / name, std::ios::binary);
        out << content;
    }
    // A null value unsets the variable. The guards are kept in envs_, so a change lasts until the
    // fixture is destroyed and holds for every later load of the same test.
    void env(const std::string& name, const char* value) { envs_.push_back(std::make_unique<ScopedEnv>(name, value)); }

    Loaded load() {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one stdout capture at a time, so the load has to finish and its
        // capture be collected here before another load may start.
        auto result = get_configuration(app_);
        return {std::move(result), ::testing::internal::GetCapturedStdout()};
    }
    // For loads that should succeed. A failure is recorded with its error text, yet default
    // Settings are returned instead of ending the test, so the caller's comparisons still run and
    // may add failures of their own.
    Settings load_ok() {
        auto loaded = load();
        EXPECT_TRUE(loaded.result.ok()) << (loaded.result.ok() ? "" : loaded.result.error());
        return loaded.result.ok() ? loaded.result.value() : Settings{};
    }

    // Members are destroyed in reverse order: the environment guards go first and the folder last.
    TempDir dir_;
    RecordingAppHandle app_;
    std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

// Sections merge key by key: minio keeps endpoint from base.yaml, takes bucket from dev.yaml and
// region from the environment. A null differs from an absent key, since `youdao: ~` in the active
// file discards the whole section of the base file and leaves the optional empty. In variable
// names "__" separates levels, so APP_BACKEND__WS_URL reaches backend.ws_url.
TEST_F(ConfigurationTest, ActiveFileOverridesBaseAndEnvironmentOverridesBoth) {
    write("base.yaml", std::string("active_config: dev\n") + kRequired +
                           "youdao:\n  app_key: yk\n  app_secret: ys\n"
                           "minio: {endpoint: e, bucket: b, access_key: a, secret_key: s, region: r, download_domain: d}\n");
    write("dev.yaml",
          "backend:\n  base_url: http://dev\n"
          "youdao: ~\n"
          "minio: {bucket: dev-bucket}\n");
    env("APP_BACKEND__WS_URL", "ws://env/websocket");
    env("app_backend__client_id", "env_id");       // lower case names the same key
    env("APP_BACKEND_BASE_URL", "http://ignored");  // single "_": the unknown key backend_base_url
    env("APP_ACTIVE_CONFIG", "other");               // the first pass reads base.yaml alone
    env("APP_MINIO__REGION", "42");                  // always text

    auto loaded = load();
    ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
    EXPECT_EQ(loaded.console, "active_config: dev\n");
    const Settings& s = *loaded.result;
    EXPECT_EQ(s.database.sqlite_file, "db.sqlite");
    EXPECT_EQ(s.backend.base_url, "http://dev");
    EXPECT_EQ(s.backend.ws_url, "ws://env/websocket");
    EXPECT_EQ(s.backend.client_id, "env_id");
    EXPECT_EQ(s.backend.client_secret, "base_secret");
    EXPECT_FALSE(s.youdao.has_value());
    ASSERT_TRUE(s.minio.has_value());
    EXPECT_EQ(s.minio->bucket, "dev-bucket");
    EXPECT_EQ(s.minio->endpoint, "e");
    EXPECT_EQ(s.minio->region, "42");
    EXPECT_FALSE(s.tencent.has_value());
    EXPECT_FALSE(s.ice_server.has_value());
}

TEST_F(ConfigurationTest, EnvironmentValuesAreTextTakenUnchanged) {
    write("base.yaml", std::string("active_config: base.yaml\n") + kRequired);
    env("APP_BACKEND__BASE_URL", "");
    env("APP_BACKEND__CLIENT_SECRET", " true ");
    // Sections built from the environment alone; a variable for the section replaced by the ones
    // inside it.
    env("APP_TENCENT", "x");
    // In a YAML file these three values would be read as a float, a null and a list; from the
    // environment they arrive as plain text. The empty base URL above is a value as well, so it
    // overrides the one in the file instead of counting as unset.
    env("APP_TENCENT__API_KEY", "1.0");
    env("APP_TENCENT__SECRET_ID", "~");
    env("APP_TENCENT__MAP_KEY", "[a]");
    env("APP_\xff\xfe", "skipped, its name is not UTF-8");

    Settings s = load_ok();
    EXPECT_EQ(s.backend.base_url, "");
    EXPECT_EQ(s.backend.client_secret, " true ");
    ASSERT_TRUE(s.tencent.has_value());
    EXPECT_EQ(s.tencent->api_key, "1.0");
    EXPECT_EQ(s.tencent->secret_id, "~");
    EXPECT_EQ(s.tencent->map_key, "[a]");
}

// An active_config naming base.yaml itself is valid: no second file is needed, and the name may
// carry its extension.
TEST_F(ConfigurationTest, BaseNamingItselfLoadsBothPassesFromOneFile) {
    write("base.yaml", std::string("active_config: base.yaml\n") + kRequired);
    auto loaded = load();
    ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
    EXPECT_EQ(loaded.console, "active_config: base.yaml\n");
    EXPECT_EQ(loaded.result->backend.base_url, "http://base");
}

TEST_F(ConfigurationTest, FileLookupTriesYamlThenYml) {
    write("base.yaml", std::string("active_config: dev\n") + kRequired);
    write("dev.yml", "backend: {base_url: http://yml}\n");
    EXPECT_EQ(load_ok().backend.base_url, "http://yml");

    // dev.yml is still in the folder, so this load shows that .yaml wins when both exist.
    write("dev.yaml", "backend: {base_url: http://yaml}\n");
    EXPECT_EQ(load_ok().backend.base_url, "http://yaml");

    // An absolute active_config replaces the folder.
    TempDir elsewhere;
    std::ofstream(elsewhere / "abs.yml") << "backend: {base_url: http://abs}\n";
    // The path is written without its extension, so an absolute name goes through the same search
    // for a suffix as a relative one.
    write("base.yaml", "active_config: " + (elsewhere / "abs").string() + "\n" + kRequired);
    EXPECT_EQ(load_ok().backend.base_url, "http://abs");

    // A non-text active_config is taken as its text.
    write("base.yaml", std::string("active_config: 7\n") + kRequired);
    write("7.yaml", "backend: {base_url: http://seven}\n");
    auto loaded = load();
    ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
    EXPECT_EQ(loaded.console, "active_config: 7\n");
    EXPECT_EQ(loaded.result->backend.base_url, "http://seven");
}

TEST_F(ConfigurationTest, RecordRules) {
    // A section given as a list is filled by position in declaration order: tencent's 1, 2.50 and
    // '007' become api_key, secret_id and map_key. Surplus elements are dropped, so database takes
    // its first one alone. Unknown sections and keys are ignored, even with nested content.
    write("base.yaml", std::string("active_config: dev\n") + kRequired);
    write("dev.yaml",
          "unknown_section: {anything: [1, 2]}\n"
          "backend: {}\n"  // an empty map keeps every key of the base file
          "database: [\"from-list.sqlite\", ignored, extra]\n"
          "tencent: [1, 2.50, '007']\n"
          "minio:\n"
          "  endpoint: 1e3\n"
          "  bucket: 0x1F\n"
          "  access_key: true\n"
          "  secret_key: 123456789012345678901234567890\n"
          "  region: 1\n"
          "  download_domain: 1.0\n"
          "  unknown_key: {deep: [x]}\n"
          "ice_server:\n"
          "  urls: [stun:a, 3478, False]\n"
          "  username: ''\n"
          "  credential: -0.000125\n");
    Settings s = load_ok();
    EXPECT_EQ(s.backend.base_url, "http://base");
    EXPECT_EQ(s.backend.client_secret, "base_secret");
    EXPECT_EQ(s.database.sqlite_file, "from-list.sqlite");
    // The three optionals are dereferenced below, so the test has to stop here if one is empty.
    ASSERT_TRUE(s.tencent && s.minio && s.ice_server);
    // Unquoted numbers are converted by their YAML type, not copied as written: 2.50 becomes 2.5,
    // 1e3 becomes 1000, 0x1F becomes 31 and 1.0 becomes 1. Quotes make a value text, which is why
    // '007' keeps its zeros.
    EXPECT_EQ(s.tencent->api_key, "1");
    EXPECT_EQ(s.tencent->secret_id, "2.5");
    EXPECT_EQ(s.tencent->map_key, "007");
    EXPECT_EQ(s.minio->endpoint, "1000");
    EXPECT_EQ(s.minio->bucket, "31");
    EXPECT_EQ(s.minio->access_key, "true");
    EXPECT_EQ(s.minio->secret_key, "123456789012345678901234567890");  // not rounded through a float
    EXPECT_EQ(s.minio->region, "1");
    EXPECT_EQ(s.minio->download_domain, "1");
    // List elements are converted one by one under the same rules, so the boolean False comes out
    // in lower case and 3478 becomes text.
    EXPECT_EQ(s.ice_server->urls, (std::vector<std::string>{"stun:a", "3478", "false"}));
    EXPECT_EQ(s.ice_server->username, "");
    EXPECT_EQ(s.ice_server->credential, "-0.000125");
}

TEST_F(ConfigurationTest, EachLoadReadsFilesAndEnvironmentAnew) {
    write("base.yaml", std::string("active_config: dev\n") + kRequired);
    write("dev.yaml", "");  // an empty file is an empty map
    EXPECT_EQ(load_ok().backend.base_url, "http://base");
    write("dev.yaml", "# only a comment\nbackend: {base_url: http://changed}\n");
    EXPECT_EQ(load_ok().backend.base_url, "http://changed");
    env("APP_BACKEND__BASE_URL", "http://env");
    EXPECT_EQ(load_ok().backend.base_url, "http://env");
}

// One failing load: files written into the configuration folder, variables set, the expected
// display text ("{dir}" stands for the folder) and whether the console line came first.
struct FailureCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
    // False demands empty output: the load failed before the active file's name was known.
    // Failures after that point leave it true.
    bool console_line = true;
    bool prefix_only = false;  // for the YAML reader's own wording: `expected` is "<start>|<end>"
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it,
// a failing row would be shown as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The text ends with a newline and stays at top level, so a case can append further sections, as
// TextKeyGivenNullInBase does with tencent.
std::string base_with(const std::string& active = "dev") { return "active_config: " + active + "\n" + kRequired; }

const FailureCase kFailures[] = {
    {"BaseMissingEvenWithBaseYml", {{"base.yml", base_with()}}, {}, "configuration file \"{dir}/base.yaml\" not found", false},
    {"ActiveFileMissing", {{"base.yaml", base_with()}}, {}, "configuration file \"{dir}/dev\" not found"},
    {"ExactNameWithOtherExtension", {{"base.yaml", base_with("dev")}, {"dev", ""}, {"dev.yaml", ""}}, {},
     "configuration file \"{dir}/dev\" is not of a supported file format"},
    {"UpperCaseExtension", {{"base.yaml", base_with("dev.YAML")}, {"dev.YAML", ""}}, {},
     "configuration file \"{dir}/dev.YAML\" is not of a supported file format"},
    {"JsonFile", {{"base.yaml", base_with("dev.json")}, {"dev.json", "{}"}}, {},
     "configuration file \"{dir}/dev.json\" is not of a supported file format"},
    {"NotUtf8", {{"base.yaml", base_with()}, {"dev.yaml", "a: \xff\xfe\n"}}, {},
     "cannot read {dir}/dev.yaml: the file is not valid UTF-8"},
    {"YamlSyntax", {{"base.yaml", base_with()}, {"dev.yml", "backend: [1\n"}}, {},
     "yaml-cpp: error at line |: end of sequence flow not found in {dir}/dev.yml", true, true},
    {"TwoDocuments", {{"base.yaml", base_with()}, {"dev.yaml", "a: 1\n---\nb: 2\n"}}, {},
     "Got 2 YAML documents, expected 1 in {dir}/dev.yaml"},
    {"ListKey", {{"base.yaml", base_with()}, {"dev.yaml", "backend:\n  ? [1, 2]\n  : x\n"}}, {},
     "Cannot parse [1, 2] because it is an unsupported hash key type in {dir}/dev.yaml"},
    {"NullKeyInBase", {{"base.yaml", "~: x\n" + base_with()}}, {},
     "Cannot parse null because it is an unsupported hash key type in {dir}/base.yaml", false},
    {"InfinityFloat", {{"base.yaml", base_with()}, {"dev.yaml", "minio: {region: -.inf}\n"}}, {},
     "Parsing -.inf as floating point number failed in {dir}/dev.yaml"},
    {"TaggedFloatNotANumber", {{"base.yaml", base_with()}, {"dev.yaml", "x: !!float abc\n"}}, {},
     "Parsing abc as floating point number failed in {dir}/dev.yaml"},
    {"TopLevelList", {{"base.yaml", base_with()}, {"dev.yaml", "- a\n- b\n"}}, {},
     "invalid type: sequence, expected a map in {dir}/dev.yaml"},
    {"TopLevelNull", {{"base.yaml", "---\n"}}, {}, "invalid type: unit value, expected a map in {dir}/base.yaml", false},
    {"ActiveConfigMissing", {{"base.yaml", kRequired}}, {}, "missing configuration field \"active_config\"", false},
    {"ActiveConfigNull", {{"base.yaml", std::string("active_config:\n") + kRequired}}, {},
     "invalid type: unit value, expected a string for key `active_config` in {dir}/base.yaml", false},
    {"ActiveConfigMap", {{"base.yaml", std::string("active_config: {a: b}\n") + kRequired}}, {},
     "invalid type: map, expected a string for key `active_config` in {dir}/base.yaml", false},
    {"DatabaseMissing",
     {{"base.yaml", "active_config: base\nbackend: {base_url: b, ws_url: w, client_id: i, client_secret: s}\n"}},
     {},
     "missing configuration field \"database\""},
    {"BackendMissing", {{"base.yaml", "active_config: base\ndatabase: {sqlite_file: x}\n"}}, {},
     "missing configuration field \"backend\""},
    {"FirstMissingKeyInDeclarationOrder",
     {{"base.yaml", "active_config: base\ndatabase: {sqlite_file: x}\nbackend: {client_secret: s, base_url: b}\n"}},
     {},
     "missing configuration field \"backend.ws_url\""},
    {"IceServerWithoutCredential",
     {{"base.yaml", base_with()}, {"dev.yaml", "ice_server: {urls: [stun:a], username: u}\n"}}, {},
     "missing configuration field \"ice_server.credential\""},
    {"TextKeyGivenMap", {{"base.yaml", base_with()}, {"dev.yaml", "backend: {base_url: {a: 1}}\n"}}, {},
     "invalid type: map, expected a string for key `backend.base_url` in {dir}/dev.yaml"},
    {"TextKeyGivenList", {{"base.yaml", base_with()}, {"dev.yaml", "backend: {ws_url: [a]}\n"}}, {},
     "invalid type: sequence, expected a string for key `backend.ws_url` in {dir}/dev.yaml"},
    {"TextKeyGivenNullInBase", {{"base.yaml", base_with() + "tencent: {api_key: a, secret_id: ~, map_key: m}\n"}, {"dev.yaml", ""}},
     {}, "invalid type: unit value, expected a string for key `tencent.secret_id` in {dir}/base.yaml"},
    {"UrlsElementWrong", {{"base.yaml", base_with()}, {"dev.yaml", "ice_server: {urls: [a, [b]], username: u, credential: c}\n"}},
     {}, "invalid type: sequence, expected a string for key `ice_server.urls[1]` in {dir}/dev.yaml"},
    {"UrlsSingleText", {{"base.yaml", base_with()}, {"dev.yaml", "ice_server: {urls: stun:a, username: u, credential: c}\n"}},
     {}, "invalid type: string \"stun:a\", expected a sequence for key `ice_server.urls`"},
    {"UrlsFromEnvironment", {{"base.yaml", base_with()}, {"dev.yaml", ""}}, {{"APP_ICE_SERVER__URLS", "stun:a"}},
     "invalid type: string \"stun:a\", expected a sequence for key `ice_server.urls`"},
    {"EnvironmentMakesKeyAMap", {{"base.yaml", base_with()}, {"dev.yaml", ""}}, {{"APP_BACKEND__BASE_URL__X", "1"}},
     "invalid type: map, expected a string for key `backend.base_url` in the environment"},
    {"EnvironmentReplacesSection", {{"base.yaml", base_with()}, {"dev.yaml", ""}}, {{"APP_DATABASE", "a\"b\\c"}},
     "invalid type: string \"a\\\"b\\\\c\", expected struct DatabaseSettings for key `database`"},
    {"RequiredSectionNull", {{"base.yaml", base_with()}, {"dev.yaml", "database: ~\n"}}, {},
     "invalid type: unit value, expected struct DatabaseSettings for key `database`"},
    {"OptionalSectionInteger", {{"base.yaml", base_with()}, {"dev.yaml", "youdao: 5\n"}}, {},
     "invalid type: integer `5`, expected struct Youdao for key `youdao`"},
    {"OptionalSectionBoolean", {{"base.yaml", base_with()}, {"dev.yaml", "tencent: True\n"}}, {},
     "invalid type: boolean `true`, expected struct Tencent for key `tencent`"},
    {"OptionalSectionText", {{"base.yaml", base_with()}, {"dev.yaml", "tencent: yes\n"}}, {},
     "invalid type: string \"yes\", expected struct Tencent for key `tencent`"},
    {"OptionalSectionFloat", {{"base.yaml", base_with()}, {"dev.yaml", "minio: 1.5\n"}}, {},
     "invalid type: floating point `1.5`, expected struct MinioSettings for key `minio`"},
    {"SectionListTooShortSingular", {{"base.yaml", base_with()}, {"dev.yaml", "database: []\n"}}, {},
     "invalid length 0, expected struct DatabaseSettings with 1 element for key `database`"},
    {"SectionListTooShortPlural", {{"base.yaml", base_with()}, {"dev.yaml", "minio: [a, b]\n"}}, {},
     "invalid length 2, expected struct MinioSettings with 6 elements for key `minio`"},
    {"EnvironmentValueNotUnicode", {{"base.yaml", base_with()}, {"dev.yaml", ""}}, {{"App_Backend__WS_URL", "a\xff\"b"}},
     "env variable \"backend__ws_url\" contains non-Unicode data: \"a\\xFF\\\"b\""},
};

// Joins the fixture with a table row, so each row runs in a fresh folder with the inherited
// variables already unset.
class ConfigurationFailure : public ConfigurationTest, public ::testing::WithParamInterface<FailureCase> {};

std::string with_dir(std::string text, const std::string& dir) {
    // The search resumes behind the inserted path, so a marker inside that path would not be
    // expanded again and the loop ends. The 5 below is the length of "{dir}".
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size()))
        text.replace(at, 5, dir);
    return text;
}

TEST_P(ConfigurationFailure, DisplayText) {
    const FailureCase& c = GetParam();
    for (const auto& [name, content] : c.files) write(name, content);
    for (const auto& [name, value] : c.env) env(name, value.c_str());

    auto loaded = load();
    // The error is read below, so a load that unexpectedly succeeds must end the test here.
    ASSERT_FALSE(loaded.result.ok());
    std::string expected = with_dir(c.expected, folder_text());
    // The bar stands for the position that yaml-cpp reports. In the YamlSyntax row the error has
    // to start with "yaml-cpp: error at line " and end with the reason and the file path; the
    // numbers between are not compared.
    if (c.prefix_only) {
        auto bar = expected.find('|');
        EXPECT_THAT(loaded.result.error(), ::testing::StartsWith(expected.substr(0, bar)));
        EXPECT_THAT(loaded.result.error(), ::testing::EndsWith(expected.substr(bar + 1)));
    } else {
        EXPECT_EQ(loaded.result.error(), expected);
    }
    if (c.console_line) {
        EXPECT_THAT(loaded.console, ::testing::StartsWith("active_config: "));
    } else {
        EXPECT_EQ(loaded.console, "");
    }
}

// The row's name becomes part of the test's name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConfigurationFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigurationTest, ResourceDirectoryFailureIsAMissingField) {
    // The second member carries the failure text in place of a path. The loader reports it as the
    // name of a missing field, quoted like a string literal, so each quote and backslash inside
    // gains a backslash. This happens before a file is read, hence the empty console.
    app_.set_resource_dir({{}, "no \"exe\" path \\ here"});
    auto loaded = load();
    ASSERT_FALSE(loaded.result.ok());
    EXPECT_EQ(loaded.result.error(), "missing configuration field \"resource not find: no \\\"exe\\\" path \\\\ here\"");
    EXPECT_EQ(loaded.console, "");
}

TEST_F(ConfigurationTest, ShippedFilesPointAtTheLocalServer) {
    // Loads the real files from the source tree, whose path the build supplies as a macro.
    // Changing a shipped default that is compared below means changing this test too.
    app_.set_resource_dir({VEKO_SOURCE_DIR, {}});
    auto loaded = load();
    ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
    EXPECT_EQ(loaded.console, "active_config: local.yaml\n");
    const Settings& s = *loaded.result;
    EXPECT_EQ(s.backend.base_url, "http://127.0.0.1:18760");
    EXPECT_EQ(s.backend.ws_url, "ws://127.0.0.1:18760/websocket");
    EXPECT_EQ(s.backend.client_id, "veko_pc");
    EXPECT_EQ(s.backend.client_secret, "veko_pc_secret");
    EXPECT_FALSE(s.database.sqlite_file.empty());
    // The update service's access key is a setting, with the deployment's value.
    ASSERT_TRUE(s.updater);
    EXPECT_EQ(s.updater->access_key, "Wq3nPz0TbLx8Rv_MkA2dEy");
    // Release notes come from nowhere until a deployment names a site (and perhaps a token).
    ASSERT_TRUE(s.release_notes);
    EXPECT_EQ(s.release_notes->host, "");
    EXPECT_EQ(s.release_notes->token, "");

    // These are set after the first load, so the empty values above come from the files, and the
    // second load shows that variables alone can fill them.
    env("APP_RELEASE_NOTES__HOST", "http://127.0.0.1:1");
    env("APP_RELEASE_NOTES__TOKEN", "0123456789abcdef0123456789abcdef");
    auto named = load();
    ASSERT_TRUE(named.result.ok()) << named.result.error();
    EXPECT_EQ(named.result->release_notes->host, "http://127.0.0.1:1");
    EXPECT_EQ(named.result->release_notes->token, "0123456789abcdef0123456789abcdef");
}

// Variables (from the environment or a planted ".env") cannot point the updater elsewhere: its
// addresses and key are not settings; an updater section still needs its access key.
TEST_F(ConfigurationTest, UpdaterVariablesNameOnlyTheAccessKey) {
    write("base.yaml", std::string("active_config: base.yaml\n") + kRequired + "updater:\n  access_key: v\n");
    // This variable and the next reach the updater section as keys it does not know, so they are
    // ignored like other unknown keys and the load succeeds.
    env("APP_UPDATER__RELEASE_FEED_URL", "http://127.0.0.1:1/latest.json");
    env("APP_UPDATER__PUBKEY", "cHVia2V5");
    env("APP_UPDATER__ACCESS_KEY", "from-variable");
    auto loaded = load();
    ASSERT_TRUE(loaded.result.ok()) << loaded.result.error();
    EXPECT_EQ(loaded.result->updater->access_key, "from-variable");

    write("base.yaml", std::string("active_config: base.yaml\n") + kRequired + "updater:\n  pubkey: p\n");
    // Unset again, because the variable would otherwise supply the key the file now lacks. The
    // other two stay set, and together with pubkey in the file they still do not make the section
    // complete.
    env("APP_UPDATER__ACCESS_KEY", nullptr);
    auto missing = load();
    ASSERT_FALSE(missing.result.ok());
    EXPECT_EQ(missing.result.error(), "missing configuration field \"updater.access_key\"");
}

}  // namespace
