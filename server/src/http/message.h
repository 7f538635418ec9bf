#pragma once
// The server's view of one HTTP exchange, free of any networking library, so that routing and
// handlers compile without Beast.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veko::devserver::http {

struct Request {
    std::string method;  // upper case, as sent ("GET", "POST", …)
    std::string target;  // the request target as sent, for log lines
    std::string path;    // percent-decoded path without the leading "/"
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // Set instead of `body` when the server's body spooler chose a file for it (see server.h);
    // the file is removed after the handler unless the handler moved it away.
    std::optional<std::string> body_file;

    // The first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view lower_name) const;
    // The first query parameter of that name.
    std::optional<std::string_view> query_param(std::string_view name) const;
};

// One piece of a body sent as it is produced: written as its own chunk after its pause.
struct StreamPiece {
    std::chrono::milliseconds pause{0};
    std::string bytes;
};

// An answer that sets its own "Content-Length" header keeps it (an answer to HEAD has no body).
struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body goes out piece by piece (chunked) instead of `body`, and the connection
    // ends with it; `cut_short` ends it without the closing chunk, as a dropped connection would.
    std::optional<std::vector<StreamPiece>> stream;
    bool cut_short = false;
    // Runs once the whole streamed body has been written (not when the client left early).
    std::function<void()> on_complete;
};

using Handler = std::function<Response(const Request&)>;

// Splits an origin-form target ("/a/b?x=1") into its decoded path (without the leading "/") and
// query. Returns false when the target is not a valid origin-form URL.
bool parse_target(std::string_view target, std::string& path,
                  std::vector<std::pair<std::string, std::string>>& query);

}  // namespace veko::devserver::http
