#pragma once
// The endpoint families. Each file registers its endpoints in the router; a new family is one
// more file and one more line in add_all_routes.

#include "api/auth.h"
#include "api/router.h"
#include "store/database.h"
#include "ws/push.h"

#include <optional>
#include <string>

namespace veko::devserver::routes {

struct Services {
    store::Database& db;
    api::AuthService& auth;
    ws::Push& push;
    // Where clients reach this server ("http://127.0.0.1:<port>"), for addresses in answers; set
    // before the first request, never taken from a request's Host header.
    std::string public_url;
};

// Registers endpoints for signed-in users whose handlers take the services:
// `UserRoutes add{router, services}; add("GET", "path", handler);`.
struct UserRoutes {
    using Handler = http::Response (*)(Services&, api::Context&);
    api::Router& router;
    Services& services;
    void operator()(const char* method, const char* path, Handler handler) const {
        router.add(method, path, api::Access::User, [&s = services, handler](api::Context& ctx) { return handler(s, ctx); });
    }
};

void add_auth_routes(api::Router& router, Services& services);
void add_user_routes(api::Router& router, Services& services);
void add_message_routes(api::Router& router, Services& services);
void add_contact_routes(api::Router& router, Services& services);
void add_room_routes(api::Router& router, Services& services);
void add_ai_routes(api::Router& router, Services& services);
void add_assistant_routes(api::Router& router, Services& services);
void add_ai_media_routes(api::Router& router, Services& services);
void add_feed_routes(api::Router& router, Services& services);
void add_signin_routes(api::Router& router, Services& services);
void add_home_routes(api::Router& router, Services& services);
void add_chat_routes(api::Router& router, Services& services);
void add_friend_routes(api::Router& router, Services& services);
void add_group_routes(api::Router& router, Services& services);
void add_announcement_routes(api::Router& router, Services& services);
void add_profile_routes(api::Router& router, Services& services);
void add_account_routes(api::Router& router, Services& services);
// Test control (with --ws-control): the e-mail codes and picture codes the devserver made.
void add_mail_control_routes(api::Router& router);
// Why a password is too weak to accept, none when it is strong enough.
std::optional<std::string> password_weakness(const std::string& password);
void add_media_routes(api::Router& router, Services& services);

inline void add_all_routes(api::Router& router, Services& services) {
    add_auth_routes(router, services);
    add_user_routes(router, services);
    add_message_routes(router, services);
    add_contact_routes(router, services);
    add_room_routes(router, services);
    add_ai_routes(router, services);
    add_assistant_routes(router, services);
    add_ai_media_routes(router, services);
    add_feed_routes(router, services);
    add_signin_routes(router, services);
    add_home_routes(router, services);
    add_chat_routes(router, services);
    add_friend_routes(router, services);
    add_group_routes(router, services);
    add_announcement_routes(router, services);
    add_profile_routes(router, services);
    add_account_routes(router, services);
    add_media_routes(router, services);
}

}  // namespace veko::devserver::routes
