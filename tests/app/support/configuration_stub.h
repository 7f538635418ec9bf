#pragma once
// Stands in for the settings loader until it is part of the program: succeeds when the resource
// folder holds configuration/base.yaml, fails with the loader's kind of text otherwise. Weak, so
// the real loader takes over wherever it is linked in. Include it from one test file only.

#include <filesystem>

#include "configuration/configuration.h"

namespace veko {

__attribute__((weak)) Result<Settings, std::string> get_configuration(fw::AppHandle& app) {
    auto dir = app.resource_dir();
    if (!dir.ok()) return unexpected(dir.error);
    auto base = dir.path / "configuration" / "base.yaml";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(base, ec)) return unexpected("configuration file \"" + base.string() + "\" not found");
    return Settings{};
}

}  // namespace veko
