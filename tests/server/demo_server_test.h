#pragma once
// Test fixtures on a devserver with the demo data: one server for a whole suite, or a fresh one for
// every test where tests change what others would read.

#include "server_client.h"
#include "support/devserver_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veko::servertest {

inline Client signed_in_at(const testsupport::DevServerProcess& server, const std::string& account, const std::string& password) {
    Client c(server.base_url());
    c.sign_in(account, password);
    return c;
}

class DemoServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<testsupport::DevServerProcess>(std::vector<std::string>{"--demo"}); }
    static void TearDownTestSuite() { server_.reset(); }
    static Client signed_in(const std::string& account, const std::string& password) { return signed_in_at(*server_, account, password); }

    static inline std::unique_ptr<testsupport::DevServerProcess> server_;
};

class DemoServerPerTest : public ::testing::Test {
protected:
    void SetUp() override { server_ = std::make_unique<testsupport::DevServerProcess>(std::vector<std::string>{"--demo"}); }
    Client signed_in(const std::string& account, const std::string& password) { return signed_in_at(*server_, account, password); }

    std::unique_ptr<testsupport::DevServerProcess> server_;
};

}  // namespace veko::servertest
