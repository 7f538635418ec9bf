#pragma once
// Small pieces the integrations share: bodies that run on the task pool, and bytes carried in
// arguments and answers as Base64 text.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/plugin.h"

namespace veko::fw::plugins {

// A command body that runs `fn` on the task pool and answers with what it returns, or with the
// text of what it throws.
CommandPlugin::Body on_worker(std::function<OrderedJson(const Invocation& call, const CommandScope& scope)> fn);

// Bytes given as Base64 text or as a list of numbers 0 to 255.
std::vector<std::uint8_t> bytes_arg(const Json& args, const char* key);
// Bytes as an answer: Base64 text.
std::string bytes_answer(const void* data, std::size_t size);

}  // namespace veko::fw::plugins
