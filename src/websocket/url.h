#pragma once
// The connection URL: the configured address with the client's query parameters, the form the log
// may show (without the token), and the parts a connection needs.

#include <optional>
#include <string>

#include "common/result.h"

namespace veko::websocket {

struct ConnectUrl {
    std::string full;   // with "clientId" and, when given, "Token"
    std::string shown;  // the same without "Token", for log lines and error texts
};

// Parses `url` as an absolute URL and appends "clientId" (always) and "Token" (when a token is
// given, also an empty one) in application/x-www-form-urlencoded form after any query it has. The
// error is the parser's message ("relative URL without a base" for an empty or scheme-less text).
Result<ConnectUrl, std::string> build_connect_url(const std::string& url, const std::string& client_id,
                                                  const std::optional<std::string>& token);

// What a connection needs of a ws or wss URL.
struct Endpoint {
    bool tls = false;
    std::string host;         // without brackets
    std::string port;         // the default of the scheme when absent
    std::string host_header;  // "host" or "host:port" when the port is not the default
    std::string target;       // path and query, "/" at least
    bool host_is_ip = false;
};

// The error reads "URL error: …" ("URL error: URL scheme not supported" for other schemes).
Result<Endpoint, std::string> endpoint_of(const std::string& url);

}  // namespace veko::websocket
