/*
 * Builds the JSON envelope that wraps each answer made here, successful or not. The success
 * overloads serialize their data and pass through success_response_raw(); it and error_response()
 * both leave the text to envelope_text().
 */
#include "api/envelope.h"

#include "util/json_text.h"

namespace veko::devserver::api {
namespace {

int http_status_for(int code) {
    // A code outside the HTTP range, such as 1001, is sent with status 500, while the envelope
    // still carries 1001.
    return code >= 100 && code <= 599 ? code : 500;
}

}  // namespace

// msg is escaped here, but data_json is inserted as it stands, so it must be one complete JSON
// value; an empty string would break the envelope.
std::string envelope_text(bool success, int code, std::string_view msg, std::string_view data_json) {
    std::string out;
    out.reserve(64 + msg.size() + data_json.size());
    out += R"({"success":)";
    out += success ? "true" : "false";
    out += R"(,"code":)";
    out += std::to_string(code);
    out += R"(,"msg":)";
    json_text::append_string(out, msg);
    out += R"(,"version":)";
    json_text::append_string(out, kServerVersion);
    out += R"(,"data":)";
    out += data_json;
    out += '}';
    return out;
}

http::Response success_response(const Json& data) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    return success_response_raw(data.dump(-1, ' ', false, Json::error_handler_t::replace));
}

http::Response success_response(const nlohmann::ordered_json& data) {
    return success_response_raw(data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

http::Response success_response_raw(std::string data_json) {
    http::Response response;
    response.status = 200;
    response.body = envelope_text(true, code::kOk, "success", data_json);
    return response;
}

http::Response error_response(int code, std::string_view msg) {
    http::Response response;
    response.status = http_status_for(code);
    response.body = envelope_text(false, code, msg, "null");
    return response;
}

}  // namespace veko::devserver::api
