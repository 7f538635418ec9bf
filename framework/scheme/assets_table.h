#pragma once
// The compiled-in form of the asset table: a perfect-hash map from path to a Brotli-compressed
// file. The build's generator (tools/) and the lookup share the hash and slot functions below, so
// what the generator placed is exactly where the lookup searches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scheme/assets.h"

namespace veko::fw {

// SipHash-1-3 with 128-bit output, as two little-endian 64-bit halves (lo = the first 8 bytes).
struct SipHash128 {
    std::uint64_t lo;
    std::uint64_t hi;
};
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// The three 32-bit values the table cuts from a path's hash under its key (k0 = key, k1 = 0).
struct AssetHash {
    std::uint32_t g;
    std::uint32_t f1;
    std::uint32_t f2;
};
AssetHash asset_hash(std::uint64_t key, std::string_view path);

struct DisplacementPair {
    std::uint32_t d1;
    std::uint32_t d2;
};

// Index of the displacement pair for a hash.
inline std::size_t asset_bucket(const AssetHash& h, std::size_t bucket_count) {
    return h.g % bucket_count;
}

// Index of the entry for a hash: (d2 + f1 * d1 + f2) mod n, summed in wrapping 32-bit arithmetic.
inline std::size_t asset_slot(const AssetHash& h, DisplacementPair d, std::size_t entry_count) {
    std::uint32_t sum = d.d2 + h.f1 * d.d1 + h.f2;
    return sum % entry_count;
}

struct StoredAsset {
    std::string_view path;
    std::size_t offset;           // of the compressed bytes in the blob
    std::size_t compressed_size;
    std::size_t plain_size;
};

struct AssetTableData {
    std::uint64_t key = 0;
    std::span<const DisplacementPair> displacements;
    std::span<const StoredAsset> entries;  // in slot order
    const std::uint8_t* blob = nullptr;
    std::span<const std::string_view> script_hashes;
};

class StaticAssetTable final : public AssetTable {
public:
    explicit StaticAssetTable(const AssetTableData& data);

    // One hash and one comparison; nullptr when the path is not stored.
    const StoredAsset* find(std::string_view key) const;
    // Decompresses the entry into a new buffer; nullopt (and an error logged) if the data is damaged.
    std::optional<std::vector<std::uint8_t>> decompress(const StoredAsset& entry) const;

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
    std::vector<std::string> keys() const override;
    const std::vector<std::string>& script_hashes() const override;

    std::span<const StoredAsset> entries() const { return data_.entries; }

private:
    AssetTableData data_;
    std::vector<std::string> script_hashes_;
};

// One-shot Brotli decoding into a buffer of the known plain size; nullopt when the stream is
// invalid or does not decode to exactly that size.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t plain_size);

}  // namespace veko::fw
