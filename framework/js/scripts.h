#pragma once
// The script injected into every page (built from js/core.js).

#include <string>

namespace veko::fw::js {

const std::string& core_script();

}  // namespace veko::fw::js
