/*
 * Measures how much space a directory's files take and relates it to the disk that holds it. The
 * command starts a `Scanner` on a pool task and waits for it up to a time limit, both sharing a
 * `ScanState`. The scanner goes through the tree twice with `Walk`, first to count files and then
 * to add up sizes, and emits progress events on the way. After a finished scan the command reads
 * the mount table, picks the disk by the longest matching mount point and builds the answer. A
 * cancel signal or the time limit ends the scan between two entries.
 */
#include "desktops/directory_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <variant>

#include "core/text.h"
#include "desktops/directory_scanner.h"
#include "log/log.h"
#include "runtime/task_pool.h"

namespace veko::directory_scan {
namespace {

constexpr const char* kTarget = "veko_app_lib::desktops::directory_scanner";
constexpr const char* kCounting = "正在统计文件数量...";
constexpr const char* kDone = "扫描完成";
constexpr const char* kCancelledText = "扫描已取消";

// ---- the walk -----------------------------------------------------------------------------------

// One item of the walk: an entry below the root (depth first, a directory before its contents,
// links yielded but never followed), or an error (a directory that cannot be listed, an entry
// whose type cannot be read).
struct Entry {
    std::string rel;           // path below the root
    unsigned char type = DT_UNKNOWN;
    int parent_fd = -1;        // open directory holding the entry, or -1 (then open from the root)
    // Last component of `rel`, to be used with `parent_fd`. The text belongs to the walk and
    // changes at the next call.
    const char* name = nullptr;
};

// Walks a tree with an explicit stack of frames, one for each directory being read, rather than by
// recursion, so the caller can stop after any item. Links are not followed, so a link back to a
// parent cannot make it loop.
class Walk {
public:
    explicit Walk(const std::string& root) {
        root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) {
            pending_error_ = true;
            return;
        }
        // `closedir` closes the descriptor it was given, so the stream gets a duplicate.
        // `root_fd_` stays open to reach entries by their path below the root.
        int fd = ::dup(root_fd_);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            pending_error_ = true;
            return;
        }
        frames_.push_back(Frame{dir, {}, 0, std::string()});
        ++open_;
    }
    ~Walk() {
        // A scan stopped halfway still has open directories here.
        for (auto& f : frames_) {
            if (f.dir) ::closedir(f.dir);
        }
        if (root_fd_ >= 0) ::close(root_fd_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    enum class Kind { Entry, Error, End };

    // The next item; an Entry's fields stay valid until the next call.
    Kind next(Entry& out) {
        if (pending_error_) {
            pending_error_ = false;
            return Kind::Error;
        }
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            std::string name;
            unsigned char type = DT_UNKNOWN;
            if (top.dir) {
                // `readdir` returns null both at the end and on failure; only a changed `errno`
                // tells them apart.
                errno = 0;
                dirent* d = ::readdir(top.dir);
                if (!d) {
                    // Kept before `pop`, whose `closedir` may change `errno`.
                    bool failed = errno != 0;
                    pop();
                    if (failed) return Kind::Error;
                    // `top` is no longer valid after `pop`; the loop fetches the new last frame.
                    continue;
                }
                if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
                name = d->d_name;
                type = d->d_type;
            } else {
                // This directory was read ahead and its stream closed, so its remaining names come
                // from memory.
                if (top.pos == top.rest.size()) {
                    pop();
                    continue;
                }
                name = std::move(top.rest[top.pos].first);
                type = top.rest[top.pos].second;
                ++top.pos;
            }
            // Taken now because `descend` may move the frames in memory, after which `top` must
            // not be used.
            const int parent = top.dir ? ::dirfd(top.dir) : -1;
            current_.rel = top.rel.empty() ? name : top.rel + "/" + name;
            current_name_ = std::move(name);
            // Some file systems do not report the type with the name, so it has to be looked up.
            if (type == DT_UNKNOWN) {
                struct stat st;
                int rc = parent >= 0 ? ::fstatat(parent, current_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                     : ::fstatat(root_fd_, current_.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                if (rc != 0) return Kind::Error;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
                if (type == DT_UNKNOWN) type = DT_FIFO;  // another kind: counts as no file
            }
            current_.type = type;
            current_.parent_fd = parent;
            current_.name = current_name_.c_str();
            // Filled before `descend`, so that a directory is reported ahead of its contents even
            // when it cannot be opened.
            out = current_;
            if (type == DT_DIR) descend(parent);
            return Kind::Entry;
        }
        return Kind::End;
    }

    int root_fd() const { return root_fd_; }

private:
    struct Frame {
        DIR* dir;  // null once its remaining entries were read into `rest`
        std::vector<std::pair<std::string, unsigned char>> rest;
        std::size_t pos;
        std::string rel;
    };

    void descend(int parent) {
        // `O_NOFOLLOW` makes the open fail if the directory was replaced by a link since its name
        // was read.
        int fd = parent >= 0 ? ::openat(parent, current_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : ::openat(root_fd_, current_.rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            // Listed as an error item on the next call, after the directory's own entry.
            pending_error_ = true;
            return;
        }
        // Deep trees would run out of descriptors: the outermost open directory is read ahead.
        if (open_ >= kMaxOpen) {
            // The walk comes back to the outermost directory last, so its stream is the one to
            // give up. The stream stands behind the entries already reported, so the saved names
            // neither repeat nor skip any. With 64 open, this leaves 63 and the new directory
            // makes 64 again.
            for (auto& f : frames_) {
                if (!f.dir) continue;
                std::vector<std::pair<std::string, unsigned char>> rest;
                while (dirent* d = ::readdir(f.dir)) {
                    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
                    rest.emplace_back(d->d_name, d->d_type);
                }
                ::closedir(f.dir);
                // A null stream marks the frame as read ahead; its entries are then reported with
                // a `parent_fd` of -1.
                f.dir = nullptr;
                f.rest = std::move(rest);
                f.pos = 0;
                --open_;
                break;
            }
        }
        frames_.push_back(Frame{dir, {}, 0, current_.rel});
        ++open_;
    }

    // Ends the last frame. References to it and descriptors taken from its stream are invalid
    // afterwards.
    void pop() {
        if (frames_.back().dir) {
            ::closedir(frames_.back().dir);
            --open_;
        }
        frames_.pop_back();
    }

    static constexpr std::size_t kMaxOpen = 64;
    int root_fd_ = -1;
    std::vector<Frame> frames_;
    // Counts the frames that still have a stream, which can be fewer than `frames_` holds.
    std::size_t open_ = 0;
    // An error to report at the next call, before the walk goes on.
    bool pending_error_ = false;
    Entry current_;
    std::string current_name_;
};

// ---- the scan -----------------------------------------------------------------------------------

OrderedJson progress_payload(const std::string& current_path, std::uint64_t files, std::uint64_t size,
                             std::uint64_t elapsed_ms, double percentage) {
    OrderedJson p = OrderedJson::object();
    p["current_path"] = current_path;
    p["files_processed"] = files;
    p["total_size"] = size;
    p["elapsed_time"] = elapsed_ms;
    p["elapsed_seconds"] = static_cast<double>(elapsed_ms) / 1000.0;
    p["progress_percentage"] = percentage;
    return p;
}

// Shared by the waiting command and the scan task. Both hold a shared pointer, so the task can
// still use it after the command has given up and returned. `mutex` guards `finished` and
// `outcome`.
struct ScanState {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    // The total size in bytes, or the error text to return.
    std::variant<std::uint64_t, std::string> outcome;
    // Atomic because the scan reads it at each step without taking the mutex.
    std::atomic<bool> abandoned{false};
};

class Scanner {
public:
    Scanner(fw::AppHandle& app, std::string root, std::shared_ptr<ScanState> state)
        : app_(app), root_(std::move(root)), state_(std::move(state)) {}

    // Returns the total size or an error text. The first pass only counts regular files, which
    // gives the second one a total to measure its progress against.
    std::variant<std::uint64_t, std::string> run() {
        struct stat st;
        // `stat` stops at a null character and would check a shorter path than the one given, so
        // such a path is refused first.
        if (root_.find('\0') != std::string::npos || ::stat(root_.c_str(), &st) != 0) return std::string("目录不存在");
        if (!S_ISDIR(st.st_mode)) return std::string("指定路径不是目录");

        // Subscribed before the first event, so a cancel sent in answer to that event is not lost.
        auto receiver = cancel_channel().subscribe();
        const auto start = std::chrono::steady_clock::now();
        emit(kProgressEvent, progress_payload(kCounting, 0, 0, 0, 0.0));

        std::uint64_t counted = 0;
        if (!pass(receiver, [&](const Walk&, const Entry&) { ++counted; })) return stopped();

        std::uint64_t total_size = 0;
        std::uint64_t files = 0;
        auto last_progress = std::chrono::steady_clock::now();
        const bool finished = pass(receiver, [&](const Walk& walk, const Entry& entry) {
            struct stat fst;
            // Read through the open parent directory where there is one, otherwise by the path
            // from the root.
            int rc = entry.parent_fd >= 0 ? ::fstatat(entry.parent_fd, entry.name, &fst, AT_SYMLINK_NOFOLLOW)
                                          : ::fstatat(walk.root_fd(), entry.rel.c_str(), &fst, AT_SYMLINK_NOFOLLOW);
            // A file that vanished between listing and reading is left out of both the count and
            // the size.
            if (rc != 0) return;
            // The length of the file, not the blocks it occupies: a sparse file counts in full,
            // and a file with two hard links in the tree counts twice.
            const auto size = static_cast<std::uint64_t>(fst.st_size);
            // Stays at the largest value instead of wrapping round to a small one.
            total_size = total_size > std::numeric_limits<std::uint64_t>::max() - size
                             ? std::numeric_limits<std::uint64_t>::max()
                             : total_size + size;
            ++files;
            const auto now = std::chrono::steady_clock::now();
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress).count();
            // Limits the number of events: one at each hundredth file, and one in between when
            // more than 200 ms have passed since the last.
            if (since > 200 || files % 100 == 0) {
                last_progress = now;
                // 50 files out of 200 counted give 25. The count can be 0 here if files appeared
                // after the first pass.
                const double percentage =
                    counted == 0 ? 0.0 : static_cast<double>(files) / static_cast<double>(counted) * 100.0;
                emit(kProgressEvent, progress_payload(entry_path(entry.rel), files, total_size, elapsed_ms(start),
                                                      percentage));
            }
        });
        if (!finished) return stopped();
        emit(kCompleteEvent, progress_payload(kDone, files, total_size, elapsed_ms(start), 100.0));
        return total_size;
    }

private:
    // One walk of the tree; `on_file` sees every regular file. False when a cancel or the time
    // limit stopped it.
    template <typename OnFile>
    bool pass(CancelChannel::Receiver& receiver, OnFile on_file) {
        Walk walk(root_);
        Entry entry;
        for (;;) {
            // Tested before each item, directories and errors included, so the scan also stops
            // soon in a tree with few files.
            if (receiver.try_recv()) {
                cancelled_ = true;
                return false;
            }
            if (state_->abandoned) return false;
            auto kind = walk.next(entry);
            if (kind == Walk::Kind::End) return true;
            // Error items are passed over: a directory that cannot be read adds nothing and does
            // not end the scan.
            if (kind == Walk::Kind::Entry && entry.type == DT_REG) on_file(walk, entry);
        }
    }

    std::string stopped() {
        // Stopped by the time limit: the command has already returned its own error, so this text
        // is not read and no event is sent.
        if (!cancelled_) return std::string();
        emit(kCancelledEvent, nullptr);
        return std::string(kCancelledText);
    }

    static std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    // The root as the caller spelled it, joined with the entry's path below it.
    std::string entry_path(const std::string& rel) const {
        // Avoids a double slash: root "/" and "a" give "/a", root "/data" and "a" give "/data/a".
        std::string joined = root_.empty() || root_.back() == '/' ? root_ + rel : root_ + "/" + rel;
        // File names may hold arbitrary bytes, while the payload needs valid UTF-8.
        return fw::utf8_lossy(joined);
    }

    void emit(const char* event, const OrderedJson& payload) {
        // Once the command has reported the time-out, later events would contradict it.
        if (state_->abandoned) return;
        app_.emit(event, Json::parse(payload.dump()));
    }

    // The application must outlive the scan task, which can go on for a moment after the command
    // has returned.
    fw::AppHandle& app_;
    std::string root_;
    std::shared_ptr<ScanState> state_;
    // Tells `stopped` whether a cancel signal or the time limit ended the pass.
    bool cancelled_ = false;
};

// ---- disks --------------------------------------------------------------------------------------

// "\040" and the like: the mount table's escapes of blanks, tabs, line feeds and backslashes.
std::string unescape_mount(const std::string& field) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank, and
        // "\134" gives 64 + 24 + 4 = 92, a backslash. Anything shorter is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// Matches the exact type name. A path on a skipped file system is later assigned to the nearest
// listed mount point above it.
bool ignored_file_system(const std::string& type) {
    static const std::set<std::string> kIgnored = {
        // pseudo file systems
        "autofs", "binfmt_misc", "bpf", "cgroup", "cgroup2", "configfs", "debugfs", "devpts", "devtmpfs", "efivarfs",
        "fusectl", "hugetlbfs", "mqueue", "nsfs", "proc", "pstore", "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
        "tracefs", "fuse.gvfsd-fuse", "fuse.portal",
        // memory-backed
        "tmpfs", "ramfs",
        // network
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "sshfs", "fuse.sshfs",
    };
    return kIgnored.count(type) > 0;
}

bool ignored_mount_point(const std::string& mount) {
    // The added slash keeps the match to whole names: "/system" is not under "/sys".
    // "/run/user/1000" is dropped, while "/run/media/me/stick" stays because removable disks are
    // mounted there.
    auto under = [&](const std::string& top) { return mount == top || mount.rfind(top + "/", 0) == 0; };
    if (under("/sys") || under("/proc")) return true;
    return under("/run") && !under("/run/media");
}

// Total and available bytes of the file system, in that order, or nothing when it cannot be
// queried.
std::optional<std::pair<std::uint64_t, std::uint64_t>> statvfs_space(const std::string& mount_point) {
    struct statvfs vfs;
    if (::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
    // Block counts are given in units of `f_frsize`; `f_bsize` stands in when that is 0.
    const std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // `f_bavail` leaves out blocks reserved for the superuser, so these count as used later on.
    return std::make_pair(block * vfs.f_blocks, block * vfs.f_bavail);
}

// "/home//a/./b" gives home, a, b, and "/" gives an empty list. ".." is kept as a component.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

}  // namespace

// Lists disks in the order of the mount table; a table that cannot be opened gives an empty list.
// `space` replaces the system query when it is set.
std::vector<Disk> list_disks(const std::filesystem::path& mount_table, const SpaceOf& space) {
    std::vector<Disk> disks;
    std::ifstream in(mount_table);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, mount, type;
        if (!(fields >> device >> mount >> type)) continue;
        // Done after splitting the line: a decoded blank would otherwise cut the mount point in
        // two.
        mount = unescape_mount(mount);
        if (ignored_file_system(type) || ignored_mount_point(mount)) continue;
        auto sizes = space ? space(mount) : statvfs_space(mount);
        if (!sizes) continue;
        disks.push_back(Disk{mount, sizes->first, sizes->second});
    }
    return disks;
}

std::optional<Disk> disk_for(const std::string& path, const std::vector<Disk>& disks) {
    // Through links and "..", to the directory itself: a link may point onto another disk.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    // A path that cannot be resolved is compared as given.
    const auto target = components(ec ? path : canonical.string());
    const Disk* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& disk : disks) {
        if (disk.mount_point.empty() || disk.mount_point.front() != '/') continue;
        const auto mount = components(disk.mount_point);
        // Compares whole components, so "/home" does not hold "/home2/a".
        if (mount.size() > target.size() || !std::equal(mount.begin(), mount.end(), target.begin())) continue;
        // The extra 1 lets "/" with its empty list beat the initial 0. For "/home/me", "/" has
        // length 1 and "/home" length 2, so "/home" is chosen.
        const std::size_t length = mount.size() + 1;
        if (length > best_length) {
            best = &disk;
            best_length = length;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

// Blocks the calling thread until the scan ends or the time limit passes. An invalid path, a
// cancel, a time-out and a missing disk each return an error text.
CommandResult get_directory_usage_info_with_progress(fw::AppHandle& app, const std::string& directory_path,
                                                     const ScanOptions& options) {
    auto state = std::make_shared<ScanState>();
    // Fixed before the task is started, so time spent waiting for a free worker counts too. The
    // disk lookup after the scan is not covered.
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    // The path and the state are copied in because the task may outlive this call; `app` is held
    // by reference.
    fw::runtime::spawn([&app, directory_path, state] {
        Scanner scanner(app, directory_path, state);
        auto outcome = scanner.run();
        // Taken after the scan has run, so the waiting command can reach its deadline and leave in
        // the meantime.
        std::lock_guard lock(state->mutex);
        state->outcome = std::move(outcome);
        state->finished = true;
        state->cv.notify_all();
    });
    std::uint64_t total_size = 0;
    {
        std::unique_lock lock(state->mutex);
        // `finished` is tested before waiting, so a scan that ended first is not missed, and a
        // result ready right at the deadline still counts.
        if (!state->cv.wait_until(lock, deadline, [&] { return state->finished; })) {
            // The scan is left where it stands; it ends at its next step without a further event.
            state->abandoned = true;
            VK_LOG_AT(log::Level::Warn, kTarget, "Directory scan timeout, automatically cancelled");
            return unexpected(std::string("目录扫描超时，请尝试扫描较小的目录"));
        }
        if (auto* error = std::get_if<std::string>(&state->outcome)) return unexpected(*error);
        total_size = std::get<std::uint64_t>(state->outcome);
    }

    auto disk = disk_for(directory_path, list_disks(options.mount_table, options.space));
    if (!disk) return unexpected(std::string("无法找到目录所在的磁盘"));
    // Guards the unsigned subtraction, which would wrap to a huge number if more were available
    // than the total.
    const std::uint64_t used = disk->available_space > disk->total_space ? 0 : disk->total_space - disk->available_space;
    const double total = static_cast<double>(disk->total_space);
    OrderedJson info = OrderedJson::object();
    info["path"] = directory_path;
    info["total_size"] = total_size;
    info["disk_mount_point"] = disk->mount_point;
    info["disk_total_space"] = disk->total_space;
    info["disk_used_space"] = used;
    // How full the disk is, whoever uses it: 1000 in total with 400 available give 60. A total of
    // 0 gives 0 instead of a division by zero.
    info["disk_usage_percentage"] = disk->total_space == 0 ? 0.0 : static_cast<double>(used) / total * 100.0;
    // The share of the whole disk taken by this directory: 50 out of 1000 give 5.
    info["usage_percentage"] = disk->total_space == 0 ? 0.0 : static_cast<double>(total_size) / total * 100.0;
    return info;
}

}  // namespace veko::directory_scan
