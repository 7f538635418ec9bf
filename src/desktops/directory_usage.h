#pragma once
// How much space a directory takes and what share of its disk that is: two walks of the tree
// (count the regular files, then add up their sizes) with progress events to every window, a
// cancel through DIRECTORY_SCAN_CANCEL, a time limit, and the mounted disk that holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/command_result.h"
#include "core/app_handle.h"

namespace veko::directory_scan {

inline constexpr const char* kProgressEvent = "directory-scan-progress";
inline constexpr const char* kCompleteEvent = "directory-scan-complete";
inline constexpr const char* kCancelledEvent = "directory-scan-cancelled";

struct Disk {
    std::string mount_point;
    std::uint64_t total_space = 0;
    std::uint64_t available_space = 0;
};

// Total and available bytes of the file system mounted at a path; nullopt when it cannot be read.
using SpaceOf = std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::string& mount_point)>;

// The mounted disks of a mount table in the form of /proc/self/mounts, in its order, without pseudo,
// memory-backed and network file systems and without mount points under /sys, /proc and /run
// (except /run/media).
std::vector<Disk> list_disks(const std::filesystem::path& mount_table = "/proc/self/mounts", const SpaceOf& space = {});

// The disk whose mount point is the longest one that contains `path` as whole path components;
// the first in list order among equally long ones.
std::optional<Disk> disk_for(const std::string& path, const std::vector<Disk>& disks);

struct ScanOptions {
    std::chrono::milliseconds time_limit{300'000};
    std::filesystem::path mount_table = "/proc/self/mounts";
    SpaceOf space;  // empty: statvfs
};

// get_directory_usage_info_with_progress: a DirectoryUsageInfo, or "目录不存在", "指定路径不是目录",
// "扫描已取消", "目录扫描超时，请尝试扫描较小的目录", "无法找到目录所在的磁盘".
CommandResult get_directory_usage_info_with_progress(fw::AppHandle& app, const std::string& directory_path,
                                                     const ScanOptions& options = {});

}  // namespace veko::directory_scan
