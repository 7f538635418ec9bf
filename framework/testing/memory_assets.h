#pragma once
// An asset table held in memory, for tests and the test host (the real one is generated at build).

#include <map>
#include <string>

#include "scheme/assets.h"

namespace veko::fw::testing {

class MemoryAssetTable : public AssetTable {
public:
    void put(std::string key, std::string content) { files_[std::move(key)] = std::move(content); }
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        for (const auto& [key, content] : files_) out.push_back(key);
        return out;
    }
    const std::vector<std::string>& script_hashes() const override { return hashes_; }

private:
    std::map<std::string, std::string> files_;
    std::vector<std::string> hashes_;
};

}  // namespace veko::fw::testing
