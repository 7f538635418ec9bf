#pragma once
// The native thumbnail of a video: this platform has none, so the web view makes its own.

#include <optional>
#include <string>

#include "command/command_result.h"

namespace veko::video_thumbnail {

// Always fails: "视频文件不存在" when nothing is at `video_path`, else
// "Linux 平台暂不支持视频缩略图生成". `target_time` is read and not used.
CommandResult get_video_thumbnail(const std::string& video_path, std::optional<double> target_time);

}  // namespace veko::video_thumbnail
