/*
 * Turns a list of paths or web addresses into JSON records, one per entry. Each record is worked
 * out in a chain: the entry's text gives the name, the name gives the extension, and the extension
 * gives the MIME type through a binary search in a sorted table. The file system is asked only
 * whether a local entry exists; no file is opened, so the MIME type says nothing about the
 * content.
 */
#include "common/files_meta.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace veko::files_meta {
namespace {

// Extensions (lower case, sorted) and their registered MIME types: the usual image, video, audio,
// document, archive and text types.
constexpr std::array<std::pair<std::string_view, std::string_view>, 112> kMimeTypes{{
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apk", "application/vnd.android.package-archive"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gpx", "application/gpx+xml"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msdownload"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vsd", "application/vnd.visio"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wps", "application/vnd.ms-works"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};

// The fallback for an empty or unlisted extension, so a record's MIME type is never blank.
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::optional<std::string> file_name(std::string_view path) {
    // The last component that is not empty and not ".": trailing "/" and "." do not count.
    std::string_view last;
    // Walks the components from left to right and keeps the latest that counts. For "/home/a/./"
    // the parts are "", "home", "a", "." and "", which leaves "a".
    std::size_t pos = 0;
    // The bound includes path.size(), where substr() still gives an empty view. After the last
    // component pos becomes size + 1 and the loop ends; an empty path takes one pass and finds
    // nothing.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") last = part;
        pos = slash + 1;
    }
    // A ".." is not resolved against the components before it: "a/.." has no name, while "a/../b"
    // has the name "b". The UTF-8 check keeps bytes that JSON text cannot carry out of the name.
    if (last.empty() || last == ".." || !fw::is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

std::string extension(std::string_view name) {
    // The last dot decides, so "archive.tar.gz" gives "gz". For a name that ends with a dot, dot +
    // 1 equals the size, which substr() accepts and answers with empty text.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string mime_type(std::string_view ext) {
    if (ext.empty()) return std::string(kOctetStream);
    // The table's keys are lower case, so "JPG" has to become "jpg" before the search.
    const std::string lower = fw::to_lower(ext);
    // The binary search relies on the rows staying in ascending byte order. A new row must go in
    // its sorted place and the array size must grow with it; a size larger than the number of rows
    // would leave empty keys at the end and break the order.
    auto it = std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), lower,
                               [](const auto& row, const std::string& key) { return row.first < key; });
    // lower_bound gives the first key not less than the one sought, which need not be equal: "jpf"
    // lands on "jpg" and has to be turned down here.
    if (it == kMimeTypes.end() || it->first != lower) return std::string(kOctetStream);
    return std::string(it->second);
}

bool is_web_address(std::string_view entry) {
    // substr() shortens its result to what is there, so an entry of fewer than 7 characters simply
    // compares unequal.
    return entry.substr(0, 7) == "http://" || entry.substr(0, 8) == "https://";
}

OrderedJson describe(const std::string& entry) {
    // An entry without a usable name still gets a full record: the name and extension are empty
    // and the MIME type is the fallback.
    std::string name = file_name(entry).value_or("");
    std::string ext = extension(name);
    bool exists = false;
    // Web addresses are never looked up, so their records have exists set to false whether or not
    // the address answers.
    if (!is_web_address(entry)) {
        // The test for a zero byte comes before stat() because c_str() would end the path there
        // and a different, shorter path would be checked. A directory counts as existing too, and
        // a stat() failure of whatever cause counts as not existing.
        struct stat st;
        // Follows a symbolic link: a broken one counts as nothing there.
        exists = !entry.empty() && entry.find('\0') == std::string::npos && ::stat(entry.c_str(), &st) == 0;
    }
    // OrderedJson keeps keys in the order they are inserted, so the order of these assignments is
    // the order in the output.
    OrderedJson meta = OrderedJson::object();
    meta["name"] = name;
    meta["path"] = entry;
    meta["file_type"] = ext;
    meta["mime_type"] = mime_type(ext);
    meta["exists"] = exists;
    return meta;
}

CommandResult get_files_meta(const std::vector<std::string>& files_path) {
    // Created as an array up front so that an empty list of paths answers [] and not null. An
    // entry given twice gets two records.
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : files_path) out.push_back(describe(entry));
    return out;
}

}  // namespace veko::files_meta
