/*
 * Moves command bodies off the calling thread and converts bytes between JSON and C++. A wrapped
 * body returns at once, and its call is answered later from the task pool.
 */
#include "plugins/common/plugin_util.h"

#include "bridge/bridge.h"
#include "core/base64.h"
#include "runtime/task_pool.h"

namespace veko::fw::plugins {

CommandPlugin::Body on_worker(std::function<OrderedJson(const Invocation& call, const CommandScope& scope)> fn) {
    return [fn = std::move(fn)](const Invocation& call, const CommandScope& scope) {
        // The task outlives this body, so it captures copies of the function, the call and the
        // scope; references would dangle.
        runtime::spawn([fn, call, scope] {
            try {
                call.resolve(fn(call, scope));
            } catch (const std::exception& e) {
                // Turns a PluginArgError or other standard exception into a rejection, so that the
                // page gets an answer.
                call.reject_text(e.what());
            }
        });
    };
}

std::vector<std::uint8_t> bytes_arg(const Json& args, const char* key) {
    const Json& value = plugin_args::require(args, key);
    if (value.is_string()) {
        auto decoded = Bridge::decode_base64(value.get_ref<const std::string&>());
        if (!decoded) throw PluginArgError(std::string("invalid args `") + key + "`: expected Base64 text");
        return std::move(*decoded);
    }
    if (value.is_array()) {
        std::vector<std::uint8_t> out;
        out.reserve(value.size());
        for (const auto& b : value) {
            // Refuses -1, 1.5 and 256 alike, before the cast could wrap 256 to 0. An empty list
            // passes and gives no bytes.
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                throw PluginArgError(std::string("invalid args `") + key + "`: expected bytes (numbers 0 to 255)");
            }
            out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        return out;
    }
    throw PluginArgError(std::string("invalid args `") + key + "`: expected Base64 text or a list of bytes");
}

std::string bytes_answer(const void* data, std::size_t size) {
    return base64::encode(static_cast<const std::uint8_t*>(data), size);
}

}  // namespace veko::fw::plugins
