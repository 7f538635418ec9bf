/*
 * Finds a path in the compiled-in table without searching: its hash picks a displacement pair, the
 * pair picks a slot, and comparing the stored path confirms the hit. The file is then decompressed
 * anew for each get(), with no cache. The table object keeps views of the data it is given, so the
 * entries, displacements and blob must outlive it. Changing any step of the hash would send
 * lookups to the wrong slots.
 */
#include "scheme/assets_table.h"

#include <brotli/decode.h>

#include <bit>

#include "log/log.h"

namespace veko::fw {

namespace {

constexpr const char* kTarget = "veko_fw::scheme";

// Assembled from the highest byte down, so the result is the same on any host byte order.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t m) {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }

    std::uint64_t finish_half() {
        round();  // three finalisation rounds
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull ^ 0xee, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    const std::size_t n = data.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));
    // The last block holds the low byte of the length on top and the 0 to 7 leftover bytes below.
    // For n = 11, whole is 8, the top byte is 11 and data[8] to data[10] fill the lowest three. It
    // is compressed even when nothing is left over.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
    s.compress(last);
    s.v2 ^= 0xee;
    std::uint64_t lo = s.finish_half();
    // The second half continues from the state the first one left, so the order of the two calls
    // matters.
    s.v1 ^= 0xdd;
    std::uint64_t hi = s.finish_half();
    return {lo, hi};
}

AssetHash asset_hash(std::uint64_t key, std::string_view path) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    auto h = siphash13_128(key, 0, bytes);
    // The narrowing casts keep the low 32 bits; the low half of h.hi is not used.
    return {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
            static_cast<std::uint32_t>(h.hi >> 32)};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed,
                                                          std::size_t plain_size) {
    std::vector<std::uint8_t> out(plain_size);
    // An empty vector may have a null data(), so an empty file gets this byte as its output
    // address.
    std::uint8_t scratch = 0;
    std::size_t decoded = plain_size;
    auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                                          plain_size == 0 ? &scratch : out.data());
    // decoded went in as the capacity and comes back as the bytes written, so a valid stream that
    // is too short is caught by the second test.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != plain_size) return std::nullopt;
    return out;
}

StaticAssetTable::StaticAssetTable(const AssetTableData& data) : data_(data) {
    script_hashes_.reserve(data.script_hashes.size());
    for (auto h : data.script_hashes) script_hashes_.emplace_back(h);
}

const StoredAsset* StaticAssetTable::find(std::string_view key) const {
    // Also keeps the modulo in asset_bucket and asset_slot from dividing by zero.
    if (data_.entries.empty() || data_.displacements.empty()) return nullptr;
    auto h = asset_hash(data_.key, key);
    const auto& d = data_.displacements[asset_bucket(h, data_.displacements.size())];
    const auto& entry = data_.entries[asset_slot(h, d, data_.entries.size())];
    // Every path lands on some slot, stored or not, so only this comparison tells a hit from a
    // miss.
    return entry.path == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> StaticAssetTable::decompress(const StoredAsset& entry) const {
    auto plain = brotli_decompress(std::span(data_.blob + entry.offset, entry.compressed_size), entry.plain_size);
    if (!plain) VK_ERROR(kTarget, "Asset `{}` could not be decompressed", entry.path);
    return plain;
}

// An unknown path and a failed decompression both give nullopt; only the latter is logged.
std::optional<std::vector<std::uint8_t>> StaticAssetTable::get(std::string_view key) const {
    const auto* entry = find(key);
    if (!entry) return std::nullopt;
    return decompress(*entry);
}

std::vector<std::string> StaticAssetTable::keys() const {
    std::vector<std::string> out;
    out.reserve(data_.entries.size());
    // Keys come out in slot order, not sorted.
    for (const auto& e : data_.entries) out.emplace_back(e.path);
    return out;
}

const std::vector<std::string>& StaticAssetTable::script_hashes() const {
    return script_hashes_;
}

}  // namespace veko::fw
