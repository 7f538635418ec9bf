// The directory usage scan on real trees: its events, cancel in either pass, the time limit,
// links, and the disk found in a mount table.

#include "desktops/directory_usage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "command_table.h"
#include "desktops/directory_scanner.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko {
namespace {

using directory_scan::Disk;
using fw::testing::RecordingAppHandle;
using testsupport::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    // The stream is closed at the end of the statement, so the full size is on disk before a scan
    // looks at it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Leaves out whatever else the handle recorded and keeps the order of sending, which the tests
// rely on for the first and last event.
std::vector<fw::testing::RecordedEvent> scan_events(const RecordingAppHandle& app) {
    std::vector<fw::testing::RecordedEvent> out;
    for (const auto& e : app.events()) {
        if (e.event.rfind("directory-scan-", 0) == 0) out.push_back(e);
    }
    return out;
}

TEST(DirectoryUsage, EmptyDirectoryThroughTheTable) {
    TempDir dir;
    RecordingAppHandle app;
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    ASSERT_TRUE(invoke_handler(app, fw::testing::make_invocation("get_directory_usage_info_with_progress",
                                                                 Json{{"directoryPath", dir.path().string()}}, answer)));
    auto response = answer->wait();
    ASSERT_TRUE(response && response->ok) << (response ? response->value.dump() : "no answer");
    const OrderedJson& info = response->value;
    std::vector<std::string> keys;
    // OrderedJson keeps its keys in the order they were added, so this comparison fixes the order
    // of the answer as well as its names.
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "total_size", "disk_mount_point", "disk_total_space",
                                              "disk_used_space", "disk_usage_percentage", "usage_percentage"}));
    EXPECT_EQ(info["path"], dir.path().string());
    EXPECT_EQ(info["total_size"], 0);
    EXPECT_EQ(info["usage_percentage"], 0.0);
    EXPECT_GT(info["disk_total_space"].get<std::uint64_t>(), 0u);
    // The mount point must be the start of the scanned path, whichever disk the temporary
    // directory is on.
    EXPECT_EQ(dir.path().string().rfind(info["disk_mount_point"].get<std::string>(), 0), 0u);

    auto events = scan_events(app);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].event, "directory-scan-progress");
    // Sent before the counting pass has found anything, hence all zeros.
    EXPECT_EQ(events[0].payload, (Json{{"current_path", "正在统计文件数量..."}, {"files_processed", 0}, {"total_size", 0},
                                       {"elapsed_time", 0}, {"elapsed_seconds", 0.0}, {"progress_percentage", 0.0}}));
    EXPECT_EQ(events[1].event, "directory-scan-complete");
    EXPECT_EQ(events[1].payload["current_path"], "扫描完成");
    EXPECT_EQ(events[1].payload["files_processed"], 0);
    // With no files there is no share to work out, yet the final event still reports 100 percent.
    EXPECT_EQ(events[1].payload["progress_percentage"], 100.0);
}

TEST(DirectoryUsage, CountsRegularFilesAndReportsEveryHundredth) {
    TempDir dir;
    std::uint64_t expected = 0;
    for (int i = 0; i < 250; ++i) {
        // Sizes run from 0 to 249 and add up to 31125; the hidden file makes it 32125. The empty
        // file adds no bytes but counts as a file, which gives 251 files.
        write_file(dir / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), i);
        expected += i;
    }
    write_file(dir / ".hidden", 1000);
    expected += 1000;
    // One link to a directory, one to a file and one to nothing. Following them would count d1 and
    // the hidden file twice, so the exact totals below show that they are left out.
    fs::create_symlink(dir / "d1", dir / "link-to-dir");
    fs::create_symlink(dir / ".hidden", dir / "link-to-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    RecordingAppHandle app;
    auto result = directory_scan::get_directory_usage_info_with_progress(app, dir.path().string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["total_size"], expected);

    auto events = scan_events(app);
    ASSERT_GE(events.size(), 3u);
    std::vector<std::uint64_t> hundreds;
    // Skips the first event, which announces the counting pass, and the last, which reports
    // completion.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const Json& p = events[i].payload;
        EXPECT_EQ(events[i].event, "directory-scan-progress");
        const auto files = p["files_processed"].get<std::uint64_t>();
        // The divisor is the result of the counting pass: after 100 of 251 files the share is
        // about 39.84 percent.
        EXPECT_DOUBLE_EQ(p["progress_percentage"].get<double>(), files / 251.0 * 100.0);
        EXPECT_EQ(p["current_path"].get<std::string>().rfind(dir.path().string() + "/", 0), 0u);
        EXPECT_DOUBLE_EQ(p["elapsed_seconds"].get<double>(), p["elapsed_time"].get<std::uint64_t>() / 1000.0);
        // Other progress events between the hundreds are allowed. What must hold is that 100 and
        // 200 are each reported exactly once.
        if (files % 100 == 0) hundreds.push_back(files);
    }
    EXPECT_EQ(hundreds, (std::vector<std::uint64_t>{100, 200}));
    EXPECT_EQ(events.back().event, "directory-scan-complete");
    EXPECT_EQ(events.back().payload["files_processed"], 251);
    EXPECT_EQ(events.back().payload["total_size"], expected);
}

TEST(DirectoryUsage, ALinkGivenAsTheRootIsScannedAsItsDirectory) {
    TempDir dir;
    write_file(dir / "real" / "a", 10);
    fs::create_symlink(dir / "real", dir / "alias");
    RecordingAppHandle app;
    // The root is followed even though links found inside a tree are not.
    auto result = directory_scan::get_directory_usage_info_with_progress(app, (dir / "alias").string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["total_size"], 10);
    // The answer repeats the path as it was given, not the directory behind the link.
    EXPECT_EQ((*result)["path"], (dir / "alias").string());
}

TEST(DirectoryUsage, PathChecksComeBeforeAnyEvent) {
    TempDir dir;
    write_file(dir / "file", 3);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A link to nothing counts as a missing directory. Each case has its own handle, so the empty
    // event list speaks for that case alone.
    for (const auto& [path, text] : std::vector<std::pair<fs::path, std::string>>{
             {dir / "file", "指定路径不是目录"}, {dir / "missing", "目录不存在"}, {dir / "dangling", "目录不存在"}}) {
        RecordingAppHandle app;
        auto result = directory_scan::get_directory_usage_info_with_progress(app, path.string());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text);
        EXPECT_TRUE(scan_events(app).empty());
    }
}

TEST(DirectoryUsage, CancelStopsEitherPass) {
    TempDir dir;
    // More than 100 files, so the size pass sends a progress event while there are still files
    // left to cancel.
    for (int i = 0; i < 150; ++i) write_file(dir / ("f" + std::to_string(i)), 1);
    for (bool in_size_pass : {false, true}) {
        SCOPED_TRACE(in_size_pass ? "size pass" : "counting pass");
        RecordingAppHandle app;
        app.listen("directory-scan-progress", [&](const Json& payload) {
            bool counting = payload["current_path"] == "正在统计文件数量...";
            // The text of the event tells the passes apart. For the counting pass the cancel goes
            // out on the opening event; for the size pass that event is let through and the cancel
            // follows on the next progress event.
            if (counting != in_size_pass) directory_scan::cancel_channel().send();
        });
        auto result = directory_scan::get_directory_usage_info_with_progress(app, dir.path().string());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "扫描已取消");
        auto events = scan_events(app);
        ASSERT_FALSE(events.empty());
        // The cancelled event closes the scan and carries no data; no completion event may appear
        // beside it.
        EXPECT_EQ(events.back().event, "directory-scan-cancelled");
        EXPECT_TRUE(events.back().payload.is_null());
        for (const auto& e : events) EXPECT_NE(e.event, "directory-scan-complete");
        // The scan has given up its subscription, so the next round of the loop does not inherit a
        // receiver from this one.
        EXPECT_EQ(directory_scan::cancel_channel().receiver_count(), 0u);
    }
}

TEST(DirectoryUsage, TimeLimitGivesUpWithoutAnEvent) {
    TempDir dir;
    // 100 files in each of 30 directories, enough work that the scan is not over before the limit
    // of zero takes effect.
    for (int i = 0; i < 3000; ++i) write_file(dir / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), 1);
    testsupport::LogCapture logs;
    RecordingAppHandle app;
    directory_scan::ScanOptions options;
    options.time_limit = std::chrono::milliseconds(0);
    auto result = directory_scan::get_directory_usage_info_with_progress(app, dir.path().string(), options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "目录扫描超时，请尝试扫描较小的目录");
    EXPECT_TRUE(logs.has(log::Level::Warn, "veko_app_lib::desktops::directory_scanner",
                         "Directory scan timeout, automatically cancelled"));
    // The call has already returned. Counting again after 300 ms shows that no work left behind
    // goes on sending events.
    const auto seen = scan_events(app).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& e : scan_events(app)) EXPECT_NE(e.event, "directory-scan-complete");
    EXPECT_EQ(scan_events(app).size(), seen);
}

class MountTable : public ::testing::Test {
protected:
    fs::path write_table(const std::string& text) {
        auto path = dir_ / "mounts";
        std::ofstream(path) << text;
        return path;
    }
    // Takes the place of asking the system for the total and available bytes of a mount. It fails
    // for "/broken", reports a disk of no size for "/empty" and gives 1000 and 250 for any other
    // name.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> space(const std::string& mount) {
        if (mount == "/broken") return std::nullopt;
        if (mount == "/empty") return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
        return std::make_pair(std::uint64_t{1000}, std::uint64_t{250});
    }
    TempDir dir_;
};

TEST_F(MountTable, KeepsOnlyRealDisks) {
    // Three mounts are expected to remain. The one under /run/user is dropped although it is ext4
    // on a device, while the one under /run/media stays. "/broken" goes because its space cannot
    // be read, and the last line because it is not a mount entry. The doubled backslash puts \040
    // into the file, the mount table's way of writing a space.
    auto table = write_table(
        "proc /proc proc rw 0 0\n"
        "/dev/vda / ext4 rw 0 0\n"
        "tmpfs /dev/shm tmpfs rw 0 0\n"
        "server:/x /net/x nfs4 rw 0 0\n"
        "/dev/vdb /run/user/1000/disk ext4 rw 0 0\n"
        "/dev/sdc /run/media/me/USB\\040STICK vfat rw 0 0\n"
        "/dev/vdd /broken ext4 rw 0 0\n"
        "overlay /var/lib/box overlay rw 0 0\n"
        "garbage\n");
    auto disks = directory_scan::list_disks(table, space);
    std::vector<std::string> mounts;
    for (const auto& d : disks) mounts.push_back(d.mount_point);
    // The disks keep the order of the table, and the escaped space has been decoded.
    EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/run/media/me/USB STICK", "/var/lib/box"}));
    EXPECT_EQ(disks[0].total_space, 1000u);
    EXPECT_EQ(disks[0].available_space, 250u);
}

TEST_F(MountTable, TheDiskHoldsThePathByWholeComponents) {
    fs::create_directories(dir_ / "data" / "music");
    const std::string root = dir_.path().string();
    auto disks = [&](std::vector<std::string> mounts) {
        std::vector<Disk> out;
        // The sizes play no part in the choice, so any value will do.
        for (auto& m : mounts) out.push_back(Disk{m, 1, 1});
        return out;
    };
    struct Case {
        std::string title;
        std::vector<std::string> mounts;
        std::string path;
        std::optional<std::string> chosen;
    };
    // "/da" is a prefix of "/data" as text but not as a folder name, so the root disk wins there.
    // A slash at the end makes no difference to the match, and of two mounts that are equal apart
    // from it the first is kept, spelled as it was given. An empty mount point matches nothing.
    const std::vector<Case> cases = {
        {"longest wins", {"/", root + "/data"}, root + "/data/music", root + "/data"},
        {"not a component prefix", {"/", root + "/da"}, root + "/data/music", "/"},
        {"the mount point itself", {"/", root + "/data/music/"}, root + "/data/music", root + "/data/music/"},
        {"through dot-dot", {"/", root + "/data"}, root + "/data/music/..", root + "/data"},
        {"first of equals", {root, root + "/"}, root + "/data", root},
        {"none", {root + "/data/music"}, root + "/data", std::nullopt},
        {"empty mount point never wins", {""}, root, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto found = directory_scan::disk_for(c.path, disks(c.mounts));
        // Both must be present or both absent; after this, a found disk implies that there is an
        // expected name to compare with.
        ASSERT_EQ(found.has_value(), c.chosen.has_value());
        if (found) EXPECT_EQ(found->mount_point, *c.chosen);
    }
}

TEST_F(MountTable, AnswerFromTheFixtureDisks) {
    fs::create_directories(dir_ / "scan");
    // 100 bytes on a disk of 1000 make 10 percent. The same disk has 250 available, so 750 are
    // used, which is 75 percent.
    write_file(dir_ / "scan" / "a", 100);
    const std::string root = dir_.path().string();
    struct Case {
        std::string table;
        std::string error;
        std::string mount;
        double disk_pct;
        double usage_pct;
    };
    // In the second case the disk of no size comes first in the table but does not hold the path,
    // so the other one is used. In the third the only mount is a tmpfs, which is not taken as a
    // disk.
    const std::vector<Case> cases = {
        {"/dev/a / ext4 rw 0 0\n", "", "/", 75.0, 10.0},
        {"/dev/a /empty ext4 rw 0 0\n/dev/b " + root + " ext4 rw 0 0\n", "", root, 75.0, 10.0},
        {"tmpfs / tmpfs rw 0 0\n", "无法找到目录所在的磁盘", "", 0, 0},
    };
    for (const auto& c : cases) {
        RecordingAppHandle app;
        directory_scan::ScanOptions options;
        // Each case writes the same file anew, replacing the table of the case before.
        options.mount_table = write_table(c.table);
        options.space = space;
        auto result = directory_scan::get_directory_usage_info_with_progress(app, (dir_ / "scan").string(), options);
        if (!c.error.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            // The disk is looked up only after the scan, so the completion event has already gone
            // out when the call fails.
            EXPECT_EQ(scan_events(app).back().event, "directory-scan-complete");
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ((*result)["disk_mount_point"], c.mount);
        EXPECT_EQ((*result)["disk_used_space"], 750);
        EXPECT_DOUBLE_EQ((*result)["disk_usage_percentage"].get<double>(), c.disk_pct);
        EXPECT_DOUBLE_EQ((*result)["usage_percentage"].get<double>(), c.usage_pct);
    }
    // A disk of no size: both shares are 0.
    RecordingAppHandle app;
    directory_scan::ScanOptions options;
    options.mount_table = write_table("/dev/a / ext4 rw 0 0\n");
    // More available than there is in total: the used space must come out as 0, not wrap round
    // below zero in unsigned arithmetic, and a total of 0 must not be divided by.
    options.space = [](const std::string&) { return std::make_optional(std::make_pair(std::uint64_t{0}, std::uint64_t{5})); };
    auto result = directory_scan::get_directory_usage_info_with_progress(app, (dir_ / "scan").string(), options);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["disk_used_space"], 0);
    EXPECT_EQ((*result)["disk_usage_percentage"], 0.0);
    EXPECT_EQ((*result)["usage_percentage"], 0.0);
}

}  // namespace
}  // namespace veko
