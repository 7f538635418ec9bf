/*
 * Prepares the address of a connection in two stages: one adds the client's id and token to a
 * configured URL, the other splits a URL into what a socket, TLS and the opening request need.
 * Both parse with Boost.URL, return failures as text and keep nothing between calls. Queries stay
 * in their encoded form throughout, so escapes already present are not encoded twice.
 */
#include "websocket/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "im_request_client.h"

namespace veko::websocket {
namespace {

namespace urls = boost::urls;

bool has_scheme(const std::string& text) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    // Ends at the first colon or unsuitable character: "localhost:8080/ws" passes with "localhost"
    // as its scheme, while "host/ws" fails at the slash.
    for (char c : text) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

Result<ConnectUrl, std::string> build_connect_url(const std::string& url, const std::string& client_id,
                                                  const std::optional<std::string>& token) {
    if (!has_scheme(url)) return unexpected(std::string("relative URL without a base"));
    auto parsed = urls::parse_uri(url);
    if (!parsed) return unexpected(parsed.error().message());
    urls::url base(*parsed);

    std::string query = base.has_query() ? std::string(base.encoded_query()) : std::string();
    std::string shown_query = query;
    // The separator follows existing text only: "a=1" with client "c" and token "t" becomes
    // "a=1&clientId=c&Token=t", and an empty query gets no leading "&".
    auto append = [](std::string& q, const std::string& pair) {
        if (!q.empty()) q += '&';
        q += pair;
    };
    append(query, "clientId=" + form_urlencode(client_id));
    append(shown_query, "clientId=" + form_urlencode(client_id));
    if (token) append(query, "Token=" + form_urlencode(*token));

    urls::url full = base;
    full.set_encoded_query(query);
    urls::url shown = base;
    shown.set_encoded_query(shown_query);
    return ConnectUrl{std::string(full.buffer()), std::string(shown.buffer())};
}

Result<Endpoint, std::string> endpoint_of(const std::string& url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return unexpected("URL error: " + parsed.error().message());
    Endpoint out;
    const std::string scheme(parsed->scheme());
    std::string default_port;
    if (scheme == "ws") {
        default_port = "80";
    } else if (scheme == "wss") {
        out.tls = true;
        default_port = "443";
    } else {
        return unexpected(std::string("URL error: URL scheme not supported"));
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return unexpected(std::string("URL error: No host name in the URL"));
    }
    out.host = std::string(parsed->encoded_host_address());
    out.host_is_ip = parsed->host_type() == urls::host_type::ipv4 || parsed->host_type() == urls::host_type::ipv6;
    out.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : default_port;
    // Keeps the brackets of an IPv6 literal: "[::1]" here, "::1" in `host`.
    out.host_header = std::string(parsed->encoded_host());
    if (out.port != default_port) out.host_header += ":" + out.port;
    out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
    return out;
}

}  // namespace veko::websocket
