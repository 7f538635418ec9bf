// The other ways of signing in, and the configuration the client reads at start:
//  - QR codes: a desktop asks for a code and polls it; a signed-in phone scans and confirms it,
//    and the desktop's next poll collects a token pair of its own (once).
//  - Provider sign-in: the authorisation address of a provider, and the provider's page itself,
//    which signs the user in and sends the browser back to the desktop's local callback.
//  - dev/qr/confirm, a control call that does what the phone does, for tests and demos.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "util/crypto.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OrderedJson = nlohmann::ordered_json;

// A code lives for 300,000 ms, which is five minutes, counted from generate. Scanning or
// confirming it does not extend the time, so the phone and the desktop's last poll share this one
// window.
constexpr std::int64_t kQrLifetimeMs = 300'000;
// Bounds the memory that unfinished codes can take. Scanned and confirmed codes count too until
// they are collected or expire.
constexpr std::size_t kMaxPendingQrCodes = 1024;
// These names both register the authorize-url endpoints and decide what known_provider accepts. A
// name added here also needs a branch in provider_title, or its page is headed "Gitee".
constexpr const char* kProviders[] = {"gitee", "github", "gitcode"};

// A code moves forward only: scan takes it from Waiting to Scanned, confirm from Scanned to
// Confirmed, and the poll that sees Confirmed removes it. Expiry can end it in any of the three
// states.
enum class QrStatus { Waiting, Scanned, Confirmed };

struct QrCode {
    std::string client_id;  // the device that asked for it; only it may collect the tokens
    // Absolute time in milliseconds, on the clock of AuthService::now().
    std::int64_t expires_at = 0;
    QrStatus status = QrStatus::Waiting;
    // Empty while Waiting. From the scan on it ties the code to one account, and confirm refuses a
    // different one.
    std::string scanner_uid;
    // Filled in the same locked step that sets Confirmed, so a poll cannot see that status without
    // the tokens.
    api::IssuedTokens tokens;
};

// Holds the pending codes in memory, so a restart drops them. The public methods take mutex_ and
// prune before they look anything up, which is why no timer is needed for expiry. The private
// helpers expect the lock to be held already: std::mutex is not recursive, so locking again inside
// them would be undefined behaviour. The AuthService must outlive this object, which keeps a
// reference to it.
class QrCodes {
public:
    explicit QrCodes(api::AuthService& auth) : auth_(auth) {}

    OrderedJson generate(const std::string& client_id) {
        std::lock_guard lock(mutex_);
        // Expired codes go first, so that they do not count towards the limit: with 1024 live
        // codes the next request is refused, and it succeeds again once one of them runs out.
        prune();
        if (codes_.size() >= kMaxPendingQrCodes) {
            throw api::ApiError(api::code::kInternal, "too many QR codes are waiting; try again later");
        }
        std::string id = crypto::random_hex(16);
        QrCode code;
        code.client_id = client_id;
        code.expires_at = auth_.now() + kQrLifetimeMs;
        codes_.emplace(id, code);
        return {{"qrId", id}, {"type", "login"}, {"expireTime", code.expires_at}};
    }

    // The desktop's poll. A confirmed code answers its token pair once and is gone afterwards;
    // an unknown or timed-out code is "EXPIRED".
    OrderedJson status(const std::string& id, const std::string& client_id) {
        std::lock_guard lock(mutex_);
        prune();
        auto it = codes_.find(id);
        if (it == codes_.end()) return {{"qrId", id}, {"status", "EXPIRED"}};
        QrCode& code = it->second;
        // A poll from the wrong device throws before anything is changed, so the code stays
        // available to the device that asked for it.
        if (!code.client_id.empty() && code.client_id != client_id) {
            throw api::ApiError(api::code::kForbidden, "this QR code belongs to another device");
        }
        switch (code.status) {
            case QrStatus::Waiting: return {{"qrId", id}, {"status", "WAITING"}};
            case QrStatus::Scanned: return {{"qrId", id}, {"status", "SCANNED"}};
            // Confirmed leaves the switch to build the token answer below; the other two states
            // return without touching the code.
            case QrStatus::Confirmed: break;
        }
        // The answer copies the tokens out before the erase, because `code` refers to the map
        // entry and would dangle afterwards. Both steps happen under one lock, so two polls at the
        // same moment cannot both collect the pair: the second finds no entry and gets "EXPIRED".
        OrderedJson answer = {{"qrId", id},
                              {"status", "CONFIRMED"},
                              {"data",
                               {{"uid", code.tokens.uid},
                                {"token", code.tokens.token},
                                {"refreshToken", code.tokens.refresh_token},
                                {"client", code.tokens.client},
                                {"expire", std::to_string(code.tokens.expires_at)}}}};
        codes_.erase(it);
        return answer;
    }

    void scan(const std::string& id, const std::string& uid) {
        std::lock_guard lock(mutex_);
        QrCode& code = pending(id);
        // Another account is turned away whether the code is scanned or already confirmed. The
        // same account may scan again while the code is Scanned, which changes nothing and lets a
        // phone repeat its request.
        if (code.status != QrStatus::Waiting && code.scanner_uid != uid) {
            throw api::ApiError(api::code::kBadRequest, "这个二维码已被其他账号扫描");
        }
        if (code.status == QrStatus::Confirmed) throw api::ApiError(api::code::kBadRequest, "这个二维码已确认");
        code.status = QrStatus::Scanned;
        code.scanner_uid = uid;
    }

    // `issue` makes the pair outside the lock only after the code was checked.
    void confirm(const std::string& id, const std::string& uid, const std::function<api::IssuedTokens()>& issue) {
        {
            // The inner block releases the lock before `issue` runs, so other codes can be polled
            // and scanned meanwhile. If `issue` throws, the code is still Scanned and can be
            // confirmed again.
            std::lock_guard lock(mutex_);
            QrCode& code = pending(id);
            if (code.status != QrStatus::Scanned || code.scanner_uid != uid) {
                throw api::ApiError(api::code::kBadRequest, "请先扫描二维码");
            }
        }
        api::IssuedTokens tokens = issue();
        std::lock_guard lock(mutex_);
        // The code is looked up and checked afresh, because it may have expired or been confirmed
        // by a parallel request while the lock was free. A reference kept from the first check
        // could point to an erased entry.
        QrCode& code = pending(id);
        if (code.status != QrStatus::Scanned || code.scanner_uid != uid) {
            throw api::ApiError(api::code::kBadRequest, "请先扫描二维码");
        }
        code.tokens = std::move(tokens);
        code.status = QrStatus::Confirmed;
    }

private:
    // Finds a live code or throws 404. The caller must hold mutex_ and may use the returned
    // reference only until it lets go, since another thread's prune or poll can erase the entry.
    QrCode& pending(const std::string& id) {
        prune();
        auto it = codes_.find(id);
        if (it == codes_.end()) throw api::ApiError(api::code::kNotFound, "二维码已失效");
        return it->second;
    }

    void prune() {
        const std::int64_t now = auth_.now();
        // The end time itself counts as expired: a code made at 1,000,000 ends at 1,300,000 and is
        // last usable at 1,299,999. Confirmed codes nobody collected are dropped here together
        // with their tokens.
        std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    }

    api::AuthService& auth_;
    std::mutex mutex_;
    std::map<std::string, QrCode> codes_;
};

// Only the desktop's own listener may receive a token pair: http on the loopback address with a
// port, nothing else. The address goes into a Location header, so it holds no control character
// or space.
bool is_local_callback(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        std::size_t digits = 0;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
        if (digits == 0 || digits > 5) return false;
        rest.remove_prefix(digits);
        return rest.empty() || rest.front() == '/';
    }
    return false;
}

// Makes text fit for element content and for quoted attributes. The single quote matters here
// because authorize_page puts its attribute values in single quotes; unescaped, it would end the
// value early.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Percent-encodes every byte outside the URL's unreserved characters, so "/" (0x2F) becomes "%2F"
// and a multi-byte UTF-8 character becomes several triplets. The loop variable is unsigned because
// a negative char would be invalid for isalnum and would index `hex` out of range.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Any name but the first two falls back to "Gitee", so callers check the provider with
// known_provider beforehand.
std::string provider_title(std::string_view provider) {
    if (provider == "github") return "GitHub";
    if (provider == "gitcode") return "GitCode";
    return "Gitee";
}

bool known_provider(std::string_view provider) {
    return std::find(std::begin(kProviders), std::end(kProviders), provider) != std::end(kProviders);
}

// The client's `state`, passed back untouched on the callback: printable, no separators.
bool valid_state(std::string_view state) {
    // An empty state is valid and means the client sent none; the addresses then leave the
    // parameter out. The allowed characters are the ones url_encode leaves alone, so a valid state
    // reaches the client unchanged.
    if (state.size() > 128) return false;
    for (unsigned char c : state) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
    }
    return true;
}

// The provider's sign-in page: a small form for one of this server's accounts.
http::Response authorize_page(std::string_view provider, std::string_view redirect, std::string_view state,
                              std::string_view error, int status = 200) {
    std::string title = provider_title(provider);
    std::string page =
        "<!doctype html><html lang='zh-CN'><head><meta charset='utf-8'><title>" + html_escape(title) +
        " 授权登录</title><style>"
        "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "font-family:system-ui,sans-serif;background:#f5f6f7;color:#1f2329}"
        "form{width:320px;padding:32px;border-radius:8px;background:#fff;display:flex;flex-direction:column;gap:12px}"
        "h1{margin:0 0 4px;font-size:20px}p{margin:0;color:#8a8f99;font-size:13px}"
        "input{height:36px;padding:0 10px;border:1px solid #e6e8eb;border-radius:6px;font-size:14px}"
        "button{height:36px;border:0;border-radius:6px;background:#13987f;color:#fff;font-size:14px;cursor:pointer}"
        ".error{color:#e5484d}</style></head><body>"
        "<form method='post' action='/oauth/demo/authorize'>"
        "<h1>" + html_escape(title) + " 授权登录</h1><p>授权 Veko 使用你的账号登录</p>";
    if (!error.empty()) page += "<p class='error'>" + html_escape(error) + "</p>";
    // The hidden fields carry the provider, redirect and state through to the POST, since the
    // server keeps nothing about a sign-in between the two requests.
    page += "<input type='hidden' name='provider' value='" + html_escape(provider) + "'>"
            "<input type='hidden' name='redirect' value='" + html_escape(redirect) + "'>"
            "<input type='hidden' name='state' value='" + html_escape(state) + "'>"
            "<input name='account' placeholder='账号' autocomplete='username' required>"
            "<input name='password' type='password' placeholder='密码' autocomplete='current-password' required>"
            "<button type='submit'>授权并登录</button></form></body></html>";
    http::Response response;
    response.status = status;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(page);
    return response;
}

// application/x-www-form-urlencoded, read through the query parser ("+" is a space there).
std::vector<std::pair<std::string, std::string>> form_fields(std::string body) {
    // The replacement works on the raw body, before parsing, so a plus sign the browser sent as
    // "%2B" is not turned into a space.
    std::replace(body.begin(), body.end(), '+', ' ');
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!http::parse_target("/?" + body, path, fields)) throw api::ApiError(api::code::kBadRequest, "malformed form");
    return fields;
}

// The first field of that name wins. A missing field reads as empty, which the provider and
// redirect checks refuse and the state check accepts.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return {};
}

std::string query_text(const http::Request& request, std::string_view name) {
    auto value = request.query_param(name);
    return value ? std::string(*value) : std::string();
}

}  // namespace

void add_signin_routes(api::Router& router, Services& s) {
    // The handlers share this one store through copies of the pointer, which keep it alive as long
    // as the router holds them. They also keep references to the services, which therefore must
    // outlive the router.
    auto qr = std::make_shared<QrCodes>(s.auth);

    router.add("GET", "oauth/anyTenant/qr/generate", api::Access::Client, [qr](api::Context& ctx) {
        return api::success_response(qr->generate(query_text(ctx.request(), "clientId")));
    });

    router.add("GET", "oauth/anyTenant/qr/status/query", api::Access::Client, [qr](api::Context& ctx) {
        std::string id = query_text(ctx.request(), "qrId");
        // A missing id is a client error, while an id that is merely unknown gets a normal
        // "EXPIRED" answer, so the desktop can tell when to ask for a new code.
        if (id.empty()) throw api::ApiError(api::code::kBadRequest, "missing field `qrId`");
        return api::success_response(qr->status(id, query_text(ctx.request(), "clientId")));
    });

    router.add("POST", "oauth/qrcode/scan", api::Access::User, [qr](api::Context& ctx) {
        qr->scan(api::required_string(ctx.body(), "qrId"), ctx.uid());
        return api::success_response(Json(true));
    });

    router.add("POST", "oauth/qrcode/confirm", api::Access::User, [qr, &s](api::Context& ctx) {
        const std::string uid = ctx.uid();
        // The pair is issued for "PC" because the desktop collects it, not the phone making this
        // call.
        qr->confirm(api::required_string(ctx.body(), "qrId"), uid, [&] { return s.auth.issue_for(uid, "PC"); });
        return api::success_response(Json(true));
    });

    // Scans (step "scan") or scans and confirms (the default) a code as an account, checked by
    // its password, as that account's phone would.
    router.add("POST", "dev/qr/confirm", api::Access::Open, [qr, &s](api::Context& ctx) {
        const Json& body = ctx.body();
        const std::string id = api::required_string(body, "qrId");
        const std::string step = api::optional_string(body, "step").value_or("confirm");
        if (step != "scan" && step != "confirm") {
            throw api::ApiError(api::code::kBadRequest, "unknown step \"" + step + "\" (scan or confirm)");
        }
        // The password is checked before the code is touched, so a failed sign-in leaves the code
        // as it was.
        api::IssuedTokens tokens =
            s.auth.sign_in(api::required_string(body, "account"), api::required_string(body, "password"), "PC");
        qr->scan(id, tokens.uid);
        // The scan above is needed even for "confirm", which accepts only a code scanned by the
        // same account. Calling "scan" and then "confirm" also works, as a repeated scan by that
        // account is allowed. The lambda hands over the pair sign_in already made.
        if (step == "confirm") qr->confirm(id, tokens.uid, [&] { return tokens; });
        return api::success_response(OrderedJson{{"qrId", id}, {"uid", tokens.uid}, {"status", step == "scan" ? "SCANNED" : "CONFIRMED"}});
    });

    router.add("GET", "system/anyTenant/config/init", api::Access::Client, [&s](api::Context&) {
        return api::success_response(OrderedJson{{"name", "Veko"},
                                                 {"logo", ""},
                                                 {"qiNiu", {{"ossDomain", s.public_url + "/oss"}}},
                                                 {"roomGroupId", "30001"}});
    });

    // The provider's authorisation address. The desktop asks with the web view's own fetch, so
    // this answer carries no client credential check and allows any origin.
    for (const char* provider : kProviders) {
        // `provider` is captured by value: it points to a string literal, which outlives the loop,
        // whereas a reference to the loop variable would dangle. public_url is read on each
        // request, so it may be set after registration.
        router.add("GET", std::string("oauth/anyTenant/") + provider + "/authorize-url", api::Access::Open,
                   [provider, &s](api::Context& ctx) {
                       std::string redirect = query_text(ctx.request(), "redirect");
                       if (!is_local_callback(redirect)) {
                           throw api::ApiError(api::code::kBadRequest,
                                               "redirect must be the desktop's local callback (http://127.0.0.1:<port>/)");
                       }
                       std::string state = query_text(ctx.request(), "state");
                       if (!valid_state(state)) throw api::ApiError(api::code::kBadRequest, "malformed state");
                       auto response = api::success_response(Json(s.public_url + "/oauth/demo/authorize?provider=" +
                                                                  provider + "&redirect=" + url_encode(redirect) +
                                                                  (state.empty() ? "" : "&state=" + url_encode(state))));
                       response.headers.emplace_back("Access-Control-Allow-Origin", "*");
                       return response;
                   });
    }

    router.add("GET", "oauth/demo/authorize", api::Access::Open, [](api::Context& ctx) {
        std::string provider = query_text(ctx.request(), "provider");
        std::string redirect = query_text(ctx.request(), "redirect");
        std::string state = query_text(ctx.request(), "state");
        if (!known_provider(provider) || !is_local_callback(redirect) || !valid_state(state)) {
            // The error page does not carry the refused values on. Its redirect is empty, so
            // submitting the form ends in the same 400 page.
            return authorize_page("gitee", "", "", "授权请求无效", 400);
        }
        return authorize_page(provider, redirect, state, "");
    });

    router.add("POST", "oauth/demo/authorize", api::Access::Open, [&s](api::Context& ctx) {
        auto fields = form_fields(ctx.request().body);
        std::string provider = field(fields, "provider");
        std::string redirect = field(fields, "redirect");
        std::string state = field(fields, "state");
        // The checks of the GET are repeated because the hidden fields come back from the browser
        // and need not be what the page held.
        if (!known_provider(provider) || !is_local_callback(redirect) || !valid_state(state)) {
            return authorize_page("gitee", "", "", "授权请求无效", 400);
        }
        api::IssuedTokens tokens;
        try {
            tokens = s.auth.sign_in(field(fields, "account"), field(fields, "password"), "PC");
        } catch (const api::ApiError& e) {
            // The page is shown again with the same redirect and state, so the user can correct
            // the password without starting over at the desktop.
            return authorize_page(provider, redirect, state, e.what(), 401);
        }
        http::Response response;
        response.status = 302;
        response.content_type = "text/plain; charset=utf-8";
        // The redirect goes in unencoded, as it is the address itself; is_local_callback has
        // already ruled out line breaks that would split the header. A redirect with a query, such
        // as "/cb?x=1", is continued with "&token=", one without starts its query with "?token=".
        response.headers.emplace_back("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                                      "token=" + url_encode(tokens.token) + "&refreshToken=" +
                                                      url_encode(tokens.refresh_token) + "&uid=" + url_encode(tokens.uid) +
                                                      (state.empty() ? "" : "&state=" + url_encode(state)));
        return response;
    });
}

}  // namespace veko::devserver::routes
