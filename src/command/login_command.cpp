#include "command/login_command.h"

#include "command/message_sync.h"
#include "configuration/configuration.h"
#include "configuration/database.h"
#include "log/log.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"
#include "repository/im_user_repository.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::request_command";

constexpr const char* kAutoLoginMissingUid = "自动登录缺少用户ID";
constexpr const char* kAutoLoginFailed = "自动登录失败，请手动登录";
constexpr const char* kNetworkFailed = "网络连接失败，请检查网络后重试";

// A boolean member that must be true or false when present (null is no boolean).
json_read::R<std::optional<bool>> present_bool(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::optional<bool>();
    auto value = json_read::as_bool(*it);
    if (!value) return unexpected(value.error());
    return std::optional<bool>(*value);
}

struct TokenPairCopy {
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;
};

// The pair of the account being signed in automatically: the one stored in its own database, or,
// when that holds none, the pair just handed to the session for this very uid (a sign-in by QR
// code hands its tokens over with update_token before it signs in).
CResult<std::optional<StoredTokens>> account_pair(AppData& app_data, const std::string& uid) {
    CResult<std::optional<StoredTokens>> stored = std::optional<StoredTokens>();
    {
        auto conn = app_data.db_conn->read();
        stored = load_stored_tokens(*conn, uid);
    }
    if (!stored || *stored) return stored;
    auto session = app_data.session->lock();
    if (session->uid == uid && !session->token.empty())
        return std::optional<StoredTokens>(StoredTokens{session->token, session->refresh_token});
    return stored;
}

// A check reply that names the token's owner must name this account; one that names nobody is
// taken as it is.
bool token_belongs_to(const std::optional<Json>& data, const std::string& uid) {
    if (!data || !data->is_object()) return true;
    auto owner = data->find("uid");
    if (owner == data->end() || owner->is_null()) return true;
    if (owner->is_string()) return owner->get_ref<const std::string&>() == uid;
    if (owner->is_number_integer()) return owner->dump() == uid;
    return false;
}

struct RenewedPair {
    LoginResp resp;
    bool refreshed = false;  // false: the stored access token passed the check unchanged
};

// Proves or renews the account's pair with the server. The shared client is used for the exchange
// under its lock, starting from the account's own pair, and gets its previous pair back before the
// lock is released: the session still names the previous account until finish_login puts both in
// place together.
Result<RenewedPair, std::string> renew_stored_pair(AppData& app_data, const std::string& uid, const StoredTokens& pair) {
    auto client = app_data.request_client->lock();
    const TokenPairCopy previous{client->token, client->refresh_token};
    auto restore = [&] {
        client->token = previous.token;
        client->refresh_token = previous.refresh_token;
    };

    client->token = pair.token;
    client->refresh_token = pair.refresh_token;

    if (pair.refresh_token.empty()) {
        // An empty refresh token means the stored access token must prove itself; a 406 on the way
        // cannot renew it, since no refresh token of another account is held.
        auto checked = client->request(UrlKind::CheckToken);
        if (checked && token_belongs_to(*checked, uid)) {
            restore();
            return RenewedPair{LoginResp{pair.token, "", pair.refresh_token, uid, ""}, false};
        }
    }

    auto refreshed = client->refresh_tokens();
    if (!refreshed) {
        restore();
        const std::string& text = refreshed.error();
        return unexpected(std::string(text.find("network_error") != std::string::npos ? kNetworkFailed
                                                                                        : kAutoLoginFailed));
    }
    RenewedPair renewed{LoginResp{client->token.value_or(""), "", client->refresh_token.value_or(""), uid, ""}, true};
    restore();
    return renewed;
}

CommandResult auto_login(AppData& app_data, fw::AppHandle& app, const LoginReq& req) {
    if (!req.uid) return unexpected(std::string(kAutoLoginMissingUid));
    const std::string& uid = *req.uid;

    if (auto prepared = prepare_user_database(app, app_data, uid); !prepared) return unexpected(prepared.error());

    auto pair = account_pair(app_data, uid);
    if (!pair || !*pair) return unexpected(std::string(kAutoLoginFailed));

    auto renewed = renew_stored_pair(app_data, uid, **pair);
    if (!renewed) return unexpected(renewed.error());
    const LoginResp& resp = renewed->resp;

    if (renewed->refreshed) {
        // Keep the renewed pair even if the rest fails; the repository logs a failed save, and
        // finish_login stores the pair again.
        auto conn = app_data.db_conn->read();
        (void)save_user_tokens(*conn, uid, resp.token, resp.refresh_token);
    }

    if (auto finished = finish_login(app_data, resp, req.async_data); !finished) return unexpected(finished.error());
    return login_resp_json(resp);
}

CommandResult password_login(AppData& app_data, fw::AppHandle& app, const LoginReq& req) {
    ImRequestClient::RequestResult<LoginResp> reply = std::optional<LoginResp>();
    {
        auto client = app_data.request_client->lock();
        reply = client->request_as<LoginResp>(UrlKind::Login, login_body(req), std::nullopt,
                                              [](Json&& data) { return read_login_resp(data); });
    }
    if (!reply) return unexpected(reply.error());
    if (!*reply) return OrderedJson(nullptr);
    const LoginResp& resp = **reply;

    if (auto prepared = prepare_user_database(app, app_data, resp.uid); !prepared) return unexpected(prepared.error());
    if (auto finished = finish_login(app_data, resp, req.async_data); !finished) return unexpected(finished.error());
    return login_resp_json(resp);
}

}  // namespace

json_read::R<LoginReq> read_login_req(const Json& value) {
    json_read::ObjectReader reader(value, "struct LoginReq");
    LoginReq req;
    req.grant_type = reader.required<std::string>("grantType");
    req.system_type = reader.required<std::string>("systemType");
    req.device_type = reader.required<std::string>("deviceType");
    req.client_id = reader.required<std::string>("clientId");
    req.code = reader.optional<std::string>("code");
    req.redirect_uri = reader.optional<std::string>("redirectUri");
    req.account = reader.required<std::string>("account");
    req.password = reader.required<std::string>("password");
    if (!reader.ok()) return unexpected(reader.error());

    auto is_auto_login = present_bool(value, "isAutoLogin");
    if (!is_auto_login) return unexpected(is_auto_login.error());
    req.is_auto_login = is_auto_login->value_or(false);

    auto async_data = present_bool(value, "asyncData");
    if (!async_data) return unexpected(async_data.error());
    if (!*async_data) return unexpected(std::string("missing field `asyncData`"));
    req.async_data = **async_data;

    req.uid = reader.optional<std::string>("uid");
    if (!reader.ok()) return unexpected(reader.error());
    return req;
}

json_read::R<LoginResp> read_login_resp(const Json& value) {
    json_read::ObjectReader reader(value, "struct LoginResp");
    LoginResp resp;
    resp.token = reader.required<std::string>("token");
    resp.client = reader.required<std::string>("client");
    resp.refresh_token = reader.required<std::string>("refreshToken");
    resp.uid = reader.required<std::string>("uid");
    resp.expire = reader.required<std::string>("expire");
    if (!reader.ok()) return unexpected(reader.error());
    return resp;
}

OrderedJson login_body(const LoginReq& req) {
    auto optional_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson body = OrderedJson::object();
    body["grantType"] = req.grant_type;
    body["systemType"] = req.system_type;
    body["deviceType"] = req.device_type;
    body["clientId"] = req.client_id;
    body["code"] = optional_text(req.code);
    body["redirectUri"] = optional_text(req.redirect_uri);
    body["account"] = req.account;
    body["password"] = req.password;
    body["isAutoLogin"] = req.is_auto_login;
    body["asyncData"] = req.async_data;
    body["uid"] = optional_text(req.uid);
    return body;
}

OrderedJson login_resp_json(const LoginResp& resp) {
    OrderedJson out = OrderedJson::object();
    out["token"] = resp.token;
    out["client"] = resp.client;
    out["refreshToken"] = resp.refresh_token;
    out["uid"] = resp.uid;
    out["expire"] = resp.expire;
    return out;
}

CommandResult login_command(const LoginReq& req, AppData& app_data, fw::AppHandle& app) {
    return req.is_auto_login ? auto_login(app_data, app, req) : password_login(app_data, app, req);
}

Result<void, std::string> prepare_user_database(fw::AppHandle& app, AppData& app_data, const std::string& uid) {
    if (auto settings = get_configuration(app); !settings)
        return unexpected("Failed to load configuration: " + settings.error());

    auto conn = connect_database(app, uid, [&uid](const db::Connection& opened) {
        auto migrated = migration::migrator_up(opened);
        if (!migrated) VK_WARN(kTarget, "Database migration warning for user {}: {}", uid, migrated.error().display());
        return migrated;
    });
    if (!conn) return unexpected(conn.error().display());

    repository::im_message_repository::reset_table_init_flags();

    db::Connection previous;
    {
        auto slot = app_data.db_conn->write();
        previous = std::exchange(*slot, std::move(*conn));
    }
    // The old pool closes here, outside the write lock, unless a running task still holds it.
    previous.reset();
    return {};
}

Result<void, std::string> finish_login(AppData& app_data, const LoginResp& resp, bool async_data) {
    auto session = app_data.session->lock();
    session->uid = resp.uid;
    session->token = resp.token;
    session->refresh_token = resp.refresh_token;
    {
        // The client takes the pair together with the session, so a renewal on any later call is
        // stored under the account it belongs to.
        auto client = app_data.request_client->lock();
        client->token = resp.token;
        client->refresh_token = resp.refresh_token;
    }
    {
        auto conn = app_data.db_conn->read();
        if (auto saved = save_user_tokens(*conn, resp.uid, resp.token, resp.refresh_token); !saved)
            return unexpected(saved.error().display());
    }

    auto client = app_data.request_client->lock();
    auto conn = app_data.db_conn->read();
    auto downloaded = check_user_init_and_fetch_messages(*client, *conn, resp.uid, async_data, false);
    if (!downloaded) return unexpected(downloaded.error().display());
    return {};
}

}  // namespace veko
