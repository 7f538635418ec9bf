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
    void join(const std::string& key, const std::vector<std::string>& contexts, const std::string& content_type);

    // Stores `file` (moved into the store) as the object `key`, replacing an earlier one.
    void put(const std::string& key, const std::filesystem::path& file, const std::string& content_type);
    void put_bytes(const std::string& key, const std::string& bytes, const std::string& content_type);

    std::optional<StoredObject> find(const std::string& key) const;

private:
    std::filesystem::path object_file(const std::string& key) const;
    void write_type(const std::filesystem::path& object, const std::string& content_type);

    std::filesystem::path root_;
    mutable std::mutex mutex_;  // orders a replacement of an object against readers of its type
};

}  // namespace veko::devserver::storage
