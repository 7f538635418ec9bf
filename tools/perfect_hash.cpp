/*
 * Finds a key and displacement pairs that give each path its own slot, with exactly as many slots
 * as paths. Paths are hashed under a candidate key and grouped into buckets, and one displacement
 * pair per bucket moves its members together until all land on free slots. If a bucket fits
 * nowhere, the whole attempt is dropped and the next key is tried.
 */
#include "perfect_hash.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace veko::tools {

namespace {

using fw::AssetHash;
using fw::DisplacementPair;

// The step is odd and the mixing reversible, so successive calls do not repeat a key until the
// 64-bit state wraps.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::optional<PerfectHash> try_key(std::uint64_t key, const std::vector<std::string_view>& paths,
                                   std::size_t bucket_count) {
    const std::size_t n = paths.size();
    std::vector<AssetHash> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = fw::asset_hash(key, paths[i]);
        buckets[fw::asset_bucket(hashes[i], bucket_count)].push_back(i);
    }
    // Fullest buckets first, while most slots are still free.
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // A stable sort keeps equally full buckets in index order, so the result does not depend on
    // the library's sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash result{key, std::vector<DisplacementPair>(bucket_count, {0, 0}), std::vector<std::size_t>(n)};
    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    std::vector<std::size_t> owner(n, kFree);
    std::vector<std::uint64_t> trial(n, 0);  // slots taken by the pair being tried, by generation
    std::uint64_t generation = 0;
    std::vector<std::size_t> slots;
    for (auto b : order) {
        const auto& members = buckets[b];
        // Sizes only fall from here, so the remaining buckets are empty too and keep the pair {0,
        // 0}.
        if (members.empty()) break;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                // A new number makes all earlier marks in trial stale without clearing it.
                // Counting starts at 1, so the initial zeros never match.
                ++generation;
                slots.clear();
                bool fits = true;
                for (auto i : members) {
                    auto slot = fw::asset_slot(hashes[i], {d1, d2}, n);
                    if (owner[slot] != kFree || trial[slot] == generation) {
                        fits = false;
                        break;
                    }
                    trial[slot] = generation;
                    slots.push_back(slot);
                }
                if (!fits) continue;
                // Reached only when every member fits, so a rejected pair leaves owner and the
                // result untouched.
                result.displacements[b] = {d1, d2};
                for (std::size_t k = 0; k < members.size(); ++k) {
                    owner[slots[k]] = members[k];
                    result.slot_of[members[k]] = slots[k];
                }
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return result;
}

}  // namespace

// Paths must be distinct: two equal ones share a hash under every key, so all 1000 attempts fail
// and this throws.
PerfectHash build_perfect_hash(const std::vector<std::string_view>& paths) {
    if (paths.empty()) throw std::runtime_error("a perfect hash needs at least one path");
    // About five paths per displacement pair keeps the pair table small and the search quick.
    const std::size_t bucket_count = (paths.size() + 4) / 5;
    std::uint64_t state = 0x7665'6b6f'6173'7365ull;  // fixed, so a build is reproducible
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (auto found = try_key(splitmix64(state), paths, bucket_count)) return *found;
    }
    throw std::runtime_error("no perfect hash found for the input paths");
}

}  // namespace veko::tools
