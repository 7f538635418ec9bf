/*
 * Keeps uploaded bytes under one root: files are written in tmp and then moved by rename into
 * blocks or objects, so the final name never shows a half-written file. An object's content type
 * and owner lie beside it in side files named after it. Storing goes through put, which tests the
 * owner, moves the file and writes both side files under one mutex; find takes the same mutex.
 * Blocks lie outside that lock, and join removes them only once their object is in place.
 */
#include "storage/object_store.h"

#include "util/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace veko::devserver::storage {
namespace fs = std::filesystem;

namespace {

// Just 32 lowercase hex digits pass, so a handle sent by a client cannot carry "/" or ".." into a
// path below blocks.
bool valid_handle(const std::string& ctx) {
    if (ctx.size() != 32) return false;
    for (char c : ctx) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Writes at the current offset of `out`, so successive calls put files end to end. Closes `in` on
// each way out; `out` stays the caller's to close.
void append_file(int out, const fs::path& from) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read block " + from.string() + ": " + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(in);
            throw std::runtime_error(std::string("cannot read block: ") + std::strerror(err));
        }
        if (n == 0) break;
        // One write may take fewer bytes than asked: of 1048576 read, 600000 may go out first and
        // the other 448576 on the next turn.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                int err = errno;
                ::close(in);
                throw std::runtime_error(std::string("cannot write object: ") + std::strerror(err));
            }
            off += w;
        }
    }
    ::close(in);
}

}  // namespace

ObjectStore::ObjectStore(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "blocks");
    fs::create_directories(root_ / "objects");
    fs::create_directories(root_ / "tmp");
}

fs::path ObjectStore::temp_file() { return root_ / "tmp" / crypto::random_hex(16); }

std::string ObjectStore::keep_block(const fs::path& file) {
    std::string ctx = crypto::random_hex(16);
    // The file is moved, not copied: the caller's path is gone afterwards, and it must lie on the
    // same file system as the root.
    fs::rename(file, root_ / "blocks" / ctx);
    return ctx;
}

std::optional<std::uint64_t> ObjectStore::block_size(const std::string& ctx) const {
    if (!valid_handle(ctx)) return std::nullopt;
    std::error_code ec;
    auto size = fs::file_size(root_ / "blocks" / ctx, ec);
    if (ec) return std::nullopt;
    return size;
}

fs::path ObjectStore::object_file(const std::string& key) const { return root_ / "objects" / crypto::sha256_hex(key); }

void ObjectStore::write_meta(const fs::path& object, const std::string& suffix, const std::string& text) {
    fs::path meta = object;
    // `+=` extends the file name itself, giving "<hash>.type"; `/` would make a folder of it.
    meta += suffix;
    std::ofstream(meta, std::ios::binary | std::ios::trunc) << text;
}

// The caller must hold mutex_. It is not taken here because put calls this under its own lock, and
// std::mutex cannot be locked twice by one thread.
bool ObjectStore::writable_locked(const fs::path& object, const std::string& owner) const {
    std::error_code ec;
    if (!fs::exists(object, ec)) return true;
    fs::path meta = object;
    meta += ".owner";
    std::ifstream in(meta, std::ios::binary);
    std::string stored;
    // An object of nobody's (stored before owners were kept) stays as it is.
    return in && std::getline(in, stored) && stored == owner;
}

bool ObjectStore::writable_by(const std::string& key, const std::string& owner) const {
    std::lock_guard lock(mutex_);
    return writable_locked(object_file(key), owner);
}

bool ObjectStore::join(const std::string& key, const std::vector<std::string>& contexts,
                       const std::string& content_type, const std::string& owner) {
    // An early answer that saves the copying. put asks again under its lock, since another upload
    // may claim the key meanwhile.
    if (!writable_by(key, owner)) return false;
    fs::path tmp = temp_file();
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error(std::string("cannot create object: ") + std::strerror(errno));
    try {
        // The handles must have passed block_size, as they become paths here. An empty list makes
        // an empty object.
        for (const auto& ctx : contexts) append_file(out, root_ / "blocks" / ctx);
    } catch (...) {
        ::close(out);
        fs::remove(tmp);
        throw;
    }
    ::close(out);
    // put has already removed tmp when it answers false.
    if (!put(key, tmp, content_type, owner)) return false;
    std::error_code ignored;
    // A block listed twice was appended twice; its second removal finds nothing, which is no error
    // here.
    for (const auto& ctx : contexts) fs::remove(root_ / "blocks" / ctx, ignored);
    return true;
}

bool ObjectStore::put(const std::string& key, const fs::path& file, const std::string& content_type,
                      const std::string& owner) {
    fs::path object = object_file(key);
    std::lock_guard lock(mutex_);
    if (!writable_locked(object, owner)) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return false;
    }
    // Replaces an earlier object in one step. The side files follow under the same lock, so find
    // cannot pair the new bytes with the old type.
    fs::rename(file, object);
    write_meta(object, ".type", content_type);
    write_meta(object, ".owner", owner);
    return true;
}

bool ObjectStore::put_bytes(const std::string& key, const std::string& bytes, const std::string& content_type,
                            const std::string& owner) {
    fs::path tmp = temp_file();
    {
        // The inner scope closes the stream, flushing its buffer, before put moves the file.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write object");
    }
    return put(key, tmp, content_type, owner);
}

std::optional<StoredObject> ObjectStore::find(const std::string& key) const {
    fs::path object = object_file(key);
    std::lock_guard lock(mutex_);
    std::error_code ec;
    auto size = fs::file_size(object, ec);
    if (ec) return std::nullopt;
    StoredObject found{object, size, {}};
    fs::path meta = object;
    meta += ".type";
    std::ifstream in(meta, std::ios::binary);
    // Without a type file the type stays empty, and the reader of the result has to guess one.
    if (in) std::getline(in, found.content_type);
    return found;
}

}  // namespace veko::devserver::storage
