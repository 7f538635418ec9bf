#pragma once
// The files of the object storage on disk: blocks waiting to be joined, stored objects and their
// content types. An object's file is named by the SHA-256 of its key, so no key (however many
// "/" or ".." it holds) names a path of its own.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veko::devserver::storage {

struct StoredObject {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string content_type;  // empty: guessed from the key
};

class ObjectStore {
public:
    // Creates the folder (and its sub-folders) when missing.
    explicit ObjectStore(std::filesystem::path root);

    // A new file in the store's own temporary folder, for a request body to be streamed into.
    std::filesystem::path temp_file();

    // Keeps a block; answers its handle ("ctx").
    std::string keep_block(const std::filesystem::path& file);
    // The size of a kept block, nullopt when the handle names none.
    std::optional<std::uint64_t> block_size(const std::string& ctx) const;

    // Joins the blocks in order into the object `key` and forgets them. Throws std::runtime_error
    // on a disk failure.
    // False when the key is another owner's (the blocks are kept then).
    bool join(const std::string& key, const std::vector<std::string>& contexts, const std::string& content_type,
              const std::string& owner);

    // Stores `file` (moved into the store) as the object `key` of `owner`, replacing an earlier
    // one of the same owner. False (and `file` removed) when the key is another owner's.
    bool put(const std::string& key, const std::filesystem::path& file, const std::string& content_type,
             const std::string& owner);
    bool put_bytes(const std::string& key, const std::string& bytes, const std::string& content_type,
                   const std::string& owner);
    // Whether `owner` may write `key`: no object has it yet, or it is theirs.
    bool writable_by(const std::string& key, const std::string& owner) const;

    std::optional<StoredObject> find(const std::string& key) const;

private:
    std::filesystem::path object_file(const std::string& key) const;
    void write_meta(const std::filesystem::path& object, const std::string& suffix, const std::string& text);
    bool writable_locked(const std::filesystem::path& object, const std::string& owner) const;

    std::filesystem::path root_;
    mutable std::mutex mutex_;  // orders a replacement of an object against readers of its type
};

}  // namespace veko::devserver::storage
