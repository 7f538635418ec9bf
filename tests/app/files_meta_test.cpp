// File metadata read from path texts, and the video thumbnail that this platform does not make.

#include "common/files_meta.h"

#include <gtest/gtest.h>

#include <fstream>

#include "command_table.h"
#include "desktops/video_thumbnail.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

// Name, extension and MIME type are cut from the path text, so missing files get them too; the
// exists flag is what depends on the disk.
TEST(FilesMeta, RecordsFromThePathText) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "x");
    std::ofstream(dir / "x" / "report.PDF") << "%PDF";
    // A link whose target is missing must be reported as not existing, so the check has to follow
    // links.
    std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
    const std::string d = dir.path().string();

    struct Case {
        std::string entry;
        std::string name, file_type, mime_type;
        bool exists;
    };
    // The extension is what follows the last dot: archive.tar.gz gives gz, while .profile and
    // "notes." give none. Its case is kept in file_type but ignored for the MIME type, so
    // photo.JpG gives JpG and image/jpeg. A trailing "/" or "/." falls back to the folder's name.
    // A URL query is not cut off, so "png?v=1" matches no known type.
    const std::vector<Case> cases = {
        {d + "/x/report.PDF", "report.PDF", "PDF", "application/pdf", true},
        {d + "/x", "x", "", "application/octet-stream", true},
        {d + "/x/", "x", "", "application/octet-stream", true},
        {d + "/x/.", "x", "", "application/octet-stream", true},
        {d + "/missing.docx", "missing.docx", "docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
        {d + "/broken", "broken", "", "application/octet-stream", false},
        {"https://example.com/a/b.png", "b.png", "png", "image/png", false},
        {"http://example.com/a/b.png?v=1", "b.png?v=1", "png?v=1", "application/octet-stream", false},
        {"HTTP:" + d + "/x/report.PDF", "report.PDF", "PDF", "application/pdf", false},
        {".profile", ".profile", "", "application/octet-stream", false},
        {"archive.tar.gz", "archive.tar.gz", "gz", "application/gzip", false},
        {"notes.", "notes.", "", "application/octet-stream", false},
        {"photo.JpG", "photo.JpG", "JpG", "image/jpeg", false},
        {"a/..", "", "", "application/octet-stream", false},
        {"/", "", "", "application/octet-stream", true},
        {"", "", "", "application/octet-stream", false},
    };
    std::vector<std::string> entries;
    for (const auto& c : cases) entries.push_back(c.entry);
    auto answer = files_meta::get_files_meta(entries);
    ASSERT_TRUE(answer.ok());
    // Checked before the loop, which pairs answers with cases by index and so relies on input
    // order.
    ASSERT_EQ(answer->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.entry);
        OrderedJson expected = OrderedJson::object();
        expected["name"] = c.name;
        // The path comes back exactly as given, trailing slash or URL prefix included.
        expected["path"] = c.entry;
        expected["file_type"] = c.file_type;
        expected["mime_type"] = c.mime_type;
        expected["exists"] = c.exists;
        // OrderedJson keeps insertion order, so comparing the dumped text pins the member order as
        // well as the values.
        EXPECT_EQ((*answer)[i].dump(), expected.dump());
    }
}

TEST(FilesMeta, ThroughTheTable) {
    fw::testing::RecordingAppHandle app;
    // Sends a command through the handler table and waits for its answer. The answer object is
    // shared with the invocation, and the result is copied out before it goes away.
    auto run = [&](const std::string& command, Json args) {
        auto answer = std::make_shared<fw::testing::CapturedAnswer>();
        EXPECT_TRUE(invoke_handler(app, fw::testing::make_invocation(command, std::move(args), answer)));
        return *answer->wait();
    };
    auto empty = run("get_files_meta", {{"filesPath", Json::array()}});
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), "[]");
    // One element that is not text fails the whole call; the good entry "a" is not answered alone.
    EXPECT_FALSE(run("get_files_meta", {{"filesPath", {"a", 1}}}).ok);

    testsupport::TempDir dir;
    std::ofstream(dir / "clip.mp4") << "not really";
    // Null stands for leaving targetTime out, so a fraction, no time and a whole number are all
    // tried.
    for (Json time : {Json(0.1), Json(nullptr), Json(3)}) {
        Json args = {{"videoPath", (dir / "clip.mp4").string()}};
        if (!time.is_null()) args["targetTime"] = time;
        auto existing = run("get_video_thumbnail", args);
        EXPECT_FALSE(existing.ok);
        EXPECT_EQ(existing.value, "Linux 平台暂不支持视频缩略图生成");
        args["videoPath"] = (dir / "none.mp4").string();
        // A missing video gets its own message, so existence is checked before the platform's
        // refusal is given.
        auto missing = run("get_video_thumbnail", args);
        EXPECT_EQ(missing.value, "视频文件不存在");
    }
    // The arguments are decoded first: the error names targetTime and says nothing about the file.
    auto bad_time = run("get_video_thumbnail", {{"videoPath", "x"}, {"targetTime", "soon"}});
    EXPECT_FALSE(bad_time.ok);
    // rfind from position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(bad_time.value.get<std::string>().rfind("invalid args `targetTime` for command `get_video_thumbnail`", 0), 0u);
}

}  // namespace
}  // namespace veko
