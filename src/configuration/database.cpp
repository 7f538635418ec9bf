#include "configuration/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json.h"
#include "database/db.h"
#include "log/log.h"

namespace veko {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "veko_app_lib::configuration";
constexpr std::array<char, 16> kSqliteHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// The side files SQLite keeps next to a database; they belong to that file alone.
constexpr std::array<const char*, 3> kSideSuffixes{"-wal", "-shm", "-journal"};

// A uid becomes part of a file name: nothing that could name another place.
bool is_plain_uid(const std::string& uid) {
    if (uid.empty() || uid.size() > 64) return false;
    for (char c : uid) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The directory and any missing parents are created owner-only: the files in it hold tokens.
std::string ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::path partial;
        for (const auto& part : dir) {
            partial /= part;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
        }
        if (!fs::is_directory(dir, ec)) return errno_text(ENOTDIR);
        return {};
    }
    // An older or shared start (the log folder) may have made it with the default mode.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
    return {};
}

bool has_sqlite_header(const fs::path& path) {
    // Only a regular file is judged: a directory or device in its place is left for the open to
    // report, never moved.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // missing or unreadable: nothing to check
    std::array<char, 16> buf{};
    ssize_t n = ::read(fd, buf.data(), buf.size());
    (void)n;  // a short or failed read leaves zeros, which fail the comparison
    ::close(fd);
    return buf == kSqliteHeader;
}

// Whether SQLite reports the file as not a database, asked without touching its side files: an
// ordinary open would already discard a journal or WAL it cannot match, which belongs with the
// set-aside copy.
bool sqlite_rejects(const fs::path& path) {
    std::string uri = "file:";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') uri += static_cast<char>(c);
        else uri += fmt::format("%{:02X}", c);
    }
    uri += "?immutable=1";
    sqlite3* probe = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &probe, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(probe);
    return rc == SQLITE_NOTADB;
}

fs::path side_file(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

bool target_taken(const fs::path& target) {
    std::error_code ec;
    if (fs::exists(target, ec)) return true;
    for (const char* suffix : kSideSuffixes)
        if (fs::exists(side_file(target, suffix), ec)) return true;
    return false;
}

// <stem>.corrupted while that name is free, else <stem>.<UTC time>[-n].corrupted: a second
// corruption never overwrites the copy of the first.
fs::path set_aside_target(const fs::path& path) {
    fs::path target = path;
    target.replace_extension("corrupted");
    if (!target_taken(target)) return target;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path.stem().string() + "." + stamp;
    for (int n = 0;; ++n) {
        target = path.parent_path() / (base + (n ? "-" + std::to_string(n) : std::string()) + ".corrupted");
        if (!target_taken(target) || n >= 1000) return target;
    }
}

// Moves an unreadable database file, with its side files, aside. Its side files must not stay:
// SQLite would replay a stale journal into the new file that takes its place. Returns an error
// text when the database file itself could not be moved.
std::string set_aside(const fs::path& path) {
    const fs::path target = set_aside_target(path);
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return ec.message();
    VK_WARN(kTarget, "Set the unreadable database aside as {}", target.filename().string());
    for (const char* suffix : kSideSuffixes) {
        auto from = side_file(path, suffix);
        auto to = side_file(target, suffix);
        std::error_code side_ec;
        if (fs::exists(from, side_ec)) {
            fs::rename(from, to, side_ec);
            if (side_ec) fs::remove(from, side_ec);
        }
    }
    return {};
}

// Creates the file owner-only before SQLite does (SQLite gives its side files the same mode) and
// narrows an existing one. True when this call created it.
bool ensure_private_file(const fs::path& path) {
    bool created = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) created = true;
    else fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : kSideSuffixes) {
        auto side = side_file(path, suffix);
        ::chmod(side.c_str(), 0600);
    }
    return created;
}

// A file this start created and could not make a database of (a full disk) is not left behind
// empty, or the next start would take it for the user's database.
void remove_if_left_empty(const fs::path& path, bool created) {
    std::error_code ec;
    if (!created || !fs::is_regular_file(path, ec) || fs::file_size(path, ec) != 0) return;
    fs::remove(path, ec);
    for (const char* suffix : kSideSuffixes) fs::remove(side_file(path, suffix), ec);
}

// Reads every page once: damage behind an intact header shows here and not at some later query.
db::DbResult<void> check_pages(const db::Connection& conn) {
    auto rows = conn->fetch_all("PRAGMA quick_check");
    if (!rows) return unexpected(std::move(rows).error());
    for (const auto& row : *rows) {
        const auto* text = row.size() ? std::get_if<std::string>(&row.at(0)) : nullptr;
        if (!text || *text != "ok")
            return unexpected(DbError{"database disk image is malformed: " + (text ? *text : std::string("no answer")),
                                      SQLITE_CORRUPT, {}});
    }
    return {};
}

CResult<db::Connection> open_pool(const fs::path& path) {
    const bool created = ensure_private_file(path);
    auto pool = db::Pool::open(path);
    if (!pool) {
        remove_if_left_empty(path, created);
        return unexpected(CommonError(std::move(pool).error()));
    }
    return std::move(*pool);
}

}  // namespace

bool is_corruption(const DbError& error) {
    const int primary = error.code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
           error.text.find("database disk image is malformed") != std::string::npos ||
           error.text.find("file is not a database") != std::string::npos;
}

CResult<db::Connection> connect_database(fw::AppHandle& app, const std::optional<std::string>& uid,
                                         const Prepare& prepare) {
    const bool has_uid = uid && !uid->empty();
    if (has_uid && !is_plain_uid(*uid)) {
        auto shown = Json(uid->substr(0, 80)).dump();
        VK_WARN(kTarget, "Refusing a database file for the invalid uid {}", shown);
        return unexpected(CommonError::general(
            "Invalid uid " + shown + ": a uid may hold only letters, digits, \"_\" and \"-\", 1 to 64 characters"));
    }
    const std::string name = has_uid ? "db_" + *uid + ".sqlite" : "db.sqlite";
    VK_INFO(kTarget, "Database filename: {}", name);

    auto dir = app.app_data_dir();
    if (!dir.ok()) {
        VK_ERROR(kTarget, "Failed to get app_data_dir: {}", dir.error);
        return unexpected(CommonError::request("Failed to get app_data_dir: " + dir.error));
    }
    if (auto err = ensure_private_dir(dir.path); !err.empty())
        VK_WARN(kTarget, "Failed to create app_data_dir: {}", err);

    const fs::path path = dir.path / name;
    VK_INFO(kTarget, "Using app_data_dir database path: {}", path.string());
    VK_INFO(kTarget, "Database path: {}", path.string());

    // A file that is not SQLite's at all is kept aside and a new database takes its place. When
    // even the move fails the file stays: it is never deleted, and the open below reports it.
    std::error_code ignored;
    if (!has_sqlite_header(path)) (void)set_aside(path);
    else if (fs::exists(path, ignored) && sqlite_rejects(path)) (void)set_aside(path);

    bool set_aside_once = false;
    for (;;) {
        DbError failure;
        {
            auto opened = open_pool(path);
            if (!opened) {
                failure = *opened.error().database_error();
            } else if (auto checked = check_pages(*opened); !checked) {
                failure = checked.error();
            } else {
                auto prepared = prepare ? prepare(*opened) : db::DbResult<void>{};
                if (prepared || !is_corruption(prepared.error()) || set_aside_once) return opened;
                failure = prepared.error();
            }
            // The pool closes here, before its file moves.
        }
        if (!is_corruption(failure) || set_aside_once)
            return unexpected(CommonError::general("Database connection failed: " + failure.text));
        VK_WARN(kTarget, "The database {} is damaged and is set aside: {}", name, failure.text);
        if (auto err = set_aside(path); !err.empty())
            return unexpected(CommonError::general("Database connection failed: " + failure.text +
                                                   " (the file could not be set aside: " + err + ")"));
        set_aside_once = true;
    }
}

}  // namespace veko
