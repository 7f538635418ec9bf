#pragma once
// What the test hosts' pages saw: one line on standard output per report, "REPORT <json>".

#include <cstdio>
#include <mutex>
#include <string>

#include "core/json.h"

namespace veko::fw::testing {

inline void report(const std::string& name, const Json& value) {
    static std::mutex out;
    std::lock_guard lock(out);
    std::printf("REPORT %s\n", Json{{"name", name}, {"value", value}}.dump().c_str());
    std::fflush(stdout);
}

}  // namespace veko::fw::testing
