/*
 * Registers POST routes that let a client steer the WebSocket hub by hand: push events or raw
 * frames to a user, drop, close or stall connections, choose how new ones are treated, and read
 * back connections and received frames. Each handler reads its fields from the JSON body, makes a
 * hub call and wraps the result as a success response. The routes that act on connections answer
 * with the count the hub reports.
 */
#include "ws/control_routes.h"

#include "api/api_error.h"
#include "api/fields.h"

#include <chrono>

namespace veko::devserver::ws {
namespace {

using api::Json;

constexpr std::int64_t kMaxPushCount = 1000000;

// The system clock counts from a shared epoch, so a receiver in another process can compare the
// stamp with its own clock; a steady clock would not allow that.
std::int64_t wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

http::Response connections_reached(std::size_t n) { return api::success_response(Json{{"connections", n}}); }

// Sends the same event `count` times, once by default. With `stamp` on, the body's `data` is not
// sent; each push gets a payload of its own, with ids running stamp-0, stamp-1 and so on.
http::Response push(Hub& hub, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string uid = api::required_string(body, "uid");
    const std::string type = api::required_string(body, "type");
    const auto count = api::optional_int(body, "count", 1, kMaxPushCount).value_or(1);
    const bool stamp = api::optional_bool(body, "stamp").value_or(false);
    auto data = body.find("data");
    // A missing `data` is sent as JSON null. The replace handler swaps invalid UTF-8 for U+FFFD,
    // where the default would throw.
    const std::string data_json = data == body.end() ? "null" : data->dump(-1, ' ', false, Json::error_handler_t::replace);
    std::size_t reached = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (stamp) {
            reached = hub.to_user(
                uid, type,
                Json{{"message", {{"id", "stamp-" + std::to_string(i)}}}, {"seq", i}, {"sentAtUs", wall_clock_us()}}.dump());
        } else {
            reached = hub.to_user(uid, type, data_json);
        }
    }
    // The number comes from the last push and is not a sum: three pushes that each reach two
    // connections answer 2.
    return connections_reached(reached);
}

// Bytes that JSON text cannot carry (a binary frame that is not UTF-8).
std::string from_hex(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked before the loop, which reads two digits at a time and would otherwise run past the
    // last one.
    if (hex.size() % 2 != 0) throw api::ApiError(api::code::kBadRequest, "field `payloadHex` needs an even number of digits");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw api::ApiError(api::code::kBadRequest, "field `payloadHex` holds a non-hex digit");
        // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79. Zero bytes are kept,
        // since the string carries its own length.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// The match is exact, so "Accept" is refused like any unknown word.
NewConnections mode_of(const std::string& text) {
    if (text == "accept") return NewConnections::Accept;
    if (text == "refuse") return NewConnections::Refuse;
    if (text == "stall") return NewConnections::Stall;
    throw api::ApiError(api::code::kBadRequest,
                        "invalid value for field `newConnections`: expected \"accept\", \"refuse\" or \"stall\"");
}

}  // namespace

void add_control_routes(api::Router& router, Hub& hub) {
    // This handler and the ones below hold the hub by reference, so it must outlive the router
    // they are added to.
    router.add("POST", "devserver/ws/push", api::Access::Client, [&hub](api::Context& ctx) { return push(hub, ctx); });
    router.add("POST", "devserver/ws/raw", api::Access::Client, [&hub](api::Context& ctx) {
        const Json& body = ctx.body();
        std::string payload;
        // When `payloadHex` is given it wins, and `payload` is neither needed nor read.
        if (auto hex = api::optional_string(body, "payloadHex")) payload = from_hex(*hex);
        else payload = api::required_string(body, "payload");
        return connections_reached(
            hub.send_raw(api::required_string(body, "uid"), std::move(payload), api::optional_bool(body, "binary").value_or(false)));
    });
    router.add("POST", "devserver/ws/drop", api::Access::Client, [&hub](api::Context& ctx) {
        // `uid` is optional here and in the close and stall routes; its absence is passed on to
        // the hub as an empty optional instead of being refused.
        return connections_reached(hub.drop(api::optional_string(ctx.body(), "uid")));
    });
    router.add("POST", "devserver/ws/close", api::Access::Client, [&hub](api::Context& ctx) {
        return connections_reached(hub.close(api::optional_string(ctx.body(), "uid")));
    });
    router.add("POST", "devserver/ws/stall", api::Access::Client, [&hub](api::Context& ctx) {
        return connections_reached(hub.stall(api::optional_string(ctx.body(), "uid")));
    });
    router.add("POST", "devserver/ws/mode", api::Access::Client, [&hub](api::Context& ctx) {
        hub.set_new_connections(mode_of(api::required_string(ctx.body(), "newConnections")));
        return api::success_response(Json());
    });
    router.add("POST", "devserver/ws/connections", api::Access::Client,
               [&hub](api::Context&) { return api::success_response(hub.connections()); });
    router.add("POST", "devserver/ws/received", api::Access::Client, [&hub](api::Context& ctx) {
        return api::success_response(Json(hub.received(api::required_string(ctx.body(), "uid"))));
    });
}

}  // namespace veko::devserver::ws
