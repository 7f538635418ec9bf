#pragma once
// The stand-in of the code-hosting site the program gets its releases from, on the same listener:
//
//   GET releases/download/latest/latest.json                 the release feed (404 without --release)
//   GET api/v5/repos/Tarnwick/Veko/releases/tags/v<version>  the release record with its notes
//
// The feed's package is not signed here, so the program refuses to install it; the feed exists so
// that the update notice and its notes can be seen and tested. With a token configured, a record
// is only given to a request whose `access_token` matches it.

#include "http/message.h"

#include <optional>
#include <string>

namespace veko::devserver::releases {

struct ReleaseOptions {
    std::optional<std::string> version;  // the version on offer; none: no release at all
    std::optional<std::string> token;    // the API's access token; none: records are public
    std::string public_url;              // where clients reach this server
    std::string published_at;            // ISO 8601, the release's date
};

class ReleaseSite {
public:
    explicit ReleaseSite(ReleaseOptions options) : options_(std::move(options)) {}

    static bool handles(const http::Request& request);
    http::Response handle(const http::Request& request) const;

    void set_public_url(std::string url) { options_.public_url = std::move(url); }

    // The notes of the offered release's record, one "* type: text" line per change.
    static std::string release_notes();

private:
    ReleaseOptions options_;
};

// A version the feed may offer: dot-separated whole numbers ("3.0.10").
bool valid_version(const std::string& text);

}  // namespace veko::devserver::releases
