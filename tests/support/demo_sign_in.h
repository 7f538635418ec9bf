#pragma once
// Signs a demo account of veko-devserver in through the application's request client, which keeps
// the token pair, as sign-in leaves it; answers the account's uid.

#include <string>

#include "im_request_client.h"

namespace veko::testsupport {

inline Result<std::string, std::string> sign_in_demo_account(ImRequestClient& client, const std::string& account,
                                                      const std::string& password) {
    auto data = client.request(UrlKind::Login, Json{{"grantType", "PASSWORD"}, {"account", account},
                                                     {"password", password}, {"deviceType", "PC"}});
    if (!data) return unexpected(std::move(data).error());
    if (!*data) return unexpected(std::string("the sign-in answer carried no data"));
    client.token = (**data)["token"].get<std::string>();
    client.refresh_token = (**data)["refreshToken"].get<std::string>();
    return (**data)["uid"].get<std::string>();
}

}  // namespace veko::testsupport
