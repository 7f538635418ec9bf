// The assistant's image, video and audio generation. A job is stored at once and counts as
// running until its finish time (a moment later, as a real model takes a while); from then on it
// has either failed (a prompt that asks for it) or a result made by the object storage from the
// job's key. Each user sees and deletes only their own jobs.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/query_params.h"
#include "routes/request_ids.h"
#include "routes/routes.h"
#include "store/sql.h"
#include "util/crypto.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// Status codes the client sees. They are not stored: the table keeps only `fails` and `finish_at`,
// and job_json derives the status from those on each read.
constexpr int kRunning = 10, kDone = 20, kFailed = 30;
// Counted in UTF-8 bytes, as std::string::size() gives them, so a prompt of three-byte Chinese
// characters reaches it after 666 characters.
constexpr std::size_t kMaxPrompt = 2000;

// Handlers keep pointers to the three constants below, and generate tells the kinds apart by
// address. A copied Kind would match neither kImage nor kVideo and would be handled as audio.
struct Kind {
    const char* name;        // the table's kind and the path's segment
    std::int64_t duration;   // ms until the job is done
    // Matched against ai_models.type when generate picks a model.
    int model_type;
};
constexpr Kind kImage{"image", 1500, 2};
constexpr Kind kVideo{"video", 3000, 4};
constexpr Kind kAudio{"audio", 1200, 3};

struct Voice {
    const char* id;
    const char* name;
};
// The first entry is the default when a request names no voice. generate accepts only the ids
// listed here, and the voices route sends this same table.
constexpr Voice kVoices[] = {{"xiaoyun", "晓云（女声）"}, {"xiaogang", "晓刚（男声）"}, {"robot", "机器人"}};

// Builds on the Host header, so a result's link uses the same name and port the client reached the
// server by. The stored object key is appended directly, hence the slash at the end.
std::string base_url(const api::Context& ctx) {
    const auto host = ctx.request().header("host");
    return "http://" + std::string(host ? *host : "127.0.0.1") + "/oss/ai/";
}

// Reads columns by their position in kJobColumns. Nothing updates a row when its job ends;
// comparing `now` with finish_at decides. An image made at 10000 has finish 11500: at 11499 it is
// running with a null url, at 11500 it is done or failed.
OJson job_json(SQLite::Statement& q, const Kind& kind, const api::Context& ctx, std::int64_t now) {
    const std::int64_t finish = q.getColumn(8).getInt64();
    const bool failed = q.getColumn(6).getInt() != 0;
    const int status = now < finish ? kRunning : failed ? kFailed : kDone;
    // With exceptions turned off, unreadable text gives a discarded value, which is not an object,
    // so the job is still listed, just without options.
    OJson options = OJson::parse(q.getColumn(4).getString(), nullptr, false);
    if (!options.is_object()) options = OJson::object();
    OJson j{{"id", std::to_string(q.getColumn(0).getInt64())},
            {"prompt", q.getColumn(2).getString()},
            {"model", q.getColumn(3).getString()},
            {"status", status},
            {"url", status == kDone ? OJson(base_url(ctx) + q.getColumn(5).getString()) : OJson(nullptr)},
            {"errorMessage", status == kFailed ? OJson("生成失败：演示服务器按要求拒绝了这个提示词") : OJson(nullptr)},
            {"createTime", q.getColumn(7).getInt64()},
            {"finishTime", status == kRunning ? OJson(nullptr) : OJson(finish)}};
    (void)kind;
    // Options land beside the fixed fields and are written last, so an option named like one of
    // those, such as `status`, would replace it.
    for (auto& [k, v] : options.items()) j[k] = v;
    return j;
}

// The order is a contract with the column numbers in job_json; add new columns at the end.
constexpr const char* kJobColumns = "id, kind, prompt, model, options, object_key, fails, created_at, finish_at";

// POST ai/<kind>/draw|generate: {prompt (or text), model?, and the kind's options}.
http::Response generate(Services& s, api::Context& ctx, const Kind& kind) {
    const Json& b = ctx.body();
    std::string prompt = api::optional_string(b, "prompt").value_or(api::optional_string(b, "text").value_or(""));
    if (prompt.empty()) throw api::ApiError(api::code::kBadRequest, "提示词不能为空");
    if (prompt.size() > kMaxPrompt) throw api::ApiError(api::code::kBadRequest, "提示词不能超过 2000 字节");
    OJson options = OJson::object();
    // Keeps the keys of jobs with the same kind and size apart.
    const std::string nonce = crypto::random_hex(8);
    std::string key;
    if (&kind == &kImage) {
        // The size goes into the key as well as the options, because the storage works from the
        // key alone. A width of 640 with no height gives "image/<nonce>-640x512.png".
        const auto width = api::optional_int(b, "width", 64, 2048).value_or(512);
        const auto height = api::optional_int(b, "height", 64, 2048).value_or(512);
        options = {{"width", width}, {"height", height}, {"style", api::optional_string(b, "style").value_or("")}};
        key = "image/" + nonce + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
    } else if (&kind == &kVideo) {
        options = {{"duration", 2}, {"width", 320}, {"height", 240}};
        key = "video/" + nonce + ".avi";
    } else {
        std::string voice = api::optional_string(b, "voice").value_or(kVoices[0].id);
        bool known = false;
        for (const auto& v : kVoices) known = known || voice == v.id;
        if (!known) throw api::ApiError(api::code::kBadRequest, "未知的音色: " + voice);
        options = {{"voice", voice}, {"duration", 2}};
        key = "audio/" + nonce + ".wav";
    }
    // Matches anywhere in the prompt. The outcome is fixed now but stays hidden until the finish
    // time, so the client first sees a running job.
    const bool fails = prompt.find("/fail") != std::string::npos;
    std::int64_t id = 0;
    // Both refusals are thrown before the first statement that changes data, so a refused request
    // leaves neither a counted use nor a job.
    s.db.write([&](SQLite::Database& db) {
        std::string model = api::optional_string(b, "model").value_or("");
        // An empty ?3 accepts any model of the type. `owner_uid IS NOT NULL` sorts as 0 for shared
        // models and 1 for the user's own, so shared ones win, then the lowest `sort`. A user with
        // no usage row counts as 0 used.
        SQLite::Statement q(db, "SELECT model, usage_limit, COALESCE((SELECT used FROM ai_model_usage WHERE model_id = m.id AND uid = ?2), 0), id"
                                " FROM ai_models m WHERE type = ?1 AND (owner_uid IS NULL OR owner_uid = ?2) AND (?3 = '' OR model = ?3)"
                                " ORDER BY owner_uid IS NOT NULL, sort LIMIT 1");
        store::bind_all(q, kind.model_type, ctx.uid(), model);
        if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "没有可用的模型");
        // Replaces the requested name, which may be empty, so the job records the model really
        // chosen.
        model = q.getColumn(0).getString();
        // With a limit of 3, a user at 2 passes and is raised to 3; the next request is refused.
        if (q.getColumn(2).getInt64() >= q.getColumn(1).getInt64()) throw api::ApiError(api::code::kForbidden, "该模型的使用次数已用完");
        // The first use inserts a row with 1, later ones add to it; this relies on (model_id, uid)
        // being unique. The use is counted at the request, so prompts that will fail cost one too.
        store::execute(db, "INSERT INTO ai_model_usage (model_id, uid, used) VALUES (?, ?, 1)"
                           " ON CONFLICT (model_id, uid) DO UPDATE SET used = used + 1", q.getColumn(3).getInt64(), ctx.uid());
        const auto now = s.auth.now();
        store::execute(db, "INSERT INTO ai_media (uid, kind, prompt, model, options, object_key, fails, created_at, finish_at)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       ctx.uid(), std::string(kind.name), prompt, model, options.dump(), key, fails ? 1 : 0, now, now + kind.duration);
        // Must directly follow the ai_media insert, since the usage insert above can also set the
        // last row id.
        id = db.getLastInsertRowid();
    });
    return api::success_response(Json(std::to_string(id)));
}

// `total` counts all the user's jobs of this kind, not just the page, so the client can work out
// the number of pages.
http::Response my_page(Services& s, api::Context& ctx, const Kind& kind) {
    const auto page = page_request(ctx);
    OJson list = OJson::array();
    std::int64_t total = 0;
    // Taken once, so every job on the page is judged against the same moment.
    const auto now = s.auth.now();
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM ai_media WHERE uid = ? AND kind = ?");
        store::bind_all(count, ctx.uid(), std::string(kind.name));
        count.executeStep();
        total = count.getColumn(0).getInt64();
        SQLite::Statement q(db, std::string("SELECT ") + kJobColumns +
                                    " FROM ai_media WHERE uid = ? AND kind = ? ORDER BY id DESC LIMIT ? OFFSET ?");
        store::bind_all(q, ctx.uid(), std::string(kind.name), page.page_size, page.offset());
        while (q.executeStep()) list.push_back(job_json(q, kind, ctx, now));
    });
    return api::success_response(OJson{{"list", list}, {"total", total}});
}

// GET ai/<kind>/my-list-by-ids?ids=1,2: the user's jobs among those ids, others left out.
http::Response my_list_by_ids(Services& s, api::Context& ctx, const Kind& kind) {
    auto text = ctx.request().query_param("ids");
    if (!text) throw api::ApiError(api::code::kBadRequest, "missing parameter `ids`");
    std::vector<std::int64_t> ids;
    std::string_view rest = *text;
    // "1,2" gives two ids. A comma at the end is accepted, as nothing is left after it, but "1,,2"
    // and ",1" contain an empty part and are refused.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        std::int64_t id = 0;
        // `ec` catches text that is no number or overflows 64 bits; comparing `end` catches
        // leftovers, as in "12x".
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            throw api::ApiError(api::code::kBadRequest, "invalid parameter `ids`: expected ids separated by commas");
        ids.push_back(id);
        // Checked after the push, so 100 ids pass and the 101st throws.
        if (ids.size() > 100) throw api::ApiError(api::code::kBadRequest, "at most 100 ids");
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    OJson list = OJson::array();
    const auto now = s.auth.now();
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement q(db, std::string("SELECT ") + kJobColumns + " FROM ai_media WHERE id = ? AND uid = ? AND kind = ?");
        // One lookup per id keeps the answer in the order asked for; an id given twice is returned
        // twice.
        for (auto id : ids) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            q.reset();
            store::bind_all(q, id, ctx.uid(), std::string(kind.name));
            if (q.executeStep()) list.push_back(job_json(q, kind, ctx, now));
        }
    });
    return api::success_response(list);
}

http::Response delete_my(Services& s, api::Context& ctx, const Kind& kind) {
    const std::int64_t id = request_id(ctx, "id");
    s.db.write([&](SQLite::Database& db) {
        // The owner is not part of the search, so another user's job gives "forbidden" rather than
        // "not found". The kind is, so an image's id is not found under the video path.
        SQLite::Statement q(db, "SELECT uid FROM ai_media WHERE id = ? AND kind = ?");
        store::bind_all(q, id, std::string(kind.name));
        if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "作品不存在");
        if (q.getColumn(0).getString() != ctx.uid()) throw api::ApiError(api::code::kForbidden, "不能删除别人的作品");
        // Removes only the job's row; the use counted in ai_media_model's quota is not given back.
        store::execute(db, "DELETE FROM ai_media WHERE id = ?", id);
    });
    return api::success_response(Json(true));
}

}  // namespace

// Handlers hold `s` by reference, so it must outlive the router. `kind` is copied as a pointer to
// a constant with static lifetime, so it stays valid after the loop.
void add_ai_media_routes(api::Router& router, Services& s) {
    using api::Access;
    for (const Kind* kind : {&kImage, &kVideo, &kAudio}) {
        const std::string base = std::string("ai/") + kind->name + "/";
        const std::string make = kind == &kImage ? "draw" : "generate";
        router.add("POST", base + make, Access::User, [&s, kind](api::Context& c) { return generate(s, c, *kind); });
        router.add("GET", base + "my-page", Access::User, [&s, kind](api::Context& c) { return my_page(s, c, *kind); });
        router.add("GET", base + "my-list-by-ids", Access::User,
                   [&s, kind](api::Context& c) { return my_list_by_ids(s, c, *kind); });
        router.add("DELETE", base + "delete-my", Access::User, [&s, kind](api::Context& c) { return delete_my(s, c, *kind); });
    }
    router.add("GET", "ai/audio/voices", Access::User, [](api::Context&) {
        OJson list = OJson::array();
        for (const auto& v : kVoices) list.push_back({{"id", v.id}, {"name", v.name}});
        return api::success_response(list);
    });
}

}  // namespace veko::devserver::routes
