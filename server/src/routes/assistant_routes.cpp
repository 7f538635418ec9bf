// The assistant's conversations and their messages, roles and role categories, models with their
// remaining usage, API keys and platforms. Everything is per user: a conversation, an own role,
// an own model or a key is seen and changed by its owner only; public roles and the server's
// models are read-only for everybody.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/assistant_turns.h"
#include "routes/query_params.h"
#include "routes/request_ids.h"
#include "routes/routes.h"
#include "store/sql.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Counted in bytes, not characters. A Chinese character usually takes three bytes in UTF-8, so 100
// leaves room for about 33 of them.
constexpr std::size_t kMaxTitle = 100;
constexpr std::size_t kMaxText = 20000;

// Hands the text back so that a check can wrap a value as it is read; callers that already hold
// the value call it only for the exception. A text of exactly `max` bytes still passes.
std::string limited(const std::string& text, std::size_t max, std::string_view field) {
    if (text.size() > max)
        throw api::ApiError(api::code::kBadRequest, "field `" + std::string(field) + "` is longer than " + std::to_string(max) + " bytes");
    return text;
}

// Ids travel as strings because a JavaScript number holds integers exactly only up to 2^53, while
// these are 64-bit. An SQL NULL becomes a JSON null rather than "0".
OJson nullable_id(const SQLite::Column& c) { return c.isNull() ? OJson(nullptr) : OJson(std::to_string(c.getInt64())); }

// ---- models -------------------------------------------------------------------------------------

// A model the user may use: the server's own or one of theirs.
bool model_visible(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    // Missing models and models of another user both give false, so callers answer "not found" for
    // either and don't reveal that a foreign id exists. The status column plays no part here.
    SQLite::Statement q(db, "SELECT 1 FROM ai_models WHERE id = ? AND (owner_uid IS NULL OR owner_uid = ?)");
    store::bind_all(q, id, uid);
    return q.executeStep();
}

// The zeros matter: for a model that doesn't exist, the remaining usage comes out as 0 and
// begin_assistant_turn sees the limit as reached.
struct Usage {
    std::int64_t limit = 0, used = 0;
};
// Reads the limit from the model and the count from the user's own row in ai_model_usage. No such
// row exists before the first use, hence the COALESCE to 0. It doesn't ask whether the user may
// see the model, so a caller that needs this checks it beforehand.
Usage model_usage(SQLite::Database& db, std::int64_t model_id, const std::string& uid) {
    // The placeholders are numbered because the uid comes first in the SQL text but second in the
    // bind call: ?1 is the model id and ?2 the uid.
    SQLite::Statement q(db, R"sql(SELECT m.usage_limit, COALESCE((SELECT used FROM ai_model_usage
                                   WHERE model_id = m.id AND uid = ?2), 0) FROM ai_models m WHERE m.id = ?1)sql");
    store::bind_all(q, model_id, uid);
    if (!q.executeStep()) return {};
    return {q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
}

// model_json reads these columns by position, so their order is fixed: a column put in the middle
// would shift every field after it. New ones go at the end.
constexpr const char* kModelColumns =
    "id, owner_uid, name, model, platform, type, key_id, sort, status, temperature, max_tokens, max_contexts, usage_limit";

// Expects a statement standing on a row selected with kModelColumns. It runs one more query per
// row for the usage, which is why it needs the database as well as the statement.
OJson model_json(SQLite::Statement& q, SQLite::Database& db, const std::string& uid) {
    const std::int64_t id = q.getColumn(0).getInt64();
    const Usage usage = model_usage(db, id, uid);
    // `own` only tests that there is an owner, not who it is. That is enough because model_page
    // selects nothing but server models and the caller's own; a query that let other users' rows
    // through would mark them as own. The remaining usage stops at zero: a limit of 50 with 53
    // used gives 0, not -3.
    return OJson{{"id", std::to_string(id)},
                 {"name", q.getColumn(2).getString()},
                 {"model", q.getColumn(3).getString()},
                 {"platform", q.getColumn(4).getString()},
                 {"type", q.getColumn(5).getInt()},
                 {"keyId", nullable_id(q.getColumn(6))},
                 {"sort", q.getColumn(7).getInt()},
                 {"status", q.getColumn(8).getInt()},
                 {"temperature", q.getColumn(9).getDouble()},
                 {"maxTokens", q.getColumn(10).getInt()},
                 {"maxContexts", q.getColumn(11).getInt()},
                 {"own", !q.getColumn(1).isNull()},
                 {"usageLimit", usage.limit},
                 {"remainingUsage", std::max<std::int64_t>(0, usage.limit - usage.used)}};
}

// GET ai/model/page {pageNo, pageSize, type?, platform?}; system/model/list: the chat models.
http::Response model_page(Services& s, api::Context& ctx, bool chat_list) {
    // One handler serves two routes. With `chat_list` set, the paging values and the type from the
    // query are passed over in favour of fixed ones, and the reply is a bare array.
    const auto page = page_request(ctx);
    const auto type = chat_list ? std::optional<std::int64_t>(1) : query_int(ctx, "type", 1, 4);
    const auto platform = ctx.request().query_param("platform");
    // Made an array from the start, so that no rows give `[]`; a default-constructed value would
    // be sent as `null`.
    OJson list = OJson::array();
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        // Count and page share this text, so the total always belongs to the same filter as the
        // rows. A NULL parameter makes its own condition true and thereby switches that filter
        // off, and the numbers let one bound value serve in both halves of a condition.
        const std::string where = " FROM ai_models WHERE (owner_uid IS NULL OR owner_uid = ?1) AND (?2 IS NULL OR type = ?2)"
                                  " AND (?3 IS NULL OR platform = ?3)";
        SQLite::Statement count(db, "SELECT COUNT(*)" + where);
        store::bind_all(count, ctx.uid(), type, platform ? std::optional<std::string>(std::string(*platform)) : std::nullopt);
        count.executeStep();
        total = count.getColumn(0).getInt64();
        SQLite::Statement q(db, std::string("SELECT ") + kModelColumns + where + " ORDER BY sort, id LIMIT ?4 OFFSET ?5");
        // ?4 and ?5 continue the numbering of the shared condition, so a further filter there has
        // to move them. The id as second sort key gives models with equal `sort` a fixed order;
        // without it a row could show up on two pages or on none.
        store::bind_all(q, ctx.uid(), type, platform ? std::optional<std::string>(std::string(*platform)) : std::nullopt,
                        chat_list ? std::int64_t{1000} : page.page_size, chat_list ? std::int64_t{0} : page.offset());
        while (q.executeStep()) list.push_back(model_json(q, db, ctx.uid()));
    });
    // The two routes differ in shape: the chat list is the array itself, the page wraps it
    // together with the total.
    if (chat_list) return api::success_response(list);
    return api::success_response(OJson{{"list", list}, {"total", total}});
}

// Visibility is tested first because model_usage alone would answer an unknown id with zeros,
// which would look like a used-up model instead of a missing one.
http::Response model_remaining(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    Usage usage;
    s.db.read([&](SQLite::Database& db) {
        if (!model_visible(db, id, ctx.uid())) throw api::ApiError(api::code::kNotFound, "模型不存在");
        usage = model_usage(db, id, ctx.uid());
    });
    return api::success_response(Json(std::max<std::int64_t>(0, usage.limit - usage.used)));
}

// Guard for changes, stricter than model_visible: a server model has a NULL owner and is refused
// here, although it may be used. Callers run it ahead of their first statement, so a refused
// request has changed nothing.
void check_own_model(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT owner_uid FROM ai_models WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "模型不存在");
    if (q.getColumn(0).isNull() || q.getColumn(0).getString() != uid)
        throw api::ApiError(api::code::kForbidden, "只能修改自己添加的模型");
}

// Only platforms listed in ai_platforms are accepted, compared exactly. The name that was sent is
// put in the message to make a misspelling easy to find.
void check_platform(SQLite::Database& db, const std::string& platform) {
    SQLite::Statement q(db, "SELECT 1 FROM ai_platforms WHERE platform = ?");
    q.bind(1, platform);
    if (!q.executeStep()) throw api::ApiError(api::code::kBadRequest, "未知的平台: " + platform);
}

// No key is a valid choice and passes. A key of another user is reported as missing, just like an
// id that doesn't exist. Because of this check a model refers only to a key of its own owner,
// which key_delete relies on.
void check_own_key(SQLite::Database& db, std::optional<std::int64_t> key_id, const std::string& uid) {
    if (!key_id) return;
    SQLite::Statement q(db, "SELECT 1 FROM ai_api_keys WHERE id = ? AND owner_uid = ?");
    store::bind_all(q, *key_id, uid);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "API 密钥不存在");
}

// POST ai/model/create, PUT ai/model/update: the user's own models.
http::Response model_save(Services& s, api::Context& ctx, bool update) {
    const Json& b = ctx.body();
    // Set only for an update; the `*id` further down stays within the update branch for that
    // reason.
    const auto id = update ? std::optional<std::int64_t>(request_id(ctx, "id")) : std::nullopt;
    const std::string name = limited(api::required_string(b, "name"), kMaxTitle, "name");
    const std::string model = limited(api::required_string(b, "model"), kMaxTitle, "model");
    const std::string platform = api::required_string(b, "platform");
    // The defaults from here on apply to an update too, since the request replaces the whole row.
    // An update that leaves out `maxTokens` writes 4096, whatever was stored before, so a client
    // has to send every field it wants to keep.
    const auto type = api::optional_int(b, "type", 1, 4).value_or(1);
    const auto key_id = api::optional_id(b, "keyId");
    const auto sort = api::optional_int(b, "sort", 0, 1'000'000).value_or(100);
    const auto status = api::optional_int(b, "status", 0, 1).value_or(0);
    const auto max_tokens = api::optional_int(b, "maxTokens", 1, 1'000'000).value_or(4096);
    const auto max_contexts = api::optional_int(b, "maxContexts", 0, 100).value_or(10);
    double temperature = 0.8;
    // `contains` has to come first, because the const operator[] of the JSON library must not be
    // used with a missing key. An explicit null counts as absent and leaves 0.8; a string such as
    // "0.5" is rejected.
    if (b.contains("temperature") && !b["temperature"].is_null()) {
        if (!b["temperature"].is_number()) throw api::ApiError(api::code::kBadRequest, "invalid type for field `temperature`");
        temperature = b["temperature"].get<double>();
        if (temperature < 0 || temperature > 2) throw api::ApiError(api::code::kBadRequest, "temperature must lie within 0 to 2");
    }
    std::int64_t saved = 0;
    // The checks run in the same write call as the statement that depends on them, so platform,
    // key and owner are looked up right where the row is written.
    s.db.write([&](SQLite::Database& db) {
        check_platform(db, platform);
        check_own_key(db, key_id, ctx.uid());
        if (update) {
            check_own_model(db, *id, ctx.uid());
            // The statement names only the id, so ownership rests entirely on check_own_model just
            // above. The owner and the usage limit are not in the list: a user cannot set either
            // through this request.
            store::execute(db, R"sql(UPDATE ai_models SET name = ?, model = ?, platform = ?, type = ?, key_id = ?, sort = ?,
                status = ?, temperature = ?, max_tokens = ?, max_contexts = ? WHERE id = ?)sql",
                           name, model, platform, type, key_id, sort, status, temperature, max_tokens, max_contexts, *id);
            saved = *id;
        } else {
            store::execute(db, R"sql(INSERT INTO ai_models (owner_uid, name, model, platform, type, key_id, sort, status,
                temperature, max_tokens, max_contexts, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
                           ctx.uid(), name, model, platform, type, key_id, sort, status, temperature, max_tokens,
                           max_contexts, s.auth.now());
            // Must directly follow the insert on the same connection, as SQLite reports the row id
            // of the latest insert, whichever table that was.
            saved = db.getLastInsertRowid();
        }
    });
    // An update answers plain `true`, a creation the new id as a string, in line with the ids in
    // the lists.
    return api::success_response(update ? Json(true) : Json(std::to_string(saved)));
}

http::Response model_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        // Has to stay first: the three statements below go by the model id alone and would work on
        // any model.
        check_own_model(db, id, ctx.uid());
        store::execute(db, "DELETE FROM ai_models WHERE id = ?", id);
        store::execute(db, "DELETE FROM ai_model_usage WHERE model_id = ?", id);
        // Conversations outlive their model. They keep their messages and lose only the reference,
        // after which begin_assistant_turn neither checks nor counts usage for them until another
        // model is chosen.
        store::execute(db, "UPDATE ai_conversations SET model_id = NULL WHERE model_id = ?", id);
    });
    return api::success_response(Json(true));
}

// ---- platforms and keys -------------------------------------------------------------------------

http::Response platform_list(Services& s) {
    // The same list for everybody, so the request context isn't needed; add_assistant_routes
    // registers it in a different way for that reason.
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT platform, label FROM ai_platforms ORDER BY sort");
        while (q.executeStep()) list.push_back({{"platform", q.getColumn(0).getString()}, {"label", q.getColumn(1).getString()}});
    });
    return api::success_response(list);
}

// POST ai/platform/add-model {platform, model}: an own chat model on that platform.
http::Response platform_add_model(Services& s, api::Context& ctx) {
    const std::string platform = api::required_string(ctx.body(), "platform");
    const std::string model = limited(api::required_string(ctx.body(), "model"), kMaxTitle, "model");
    // The model string also serves as the display name below, so an empty one would leave an entry
    // without any name in the list.
    if (model.empty()) throw api::ApiError(api::code::kBadRequest, "模型名称不能为空");
    std::int64_t id = 0;
    s.db.write([&](SQLite::Database& db) {
        check_platform(db, platform);
        // Name and model get the same value, and `sort` gets 100 as in model_save. The columns not
        // named here, the type and the token limits among them, take the defaults of the table.
        store::execute(db, "INSERT INTO ai_models (owner_uid, name, model, platform, sort, created_at) VALUES (?, ?, ?, ?, 100, ?)",
                       ctx.uid(), model, model, platform, s.auth.now());
        id = db.getLastInsertRowid();
    });
    return api::success_response(Json(std::to_string(id)));
}

// The first three and the last four characters; short keys show nothing of themselves.
std::string mask_key(const std::string& key) {
    // A key of 12 characters is the shortest that shows anything: seven are visible and five
    // hidden. The run of stars is always eight long, so it doesn't give away the length. key_save
    // searches for just this run, so the two have to change together.
    if (key.size() < 12) return std::string(8, '*');
    return key.substr(0, 3) + std::string(8, '*') + key.substr(key.size() - 4);
}

// Reads by position and so depends on the column order of the select in key_page. The key itself
// passes through mask_key and is never put into the reply in full.
OJson key_json(SQLite::Statement& q) {
    return OJson{{"id", std::to_string(q.getColumn(0).getInt64())},
                 {"name", q.getColumn(1).getString()},
                 {"platform", q.getColumn(2).getString()},
                 {"apiKey", mask_key(q.getColumn(3).getString())},
                 {"url", q.getColumn(4).getString()},
                 {"status", q.getColumn(5).getInt()},
                 {"createTime", q.getColumn(6).getInt64()}};
}

// Serves the paged list and the short one for pickers. The short one takes up to 1000 entries from
// the start, newest first, regardless of the paging values in the request.
http::Response key_page(Services& s, api::Context& ctx, bool simple) {
    const auto page = page_request(ctx);
    OJson list = OJson::array();
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM ai_api_keys WHERE owner_uid = ?");
        count.bind(1, ctx.uid());
        count.executeStep();
        total = count.getColumn(0).getInt64();
        SQLite::Statement q(db, "SELECT id, name, platform, api_key, url, status, created_at FROM ai_api_keys"
                                " WHERE owner_uid = ? ORDER BY id DESC LIMIT ? OFFSET ?");
        store::bind_all(q, ctx.uid(), simple ? std::int64_t{1000} : page.page_size, simple ? std::int64_t{0} : page.offset());
        while (q.executeStep()) {
            OJson k = key_json(q);
            // The short list carries only what is needed to choose a key; not even the masked key
            // or the url goes out with it.
            if (simple) k = OJson{{"id", k["id"]}, {"name", k["name"]}, {"platform", k["platform"]}};
            list.push_back(std::move(k));
        }
    });
    if (simple) return api::success_response(list);
    return api::success_response(OJson{{"list", list}, {"total", total}});
}

// Unlike models and roles, keys have no server-owned kind: the insert in key_save always names an
// owner, so there is no NULL case to tell apart.
void check_own_api_key(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT owner_uid FROM ai_api_keys WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "API 密钥不存在");
    if (q.getColumn(0).getString() != uid) throw api::ApiError(api::code::kForbidden, "不能修改别人的 API 密钥");
}

// A masked key sent back unchanged keeps the stored one.
http::Response key_save(Services& s, api::Context& ctx, bool update) {
    const Json& b = ctx.body();
    const auto id = update ? std::optional<std::int64_t>(request_id(ctx, "id")) : std::nullopt;
    const std::string name = limited(api::required_string(b, "name"), kMaxTitle, "name");
    const std::string platform = api::required_string(b, "platform");
    auto key = api::optional_string(b, "apiKey");
    // The stars may stand anywhere in the text, so a sent-back "abc********wxyz" is recognised as
    // the masked form. Dropping the value here makes the update bind NULL, and its COALESCE then
    // leaves the stored key alone.
    if (key && key->find("********") != std::string::npos) key.reset();
    // Comes after the reset on purpose: a masked text is no usable key for a new entry, and once
    // dropped it is refused here like a missing one.
    if (!update && (!key || key->empty())) throw api::ApiError(api::code::kBadRequest, "API 密钥不能为空");
    // Called for its exception only; the returned copy isn't needed.
    if (key) limited(*key, 512, "apiKey");
    const std::string url = limited(api::optional_string(b, "url").value_or(""), 512, "url");
    const auto status = api::optional_int(b, "status", 0, 1).value_or(0);
    std::int64_t saved = 0;
    s.db.write([&](SQLite::Database& db) {
        check_platform(db, platform);
        if (update) {
            check_own_api_key(db, *id, ctx.uid());
            store::execute(db, "UPDATE ai_api_keys SET name = ?, platform = ?, api_key = COALESCE(?, api_key), url = ?, status = ? WHERE id = ?",
                           name, platform, key, url, status, *id);
            saved = *id;
        } else {
            // `*key` can be dereferenced because the check above lets a creation through only with
            // a non-empty key.
            store::execute(db, "INSERT INTO ai_api_keys (owner_uid, name, platform, api_key, url, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           ctx.uid(), name, platform, *key, url, status, s.auth.now());
            saved = db.getLastInsertRowid();
        }
    });
    return api::success_response(update ? Json(true) : Json(std::to_string(saved)));
}

http::Response key_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        // The ownership check must precede both statements, which go by the key id alone.
        check_own_api_key(db, id, ctx.uid());
        store::execute(db, "DELETE FROM ai_api_keys WHERE id = ?", id);
        // Models that used the key remain, just without one. No owner condition is needed, since
        // check_own_key lets a model refer only to a key of the same user.
        store::execute(db, "UPDATE ai_models SET key_id = NULL WHERE key_id = ?", id);
    });
    return api::success_response(Json(true));
}

// The stand-in has no provider to ask; a balance derived from the key stays the same between calls.
http::Response key_balance(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    std::string key;
    s.db.read([&](SQLite::Database& db) {
        // Confirms owner and existence at once, which is why the step on the second query isn't
        // tested: the row was found just before, inside the same read call.
        check_own_api_key(db, id, ctx.uid());
        SQLite::Statement q(db, "SELECT api_key FROM ai_api_keys WHERE id = ?");
        q.bind(1, id);
        q.executeStep();
        key = q.getColumn(0).getString();
    });
    // The remainder lies between 0 and 99999, so the balance runs from 0.00 to 999.99; a hash
    // ending in 12345 gives 123.45. std::hash promises equal results only within one run of a
    // program, so another build may show another amount for the same key.
    const double balance = static_cast<double>(std::hash<std::string>{}(key) % 100000) / 100.0;
    return api::success_response(OJson{{"id", std::to_string(id)}, {"balance", balance}, {"currency", "CNY"}});
}

// ---- roles --------------------------------------------------------------------------------------

OJson role_json(SQLite::Statement& q, const std::string& uid) {
    // Column 1, the owner, decides two fields: NULL means a public role, and `own` also compares
    // the uid, so the result is right whichever rows the query lets through. The other columns
    // follow the order of kRoleColumns.
    return OJson{{"id", std::to_string(q.getColumn(0).getInt64())},
                 {"name", q.getColumn(2).getString()},
                 {"avatar", q.getColumn(3).getString()},
                 {"category", q.getColumn(4).getString()},
                 {"description", q.getColumn(5).getString()},
                 {"systemMessage", q.getColumn(6).getString()},
                 {"modelId", nullable_id(q.getColumn(7))},
                 {"sort", q.getColumn(8).getInt()},
                 {"publicStatus", q.getColumn(1).isNull()},
                 {"own", !q.getColumn(1).isNull() && q.getColumn(1).getString() == uid}};
}
// role_json takes these by position; keep the order of the two in step.
constexpr const char* kRoleColumns = "id, owner_uid, name, avatar, category, description, system_message, model_id, sort";

// GET ai/chat-role/page {pageNo, pageSize, category?, name?, publicStatus?}: public roles and the
// user's own, own ones first.
http::Response role_page(Services& s, api::Context& ctx) {
    const auto page = page_request(ctx);
    auto opt = [&](std::string_view n) {
        // A parameter that is present but empty counts as absent, so a cleared search box sending
        // `name=` shows everything rather than filtering by an empty text.
        auto v = ctx.request().query_param(n);
        return v && !v->empty() ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    const auto category = opt("category");
    const auto name = opt("name");
    const auto pub = opt("publicStatus");
    // Three states: absent means no filter, "true" or "1" means public roles only, and any other
    // text means own roles only, so "false" and "no" act alike.
    const std::optional<int> public_only = pub ? std::optional<int>(*pub == "true" || *pub == "1" ? 1 : 0) : std::nullopt;
    OJson list = OJson::array();
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        // instr finds the name part literally, so `%` and `_` are ordinary characters here, unlike
        // in LIKE, and upper and lower case differ. With ?4 = 0 the first condition still applies,
        // so "has an owner" can only mean the caller.
        const std::string where = " FROM ai_roles WHERE (owner_uid IS NULL OR owner_uid = ?1) AND (?2 IS NULL OR category = ?2)"
                                  " AND (?3 IS NULL OR instr(name, ?3) > 0)"
                                  " AND (?4 IS NULL OR (?4 = 1 AND owner_uid IS NULL) OR (?4 = 0 AND owner_uid IS NOT NULL))";
        SQLite::Statement count(db, "SELECT COUNT(*)" + where);
        store::bind_all(count, ctx.uid(), category, name, public_only);
        count.executeStep();
        total = count.getColumn(0).getInt64();
        // `owner_uid IS NULL` is 0 for own roles and 1 for public ones, so ascending order puts
        // the own ones on top.
        SQLite::Statement q(db, std::string("SELECT ") + kRoleColumns + where +
                                    " ORDER BY owner_uid IS NULL, sort, id LIMIT ?5 OFFSET ?6");
        store::bind_all(q, ctx.uid(), category, name, public_only, page.page_size, page.offset());
        while (q.executeStep()) list.push_back(role_json(q, ctx.uid()));
    });
    return api::success_response(OJson{{"list", list}, {"total", total}});
}

// Sends plain strings in their fixed order. They are suggestions for the client: role_save doesn't
// compare a role's category with this table.
http::Response role_categories(Services& s) {
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT name FROM ai_role_categories ORDER BY sort");
        while (q.executeStep()) list.push_back(q.getColumn(0).getString());
    });
    return api::success_response(list);
}

// Public roles have a NULL owner and are refused here, so they stay unchangeable even though
// everybody can use them. role_save and role_delete call this before they write.
void check_own_role(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT owner_uid FROM ai_roles WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "角色不存在");
    if (q.getColumn(0).isNull() || q.getColumn(0).getString() != uid)
        throw api::ApiError(api::code::kForbidden, "只能修改自己创建的角色");
}

http::Response role_save(Services& s, api::Context& ctx, bool update) {
    const Json& b = ctx.body();
    const auto id = update ? std::optional<std::int64_t>(request_id(ctx, "id")) : std::nullopt;
    const std::string name = limited(api::required_string(b, "name"), kMaxTitle, "name");
    if (name.empty()) throw api::ApiError(api::code::kBadRequest, "角色名称不能为空");
    const std::string avatar = limited(api::optional_string(b, "avatar").value_or(""), 2048, "avatar");
    const std::string category = limited(api::optional_string(b, "category").value_or(""), kMaxTitle, "category");
    const std::string description = limited(api::optional_string(b, "description").value_or(""), 1000, "description");
    const std::string system_message = limited(api::optional_string(b, "systemMessage").value_or(""), kMaxText, "systemMessage");
    // An absent model is stored as NULL, meaning that the role has no preference;
    // conversation_create then falls back to the server's first chat model. As in model_save, an
    // update writes every column, so an omitted field is reset and not kept.
    const auto model_id = api::optional_id(b, "modelId");
    const auto sort = api::optional_int(b, "sort", 0, 1'000'000).value_or(0);
    std::int64_t saved = 0;
    s.db.write([&](SQLite::Database& db) {
        // Visible is enough, own isn't required: a user's role may well point to one of the
        // server's models.
        if (model_id && !model_visible(db, *model_id, ctx.uid())) throw api::ApiError(api::code::kNotFound, "模型不存在");
        if (update) {
            check_own_role(db, *id, ctx.uid());
            store::execute(db, R"sql(UPDATE ai_roles SET name = ?, avatar = ?, category = ?, description = ?,
                system_message = ?, model_id = ?, sort = ? WHERE id = ?)sql",
                           name, avatar, category, description, system_message, model_id, sort, *id);
            saved = *id;
        } else {
            store::execute(db, R"sql(INSERT INTO ai_roles (owner_uid, name, avatar, category, description, system_message,
                model_id, sort, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql",
                           ctx.uid(), name, avatar, category, description, system_message, model_id, sort, s.auth.now());
            saved = db.getLastInsertRowid();
        }
    });
    return api::success_response(update ? Json(true) : Json(std::to_string(saved)));
}

http::Response role_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        check_own_role(db, id, ctx.uid());
        store::execute(db, "DELETE FROM ai_roles WHERE id = ?", id);
        // Conversations started with the role carry on, since conversation_create has copied its
        // system message into them. They lose only the role's name and avatar.
        store::execute(db, "UPDATE ai_conversations SET role_id = NULL WHERE role_id = ? AND uid = ?", id, ctx.uid());
    });
    return api::success_response(Json(true));
}

// ---- conversations ------------------------------------------------------------------------------

constexpr const char* kConversationSelect = R"sql(SELECT c.id, c.title, c.pinned, c.role_id, r.name, r.avatar,
    c.model_id, m.name, m.model, c.system_message, c.temperature, c.max_tokens, c.max_contexts, c.created_at,
    c.updated_at, (SELECT COUNT(*) FROM ai_messages WHERE conversation_id = c.id)
    FROM ai_conversations c LEFT JOIN ai_roles r ON r.id = c.role_id LEFT JOIN ai_models m ON m.id = c.model_id)sql";

// Fits kConversationSelect, whose columns it reads by position. That query uses LEFT JOINs, so a
// conversation without a role or model is still returned, with NULL in the joined columns; `text`
// passes those on as JSON null, which a client can tell from an empty name.
OJson conversation_json(SQLite::Statement& q) {
    auto text = [&](int i) { return q.getColumn(i).isNull() ? OJson(nullptr) : OJson(q.getColumn(i).getString()); };
    return OJson{{"id", std::to_string(q.getColumn(0).getInt64())},
                 {"title", q.getColumn(1).getString()},
                 {"pinned", q.getColumn(2).getInt() != 0},
                 {"roleId", nullable_id(q.getColumn(3))},
                 {"roleName", text(4)},
                 {"roleAvatar", text(5)},
                 {"modelId", nullable_id(q.getColumn(6))},
                 {"modelName", text(7)},
                 {"model", text(8)},
                 {"systemMessage", q.getColumn(9).getString()},
                 {"temperature", q.getColumn(10).getDouble()},
                 {"maxTokens", q.getColumn(11).getInt()},
                 {"maxContexts", q.getColumn(12).getInt()},
                 {"createTime", q.getColumn(13).getInt64()},
                 {"updateTime", q.getColumn(14).getInt64()},
                 {"messageCount", q.getColumn(15).getInt64()}};
}

// The gate for every request that names a conversation. A missing one and a foreign one get
// different errors, and the callers run it before they read or write anything of the conversation.
void check_own_conversation(SQLite::Database& db, std::int64_t id, const std::string& uid) {
    SQLite::Statement q(db, "SELECT uid FROM ai_conversations WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "对话不存在");
    if (q.getColumn(0).getString() != uid) throw api::ApiError(api::code::kForbidden, "这不是你的对话");
}

http::Response conversation_page(Services& s, api::Context& ctx) {
    const auto page = page_request(ctx);
    OJson list = OJson::array();
    std::int64_t total = 0;
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM ai_conversations WHERE uid = ?");
        count.bind(1, ctx.uid());
        count.executeStep();
        total = count.getColumn(0).getInt64();
        // Pinned conversations come first, then the most recently used. The id settles equal
        // timestamps, so that the pages don't overlap.
        SQLite::Statement q(db, std::string(kConversationSelect) +
                                    " WHERE c.uid = ? ORDER BY c.pinned DESC, c.updated_at DESC, c.id DESC LIMIT ? OFFSET ?");
        store::bind_all(q, ctx.uid(), page.page_size, page.offset());
        while (q.executeStep()) list.push_back(conversation_json(q));
    });
    return api::success_response(OJson{{"list", list}, {"total", total}});
}

http::Response conversation_get(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    OJson out;
    s.db.read([&](SQLite::Database& db) {
        // The select below has no uid condition, so this check is what keeps other users'
        // conversations out. It also guarantees the row that the untested step relies on.
        check_own_conversation(db, id, ctx.uid());
        SQLite::Statement q(db, std::string(kConversationSelect) + " WHERE c.id = ?");
        q.bind(1, id);
        q.executeStep();
        out = conversation_json(q);
    });
    return api::success_response(out);
}

// POST ai/chat/conversation/create-my {roleId?, modelId?, title?}: a role brings its model and its
// system message; without a model the first chat model serves.
http::Response conversation_create(Services& s, api::Context& ctx) {
    const Json& b = ctx.body();
    const auto role_id = api::optional_id(b, "roleId");
    // Not const because it may be filled in later. The order of preference is the model in the
    // request, then the role's, then the first chat model of the server; the title likewise falls
    // back to the role's name and then to a fixed text.
    auto model_id = api::optional_id(b, "modelId");
    std::string title = limited(api::optional_string(b, "title").value_or(""), kMaxTitle, "title");
    std::int64_t id = 0;
    s.db.write([&](SQLite::Database& db) {
        std::string system_message;
        if (role_id) {
            // The role must be public or the user's own; a foreign one looks like a missing one.
            SQLite::Statement q(db, "SELECT name, system_message, model_id FROM ai_roles WHERE id = ? AND (owner_uid IS NULL OR owner_uid = ?)");
            store::bind_all(q, *role_id, ctx.uid());
            if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "角色不存在");
            if (title.empty()) title = q.getColumn(0).getString();
            system_message = q.getColumn(1).getString();
            if (!model_id && !q.getColumn(2).isNull()) model_id = q.getColumn(2).getInt64();
        }
        // Stands after the role was read so that a model brought by the role is tested as well,
        // not only one named in the request.
        if (model_id && !model_visible(db, *model_id, ctx.uid())) throw api::ApiError(api::code::kNotFound, "模型不存在");
        if (!model_id) {
            // Only server models qualify as the fallback, so a user's own model is never picked
            // unasked. If there is none, the conversation is created without a model.
            SQLite::Statement q(db, "SELECT id FROM ai_models WHERE owner_uid IS NULL AND type = 1 ORDER BY sort, id LIMIT 1");
            if (q.executeStep()) model_id = q.getColumn(0).getInt64();
        }
        if (title.empty()) title = "新对话";
        const auto now = s.auth.now();
        // Both timestamps get the same `now`, so a new conversation starts with equal creation and
        // update times. Temperature and the token and context limits aren't named and take the
        // table's defaults.
        store::execute(db, R"sql(INSERT INTO ai_conversations (uid, title, role_id, model_id, system_message, created_at, updated_at)
            VALUES (?, ?, ?, ?, ?, ?, ?))sql", ctx.uid(), title, role_id, model_id, system_message, now, now);
        id = db.getLastInsertRowid();
    });
    return api::success_response(Json(std::to_string(id)));
}

// PUT ai/chat/conversation/update-my {id, title?, pinned?, roleId?, modelId?, systemMessage?,
// temperature?, maxTokens?, maxContexts?}: only the fields given change.
http::Response conversation_update(Services& s, api::Context& ctx) {
    const Json& b = ctx.body();
    const std::int64_t id = request_id(ctx, "id");
    const auto title = api::optional_string(b, "title");
    // An absent title leaves the old one in place, while an empty one would replace it, so it has
    // to be refused explicitly.
    if (title && title->empty()) throw api::ApiError(api::code::kBadRequest, "标题不能为空");
    if (title) limited(*title, kMaxTitle, "title");
    const auto pinned = api::optional_bool(b, "pinned");
    const auto model_id = api::optional_id(b, "modelId");
    const auto role_id = api::optional_id(b, "roleId");
    auto system_message = api::optional_string(b, "systemMessage");
    if (system_message) limited(*system_message, kMaxText, "systemMessage");
    const auto max_tokens = api::optional_int(b, "maxTokens", 1, 1'000'000);
    const auto max_contexts = api::optional_int(b, "maxContexts", 0, 100);
    // Stays empty when the request has no temperature or a null; the update then keeps the stored
    // value.
    std::optional<double> temperature;
    if (b.contains("temperature") && b["temperature"].is_number()) {
        temperature = b["temperature"].get<double>();
        if (*temperature < 0 || *temperature > 2) throw api::ApiError(api::code::kBadRequest, "temperature must lie within 0 to 2");
    }
    s.db.write([&](SQLite::Database& db) {
        check_own_conversation(db, id, ctx.uid());
        if (model_id && !model_visible(db, *model_id, ctx.uid())) throw api::ApiError(api::code::kNotFound, "模型不存在");
        if (role_id) {
            // Runs even when the request has its own system message, because it is also the test
            // that the user may use this role.
            SQLite::Statement q(db, "SELECT system_message FROM ai_roles WHERE id = ? AND (owner_uid IS NULL OR owner_uid = ?)");
            store::bind_all(q, *role_id, ctx.uid());
            if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "角色不存在");
            // A role chosen without a prompt of the user's own brings its own.
            if (!system_message) system_message = q.getColumn(0).getString();
        }
        // Turns the optional boolean into an optional 0 or 1 for the integer column, with "not
        // given" kept distinct from false: unpinning sends 0, leaving it out sends NULL.
        std::optional<int> pinned_int;
        if (pinned) pinned_int = *pinned ? 1 : 0;
        // Each NULL falls back to the column's present value, so a request with just a title
        // changes the title and `updated_at`. It follows that a role or model can be exchanged
        // here but not removed, since NULL always means "keep". The new `updated_at` also moves
        // the conversation up in conversation_page.
        store::execute(db, R"sql(UPDATE ai_conversations SET title = COALESCE(?, title), pinned = COALESCE(?, pinned),
            model_id = COALESCE(?, model_id), role_id = COALESCE(?, role_id), system_message = COALESCE(?, system_message),
            temperature = COALESCE(?, temperature), max_tokens = COALESCE(?, max_tokens),
            max_contexts = COALESCE(?, max_contexts), updated_at = ? WHERE id = ?)sql",
                       title, pinned_int, model_id, role_id, system_message, temperature, max_tokens, max_contexts,
                       s.auth.now(), id);
    });
    return api::success_response(Json(true));
}

http::Response conversation_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        // Both deletes go by id alone and depend on this check. The messages go along with the
        // conversation, but the counts in ai_model_usage stay: deleting doesn't give used
        // questions back.
        check_own_conversation(db, id, ctx.uid());
        store::execute(db, "DELETE FROM ai_messages WHERE conversation_id = ?", id);
        store::execute(db, "DELETE FROM ai_conversations WHERE id = ?", id);
    });
    return api::success_response(Json(true));
}

// ---- messages -----------------------------------------------------------------------------------

OJson message_json(SQLite::Statement& q) {
    return OJson{{"id", std::to_string(q.getColumn(0).getInt64())},
                 {"conversationId", std::to_string(q.getColumn(1).getInt64())},
                 {"type", q.getColumn(2).getString()},
                 {"content", q.getColumn(3).getString()},
                 {"reasoningContent", q.getColumn(4).getString()},
                 {"createTime", q.getColumn(5).getInt64()}};
}

http::Response message_list(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "conversationId");
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        check_own_conversation(db, id, ctx.uid());
        // Returned without paging, oldest first. Ordering by id follows the order of insertion, so
        // a question stands before its answer even if both have the same timestamp.
        SQLite::Statement q(db, "SELECT id, conversation_id, type, content, reasoning, created_at FROM ai_messages"
                                " WHERE conversation_id = ? ORDER BY id");
        q.bind(1, id);
        while (q.executeStep()) list.push_back(message_json(q));
    });
    return api::success_response(list);
}

http::Response message_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        // Each message carries its user's uid, so ownership is settled without looking up the
        // conversation. Only this one message goes; a question's answer, or the other way round,
        // stays.
        SQLite::Statement q(db, "SELECT uid FROM ai_messages WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "消息不存在");
        if (q.getColumn(0).getString() != ctx.uid()) throw api::ApiError(api::code::kForbidden, "这不是你的消息");
        store::execute(db, "DELETE FROM ai_messages WHERE id = ?", id);
    });
    return api::success_response(Json(true));
}

http::Response message_delete_all(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "conversationId");
    s.db.write([&](SQLite::Database& db) {
        check_own_conversation(db, id, ctx.uid());
        // Empties the conversation but keeps it, with its title, role and settings.
        store::execute(db, "DELETE FROM ai_messages WHERE conversation_id = ?", id);
    });
    return api::success_response(Json(true));
}

// The answer to the newest question, when that question is `prompt` and has one already.
std::optional<std::int64_t> answer_to_last_question(SQLite::Database& db, std::int64_t conversation_id, const std::string& prompt) {
    // Sorted newest first, so last[0] is the newest message and last[1] the one before it. After a
    // question "Hi" with the answer "Hello", the prompt "Hi" yields the id of "Hello". If the
    // question was just asked again, the newest message is a 'user' one and nothing is returned,
    // so the earlier answer to the same text isn't overwritten.
    SQLite::Statement q(db, "SELECT id, type, content FROM ai_messages WHERE conversation_id = ? ORDER BY id DESC LIMIT 2");
    q.bind(1, conversation_id);
    std::vector<std::tuple<std::int64_t, std::string, std::string>> last;
    while (q.executeStep()) last.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString());
    // The size is tested first because a conversation with fewer than two messages has no last[1].
    if (last.size() == 2 && std::get<1>(last[0]) == "assistant" && std::get<1>(last[1]) == "user" && std::get<2>(last[1]) == prompt)
        return std::get<0>(last[0]);
    return std::nullopt;
}

// Shared by the callback from begin_assistant_turn and by save_generated, which may both deliver
// an answer to the same question in either order. The first call inserts and the second finds that
// row and updates it, so the later text wins, while the row keeps its id and creation time. Must
// run inside a write call.
void store_answer(SQLite::Database& db, std::int64_t conversation_id, const std::string& uid, const std::string& prompt,
                  const std::string& answer, const std::string& reasoning, std::int64_t now) {
    // One answer per question: a stopped answer saved after the stream also finished replaces it.
    if (auto existing = answer_to_last_question(db, conversation_id, prompt)) {
        store::execute(db, "UPDATE ai_messages SET content = ?, reasoning = ? WHERE id = ?", answer, reasoning, *existing);
    } else {
        store::execute(db, "INSERT INTO ai_messages (conversation_id, uid, type, content, reasoning, created_at) VALUES (?, ?, 'assistant', ?, ?, ?)",
                       conversation_id, uid, answer, reasoning, now);
    }
    // Done in both cases, so that a replaced answer moves the conversation up in the list as well.
    store::execute(db, "UPDATE ai_conversations SET updated_at = ? WHERE id = ?", now, conversation_id);
}

// POST ai/chat/message/save-generated-content {conversationId, prompt, generatedContent}: the part
// of an answer the user stopped.
http::Response save_generated(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "conversationId");
    const std::string prompt = api::required_string(ctx.body(), "prompt");
    // 1 << 20 is 1,048,576 bytes, far more than kMaxText, as this is generated text and not
    // something typed in. An absent value is stored as an empty answer, for a stop before the
    // first word.
    const std::string content = limited(api::optional_string(ctx.body(), "generatedContent").value_or(""), 1 << 20, "generatedContent");
    s.db.write([&](SQLite::Database& db) {
        check_own_conversation(db, id, ctx.uid());
        // The prompt has to equal the stored question byte for byte for an existing answer to be
        // replaced; with any difference the text is added as a new message.
        store_answer(db, id, ctx.uid(), prompt, content, "", s.auth.now());
    });
    return api::success_response(Json(true));
}

}  // namespace

// Opens a turn: counts one use of the model, stores the question and returns a callback that later
// stores the answer. The result is empty when the id isn't a number or no such conversation
// exists; then nothing was stored or counted. A foreign conversation or a used-up model throws
// instead, so call it before any answer is produced.
KeepAnswer begin_assistant_turn(Services& s, const std::string& uid, const std::string& conversation_id,
                                const std::string& question) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(conversation_id.data(), conversation_id.data() + conversation_id.size(), id);
    // The whole text must be a number. For "12abc" parsing stops at the "a" and `end` falls short;
    // a leading space or plus sign fails as well, and too many digits set `ec`. None of this is an
    // error for the caller, the turn is merely not recorded.
    if (conversation_id.empty() || ec != std::errc() || end != conversation_id.data() + conversation_id.size()) return {};
    // A `return` inside the lambda leaves only the lambda, so this flag tells the code after the
    // write call whether the conversation was found.
    bool stored = false;
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT uid, model_id FROM ai_conversations WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) return;
        if (q.getColumn(0).getString() != uid) throw api::ApiError(api::code::kForbidden, "这不是你的对话");
        // A conversation without a model skips the limit and the counting, yet its question is
        // still stored.
        if (!q.getColumn(1).isNull()) {
            const std::int64_t model = q.getColumn(1).getInt64();
            const Usage usage = model_usage(db, model, uid);
            // With a limit of 50, a count of 49 passes and becomes 50, and the next question is
            // refused. The check stands before the question is stored, so a refused question
            // leaves no message behind.
            if (usage.used >= usage.limit) throw api::ApiError(api::code::kForbidden, "该模型的使用次数已用完");
            // The first use inserts a row with 1; later ones hit the key (model_id, uid) and add
            // one, which needs a unique index on that pair. The use counts from the question on,
            // and nothing here takes it back if no answer follows.
            store::execute(db, "INSERT INTO ai_model_usage (model_id, uid, used) VALUES (?, ?, 1)"
                               " ON CONFLICT (model_id, uid) DO UPDATE SET used = used + 1", model, uid);
        }
        const auto now = s.auth.now();
        // Stored before the answer exists, because answer_to_last_question looks for exactly this
        // row right before the answer. The text must be the same as the `question` captured below.
        store::execute(db, "INSERT INTO ai_messages (conversation_id, uid, type, content, created_at) VALUES (?, ?, 'user', ?, ?)",
                       id, uid, question, now);
        store::execute(db, "UPDATE ai_conversations SET updated_at = ? WHERE id = ?", now, id);
        stored = true;
    });
    if (!stored) return {};
    // `id`, `uid` and `question` are copied, since the callback can run long after the references
    // passed in are gone. `s` is captured by reference and must outlive the callback.
    return [&s, id, uid, question](const std::string& answer, const std::string& reasoning) {
        try {
            s.db.write([&](SQLite::Database& db) {
                // Time has passed since the question, and the conversation may have been deleted
                // meanwhile. Without this test the answer would be inserted as a message of a
                // conversation that no longer exists.
                SQLite::Statement q(db, "SELECT 1 FROM ai_conversations WHERE id = ?");
                q.bind(1, id);
                if (q.executeStep()) store_answer(db, id, uid, question, answer, reasoning, s.auth.now());
            });
        } catch (const std::exception&) {
            // The answer has been sent already; a state file that cannot take it loses only this copy.
        }
    };
}

// Connects the handlers with their paths. `router` and `s` are taken by reference, and the lambdas
// that capture `s` are kept by the router, so `s` has to live as long as the routes do.
void add_assistant_routes(api::Router& router, Services& s) {
    using api::Access;
    UserRoutes add{router, s};
    add("GET", "ai/chat/conversation/page", conversation_page);
    add("GET", "ai/chat/conversation/get-my", conversation_get);
    add("POST", "ai/chat/conversation/create-my", conversation_create);
    add("PUT", "ai/chat/conversation/update-my", conversation_update);
    add("DELETE", "ai/chat/conversation/delete-my", conversation_delete);
    add("GET", "ai/chat/message/list-by-conversation-id", message_list);
    add("DELETE", "ai/chat/message/delete", message_delete);
    add("DELETE", "ai/chat/message/delete-by-conversation-id", message_delete_all);
    add("POST", "ai/chat/message/save-generated-content", save_generated);

    add("GET", "ai/chat-role/page", role_page);
    // Handlers that take no request context don't fit the two-argument form used by `add`, so this
    // one goes to the router directly and has to name the access level itself.
    router.add("GET", "ai/chat-role/category-list", Access::User, [&s](api::Context&) { return role_categories(s); });
    // The small lambdas fix the flag that tells creating from updating, so both routes share one
    // set of checks. They capture nothing and take `s` as an argument.
    add("POST", "ai/chat-role/create", [](Services& s, api::Context& c) { return role_save(s, c, false); });
    add("PUT", "ai/chat-role/update", [](Services& s, api::Context& c) { return role_save(s, c, true); });
    add("DELETE", "ai/chat-role/delete", role_delete);

    add("GET", "ai/model/page", [](Services& s, api::Context& c) { return model_page(s, c, false); });
    // Same handler as the page above, but with the flag set: chat models only, no paging and a
    // bare array as the reply.
    add("GET", "system/model/list", [](Services& s, api::Context& c) { return model_page(s, c, true); });
    add("GET", "ai/model/get-remaining-usage", model_remaining);
    add("POST", "ai/model/create", [](Services& s, api::Context& c) { return model_save(s, c, false); });
    add("PUT", "ai/model/update", [](Services& s, api::Context& c) { return model_save(s, c, true); });
    add("DELETE", "ai/model/delete", model_delete);

    router.add("GET", "ai/platform/list", Access::User, [&s](api::Context&) { return platform_list(s); });
    add("POST", "ai/platform/add-model", platform_add_model);

    add("GET", "ai/api-key/page", [](Services& s, api::Context& c) { return key_page(s, c, false); });
    // The unpaged variant of the list above, reduced to id, name and platform.
    add("GET", "ai/api-key/simple-list", [](Services& s, api::Context& c) { return key_page(s, c, true); });
    add("POST", "ai/api-key/create", [](Services& s, api::Context& c) { return key_save(s, c, false); });
    add("PUT", "ai/api-key/update", [](Services& s, api::Context& c) { return key_save(s, c, true); });
    add("DELETE", "ai/api-key/delete", key_delete);
    add("GET", "ai/api-key/balance", key_balance);
}

}  // namespace veko::devserver::routes
