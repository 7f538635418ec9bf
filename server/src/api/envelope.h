#pragma once
// The response envelope every endpoint answers with: {success, code, msg, version, data}, members
// in that order. The HTTP status mirrors `code`, so clients that look only at the status (an event
// stream, a plain fetch) see the same verdict as clients that read the envelope.

#include "http/message.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veko::devserver::api {

using Json = nlohmann::json;

inline constexpr std::string_view kServerVersion = "1.0.0";

// Result codes the clients act on; other codes carry plain failures.
namespace code {
inline constexpr int kOk = 200;
inline constexpr int kBadRequest = 400;
inline constexpr int kSignInAgain = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kNotFound = 404;
inline constexpr int kMethodNotAllowed = 405;
inline constexpr int kTokenExpired = 406;
inline constexpr int kTooManyRequests = 429;
inline constexpr int kInternal = 500;
}  // namespace code

// JSON text of an envelope. `data_json` is already-serialised JSON ("null" for none).
std::string envelope_text(bool success, int code, std::string_view msg, std::string_view data_json);

http::Response success_response(const Json& data);
// For answers whose members have a fixed order.
http::Response success_response(const nlohmann::ordered_json& data);
// For large answers built as text without a JSON tree.
http::Response success_response_raw(std::string data_json);
http::Response error_response(int code, std::string_view msg);

}  // namespace veko::devserver::api
