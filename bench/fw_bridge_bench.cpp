// The native side of one call without a page: parse-free dispatch through the bridge to the
// command handler and back (through the page transport, and through the call's own reply as the
// window backend answers), and the permission check of a "plugin:" command.

#include <benchmark/benchmark.h>

#include "bridge/bridge.h"

using namespace veko;

namespace {

class NullTransport : public fw::PageTransport {
public:
    void run_callback(const fw::PageRef&, std::uint32_t callback, const Json& data) override {
        benchmark::DoNotOptimize(callback);
        benchmark::DoNotOptimize(data);
    }
};

void BM_DispatchAndAnswer(benchmark::State& state) {
    fw::SecurityConfig security;
    fw::PluginRegistry plugins;
    NullTransport transport;
    fw::Bridge bridge("veko://localhost", security, plugins, transport);
    bridge.set_command_handler([](fw::Invocation call) {
        call.resolve(call.args());
        return true;
    });
    bridge.set_ready();
    Json message = {{"id", {{"callback", 1}, {"error", 2}}}, {"cmd", "echo"}, {"args", {{"value", 41}}}};
    for (auto _ : state) bridge.handle(fw::PageCall{fw::PageRef{"home", 1}, fw::Caller{true, "veko://localhost"}, message, {}});
}
BENCHMARK(BM_DispatchAndAnswer);

void BM_DispatchAndReply(benchmark::State& state) {
    fw::SecurityConfig security;
    fw::PluginRegistry plugins;
    NullTransport transport;
    fw::Bridge bridge("veko://localhost", security, plugins, transport);
    bridge.set_command_handler([](fw::Invocation call) {
        call.resolve(call.args());
        return true;
    });
    bridge.set_ready();
    Json message = {{"id", {{"callback", 1}, {"error", 2}}}, {"cmd", "echo"}, {"args", {{"value", 41}}}};
    auto held = std::make_shared<int>(0);  // what a real reply keeps alive: the call's message
    for (auto _ : state) {
        fw::Reply reply = [held](std::uint32_t callback, const OrderedJson& value) {
            benchmark::DoNotOptimize(callback);
            benchmark::DoNotOptimize(value.dump());
        };
        bridge.handle(fw::PageCall{fw::PageRef{"home", 1}, fw::Caller{true, "veko://localhost"}, message, std::move(reply)});
    }
}
BENCHMARK(BM_DispatchAndReply);

void BM_PermissionCheck(benchmark::State& state) {
    fw::SecurityConfig security;
    for (int i = 0; i < 200; ++i) {
        security.allowed_commands["plugin:x|c" + std::to_string(i)] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    }
    security.allowed_commands["plugin:window|set_size"] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    fw::CallSite site{"home", "home", true, "veko://localhost"};
    for (auto _ : state) benchmark::DoNotOptimize(fw::check_command(security, "plugin:window|set_size", site));
}
BENCHMARK(BM_PermissionCheck);

}  // namespace
