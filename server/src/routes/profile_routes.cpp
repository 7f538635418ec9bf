// The signed-in user's profile, avatar, badges and chosen online state.

#include "routes/social_common.h"
#include "store/sql.h"
#include "ws/presence.h"

namespace veko::devserver::routes {
namespace {

using namespace social;
using store::execute;

constexpr std::size_t kMaxName = 20;
constexpr std::size_t kMaxResume = 100;
// Compared with std::string::size(), so this limit counts bytes: 2048 pass, 2049 do not.
constexpr std::size_t kMaxAvatar = 2048;

// The fields point at string literals, so entries and pointers to them stay valid for the whole
// run. A new entry in kBadges also needs its own branch in obtained(), which answers false for an
// id it does not know.
struct Badge {
    const char* id;
    const char* name;
    const char* picture;
    const char* describe;
};
// 1: every account; 2: owns a group; 3: has at least three friends.
constexpr Badge kBadges[] = {
    {"1", "早期用户", "/badge/early.png", "在 Veko 的早期加入"},
    {"2", "群主", "/badge/owner.png", "创建过自己的群聊"},
    {"3", "社交达人", "/badge/social.png", "拥有三位以上好友"},
};

// Worked out from the current tables at each call, not from a stored grant, so the answer can turn
// back to false, for instance when three friends become two.
bool obtained(SQLite::Database& db, const std::string& uid, std::string_view badge) {
    if (badge == "1") return true;
    if (badge == "2") {
        SQLite::Statement q(db, "SELECT 1 FROM room_members WHERE uid = ? AND role = 1 LIMIT 1");
        q.bind(1, uid);
        return q.executeStep();
    }
    if (badge == "3") return store::friend_uids(db, uid).size() >= 3;
    return false;
}

// With no row the result is empty, which find_badge() matches to no entry.
std::string worn_badge(SQLite::Database& db, const std::string& uid) {
    SQLite::Statement q(db, "SELECT badge_id FROM worn_badges WHERE uid = ?");
    q.bind(1, uid);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// Compares text, so callers holding a numeric id turn it into a decimal string first.
const Badge* find_badge(std::string_view id) {
    for (const auto& b : kBadges)
        if (id == b.id) return &b;
    return nullptr;
}

OJson badge_json(const Badge& b) { return OJson{{"id", b.id}, {"name", b.name}, {"img", b.picture}, {"describe", b.describe}}; }

// An avatar is an address the client can show: http(s) or a path of the object storage.
std::string checked_avatar(const std::string& avatar) {
    if (avatar.size() > kMaxAvatar) throw api::ApiError(api::code::kBadRequest, "头像地址太长");
    // rfind with position 0 can match only at the start, which makes each test a case-sensitive
    // prefix check: "/oss/a.png" passes, "oss/a.png" and an empty string do not.
    const bool ok = avatar.rfind("http://", 0) == 0 || avatar.rfind("https://", 0) == 0 || avatar.rfind("/oss/", 0) == 0;
    if (!ok) throw api::ApiError(api::code::kBadRequest, "头像地址无效");
    return avatar;
}

// What others show of the user changed: each friend's one-to-one conversation takes the new name
// and avatar, and each group the user is in refreshes its member list.
void announce_profile(SQLite::Database& db, const std::string& uid, Outbox& out) {
    // Both values are read back from the table, so callers must run their UPDATE first, in the
    // same write; otherwise friends would be sent the old name or avatar.
    std::string name, avatar;
    {
        SQLite::Statement q(db, "SELECT name, avatar FROM users WHERE uid = ?");
        q.bind(1, uid);
        if (!q.executeStep()) return;
        name = q.getColumn(0).getString();
        avatar = q.getColumn(1).getString();
    }
    // The user may stand on either side of a friendship row, and CASE picks the other side: for
    // user 9 the row (5, 9) yields 5. The row also names the room of that pair, so friends get
    // separate messages, each with its own roomId.
    SQLite::Statement friends(db, "SELECT CASE WHEN uid_a = ?1 THEN uid_b ELSE uid_a END, room_id FROM friendships WHERE uid_a = ?1 OR uid_b = ?1");
    friends.bind(1, uid);
    while (friends.executeStep()) {
        out.add(friends.getColumn(0).getString(), "roomInfoChange",
                OJson{{"roomId", std::to_string(friends.getColumn(1).getInt64())}, {"name", name}, {"avatar", avatar}}.dump());
    }
    SQLite::Statement groups(db, "SELECT rm.room_id FROM room_members rm JOIN rooms r ON r.id = rm.room_id WHERE rm.uid = ? AND r.type = 1");
    groups.bind(1, uid);
    while (groups.executeStep()) {
        const std::int64_t room = groups.getColumn(0).getInt64();
        out.add(store::member_uids(db, room), "myRoomInfoChange", OJson{{"roomId", std::to_string(room)}, {"uid", uid}}.dump());
    }
}

// PUT im/user/info {name, sex?, resume?, avatar?}
http::Response modify_info(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    auto name = api::optional_string(body, "name");
    auto sex = api::optional_int(body, "sex", 0, 2);
    auto resume = api::optional_string(body, "resume");
    auto avatar = api::optional_string(body, "avatar");
    // All fields are checked before the write starts, so one bad field leaves the others unsaved
    // too.
    if (name) {
        *name = bounded_text(*name, kMaxName, "昵称");
        if (name->empty()) throw api::ApiError(api::code::kBadRequest, "昵称不能为空");
    }
    if (resume) *resume = bounded_text(*resume, kMaxResume, "个性签名");
    if (avatar) checked_avatar(*avatar);
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        // Each field has its own UPDATE, so one that was not sent keeps its stored value.
        if (name) execute(db, "UPDATE users SET name = ? WHERE uid = ?", *name, ctx.uid());
        if (sex) execute(db, "UPDATE users SET sex = ? WHERE uid = ?", static_cast<int>(*sex), ctx.uid());
        if (resume) execute(db, "UPDATE users SET resume = ? WHERE uid = ?", *resume, ctx.uid());
        if (avatar) execute(db, "UPDATE users SET avatar = ? WHERE uid = ?", *avatar, ctx.uid());
        // Runs after the updates because it reads the new values from the table. A change of sex
        // or resume alone is announced to nobody.
        if (name || avatar) announce_profile(db, ctx.uid(), out);
    });
    // Sent only once the write has returned: if that throws, nobody hears of a change that was not
    // stored.
    out.send(s.push);
    return api::success_response(Json(true));
}

// POST im/user/avatar {avatar}
http::Response upload_avatar(Services& s, api::Context& ctx) {
    // The field holds an address rather than image data, and it is checked before the database is
    // touched.
    const std::string avatar = checked_avatar(api::required_string(ctx.body(), "avatar"));
    Outbox out;
    s.db.write([&](SQLite::Database& db) {
        execute(db, "UPDATE users SET avatar = ? WHERE uid = ?", avatar, ctx.uid());
        announce_profile(db, ctx.uid(), out);
    });
    out.send(s.push);
    return api::success_response(Json(true));
}

// Needs no Services: the list comes from ws::online_states(), the same one change_state() checks
// ids against.
http::Response states() {
    OJson list = OJson::array();
    for (const auto& st : ws::online_states())
        list.push_back({{"id", st.id}, {"title", st.title}, {"url", std::string("/status/") + st.picture + ".png"}, {"bgUrl", nullptr}});
    return api::success_response(list);
}

// POST im/user/state/changeState {userStateId}
http::Response change_state(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    std::string id;
    if (auto text = api::optional_id(body, "userStateId")) id = std::to_string(*text);
    bool known = false;
    for (const auto& st : ws::online_states()) known = known || id == st.id;
    if (!known) throw api::ApiError(api::code::kBadRequest, "未知的在线状态: " + id);
    ws::change_state(s.db, s.push, ctx.uid(), id);
    return api::success_response(Json(true));
}

// GET im/user/badges: every badge, whether the user has it and wears it.
http::Response badges(Services& s, api::Context& ctx) {
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        const std::string worn = worn_badge(db, ctx.uid());
        for (const auto& b : kBadges) {
            OJson j = badge_json(b);
            j["obtain"] = obtained(db, ctx.uid(), b.id);
            j["wearing"] = worn == b.id;
            list.push_back(std::move(j));
        }
    });
    return api::success_response(list);
}

// PUT im/user/badge {badgeId}: wears a badge the user has.
http::Response wear_badge(Services& s, api::Context& ctx) {
    auto id = api::optional_id(ctx.body(), "badgeId");
    // A missing id and an unknown one both end as nullptr and get the same answer.
    const Badge* badge = id ? find_badge(std::to_string(*id)) : nullptr;
    if (!badge) throw api::ApiError(api::code::kBadRequest, "徽章不存在");
    s.db.write([&](SQLite::Database& db) {
        // Checked inside the write, so the badge is judged on the same state the new row goes
        // into; throwing here stores nothing.
        if (!obtained(db, ctx.uid(), badge->id)) throw api::ApiError(api::code::kForbidden, "你还没有获得这枚徽章");
        // REPLACE removes an older row only on a uniqueness conflict, so wearing one badge at a
        // time rests on uid being unique in worn_badges.
        execute(db, "INSERT OR REPLACE INTO worn_badges (uid, badge_id) VALUES (?, ?)", ctx.uid(), badge->id);
    });
    return api::success_response(Json(true));
}

// POST im/user/badges/batch {reqList: [{uid}]}: the badge each user wears.
http::Response badges_batch(Services& s, api::Context& ctx) {
    const Json& body = ctx.body();
    auto it = body.find("reqList");
    if (it == body.end() || !it->is_array()) throw api::ApiError(api::code::kBadRequest, "missing field `reqList`");
    if (it->size() > 1000) throw api::ApiError(api::code::kBadRequest, "reqList is too long");
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        for (const auto& req : *it) {
            // Entries that are no object or have no uid are skipped, so the answer can be shorter
            // than reqList and must be matched by uid, not by position. A uid listed twice is
            // answered twice.
            if (!req.is_object()) continue;
            auto uid = api::optional_id(req, "uid");
            if (!uid) continue;
            const Badge* badge = find_badge(worn_badge(db, std::to_string(*uid)));
            list.push_back(OJson{{"uid", std::to_string(*uid)}, {"badge", badge ? badge_json(*badge) : OJson(nullptr)}});
        }
    });
    return api::success_response(list);
}

}  // namespace

// The handlers keep a reference to s, so it must outlive the router. states() needs none, hence
// the empty capture.
void add_profile_routes(api::Router& router, Services& s) {
    using api::Access;
    router.add("PUT", "im/user/info", Access::User, [&s](api::Context& c) { return modify_info(s, c); });
    router.add("POST", "im/user/avatar", Access::User, [&s](api::Context& c) { return upload_avatar(s, c); });
    router.add("GET", "im/user/state/list", Access::User, [](api::Context&) { return states(); });
    router.add("POST", "im/user/state/changeState", Access::User, [&s](api::Context& c) { return change_state(s, c); });
    router.add("GET", "im/user/badges", Access::User, [&s](api::Context& c) { return badges(s, c); });
    router.add("PUT", "im/user/badge", Access::User, [&s](api::Context& c) { return wear_badge(s, c); });
    router.add("POST", "im/user/badges/batch", Access::User, [&s](api::Context& c) { return badges_batch(s, c); });
}

}  // namespace veko::devserver::routes
