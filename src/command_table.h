#pragma once
// The command table: the one entry point of the web application's commands. Each row names the
// command, whether it runs at once on the main thread (Sync) or as a task of the runtime (Async),
// the readers of its arguments in parameter order, and its body. A body is any callable that takes
// the read values and answers a CommandResult; `NotYet` stands for a body that a later change wires.
//
// Argument readers:
//   Arg<T>{"key"}          required JSON key read as T (text, boolean, integers, double, Json,
//                          list of text, object of text values, or a record type with
//                          `static Result<T, std::string> from_json(const Json&)`)
//   Opt<T>{"key"}          optional key: missing or null gives std::nullopt
//   Parsed<T>{"key", fn}   a record read by its parser `Result<T, std::string> fn(const Json&)`;
//                          OptParsed<T> for an optional one
//   Chan{"key"}            a "__CHANNEL__:<id>" argument, handed over as fw::Channel
//   State<T>{}             managed state (AppData, OAuthServerState), handed over as T&
//   App{}                  the application handle, as fw::AppHandle&
//   Caller{}               the calling window, as CallingWindow
// Record kinds whose types are not wired yet read as Json: AnyRecord{"key", "struct Name"} (an
// object is required) and OptRecord{"key", "struct Name"}.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/channel.h"
#include "bridge/invocation.h"
#include "command/command_result.h"
#include "common/json_read.h"
#include "core/app_handle.h"

namespace veko {

// Takes one invocation of the web application. Returns false, leaving the call unanswered for the
// bridge's not-found rejection, when the name is none of the table's; otherwise the call is
// answered exactly once, now (synchronous commands) or later by a task (asynchronous ones).
bool invoke_handler(fw::AppHandle& app, fw::Invocation invocation);

namespace command_table {

enum class Mode { Sync, Async };

// What argument readers see of one call.
struct Call {
    fw::AppHandle& app;
    const fw::Invocation& invocation;
    std::string_view command;
};

struct CallingWindow {
    std::string label;
};

// "invalid args `key` for command `name`: cause"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// The value of a JSON key: nullptr when the key is missing; an error (the whole rejection text) when
// the call carried raw bytes instead of a JSON object.
Result<const Json*, std::string> lookup(const Call& call, const char* key);

std::string not_managed_text(std::string_view command);
std::string not_available_text(std::string_view command);

json_read::R<std::map<std::string, std::string>> as_string_map(const Json& value);

template <typename T>
concept JsonRecord = requires(const Json& json) {
    { T::from_json(json) } -> std::same_as<Result<T, std::string>>;
};

// Converts one JSON value to the kind a parameter declares; the error is the JSON reader's text.
template <typename T>
json_read::R<T> convert(const Json& value) {
    if constexpr (JsonRecord<T>) {
        return T::from_json(value);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        return as_string_map(value);
    } else {
        return json_read::as<T>(value);
    }
}

template <typename T>
struct Arg {
    const char* key;
    using value_type = T;
    Result<T, std::string> read(const Call& call) const {
        auto found = lookup(call, key);
        if (!found) return unexpected(found.error());
        if (!*found) {
            return unexpected(invalid_args(
                key, call.command, std::string("command ") + std::string(call.command) + " missing required key " + key));
        }
        auto value = convert<T>(**found);
        if (!value) return unexpected(invalid_args(key, call.command, value.error()));
        return std::move(*value);
    }
};

template <typename T>
struct Opt {
    const char* key;
    using value_type = std::optional<T>;
    Result<value_type, std::string> read(const Call& call) const {
        auto found = lookup(call, key);
        if (!found) return unexpected(found.error());
        if (!*found || (*found)->is_null()) return value_type{};
        auto value = convert<T>(**found);
        if (!value) return unexpected(invalid_args(key, call.command, value.error()));
        return value_type(std::move(*value));
    }
};

// A record read by its own parser, e.g. Parsed<LoginReq>{"data", parse_login_req}.
template <typename T>
struct Parsed {
    const char* key;
    Result<T, std::string> (*parse)(const Json&);
    using value_type = T;
    Result<T, std::string> read(const Call& call) const {
        auto value = Arg<Json>{key}.read(call);
        if (!value) return unexpected(value.error());
        auto parsed = parse(*value);
        if (!parsed) return unexpected(invalid_args(key, call.command, parsed.error()));
        return std::move(*parsed);
    }
};

template <typename T>
struct OptParsed {
    const char* key;
    Result<T, std::string> (*parse)(const Json&);
    using value_type = std::optional<T>;
    Result<value_type, std::string> read(const Call& call) const {
        auto value = Opt<Json>{key}.read(call);
        if (!value) return unexpected(value.error());
        if (!*value) return value_type{};
        auto parsed = parse(**value);
        if (!parsed) return unexpected(invalid_args(key, call.command, parsed.error()));
        return value_type(std::move(*parsed));
    }
};

// A record whose type is not wired yet: any JSON object.
struct AnyRecord {
    const char* key;
    const char* type_desc;
    using value_type = Json;
    Result<Json, std::string> read(const Call& call) const;
};

struct OptRecord {
    const char* key;
    const char* type_desc;
    using value_type = std::optional<Json>;
    Result<value_type, std::string> read(const Call& call) const;
};

struct Chan {
    const char* key;
    using value_type = fw::Channel;
    Result<fw::Channel, std::string> read(const Call& call) const;
};

template <typename T>
struct State {
    using value_type = std::shared_ptr<T>;
    Result<value_type, std::string> read(const Call& call) const {
        auto state = call.app.state().try_get<T>();
        if (!state) return unexpected(not_managed_text(call.command));
        return state;
    }
};

struct App {
    using value_type = fw::AppHandle*;
    Result<value_type, std::string> read(const Call& call) const { return &call.app; }
};

struct Caller {
    using value_type = CallingWindow;
    Result<CallingWindow, std::string> read(const Call& call) const {
        return CallingWindow{call.invocation.window_label()};
    }
};

// The body of a command that a later change wires; it answers not_available_text.
struct NotYet {};

namespace detail {

template <typename V>
inline constexpr bool is_shared_ptr = false;
template <typename T>
inline constexpr bool is_shared_ptr<std::shared_ptr<T>> = true;

// Hands a read value to the body: state and the handle by reference, the rest by value.
template <typename V>
decltype(auto) pass(V& value) {
    if constexpr (std::is_same_v<V, fw::AppHandle*> || is_shared_ptr<V>) {
        return *value;
    } else {
        return std::move(value);
    }
}

void answer(const fw::Invocation& invocation, CommandResult result);
// A body that throws is answered with the exception's text instead of ending the worker.
void reject_failure(const Call& call, std::string_view what);

template <typename Body, typename... Readers>
void run(const Call& call, const Body& body, const Readers&... readers) {
    std::tuple<std::optional<typename Readers::value_type>...> values;
    std::optional<std::string> error;
    // In parameter order; the first argument that cannot be read ends the call.
    auto read_one = [&](const auto& reader, auto& slot) {
        if (error) return;
        auto value = reader.read(call);
        if (value) slot.emplace(std::move(*value));
        else error = std::move(value).error();
    };
    std::apply([&](auto&... slots) { (read_one(readers, slots), ...); }, values);
    if (error) {
        call.invocation.reject_text(*error);
        return;
    }
    if constexpr (std::is_same_v<Body, NotYet>) {
        answer(call.invocation, unexpected(not_available_text(call.command)));
    } else {
        answer(call.invocation, std::apply([&](auto&... slots) -> CommandResult { return body(pass(*slots)...); }, values));
    }
}

}  // namespace detail

struct Command {
    std::string_view name;
    Mode mode;
    // Reads the arguments, runs the body and answers; exceptions become the rejection text.
    std::function<void(fw::AppHandle&, const fw::Invocation&)> run;
};

template <typename Body, typename... Readers>
Command cmd(std::string_view name, Mode mode, Body body, Readers... readers) {
    return Command{name, mode, [name, body = std::move(body), readers...](fw::AppHandle& app, const fw::Invocation& inv) {
                       Call call{app, inv, name};
                       try {
                           detail::run(call, body, readers...);
                       } catch (const std::exception& e) {
                           detail::reject_failure(call, e.what());
                       } catch (...) {
                           detail::reject_failure(call, "unknown error");
                       }
                   }};
}

// Every row, in table order.
std::span<const Command> commands();

// The row of `name` (whole-string, byte-for-byte); nullptr when none.
const Command* find(std::string_view name);

}  // namespace command_table
}  // namespace veko
