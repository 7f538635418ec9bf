#pragma once

#include <stdexcept>
#include <string>

namespace veko::devserver::api {

// A failure answered as an envelope with this code and message. Thrown by handlers and the
// request readers; the router turns it into the answer.
class ApiError : public std::runtime_error {
public:
    ApiError(int code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace veko::devserver::api
