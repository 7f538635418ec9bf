/*
 * Finds the route for a request, checks the caller and runs the handler, turning exceptions into
 * error envelopes. The path is looked up before the method, which separates 404 from 405, and both
 * are answered before credentials are looked at. The route table has no lock, so the add calls
 * belong before the first request is handled.
 */
#include "api/router.h"

#include "api/api_error.h"
#include "api/auth.h"
#include "api/fields.h"

#include <SQLiteCpp/Exception.h>

#include <cstdio>

namespace veko::devserver::api {

const Json& Context::body() {
    // Parsed once and kept. If parsing throws, body_ stays empty and a later call parses again.
    if (!body_) body_ = parse_body_object(request_.body);
    return *body_;
}

void Router::add(std::string method, std::string path, Access access, RouteHandler handler) {
    // Adding the same path and method again replaces the earlier route.
    routes_[std::move(path)][std::move(method)] = Route{access, std::move(handler)};
}

http::Response Router::handle(const http::Request& request) const {
    auto by_path = routes_.find(request.path);
    if (by_path == routes_.end()) {
        return error_response(code::kNotFound, "no such endpoint: " + request.method + " /" + request.path);
    }
    auto route = by_path->second.find(request.method);
    if (route == by_path->second.end()) {
        std::string allowed;
        for (const auto& [method, _] : by_path->second) allowed += (allowed.empty() ? "" : ", ") + method;
        auto response = error_response(code::kMethodNotAllowed, "method " + request.method + " is not allowed for /" +
                                                                    request.path + " (allowed: " + allowed + ")");
        response.headers.emplace_back("Allow", allowed);
        return response;
    }

    try {
        Context context(request);
        // A User route passes both checks, client first; uid is set before the handler runs.
        if (route->second.access != Access::Open) auth_.check_client(request);
        if (route->second.access == Access::User) context.set_uid(auth_.authenticate(request));
        return route->second.handler(context);
    } catch (const ApiError& e) {
        return error_response(e.code(), e.what());
    } catch (const SQLite::Exception& e) {
        // SQLite::Exception derives from std::exception, so it must be caught before the general
        // case.
        std::fprintf(stderr, "veko-devserver: %s /%s: database error: %s\n", request.method.c_str(),
                     request.path.c_str(), e.what());
        return error_response(code::kInternal, std::string("database error: ") + e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veko-devserver: %s /%s: %s\n", request.method.c_str(), request.path.c_str(), e.what());
        return error_response(code::kInternal, "internal server error");
    }
}

}  // namespace veko::devserver::api
