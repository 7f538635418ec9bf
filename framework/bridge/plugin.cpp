/*
 * Keeps integrations findable by name and in registration order, runs their commands, and reads
 * typed arguments out of a call's JSON. The argument readers report a bad value by throwing, and
 * the command dispatcher turns that exception into the call's rejection. Command bodies therefore
 * need no error path of their own for a bad argument.
 */
#include "bridge/plugin.h"

namespace veko::fw {

// Both checks come before either container is touched, so a refused integration leaves the
// registry unchanged. The map and the list share ownership of an accepted one.
std::optional<std::string> PluginRegistry::add(std::shared_ptr<Plugin> plugin) {
    if (!plugin) return std::string("an integration cannot be null");
    auto name = plugin->name();
    if (by_name_.count(name)) return "integration `" + name + "` is registered twice";
    by_name_.emplace(name, plugin);
    order_.push_back(std::move(plugin));
    return std::nullopt;
}

std::shared_ptr<Plugin> PluginRegistry::find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

// False means the name is unknown and the call is still unanswered. A body that threw counts as
// handled, because the rejection is its answer.
bool CommandPlugin::handle(const std::string& command, const Invocation& call, const CommandScope& scope) {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    try {
        it->second(call, scope);
    } catch (const std::exception& e) {
        call.reject_text(e.what());
    }
    return true;
}

void CommandPlugin::value_command(std::string name, std::function<Json(const Json& args)> body) {
    // If `body` throws, `resolve` is not reached and the exception goes up to `handle`, which
    // rejects the call.
    command(std::move(name), [body = std::move(body)](const Invocation& call, const CommandScope&) {
        call.resolve(body(call.args()));
    });
}

namespace plugin_args {
namespace {
[[noreturn]] void fail(const char* key, const std::string& why) {
    throw PluginArgError(std::string("invalid args `") + key + "`: " + why);
}
// A null value counts as absent, and so does every key when `args` is not an object: optional
// readers then return nothing and required ones fail.
const Json* find(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace

// The result refers into `args` and must not outlive it.
const Json& require(const Json& args, const char* key) {
    const Json* value = find(args, key);
    if (!value) fail(key, std::string("missing required key ") + key);
    return *value;
}

std::string string(const Json& args, const char* key) {
    const Json& value = require(args, key);
    if (!value.is_string()) fail(key, "invalid type: expected a string");
    return value.get<std::string>();
}

std::optional<std::string> optional_string(const Json& args, const char* key) {
    const Json* value = find(args, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) fail(key, "invalid type: expected a string");
    return value->get<std::string>();
}

double number(const Json& args, const char* key) {
    const Json& value = require(args, key);
    if (!value.is_number()) fail(key, "invalid type: expected a number");
    return value.get<double>();
}

std::optional<double> optional_number(const Json& args, const char* key) {
    const Json* value = find(args, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) fail(key, "invalid type: expected a number");
    return value->get<double>();
}

bool boolean(const Json& args, const char* key) {
    const Json& value = require(args, key);
    if (!value.is_boolean()) fail(key, "invalid type: expected a boolean");
    return value.get<bool>();
}

std::int64_t integer(const Json& args, const char* key, std::int64_t min, std::int64_t max) {
    const Json& value = require(args, key);
    if (!value.is_number_integer()) fail(key, "invalid type: expected an integer");
    // Must come before the signed conversion: 18446744073709551615 would turn into -1 there and
    // pass a range of -5 to 10.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
        fail(key, "integer out of range");
    }
    auto v = value.get<std::int64_t>();
    if (v < min || v > max) fail(key, "integer out of range");
    return v;
}
}  // namespace plugin_args

}  // namespace veko::fw
