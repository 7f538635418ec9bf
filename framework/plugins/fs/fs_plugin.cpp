// "fs": files and folders for pages. Every path is checked against the call's scope (and what the
// program added at run time) before anything is touched; open files stay with the page as
// resources.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/paths.h"
#include "core/text.h"
#include "plugins/common/plugin_util.h"
#include "plugins/fs/fs_scope.h"
#include "plugins/plugins.h"
#include "plugins/resources/page_resources.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

// err is taken by value, because building the message may itself change errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw PluginArgError("failed to " + what + " `" + path.string() + "`: " + os_error(err));
}

// Gives a reference into args, or to one shared empty object, so callers can look up keys without
// a null check. The result must not outlive args.
const Json& options_of(const Json& args) {
    static const Json empty = Json::object();
    auto it = args.find("options");
    if (it == args.end() || it->is_null()) return empty;
    if (!it->is_object()) throw PluginArgError("invalid args `options`: expected an object");
    return *it;
}

// Null counts as absent; other non-booleans, such as 1 or "true", are refused and not converted.
bool option(const Json& options, const char* key, bool fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw PluginArgError(std::string("invalid args `options.") + key + "`: expected a boolean");
    return it->get<bool>();
}

// nullopt means that no mode was asked for, which lets callers skip the chmod step. For example
// 511 (0777) passes the range check and comes out as 493 (0755), 438 (0666) comes out as 420
// (0644), and 4096 is above 07777 and throws. Negative numbers and fractions are not unsigned and
// throw too.
std::optional<mode_t> mode_option(const Json& options) {
    auto it = options.find("mode");
    if (it == options.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 07777) {
        throw PluginArgError("invalid args `options.mode`: expected a permission number");
    }
    // No set-id, sticky, group- or world-writable files from page script.
    return static_cast<mode_t>(it->get<std::uint64_t>()) & 0755;
}

// Milliseconds, as the script's Date takes them. The nanoseconds are divided as an integer, so 2 s
// and 1999999 ns give 2000 + 1 = 2001.
Json time_ms(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1000000; }

// The symlink flag comes from the caller because st may describe the target of a link, and its
// mode then no longer shows the link. readonly means that nobody has a write bit: 0444 gives true,
// while 0644 & 0222 leaves 0200 and gives false.
OrderedJson file_info(const struct stat& st, bool symlink) {
    OrderedJson info;
    info["isFile"] = S_ISREG(st.st_mode);
    info["isDirectory"] = S_ISDIR(st.st_mode);
    info["isSymlink"] = symlink;
    info["size"] = static_cast<std::uint64_t>(st.st_size);
    info["mtime"] = time_ms(st.st_mtim);
    info["atime"] = time_ms(st.st_atim);
    info["birthtime"] = nullptr;
    info["readonly"] = (st.st_mode & 0222) == 0;
    info["fileAttributes"] = nullptr;
    info["dev"] = static_cast<std::uint64_t>(st.st_dev);
    info["ino"] = static_cast<std::uint64_t>(st.st_ino);
    info["mode"] = static_cast<std::uint32_t>(st.st_mode);
    info["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
    info["uid"] = static_cast<std::uint32_t>(st.st_uid);
    info["gid"] = static_cast<std::uint32_t>(st.st_gid);
    info["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
    info["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
    info["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
    return info;
}

// An open file of a page.
class FileResource : public Resource {
public:
    FileResource(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~FileResource() override { close(); }
    // May run more than once: the first call sets fd_ to -1, so the destructor does not close a
    // number that the system may have given to another file since.
    void close() override {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Holds the lock while fn runs, so close() cannot take the descriptor away in the middle and
    // two calls on one file do not mix their moves of the file position. The mutex is not
    // recursive: fn must not call close() or with_fd() on the same object.
    template <typename F>
    auto with_fd(F&& fn) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) throw PluginArgError("the file `" + path_.string() + "` is closed");
        return fn(fd_, path_);
    }

private:
    std::mutex mutex_;
    // Owned by this object; -1 once closed.
    int fd_;
    fs::path path_;
};

// A text file read line by line.
class LineReader : public Resource {
public:
    // in_ is declared before path_, so the stream opens from path before path is moved away. The
    // order of the two fields must stay.
    explicit LineReader(fs::path path) : in_(path, std::ios::binary), path_(std::move(path)) {}
    bool ok() const { return static_cast<bool>(in_); }
    // The next line without its end, or nullopt at the end of the file.
    std::optional<std::string> next() {
        std::lock_guard lock(mutex_);
        std::string line;
        // getline fails at the end only when nothing is left, so a last line without a newline is
        // still returned: "a\r\nb" gives "a", then "b", then nullopt.
        if (!std::getline(in_, line)) {
            if (in_.bad()) throw PluginArgError("failed to read `" + path_.string() + "`");
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return utf8_lossy(line);
    }

private:
    std::mutex mutex_;
    std::ifstream in_;
    fs::path path_;
};

// The constructor only registers the commands; scope_, app_ and resources_ stay null until
// setup(), so no command may run before it. Commands that name a path use only what checked()
// returns. Commands on an open file or reader take a resource id and ignore the scope, because the
// path was checked at opening. A command without a result answers null.
class FsPlugin : public CommandPlugin {
public:
    FsPlugin() {
        using Scope = CommandScope;
        // Gives each body a scope that already holds the patterns added at run time. merged() runs
        // inside the call, not at registration, so a new pattern counts from the next call on.
        // body is captured by copy, since cmd's parameter is gone once cmd returns.
        auto cmd = [this](const char* name, std::function<OrderedJson(const Invocation&, const Scope&)> body) {
            command(name, on_worker([this, body](const Invocation& call, const Scope& scope) {
                return body(call, scope_->merged(scope));
            }));
        };

        cmd("exists", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            struct stat st{};
            // lstat does not follow a final link, so a dangling link counts as existing. Any
            // failure gives false, not an error.
            return OrderedJson(::lstat(path.c_str(), &st) == 0);
        });
        cmd("stat", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            struct stat st{}, link{};
            if (::stat(path.c_str(), &st) != 0) fail("get the metadata of", path, errno);
            // stat has followed the link, so lstat must tell whether the path itself is one.
            bool symlink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            return file_info(st, symlink);
        });
        cmd("lstat", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            struct stat st{};
            if (::lstat(path.c_str(), &st) != 0) fail("get the metadata of", path, errno);
            return file_info(st, S_ISLNK(st.st_mode));
        });
        cmd("read_dir", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            std::error_code ec;
            fs::directory_iterator it(path, ec);
            if (ec) fail("read the folder", path, ec.value());
            OrderedJson out = OrderedJson::array();
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) fail("read the folder", path, ec.value());
                std::error_code e2;
                // symlink_status looks at the entry itself; only a link is then followed. A link
                // to a folder has isDirectory and isSymlink both true, while a dangling link has
                // isDirectory and isFile false. The separate e2 keeps one unreadable entry from
                // ending the listing.
                auto status = it->symlink_status(e2);
                bool symlink = fs::is_symlink(status);
                auto target = symlink ? it->status(e2) : status;
                OrderedJson entry;
                entry["name"] = utf8_lossy(it->path().filename().string());
                entry["isDirectory"] = fs::is_directory(target);
                entry["isFile"] = fs::is_regular_file(target);
                entry["isSymlink"] = symlink;
                out.push_back(std::move(entry));
            }
            return out;
        });
        cmd("mkdir", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            const Json& options = options_of(call.args());
            std::error_code ec;
            // create_directories accepts a folder that is already there. create_directory returns
            // false without an error code in that case, so file_exists is filled in to make the
            // plain form fail.
            if (option(options, "recursive", false)) {
                fs::create_directories(path, ec);
            } else if (!fs::create_directory(path, ec) && !ec) {
                ec = std::make_error_code(std::errc::file_exists);
            }
            if (ec) fail("create the folder", path, ec.value());
            // chmod is not subject to the umask, so the folder gets exactly this mode. With
            // recursive, only the last folder gets it.
            if (auto mode = mode_option(options); mode && ::chmod(path.c_str(), *mode) != 0) {
                fail("set the permissions of", path, errno);
            }
            return OrderedJson();
        });
        cmd("remove", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            std::error_code ec;
            if (option(options_of(call.args()), "recursive", false)) {
                // remove_all reports a missing path as zero removed items and no error, so the
                // path is looked up first. symlink_status lets a dangling link be removed, since
                // the link itself exists.
                if (!fs::exists(fs::symlink_status(path, ec))) fail("remove", path, ENOENT);
                fs::remove_all(path, ec);
            } else if (!fs::remove(path, ec) && !ec) {
                ec = std::make_error_code(std::errc::no_such_file_or_directory);
            }
            if (ec) fail("remove", path, ec.value());
            return OrderedJson();
        });
        cmd("rename", [this](const Invocation& call, const Scope& scope) {
            auto from = checked(call.args(), "oldPath", "oldPathBaseDir", scope);
            auto to = checked(call.args(), "newPath", "newPathBaseDir", scope);
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec) fail("rename", from, ec.value());
            return OrderedJson();
        });
        cmd("copy_file", [this](const Invocation& call, const Scope& scope) {
            auto from = checked(call.args(), "fromPath", "fromPathBaseDir", scope);
            auto to = checked(call.args(), "toPath", "toPathBaseDir", scope);
            std::error_code ec;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) fail("copy", from, ec.value());
            return OrderedJson();
        });
        cmd("truncate", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            // A missing or null len means 0 and empties the file. A len beyond the current size
            // extends the file with zero bytes.
            auto len = call.args().contains("len") && !call.args()["len"].is_null()
                           ? plugin_args::integer(call.args(), "len", 0, INT64_MAX)
                           : 0;
            if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0) fail("truncate", path, errno);
            return OrderedJson();
        });
        cmd("read_file", [this](const Invocation& call, const Scope& scope) {
            auto data = read_whole(checked(call.args(), "path", "baseDir", scope));
            return OrderedJson(bytes_answer(data.data(), data.size()));
        });
        cmd("read_text_file", [this](const Invocation& call, const Scope& scope) {
            return OrderedJson(utf8_lossy(read_whole(checked(call.args(), "path", "baseDir", scope))));
        });
        cmd("write_file", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            auto data = bytes_arg(call.args(), "data");
            write_whole(path, options_of(call.args()), data.data(), data.size());
            return OrderedJson();
        });
        cmd("write_text_file", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            auto data = plugin_args::string(call.args(), "data");
            write_whole(path, options_of(call.args()), data.data(), data.size());
            return OrderedJson();
        });
        cmd("read_text_file_lines", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            auto reader = std::make_shared<LineReader>(path);
            // The stream does not promise to set errno, so ENOENT is used when it is 0.
            if (!reader->ok()) fail("open", path, errno ? errno : ENOENT);
            return OrderedJson(add_resource(*resources_, call, reader));
        });
        cmd("read_text_file_lines_next", [this](const Invocation& call, const Scope&) {
            auto reader = resource_arg<LineReader>(*resources_, call);
            auto line = reader->next();
            // The reader is closed here, so a page that reads to the end has nothing to release.
            // The page gets null for the end and "" for an empty line, which keeps the two apart.
            if (!line) {
                close_resource(*resources_, call, call.args()["rid"]);
                return OrderedJson();
            }
            return OrderedJson(*line);
        });
        cmd("open", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            const Json& options = options_of(call.args());
            bool write = option(options, "write", false);
            bool append = option(options, "append", false);
            // read defaults to true only when neither write nor append is set. So {} gives
            // O_RDONLY, {write: true} gives O_WRONLY, and {read: true, append: true} gives O_RDWR
            // with O_APPEND.
            bool read = option(options, "read", !write && !append);
            int flags = O_CLOEXEC;
            if (read && (write || append)) flags |= O_RDWR;
            else if (write || append) flags |= O_WRONLY;
            else flags |= O_RDONLY;
            if (append) flags |= O_APPEND;
            if (option(options, "truncate", false)) flags |= O_TRUNC;
            if (option(options, "create", false)) flags |= O_CREAT;
            // O_EXCL makes the open fail when the path already exists, even if create is set as
            // well.
            if (option(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
            return OrderedJson(open_file(call, path, flags, mode_option(options)));
        });
        cmd("create", [this](const Invocation& call, const Scope& scope) {
            auto path = checked(call.args(), "path", "baseDir", scope);
            return OrderedJson(open_file(call, path, O_CLOEXEC | O_RDWR | O_CREAT | O_TRUNC, std::nullopt));
        });
        cmd("read", [this](const Invocation& call, const Scope&) {
            auto file = resource_arg<FileResource>(*resources_, call);
            auto len = plugin_args::integer(call.args(), "len", 0, 64ll * 1024 * 1024);
            return file->with_fd([&](int fd, const fs::path& path) {
                // Loops until len bytes are there or the file ends, so a short answer means the
                // end was reached. With 10 bytes left and len 16, one read may give 10 and the
                // next 0, and 10 bytes are returned. The buffer is allocated in full beforehand,
                // which is why len is limited to 64 MiB.
                std::string buffer(static_cast<std::size_t>(len), '\0');
                std::size_t got = 0;
                while (got < buffer.size()) {
                    auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) fail("read", path, errno);
                    if (n == 0) break;
                    got += static_cast<std::size_t>(n);
                }
                return OrderedJson(bytes_answer(buffer.data(), got));
            });
        });
        cmd("write", [this](const Invocation& call, const Scope&) {
            auto file = resource_arg<FileResource>(*resources_, call);
            auto data = bytes_arg(call.args(), "data");
            return file->with_fd([&](int fd, const fs::path& path) {
                write_all(fd, path, data.data(), data.size());
                return OrderedJson(data.size());
            });
        });
        cmd("seek", [this](const Invocation& call, const Scope&) {
            auto file = resource_arg<FileResource>(*resources_, call);
            auto offset = plugin_args::integer(call.args(), "offset", INT64_MIN, INT64_MAX);
            auto whence = plugin_args::integer(call.args(), "whence", 0, 2);
            return file->with_fd([&](int fd, const fs::path& path) {
                // The numbers match SeekMode in the script. Offset -4 with whence 2 in a file of
                // 10 bytes answers 6; a position before the start makes lseek fail.
                int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
                auto at = ::lseek(fd, static_cast<off_t>(offset), how);
                if (at < 0) fail("seek in", path, errno);
                return OrderedJson(static_cast<std::int64_t>(at));
            });
        });
        cmd("fstat", [this](const Invocation& call, const Scope&) {
            auto file = resource_arg<FileResource>(*resources_, call);
            return file->with_fd([&](int fd, const fs::path& path) {
                struct stat st{};
                if (::fstat(fd, &st) != 0) fail("get the metadata of", path, errno);
                // Opening followed any link, so the descriptor does not stand for one.
                return file_info(st, false);
            });
        });
        cmd("ftruncate", [this](const Invocation& call, const Scope&) {
            auto file = resource_arg<FileResource>(*resources_, call);
            auto len = call.args().contains("len") && !call.args()["len"].is_null()
                           ? plugin_args::integer(call.args(), "len", 0, INT64_MAX)
                           : 0;
            return file->with_fd([&](int fd, const fs::path& path) {
                if (::ftruncate(fd, static_cast<off_t>(len)) != 0) fail("truncate", path, errno);
                return OrderedJson();
            });
        });
    }

    std::string name() const override { return "fs"; }

    // Puts the scope into the app state and reads it back, so code that holds the state can add
    // patterns to the object the commands use. app_ and resources_ are plain pointers, so the app
    // must outlive the plugin's commands.
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        app_ = &app;
        app.state().manage(std::make_shared<FsScope>());
        scope_ = app.state().try_get<FsScope>();
        resources_ = &app.resources();
        return std::nullopt;
    }

    std::string init_script() const override;

private:
    // The absolute path a call names (with its base folder), after the scope check.
    fs::path checked(const Json& args, const char* key, const char* base_key, const CommandScope& scope) const {
        auto text = plugin_args::string(args, key);
        if (text.rfind("file://", 0) == 0) {
            auto rest = text.substr(7);
            if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
            if (rest.empty() || rest.front() != '/') throw PluginArgError("invalid args `" + std::string(key) + "`: not a local file URL");
            text = percent_decode(rest);
        }
        if (text.empty()) throw PluginArgError(std::string("invalid args `") + key + "`: the path is empty");
        // Must come after decoding, which can turn %00 into this byte. The system calls take C
        // strings and would stop at it, so the path used would differ from the path checked.
        if (text.find('\0') != std::string::npos) throw PluginArgError(std::string("invalid args `") + key + "`: the path holds a NUL byte");
        fs::path path(text);
        const Json& options = options_of(args);
        auto base = options.find(base_key);
        if (base == options.end() || base->is_null()) {
            // Operations on two paths name the base of each; a lone "baseDir" serves both.
            base = options.find("baseDir");
        }
        if (base != options.end() && !base->is_null()) {
            auto number = paths::base_directory_number(*base);
            if (!number) throw PluginArgError("invalid args `options." + std::string(base_key) + "`: unknown base directory " + base->dump());
            if (path.is_absolute()) {
                throw PluginArgError("invalid args `" + std::string(key) + "`: an absolute path cannot have a base directory");
            }
            auto dir = paths::base_directory(*number, *app_);
            if (!dir.ok()) throw PluginArgError(dir.error);
            auto inner = path.lexically_normal();
            // The normal form moves any remaining ".." to the front, so the first part is enough
            // to look at: "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is
            // refused.
            if (!inner.empty() && *inner.begin() == "..") {
                throw PluginArgError("forbidden path: " + text + " leaves its base directory");
            }
            path = dir.path / inner;
        } else if (!path.is_absolute()) {
            throw PluginArgError("invalid args `" + std::string(key) + "`: a relative path needs a base directory: " + text);
        }
        // The scope must see the path without "..", so that "/a/../b" is matched as "/b".
        path = path.lexically_normal();
        if (!scope.allows_path(path)) throw PluginArgError("forbidden path: " + path.string());
        // A link inside an allowed folder must not lead out of the scope.
        std::error_code ec;
        // weakly_canonical resolves links in the part of the path that exists and keeps the rest,
        // so it also works for a file yet to be created.
        auto real = fs::weakly_canonical(path, ec);
        if (!ec && real != path && !scope.allows_path(real)) {
            throw PluginArgError("forbidden path: " + path.string() + " (it leads to " + real.string() + ")");
        }
        return path;
    }

    // mode counts only when the open creates the file, and the umask is taken off it; there is no
    // chmod step as in write_whole().
    ResourceId open_file(const Invocation& call, const fs::path& path, int flags, std::optional<mode_t> mode) {
        int fd = ::open(path.c_str(), flags, mode.value_or(0644));
        if (fd < 0) fail("open", path, errno);
        return add_resource(*resources_, call, std::make_shared<FileResource>(fd, path));
    }

    // Reads until read() returns 0 instead of asking for the size first, so files that report size
    // 0, as many under /proc do, are read too. The whole content is held in memory.
    static std::string read_whole(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("read", path, errno);
        std::string out;
        char buffer[65536];
        for (;;) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // close may change errno, so the cause is saved first.
                int err = errno;
                ::close(fd);
                fail("read", path, err);
            }
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    // write() may take fewer bytes than offered: if it takes 4 of 10, p moves by 4 and 6 remain.
    // EINTR means nothing was written, so the same piece is tried again. The caller still owns fd,
    // also after a throw.
    static void write_all(int fd, const fs::path& path, const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            auto n = ::write(fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("write", path, errno);
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // Unlike in the open command, create defaults to true. All options are read before the open,
    // so a wrong type throws while the file is untouched and there is no descriptor to release.
    static void write_whole(const fs::path& path, const Json& options, const void* data, std::size_t size) {
        int flags = O_WRONLY | O_CLOEXEC;
        flags |= option(options, "append", false) ? O_APPEND : O_TRUNC;
        if (option(options, "create", true)) flags |= O_CREAT;
        if (option(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
        auto mode = mode_option(options);
        int fd = ::open(path.c_str(), flags, mode.value_or(0644));
        if (fd < 0) fail("write", path, errno);
        try {
            write_all(fd, path, data, size);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // open ignores the mode for an existing file and takes the umask off it for a new one;
        // fchmod sets it in both cases. With umask 077, a new file with mode 0644 starts as 0600
        // and becomes 0644 here.
        if (mode && ::fchmod(fd, *mode) != 0) {
            int err = errno;
            ::close(fd);
            fail("set the permissions of", path, err);
        }
        // Some file systems report a failed write only at close, so its result counts too.
        if (::close(fd) != 0) fail("write", path, errno);
    }

    AppHandle* app_ = nullptr;
    std::shared_ptr<FsScope> scope_;
    ResourceTable* resources_ = nullptr;
};

// The script builds window.__VEKO__.fs on top of invoke. Binary data crosses as base64 text; b64
// works in pieces of 0x8000 = 32768 bytes because a call can take only so many arguments, so 70000
// bytes go as 32768, 32768 and 4464. A FileHandle holds just the resource id; its read gives 0 for
// an empty buffer and null at the end of the file. URL objects become strings, which checked()
// parses, and the BaseDirectory numbers reach it through the options.
std::string FsPlugin::init_script() const {
    return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  const b64 = (bytes) => { const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes); let s = "";
    for (let k = 0; k < u.length; k += 0x8000) s += String.fromCharCode.apply(null, u.subarray(k, k + 0x8000)); return btoa(s); };
  const unb64 = (s) => { const t = atob(s); const u = new Uint8Array(t.length); for (let k = 0; k < t.length; k++) u[k] = t.charCodeAt(k); return u; };
  const p = (path) => (path instanceof URL ? path.toString() : path);
  const info = (x) => ({ ...x, mtime: x.mtime === null ? null : new Date(x.mtime), atime: x.atime === null ? null : new Date(x.atime),
    birthtime: x.birthtime === null ? null : new Date(x.birthtime) });
  class FileHandle {
    constructor(rid) { this.rid = rid; }
    async read(buffer) { if (buffer.byteLength === 0) return 0; const data = unb64(await i("plugin:fs|read", { rid: this.rid, len: buffer.byteLength }));
      buffer.set(data); return data.length === 0 ? null : data.length; }
    write(data) { return i("plugin:fs|write", { rid: this.rid, data: b64(data) }); }
    seek(offset, whence) { return i("plugin:fs|seek", { rid: this.rid, offset, whence }); }
    async stat() { return info(await i("plugin:fs|fstat", { rid: this.rid })); }
    truncate(len) { return i("plugin:fs|ftruncate", { rid: this.rid, len }); }
    close() { return i("plugin:resources|close", { rid: this.rid }); }
  }
  window.__VEKO__.fs = { BaseDirectory: { Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
      Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
      Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23 },
    SeekMode: { Start: 0, Current: 1, End: 2 }, FileHandle,
    open: async (path, options) => new FileHandle(await i("plugin:fs|open", { path: p(path), options })),
    create: async (path, options) => new FileHandle(await i("plugin:fs|create", { path: p(path), options })),
    exists: (path, options) => i("plugin:fs|exists", { path: p(path), options }),
    stat: async (path, options) => info(await i("plugin:fs|stat", { path: p(path), options })),
    lstat: async (path, options) => info(await i("plugin:fs|lstat", { path: p(path), options })),
    mkdir: (path, options) => i("plugin:fs|mkdir", { path: p(path), options }),
    readDir: (path, options) => i("plugin:fs|read_dir", { path: p(path), options }),
    readFile: async (path, options) => unb64(await i("plugin:fs|read_file", { path: p(path), options })),
    readTextFile: (path, options) => i("plugin:fs|read_text_file", { path: p(path), options }),
    readTextFileLines: async (path, options) => { const rid = await i("plugin:fs|read_text_file_lines", { path: p(path), options });
      return { [Symbol.asyncIterator]() { return { async next() { const line = await i("plugin:fs|read_text_file_lines_next", { rid });
        return line === null ? { done: true, value: undefined } : { done: false, value: line }; } }; } }; },
    remove: (path, options) => i("plugin:fs|remove", { path: p(path), options }),
    rename: (oldPath, newPath, options) => i("plugin:fs|rename", { oldPath: p(oldPath), newPath: p(newPath), options }),
    copyFile: (fromPath, toPath, options) => i("plugin:fs|copy_file", { fromPath: p(fromPath), toPath: p(toPath), options }),
    truncate: (path, len, options) => i("plugin:fs|truncate", { path: p(path), len, options }),
    writeFile: (path, data, options) => i("plugin:fs|write_file", { path: p(path), data: b64(data), options }),
    writeTextFile: (path, data, options) => i("plugin:fs|write_text_file", { path: p(path), data, options }) }; })JS";
}

}  // namespace

std::shared_ptr<Plugin> fs() { return std::make_shared<FsPlugin>(); }

}  // namespace veko::fw::plugins
