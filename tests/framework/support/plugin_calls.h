#pragma once
// Calling one integration command from a test as a page would, and waiting for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/plugin.h"
#include "testing/memory_assets.h"
#include "testing/recording_app_handle.h"

namespace veko::testsupport {

// The application context integrations are set up with in tests.
inline fw::AppContext plugin_context() {
    static const fw::testing::MemoryAssetTable no_assets;
    fw::AppContext c(no_assets);
    c.identity = {"Veko", "3.0.9", "com.veko.pc"};
    c.package = {"Veko", "3.0.9", "authors", "veko", "veko"};
    return c;
}

struct CallSite {
    std::string label = "home";
    std::uint64_t page = 1;
    fw::CommandScope scope;
    fw::ChannelDelivery delivery;
};

// Calls "plugin:<name>|<command>" and waits for the answer.
inline fw::InvokeResponse call_plugin(fw::Plugin& plugin, const std::string& command, Json args, const CallSite& site = {},
                                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto answer = std::make_shared<fw::testing::CapturedAnswer>();
    auto inv = fw::testing::make_invocation("plugin:" + plugin.name() + "|" + command, std::move(args), answer, site.label,
                                            site.delivery);
    inv.set_page_id(site.page);
    EXPECT_TRUE(plugin.handle(command, inv, site.scope)) << command;
    auto response = answer->wait(wait);
    EXPECT_TRUE(response) << command << " was not answered";
    return response.value_or(fw::InvokeResponse{false, Json("no answer")});
}

// A scope of {"path": …} or {"url": …} allow entries.
inline fw::CommandScope scope_allowing(const char* key, std::initializer_list<std::string> patterns) {
    fw::CommandScope scope;
    for (const auto& p : patterns) scope.allow.push_back(Json{{key, p}});
    return scope;
}

}  // namespace veko::testsupport
