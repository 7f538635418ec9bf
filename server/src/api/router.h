#pragma once
// The route table: one entry per endpoint (method, path, who may call it, handler). Adding an
// endpoint is one `add` call in the routes file of its family.

#include "api/envelope.h"
#include "http/message.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veko::devserver::api {

class AuthService;

// Who may call an endpoint.
enum class Access {
    Open,    // anybody (endpoints that check a credential of their own)
    Client,  // callers presenting the application's client credential
    User,    // the client credential and a valid access token in the `token` header
};

// What a handler gets: the request, its body as JSON (parsed on first use), the signed-in user.
class Context {
public:
    explicit Context(const http::Request& request) : request_(request) {}

    const http::Request& request() const { return request_; }
    // The body as a JSON object ({} when empty); a malformed body throws ApiError 400.
    const Json& body();
    // The signed-in user's uid (User endpoints only).
    const std::string& uid() const { return uid_; }
    void set_uid(std::string uid) { uid_ = std::move(uid); }

private:
    const http::Request& request_;
    std::optional<Json> body_;
    std::string uid_;
};

using RouteHandler = std::function<http::Response(Context&)>;

class Router {
public:
    explicit Router(const AuthService& auth) : auth_(auth) {}

    // `path` without the leading "/" (as in the client's endpoint table).
    void add(std::string method, std::string path, Access access, RouteHandler handler);

    // Never throws: every failure becomes an envelope.
    http::Response handle(const http::Request& request) const;

private:
    struct Route {
        Access access;
        RouteHandler handler;
    };
    const AuthService& auth_;
    std::map<std::string, std::map<std::string, Route>> routes_;  // path → method → route
};

}  // namespace veko::devserver::api
