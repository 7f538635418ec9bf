/*
 * Answers each request with an error, after checking whether the path exists.
 */
#include "desktops/video_thumbnail.h"

#include <sys/stat.h>

namespace veko::video_thumbnail {

CommandResult get_video_thumbnail(const std::string& video_path, std::optional<double>) {
    struct stat st;
    // stat stops at a NUL, so a path containing one would be tested as its shorter prefix.
    bool exists = !video_path.empty() && video_path.find('\0') == std::string::npos && ::stat(video_path.c_str(), &st) == 0;
    if (!exists) return unexpected(std::string("视频文件不存在"));
    return unexpected(std::string("Linux 平台暂不支持视频缩略图生成"));
}

}  // namespace veko::video_thumbnail
