// Creating an account with an e-mail code, and a new password by the same way. Codes are never
// sent anywhere: they are written to the devserver's log and kept for its test control.

#include "routes/mail_outbox.h"
#include "routes/query_params.h"
#include "routes/social_common.h"
#include "store/sql.h"
#include "util/crypto.h"

#include <cstdio>
#include <regex>

namespace veko::devserver::routes {
namespace {

using namespace social;
using store::execute;

// Lifetimes and waits are in milliseconds, the unit of auth.now(), to which they are added.
constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;
constexpr std::int64_t kResendAfterMs = 60 * 1000;
constexpr std::int64_t kPictureLifetimeMs = 5 * 60 * 1000;
// Wrong tries a code survives: the fifth is still counted, and the next attempt finds the code
// used up even if it is right.
constexpr int kMaxAttempts = 5;
constexpr std::size_t kMaxEmail = 100;

// Gives the one spelling of an address that all lookups here use: checked for length and shape,
// then in lower case. The pattern wants at least one dot after the @, so a bare host name is
// refused.
std::string checked_email(const std::string& raw) {
    const std::string email = bounded_text(raw, kMaxEmail, "邮箱");
    static const std::regex shape(R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$)");
    if (!std::regex_match(email, shape)) throw api::ApiError(api::code::kBadRequest, "邮箱格式不正确");
    std::string lower = email;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// A request without operationType counts as a registration. The result is part of the key under
// which a code is stored, so a code sent for "register" cannot be used for "forget".
std::string purpose_of(const Json& body) {
    const std::string purpose = api::optional_string(body, "operationType").value_or("register");
    if (purpose != "register" && purpose != "forget") throw api::ApiError(api::code::kBadRequest, "unknown operationType \"" + purpose + "\"");
    return purpose;
}

// A random text of `n` characters from `alphabet`.
std::string random_code(std::size_t n, std::string_view alphabet) {
    const std::string hex = crypto::random_hex(n * 2);
    std::string out;
    // Two hex digits, 0 to 255, choose each character by the remainder: "2a" is 42, which picks
    // index 2 of a ten-digit alphabet.
    for (std::size_t i = 0; i < n; ++i) out += alphabet[std::stoi(hex.substr(i * 2, 2), nullptr, 16) % alphabet.size()];
    return out;
}

// Expects an address already put in lower case by checked_email; only the stored side is lowered
// in the query.
bool user_with_email(SQLite::Database& db, const std::string& email) {
    SQLite::Statement q(db, "SELECT 1 FROM users WHERE lower(email) = ?");
    q.bind(1, email);
    return q.executeStep();
}

// GET oauth/anyTenant/captcha: a picture code {key, img} that sending an e-mail code needs.
http::Response picture_code(Services& s) {
    const std::string key = crypto::random_hex(16);
    // The alphabet leaves out 0, 1, I, L and O, which are easily mixed up in a picture, and has no
    // small letters, which is why take_picture_code raises the answer to capitals.
    const std::string text = random_code(4, "23456789ABCDEFGHJKMNPQRSTUVWXYZ");
    s.db.write([&](SQLite::Database& db) {
        // Expired rows are cleared whenever a new picture is made, so pictures that nobody
        // answered do not pile up.
        execute(db, "DELETE FROM picture_codes WHERE expires_at < ?", s.auth.now());
        // The table holds only a digest of the text; the readable text goes to the MailOutbox for
        // the test control.
        execute(db, "INSERT INTO picture_codes (key, digest, expires_at) VALUES (?, ?, ?)", key, crypto::sha256_hex(text),
                s.auth.now() + kPictureLifetimeMs);
    });
    MailOutbox::instance().remember_picture(key, text);
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40"><rect width="120" height="40" fill="#eef3f1"/>)";
    svg += R"(<path d="M4 30 C30 6, 70 38, 116 12" stroke="#9bb" fill="none"/>)";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Tilts each character by -15 to 14 degrees, fixed by its character code: "A" is 65, 65 *
        // 7 = 455, 455 % 30 = 5, so -10 degrees.
        const int rotate = (static_cast<int>(text[i]) * 7) % 30 - 15;
        // Characters start 26 units apart, at 14, 40, 66 and 92, which fits four of them into the
        // width of 120. Each one turns around a point 8 units to the right of its start.
        svg += "<text x=\"" + std::to_string(14 + i * 26) + "\" y=\"29\" font-family=\"monospace\" font-size=\"24\" fill=\"#13987f\" "
               "transform=\"rotate(" + std::to_string(rotate) + " " + std::to_string(22 + i * 26) + " 20)\">" + text[i] + "</text>";
    }
    svg += "</svg>";
    return api::success_response(OJson{{"key", key}, {"img", "data:image/svg+xml;base64," + crypto::base64_encode(svg)}});
}

// Takes a picture code once; false when it is unknown, expired or wrong.
bool take_picture_code(SQLite::Database& db, const std::string& key, const std::string& answer, std::int64_t now) {
    SQLite::Statement q(db, "SELECT digest, expires_at FROM picture_codes WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return false;
    const std::string digest = q.getColumn(0).getString();
    const bool fresh = q.getColumn(1).getInt64() >= now;
    // Deleted before the answer is compared, so every known key allows one try, right or wrong.
    // The function returns false instead of throwing, which lets the caller's transaction keep the
    // deletion.
    execute(db, "DELETE FROM picture_codes WHERE key = ?", key);
    std::string upper = answer;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fresh && crypto::constant_time_equal(digest, crypto::sha256_hex(upper));
}

// POST oauth/anyTenant/sendEmailCode {email, operationType, key, code}
http::Response send_email_code(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string email = checked_email(api::required_string(body, "email"));
    const std::string purpose = purpose_of(body);
    const std::string key = api::optional_string(body, "key").value_or("");
    const std::string answer = api::optional_string(body, "code").value_or("");
    const std::string code = random_code(6, "0123456789");
    bool deliver = false;
    // Its own transaction: a wrong answer still uses the picture code up.
    bool picture_ok = false;
    // The result leaves the lambda through picture_ok and the error is thrown only after the write
    // has finished; throwing inside would undo the deletion.
    s.db.write([&](SQLite::Database& db) { picture_ok = take_picture_code(db, key, answer, s.auth.now()); });
    if (!picture_ok) throw api::ApiError(api::code::kBadRequest, "图形验证码错误或已过期");
    // Reached only with a correct picture code, which is spent by now: a refusal in here means
    // that the client needs a new picture.
    s.db.write([&](SQLite::Database& db) {
        const auto now = s.auth.now();
        const bool known = user_with_email(db, email);
        if (purpose == "register" && known) throw api::ApiError(api::code::kBadRequest, "该邮箱已注册");
        SQLite::Statement last(db, "SELECT expires_at FROM email_codes WHERE email = ? AND purpose = ?");
        store::bind_all(last, email, purpose);
        // The time of sending is not stored but worked out as expires_at minus the lifetime. A
        // code sent at 0 expires at 600000, so a new one is refused while 600000 - 600000 + 60000
        // > now, that is for the first 60 seconds.
        if (last.executeStep() && last.getColumn(0).getInt64() - kCodeLifetimeMs + kResendAfterMs > now)
            throw api::ApiError(api::code::kBadRequest, "发送太频繁，请稍后再试");
        // A reset for an unknown address answers the same, so the answer tells nobody who has an account.
        deliver = purpose == "register" || known;
        // The new code starts with no failed attempts, and only its digest is stored.
        if (deliver)
            execute(db, "INSERT OR REPLACE INTO email_codes (email, purpose, digest, expires_at, attempts) VALUES (?, ?, ?, ?, 0)",
                    email, purpose, crypto::sha256_hex(code), now + kCodeLifetimeMs);
    });
    // Outside the transaction, so a code is logged and remembered only once its row has been
    // written.
    if (deliver) {
        std::fprintf(stderr, "veko-devserver: e-mail code for %s (%s): %s\n", email.c_str(), purpose.c_str(), code.c_str());
        MailOutbox::instance().remember_code(email, purpose, code);
    }
    return api::success_response(Json(true));
}

// Checks and uses up an e-mail code in a transaction of its own, so that a failed try counts even
// though the request fails; a code tried too often stops working.
void take_email_code(store::Database& database, const std::string& email, const std::string& purpose,
                     const std::string& code, std::int64_t now) {
    // Set inside the transaction and thrown after it, since an exception in the lambda would undo
    // the attempt count. It points to string literals, so it stays valid after the lambda returns.
    const char* failure = nullptr;
    database.write([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT digest, expires_at, attempts FROM email_codes WHERE email = ? AND purpose = ?");
        store::bind_all(q, email, purpose);
        if (!q.executeStep()) {
            failure = "请先获取邮箱验证码";
            return;
        }
        const std::string digest = q.getColumn(0).getString();
        const auto expires = q.getColumn(1).getInt64();
        const int attempts = q.getColumn(2).getInt();
        // A code is still good in the very millisecond it expires. Once it is too old or tried too
        // often the row is deleted, so the next try is told to request a code first.
        if (expires < now || attempts >= kMaxAttempts) {
            execute(db, "DELETE FROM email_codes WHERE email = ? AND purpose = ?", email, purpose);
            failure = "验证码已过期，请重新获取";
        } else if (!crypto::constant_time_equal(digest, crypto::sha256_hex(code))) {
            // Only this branch keeps the row: a mistyped code can be tried again until the limit
            // is reached.
            execute(db, "UPDATE email_codes SET attempts = attempts + 1 WHERE email = ? AND purpose = ?", email, purpose);
            failure = "验证码错误";
        } else {
            // A correct code is removed at once and so works a single time, even if the request
            // fails later on.
            execute(db, "DELETE FROM email_codes WHERE email = ? AND purpose = ?", email, purpose);
        }
    });
    if (failure) throw api::ApiError(api::code::kBadRequest, failure);
}

std::string checked_password(const Json& body) {
    const std::string password = api::required_string(body, "password");
    // confirmPassword is compared only when the client sends it; leaving it out is not an error.
    if (auto confirm = api::optional_string(body, "confirmPassword"); confirm && *confirm != password)
        throw api::ApiError(api::code::kBadRequest, "两次输入的密码不一致");
    if (auto weakness = password_weakness(password)) throw api::ApiError(api::code::kBadRequest, *weakness);
    return password;
}

// POST oauth/anyTenant/registerByEmail {email, name, password, confirmPassword, code}
http::Response register_account(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string email = checked_email(api::required_string(body, "email"));
    const std::string name = bounded_text(api::required_string(body, "name"), 20, "昵称");
    if (name.empty()) throw api::ApiError(api::code::kBadRequest, "昵称不能为空");
    const std::string password = checked_password(body);
    const std::string code = api::required_string(body, "code");
    // Every field is checked and the password hashed before the code is taken, so a weak password
    // or a missing name does not cost the user the code. It also keeps the hashing outside the
    // write transactions.
    const std::string hash = crypto::hash_password(password);
    store::User user;
    take_email_code(s.db, email, "register", code, s.auth.now());
    s.db.write([&](SQLite::Database& db) {
        const auto now = s.auth.now();
        // Asked again here because the address may have been registered since the code was sent.
        // The check, the new uid and the insert share one transaction, so no other write comes
        // between them.
        if (user_with_email(db, email)) throw api::ApiError(api::code::kBadRequest, "该邮箱已注册");
        user.uid = store::next_user_uid(db);
        user.account = "veko" + user.uid;
        user.name = name;
        user.email = email;
        user.password_hash = hash;
        store::insert_user(db, user, now);
    });
    return api::success_response(OJson{{"uid", user.uid}, {"account", user.account}, {"email", user.email}});
}

// PUT oauth/anyTenant/password {email, code, password, confirmPassword}: every session of the
// account ends.
http::Response reset_password(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    const std::string email = checked_email(api::required_string(body, "email"));
    const std::string password = checked_password(body);
    const std::string code = api::required_string(body, "code");
    const std::string hash = crypto::hash_password(password);
    // As in registration, the code is spent only after all the input has been accepted and the
    // hash is ready.
    take_email_code(s.db, email, "forget", code, s.auth.now());
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT uid FROM users WHERE lower(email) = ?");
        q.bind(1, email);
        // The account can be gone, or have another address, by the time the code is used; the
        // answer is then the same as for a wrong code.
        if (!q.executeStep()) throw api::ApiError(api::code::kBadRequest, "验证码错误");
        const std::string uid = q.getColumn(0).getString();
        store::set_password_hash(db, uid, hash);
        // In the same transaction as the new password, so there is no moment at which the new
        // password holds while the old tokens still work.
        execute(db, "UPDATE tokens SET revoked = 1 WHERE uid = ?", uid);
    });
    return api::success_response(Json(true));
}

// GET oauth/anyTenant/checkEmail?email: whether the address can still be registered.
http::Response check_email(Services& s, api::Context& ctx) {
    // A missing parameter becomes an empty text and is left to checked_email to judge, like any
    // other input.
    const std::string email = checked_email(std::string(ctx.request().query_param("email").value_or("")));
    bool free = false;
    s.db.read([&](SQLite::Database& db) { free = !user_with_email(db, email); });
    return api::success_response(Json(free));
}

}  // namespace

// Returns the message for the user, or nullopt when the password will do. Lengths are counted in
// bytes.
std::optional<std::string> password_weakness(const std::string& password) {
    if (password.size() < 8) return "密码至少需要 8 位";
    if (password.size() > 64) return "密码不能超过 64 位";
    // Each is a flag, not a count, so their sum is the number of different kinds: "Abcdefg1" has
    // three and passes, "abcdefg1" has two and fails. Whatever is not a letter or digit counts as
    // other.
    int lower = 0, upper = 0, digit = 0, other = 0;
    for (unsigned char c : password) {
        if (std::islower(c)) lower = 1;
        else if (std::isupper(c)) upper = 1;
        else if (std::isdigit(c)) digit = 1;
        else other = 1;
    }
    if (lower + upper + digit + other < 3) return "密码太弱：请至少包含大写字母、小写字母、数字和符号中的三种";
    return std::nullopt;
}

// The handlers keep a reference to the Services object, so it has to outlive the serving of
// requests, and fields set after this call, such as the public address, are seen by them.
void add_account_routes(api::Router& router, Services& s) {
    using api::Access;
    router.add("GET", "oauth/anyTenant/captcha", Access::Client, [&s](api::Context&) { return picture_code(s); });
    router.add("POST", "oauth/anyTenant/sendEmailCode", Access::Client, [&s](api::Context& c) { return send_email_code(s, c); });
    router.add("POST", "oauth/anyTenant/registerByEmail", Access::Client, [&s](api::Context& c) { return register_account(s, c); });
    router.add("PUT", "oauth/anyTenant/password", Access::Client, [&s](api::Context& c) { return reset_password(s, c); });
    router.add("GET", "oauth/anyTenant/checkEmail", Access::Client, [&s](api::Context& c) { return check_email(s, c); });
}

// Added by main only with --ws-control, because these routes hand out codes in readable form. They
// need no Services: the texts come from the MailOutbox that picture_code and send_email_code fill.
void add_mail_control_routes(api::Router& router) {
    // POST devserver/mail/code {email, operationType}: the last e-mail code sent there.
    router.add("POST", "devserver/mail/code", api::Access::Client, [](api::Context& ctx) {
        const Json& body = ctx.body();
        // The address and purpose go through the same checks as when the code was sent, so an
        // address typed with capitals finds the entry kept in lower case.
        auto code = MailOutbox::instance().code(checked_email(api::required_string(body, "email")), purpose_of(body));
        if (!code) throw api::ApiError(api::code::kNotFound, "no e-mail code was sent there");
        return api::success_response(OJson{{"code", *code}});
    });
    // POST devserver/mail/picture {key}: the text of a picture code.
    router.add("POST", "devserver/mail/picture", api::Access::Client, [](api::Context& ctx) {
        // The key is the one the captcha route returned along with the picture.
        auto text = MailOutbox::instance().picture(api::required_string(ctx.body(), "key"));
        if (!text) throw api::ApiError(api::code::kNotFound, "no such picture code");
        return api::success_response(OJson{{"code", *text}});
    });
}

}  // namespace veko::devserver::routes
