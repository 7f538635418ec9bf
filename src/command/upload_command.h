#pragma once
// Uploads of local files to object storage: in 4 MiB blocks joined into one object under a key
// built here (qiniu_upload_resumable), or as one streamed PUT to a ready address
// (upload_file_put). Both report UploadProgress on the caller's channel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/channel.h"
#include "command/command_result.h"
#include "common/http_status.h"
#include "common/result.h"
#include "core/app_handle.h"

namespace veko::upload {

inline constexpr std::uint64_t kBlockSize = 4194304;

// Without a total limit a large upload may take as long as it needs, yet a peer that stops
// answering cannot hold the call forever: it fails once fewer than `low_speed_bytes` bytes per
// second move for `low_speed_time`.
struct UploadTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1;
    // The join is a small request; the service's answer may only wait for it to copy the blocks.
    std::chrono::milliseconds finalize_total{300'000};
};

struct ResumableArgs {
    std::string path;
    std::optional<std::string> base_dir;
    std::string token;
    std::string domain;
    std::optional<std::string> scene;
    std::optional<std::string> account;
    std::optional<std::string> storage_prefix;
    bool enable_deduplication = false;
};

// {"progressTotal": …, "total": …}
OrderedJson upload_progress(std::uint64_t progress_total, std::uint64_t total);

// An absolute path unchanged; a relative one unchanged without `base_dir`, else joined to the
// application cache ("AppCache", "appCache", "app_cache") or data ("AppData", "appData",
// "app_data") directory, and then it must stay inside that directory.
Result<std::filesystem::path, std::string> resolve_upload_path(const fw::AppHandle& app, const std::string& path,
                                                               const std::optional<std::string>& base_dir);

// The object key (see qiniu_upload_resumable): P/ms_name for a file of several blocks,
// scene/account/md5.ext when de-duplicating, else scene/ms_name.
std::string build_upload_object_key(std::string_view scene, const std::optional<std::string>& account,
                                    const std::optional<std::string>& storage_prefix, bool enable_deduplication,
                                    std::uint64_t file_size, std::uint64_t block_size, std::string_view file_name,
                                    std::uint64_t start_ms, const std::optional<std::string>& md5_hex);

// "401 Unauthorized"; "599 <unknown status code>" for a number without a standard phrase.
inline std::string status_text(long status) { return http_status_text(status); }

CommandResult qiniu_upload_resumable(const fw::AppHandle& app, const ResumableArgs& args, const fw::Channel& on_progress,
                                     const UploadTimeouts& timeouts = {});

CommandResult upload_file_put(const fw::AppHandle& app, const std::string& url, const std::string& path,
                              const std::optional<std::string>& base_dir,
                              const std::map<std::string, std::string>& headers, const fw::Channel& on_progress,
                              const UploadTimeouts& timeouts = {});

}  // namespace veko::upload
