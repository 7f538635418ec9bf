// Sign-in, the token check, refresh and sign-out.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"

namespace veko::devserver::routes {
namespace {

using api::Json;
using OrderedJson = nlohmann::ordered_json;

// The sign-in answer: token, client, refreshToken, uid, expire (all texts), in this order.
OrderedJson tokens_data(const api::IssuedTokens& tokens) {
    return {{"token", tokens.token},
            {"client", tokens.client},
            {"refreshToken", tokens.refresh_token},
            {"uid", tokens.uid},
            {"expire", std::to_string(tokens.expires_at)}};
}

http::Response login(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string grant = api::optional_string(body, "grantType").value_or("PASSWORD");
    // The other keys of the sign-in form are only checked for their types, so that a client
    // sending a wrong type hears about it instead of having it ignored.
    for (const char* key : {"systemType", "clientId", "code", "redirectUri", "uid"}) api::optional_string(body, key);
    for (const char* key : {"isAutoLogin", "asyncData"}) api::optional_bool(body, key);
    if (grant != "PASSWORD") {
        throw api::ApiError(api::code::kBadRequest, "unsupported grantType \"" + grant + "\" (supported: PASSWORD)");
    }
    const std::string account = api::required_string(body, "account");
    const std::string password = api::required_string(body, "password");
    const std::string client = api::optional_string(body, "deviceType").value_or("PC");
    auto tokens = s.auth.sign_in(account, password, client);
    ws::push_signed_in_elsewhere(s.push, tokens.uid, client, api::optional_string(body, "clientId").value_or(""));
    return api::success_response(tokens_data(tokens));
}

}  // namespace

void add_auth_routes(api::Router& router, Services& s) {
    router.add("POST", "oauth/anyTenant/login", api::Access::Client,
               [&s](api::Context& ctx) { return login(s, ctx); });

    // A refused refresh is an error envelope, so it carries success false, which is what clients
    // read here.
    router.add("POST", "oauth/anyTenant/refresh", api::Access::Client, [&s](api::Context& ctx) {
        return api::success_response(tokens_data(s.auth.refresh(api::required_string(ctx.body(), "refreshToken"))));
    });

    router.add("POST", "oauth/check", api::Access::User,
               [](api::Context& ctx) { return api::success_response(OrderedJson{{"uid", ctx.uid()}, {"valid", true}}); });

    // Signing out also works with an expired access token: its pair is revoked all the same.
    router.add("POST", "oauth/anyUser/logout", api::Access::Client, [&s](api::Context& ctx) {
        api::optional_bool(ctx.body(), "autoLogin");
        s.auth.sign_out(ctx.request());
        return api::success_response(Json());
    });
}

}  // namespace veko::devserver::routes
