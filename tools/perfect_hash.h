#pragma once
// The build-time half of the asset table's perfect hash: finds a key and displacement pairs under
// which every path lands in its own entry slot, as the lookup (scheme/assets_table.h) computes it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "scheme/assets_table.h"

namespace veko::tools {

struct PerfectHash {
    std::uint64_t key = 0;
    std::vector<fw::DisplacementPair> displacements;
    std::vector<std::size_t> slot_of;  // entry slot of each input path, in input order
};

// Paths must be distinct and at least one. Deterministic: the same paths give the same result.
// Throws std::runtime_error when no key works (only thinkable for colliding 128-bit hashes).
PerfectHash build_perfect_hash(const std::vector<std::string_view>& paths);

}  // namespace veko::tools
