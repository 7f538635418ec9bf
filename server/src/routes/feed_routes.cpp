// The feed: posts with pictures or a video, who may see them, likes and comments. A post is seen
// by its author and by the author's friends whom its permission lets in; every endpoint that
// names a post checks that the caller may see it. New posts are pushed to those friends as
// "feedSendMsg"; likes and comments of others reach the author as "feedNotify".

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/query_params.h"
#include "routes/request_ids.h"
#include "routes/routes.h"
#include "store/sql.h"
#include "store/users.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OJson = nlohmann::ordered_json;

// This limit and the next are compared with std::string::size(), so they count bytes, not
// characters: 1666 Chinese characters of three bytes each make 4998 and pass, 1667 make 5001 and
// are refused.
constexpr std::size_t kMaxContent = 5000;
constexpr std::size_t kMaxComment = 1000;
constexpr std::size_t kMaxPictures = 9;

// ?1 the viewer; the post is "f".
constexpr const char* kVisible = R"sql((f.uid = ?1 OR (
    EXISTS (SELECT 1 FROM friendships WHERE (uid_a = ?1 AND uid_b = f.uid) OR (uid_b = ?1 AND uid_a = f.uid))
    AND (f.permission = 'open'
         OR (f.permission = 'partVisible' AND EXISTS (SELECT 1 FROM json_each(f.uid_list) WHERE value = ?1))
         OR (f.permission = 'notAnyone' AND NOT EXISTS (SELECT 1 FROM json_each(f.uid_list) WHERE value = ?1))))))sql";

// The name and avatar shown beside a uid. Both are blank when the user isn't found.
struct Person {
    std::string name, avatar;
};
// Feed, like and comment rows hold only uids, so names and avatars are looked up whenever a reply
// or push is built. An unknown uid gives blanks instead of an error, which keeps old posts and
// comments readable.
Person person(SQLite::Database& db, const std::string& uid) {
    auto u = store::find_user(db, uid);
    return u ? Person{u->name, u->avatar} : Person{"", ""};
}

// Returns the uid of the post's author and also serves as the access check: endpoints that need
// only the check call it and drop the result. A missing post and one hidden from the viewer raise
// the same error, so the reply doesn't reveal that a hidden post exists.
std::string post_author(SQLite::Database& db, std::int64_t feed_id, const std::string& viewer) {
    // kVisible takes the viewer as ?1 and needs the table alias f, so further parameters start at
    // ?2. A 'privacy' post matches none of its friend branches and is left to its author alone.
    SQLite::Statement q(db, std::string("SELECT f.uid, ") + kVisible + " FROM feeds f WHERE f.id = ?2");
    store::bind_all(q, viewer, feed_id);
    // The step comes first in the condition because the visibility column can be read only when
    // there is a row.
    if (!q.executeStep() || q.getColumn(1).getInt() == 0) throw api::ApiError(api::code::kNotFound, "动态不存在或已删除");
    return q.getColumn(0).getString();
}

// Does no access check of its own; callers must have established that the viewer may see the post.
OJson comments_of(SQLite::Database& db, std::int64_t feed_id) {
    OJson list = OJson::array();
    // Ordering by id gives a fixed sequence, which comment_page relies on when it cuts the list
    // into pages.
    SQLite::Statement q(db, "SELECT id, uid, reply_uid, content, created_at FROM feed_comments WHERE feed_id = ? ORDER BY id");
    q.bind(1, feed_id);
    while (q.executeStep()) {
        const std::string uid = q.getColumn(1).getString();
        // Both reply fields start as null so that every comment has the same keys in the same
        // order. Filling them below replaces the values in place.
        OJson c{{"id", std::to_string(q.getColumn(0).getInt64())},
                {"feedId", std::to_string(feed_id)},
                {"uid", uid},
                {"userName", person(db, uid).name},
                {"userAvatar", person(db, uid).avatar},
                {"replyUid", nullptr},
                {"replyUserName", nullptr},
                {"content", q.getColumn(3).getString()},
                {"createTime", q.getColumn(4).getInt64()}};
        if (!q.getColumn(2).isNull()) {
            c["replyUid"] = q.getColumn(2).getString();
            c["replyUserName"] = person(db, q.getColumn(2).getString()).name;
        }
        list.push_back(std::move(c));
    }
    return list;
}

// Gives the likes oldest first, with uid settling equal times so that the order stays the same
// between calls. Like comments_of, it leaves the access check to the caller.
OJson likes_of(SQLite::Database& db, std::int64_t feed_id) {
    OJson list = OJson::array();
    SQLite::Statement q(db, "SELECT uid, created_at FROM feed_likes WHERE feed_id = ? ORDER BY created_at, uid");
    q.bind(1, feed_id);
    while (q.executeStep()) {
        const std::string uid = q.getColumn(0).getString();
        const Person p = person(db, uid);
        list.push_back({{"uid", uid}, {"userName", p.name}, {"userAvatar", p.avatar}, {"createTime", q.getColumn(1).getInt64()}});
    }
    return list;
}

// feed_json reads these columns by position, from 0 for f.id to 8 for f.updated_at. Reordering
// them or inserting one in the middle means changing its indexes too.
constexpr const char* kFeedColumns = "f.id, f.uid, f.content, f.media_type, f.urls, f.permission, f.uid_list, f.created_at, f.updated_at";

// Builds the reply object for one post as the given viewer sees it. The statement must select
// kFeedColumns and already stand on a row; it isn't stepped here, and the lookups use statements
// of their own, so feed_list can call this inside its loop.
OJson feed_json(SQLite::Database& db, SQLite::Statement& q, const std::string& viewer) {
    const std::int64_t id = q.getColumn(0).getInt64();
    const std::string uid = q.getColumn(1).getString();
    const Person author = person(db, uid);
    OJson likes = likes_of(db, id);
    bool liked = false;
    // The flag comes from the list just loaded, with no further query. With likes from "7" and "9"
    // and viewer "9", it goes from false to true and then stays true.
    for (const auto& l : likes) liked = liked || l["uid"] == viewer;
    OJson comments = comments_of(db, id);
    // With exceptions turned off, unreadable text yields a discarded value instead of a throw.
    // That isn't an array, so the reply carries an empty list.
    OJson urls = OJson::parse(q.getColumn(4).getString(), nullptr, false);
    OJson j{{"id", std::to_string(id)},
            {"uid", uid},
            {"userName", author.name},
            {"userAvatar", author.avatar},
            {"content", q.getColumn(2).getString()},
            {"mediaType", q.getColumn(3).getInt()},
            {"urls", urls.is_array() ? urls : OJson::array()},
            {"permission", q.getColumn(5).getString()},
            {"createTime", q.getColumn(7).getInt64()},
            {"updateTime", q.getColumn(8).getInt64()},
            {"likeCount", likes.size()},
            {"hasLiked", liked},
            {"likeList", likes},
            {"commentCount", comments.size()},
            {"commentList", comments}};
    // Who was let in or kept out is the author's business only.
    if (uid == viewer) j["uidList"] = OJson::parse(q.getColumn(6).getString(), nullptr, false);
    return j;
}

// Who may see a post. The uids are the friends let in under "partVisible" and those kept out under
// "notAnyone"; kVisible ignores them for the other two permissions.
struct Audience {
    std::string permission = "open";
    std::vector<std::string> uids;
};
// Reads and checks the audience for both push_feed and edit_feed. A missing permission becomes
// "open", so a caller that changes an existing post must find out separately whether one was
// given.
Audience read_audience(const Json& b) {
    Audience a;
    a.permission = api::optional_string(b, "permission").value_or("open");
    if (a.permission != "open" && a.permission != "privacy" && a.permission != "partVisible" && a.permission != "notAnyone")
        throw api::ApiError(api::code::kBadRequest, "未知的可见范围: " + a.permission);
    if (b.contains("uidList") && !b["uidList"].is_null()) {
        if (!b["uidList"].is_array()) throw api::ApiError(api::code::kBadRequest, "invalid type for field `uidList`: expected an array");
        for (const auto& u : b["uidList"]) {
            // Ids may arrive as strings or integers but are kept as strings, so 42 becomes "42".
            // kVisible compares the list's values with a text uid, and SQLite wouldn't find the
            // number 42 equal to the text '42' there.
            if (u.is_string()) a.uids.push_back(u.get<std::string>());
            else if (u.is_number_integer()) a.uids.push_back(std::to_string(u.get<std::int64_t>()));
            else throw api::ApiError(api::code::kBadRequest, "invalid type in `uidList`: expected user ids");
        }
    }
    // An empty list would turn "partVisible" into "privacy" and "notAnyone" into "open", so the
    // caller has to name someone.
    if ((a.permission == "partVisible" || a.permission == "notAnyone") && a.uids.empty())
        throw api::ApiError(api::code::kBadRequest, "请选择可见或不可见的好友");
    return a;
}

// The friends of `author` who may see the post `feed_id`.
std::vector<std::string> audience_of(SQLite::Database& db, std::int64_t feed_id, const std::string& author) {
    std::vector<std::string> out;
    // A friendship is one row with the two uids in either column, so the CASE picks the end that
    // isn't the author.
    SQLite::Statement friends(db, "SELECT CASE WHEN uid_a = ?1 THEN uid_b ELSE uid_a END FROM friendships WHERE uid_a = ?1 OR uid_b = ?1");
    friends.bind(1, author);
    std::vector<std::string> all;
    while (friends.executeStep()) all.push_back(friends.getColumn(0).getString());
    // The condition used for reading posts also picks the recipients, so a friend is pushed a post
    // only if the feed would show it. If author "1" has friends "2" and "3" and the post is
    // 'notAnyone' with ["3"], only "2" is returned.
    SQLite::Statement check(db, std::string("SELECT ") + kVisible + " FROM feeds f WHERE f.id = ?2");
    for (const auto& uid : all) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
        // first pass the reset does nothing.
        check.reset();
        store::bind_all(check, uid, feed_id);
        if (check.executeStep() && check.getColumn(0).getInt()) out.push_back(uid);
    }
    return out;
}

// POST im/feed/pushFeed {content, mediaType?, urls?, permission?, uidList?}
http::Response push_feed(Services& s, api::Context& ctx) {
    // The body is checked completely before the write begins, so a refused post leaves no row and
    // sends no push.
    const Json& b = ctx.body();
    const std::string content = api::optional_string(b, "content").value_or("");
    if (content.size() > kMaxContent) throw api::ApiError(api::code::kBadRequest, "内容不能超过 5000 字节");
    const auto media_type = api::optional_int(b, "mediaType", 0, 2).value_or(0);
    OJson urls = OJson::array();
    if (b.contains("urls") && !b["urls"].is_null()) {
        if (!b["urls"].is_array()) throw api::ApiError(api::code::kBadRequest, "invalid type for field `urls`: expected an array");
        for (const auto& u : b["urls"]) {
            if (!u.is_string()) throw api::ApiError(api::code::kBadRequest, "invalid type in `urls`: expected addresses");
            const std::string url = u.get<std::string>();
            if (!url.starts_with("http://") && !url.starts_with("https://"))
                throw api::ApiError(api::code::kBadRequest, "只接受 http 或 https 地址: " + url);
            urls.push_back(url);
        }
    }
    // The limit holds for every media type: nine addresses pass, ten don't. Media type 2 is
    // narrowed to exactly one by the next check.
    if (urls.size() > kMaxPictures) throw api::ApiError(api::code::kBadRequest, "最多 9 张图片");
    if (media_type == 2 && urls.size() != 1) throw api::ApiError(api::code::kBadRequest, "视频动态只能有一个视频");
    // Text or at least one address is enough; only a post with neither is refused. edit_feed keeps
    // the same rule when the text is cleared.
    if (content.empty() && urls.empty()) throw api::ApiError(api::code::kBadRequest, "动态内容不能为空");
    const Audience audience = read_audience(b);
    OJson out;
    std::vector<std::string> recipients;
    std::string push;
    s.db.write([&](SQLite::Database& db) {
        // The time is taken once, so created_at, updated_at and the createTime in the push are all
        // equal.
        const auto now = s.auth.now();
        OJson uid_list = audience.uids;
        // A media type of 0 is settled by the addresses: three addresses without a type are stored
        // as 1, a text-only post as 0. A given 1 or 2 is stored as it is.
        store::execute(db, "INSERT INTO feeds (uid, content, media_type, urls, permission, uid_list, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       ctx.uid(), content, media_type ? media_type : (urls.empty() ? 0 : 1), urls.dump(), audience.permission,
                       uid_list.dump(), now, now);
        // Must be read before anything else is inserted on this connection, since it reports only
        // the latest insert.
        const std::int64_t id = db.getLastInsertRowid();
        // The new row is read back through feed_json so that the reply has the same shape as an
        // entry of feed_list. No visibility test is needed because the caller is the author.
        SQLite::Statement q(db, std::string("SELECT ") + kFeedColumns + " FROM feeds f WHERE f.id = ?");
        q.bind(1, id);
        q.executeStep();
        out = feed_json(db, q, ctx.uid());
        recipients = audience_of(db, id, ctx.uid());
        // Friends get a short summary without the audience list. The name and avatar are reused
        // from the reply already built.
        push = OJson{{"feedId", std::to_string(id)}, {"uid", ctx.uid()}, {"userName", out["userName"]},
                     {"userAvatar", out["userAvatar"]}, {"content", content}, {"createTime", now}}
                   .dump();
    });
    // Sent after the write has returned, so an exception inside it means nobody hears of the post.
    s.push.to_users(recipients, "feedSendMsg", push);
    return api::success_response(out);
}

// POST im/feed/list {pageSize, cursor (the last id of the previous page, empty at first), uid?}
http::Response feed_list(Services& s, api::Context& ctx) {
    const Json& b = ctx.body();
    const auto page_size = api::optional_int(b, "pageSize", 1, 100).value_or(10);
    const std::string cursor = api::optional_string(b, "cursor").value_or("");
    // With no cursor the bound is the largest 64-bit value, so the first page begins at the newest
    // post. Later pages take ids below the cursor, so posts added in the meantime don't shift
    // them.
    std::int64_t before = INT64_MAX;
    if (!cursor.empty()) {
        try {
            before = std::stoll(cursor);
        } catch (const std::exception&) {
            throw api::ApiError(api::code::kBadRequest, "malformed cursor \"" + cursor + "\"");
        }
    }
    // Without a uid this stays empty and is bound as null, which switches off the author filter
    // through ?3 IS NULL.
    const auto only = api::optional_string(b, "uid");
    OJson list = OJson::array();
    s.db.read([&](SQLite::Database& db) {
        // Visibility is tested inside the query, before LIMIT. Hidden posts therefore don't use up
        // places on a page, and a short page really means the end.
        SQLite::Statement q(db, std::string("SELECT ") + kFeedColumns + " FROM feeds f WHERE " + kVisible +
                                    " AND f.id < ?2 AND (?3 IS NULL OR f.uid = ?3) ORDER BY f.id DESC LIMIT ?4");
        store::bind_all(q, ctx.uid(), before, only, page_size);
        while (q.executeStep()) list.push_back(feed_json(db, q, ctx.uid()));
    });
    // A full page is never reported as the last. With 20 visible posts and a page size of 10, two
    // full pages come first, then an empty one with isLast true. Since the page size is at least
    // 1, list.back() is reached only when the list has an entry.
    const bool last = static_cast<std::int64_t>(list.size()) < page_size;
    return api::success_response(OJson{{"cursor", last ? OJson("") : OJson(list.back()["id"])}, {"isLast", last}, {"list", list}});
}

// Returns one post in the same form as the list does. post_author throws first if the caller may
// not see it, so the query after it needs no visibility condition and can count on a row.
http::Response feed_detail(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    OJson out;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        SQLite::Statement q(db, std::string("SELECT ") + kFeedColumns + " FROM feeds f WHERE f.id = ?");
        q.bind(1, id);
        q.executeStep();
        out = feed_json(db, q, ctx.uid());
    });
    return api::success_response(out);
}

// Reads feedId from the request and returns it only if the caller wrote the post. A post the
// caller can't see is reported as not found, a visible one by someone else as forbidden. It needs
// the open database, so it is called inside the read or write callback.
std::int64_t own_feed(SQLite::Database& db, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    if (post_author(db, id, ctx.uid()) != ctx.uid()) throw api::ApiError(api::code::kForbidden, "只能修改自己的动态");
    return id;
}

// POST im/feed/edit {feedId, content, permission?, uidList?}
http::Response edit_feed(Services& s, api::Context& ctx) {
    const Json& b = ctx.body();
    const std::string content = api::required_string(b, "content");
    if (content.size() > kMaxContent) throw api::ApiError(api::code::kBadRequest, "内容不能超过 5000 字节");
    // read_audience answers "open" when no permission was sent. Without this flag, editing only
    // the text of a restricted post would open it to all friends.
    const bool audience_given = b.contains("permission") && !b["permission"].is_null();
    const Audience audience = read_audience(b);
    s.db.write([&](SQLite::Database& db) {
        const std::int64_t id = own_feed(db, ctx);
        // The text may be cleared only while the post has addresses. The comparison with "[]"
        // works because push_feed stores an empty array in exactly that compact form.
        if (content.empty()) {
            SQLite::Statement q(db, "SELECT urls FROM feeds WHERE id = ?");
            q.bind(1, id);
            q.executeStep();
            if (q.getColumn(0).getString() == "[]") throw api::ApiError(api::code::kBadRequest, "动态内容不能为空");
        }
        // Content is required, so updated_at moves on every successful edit, even one meant only
        // for the audience. The creation time, media type and addresses stay as they were.
        store::execute(db, "UPDATE feeds SET content = ?, updated_at = ? WHERE id = ?", content, s.auth.now(), id);
        // Permission and list are replaced together, because the same uids mean the opposite under
        // "partVisible" and "notAnyone".
        if (audience_given)
            store::execute(db, "UPDATE feeds SET permission = ?, uid_list = ? WHERE id = ?", audience.permission,
                           OJson(audience.uids).dump(), id);
    });
    return api::success_response(Json(true));
}

// Only the author gets past own_feed. The likes and comments point to the post by feed_id, so they
// are removed before the post itself and none are left without one.
http::Response delete_feed(Services& s, api::Context& ctx) {
    s.db.write([&](SQLite::Database& db) {
        const std::int64_t id = own_feed(db, ctx);
        store::execute(db, "DELETE FROM feed_likes WHERE feed_id = ?", id);
        store::execute(db, "DELETE FROM feed_comments WHERE feed_id = ?", id);
        store::execute(db, "DELETE FROM feeds WHERE id = ?", id);
    });
    return api::success_response(Json(true));
}

// Restricted to the author through own_feed, in line with feed_json, which leaves uidList out for
// other viewers.
http::Response feed_permission(Services& s, api::Context& ctx) {
    OJson out;
    s.db.read([&](SQLite::Database& db) {
        const std::int64_t id = own_feed(db, ctx);
        SQLite::Statement q(db, "SELECT permission, uid_list FROM feeds WHERE id = ?");
        q.bind(1, id);
        q.executeStep();
        out = {{"permission", q.getColumn(0).getString()}, {"uidList", OJson::parse(q.getColumn(1).getString(), nullptr, false)}};
    });
    return api::success_response(out);
}

// What the author hears of someone else's like or comment.
std::string notice(SQLite::Database& db, std::int64_t feed_id, const std::string& operator_uid, std::int64_t now) {
    // The caller must have run post_author for this post, as the step's result isn't tested here.
    // The JSON text returned is parsed again by like_toggle and comment_add, which add fields of
    // their own.
    SQLite::Statement q(db, "SELECT content FROM feeds WHERE id = ?");
    q.bind(1, feed_id);
    q.executeStep();
    const Person p = person(db, operator_uid);
    return OJson{{"feedId", std::to_string(feed_id)}, {"feedContent", q.getColumn(0).getString()},
                 {"operatorUid", operator_uid},       {"operatorName", p.name},
                 {"operatorAvatar", p.avatar},        {"createTime", now}}
        .dump();
}

// POST im/feed/like/toggle {feedId} → {hasLiked, likeCount}
http::Response like_toggle(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    bool liked = false;
    std::int64_t count = 0;
    std::string author, push;
    s.db.write([&](SQLite::Database& db) {
        author = post_author(db, id, ctx.uid());
        const auto now = s.auth.now();
        // The delete doubles as the test: if no row was removed, there was no like yet and one is
        // added. With three likes from others, a first call removes 0, inserts and counts 4; a
        // second removes 1 and counts 3.
        if (store::execute(db, "DELETE FROM feed_likes WHERE feed_id = ? AND uid = ?", id, ctx.uid()) == 0) {
            store::execute(db, "INSERT INTO feed_likes (feed_id, uid, created_at) VALUES (?, ?, ?)", id, ctx.uid(), now);
            liked = true;
        }
        // Counted after the change and within the same write, so likeCount agrees with hasLiked.
        SQLite::Statement q(db, "SELECT COUNT(*) FROM feed_likes WHERE feed_id = ?");
        q.bind(1, id);
        q.executeStep();
        count = q.getColumn(0).getInt64();
        OJson n = OJson::parse(notice(db, id, ctx.uid(), now));
        // Withdrawing a like also notifies the author. The key is present only then, so a receiver
        // tells the two apart by its presence.
        if (!liked) n["isUnlike"] = true;
        push = n.dump();
    });
    // Nobody is notified of their own like, and the push waits until the write has succeeded.
    if (author != ctx.uid()) s.push.to_user(author, "feedNotify", push);
    return api::success_response(OJson{{"hasLiked", liked}, {"likeCount", count}});
}

// The likes are returned whole, without paging, once post_author has let the caller through.
http::Response like_list(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    OJson out;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        out = likes_of(db, id);
    });
    return api::success_response(out);
}

// Serves both the like count and the comment count. A table name can't be bound as a parameter, so
// it is joined into the SQL; callers must pass a fixed literal, as the two routes below do, and
// never request data.
http::Response count_of(Services& s, api::Context& ctx, const char* table) {
    const std::int64_t id = request_id(ctx, "feedId");
    std::int64_t n = 0;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        SQLite::Statement q(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE feed_id = ?");
        q.bind(1, id);
        q.executeStep();
        n = q.getColumn(0).getInt64();
    });
    return api::success_response(Json(n));
}

// Tells whether the caller has liked the post. Only the existence of a row matters, so the result
// of the step is the answer and no column is read.
http::Response has_liked(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    bool liked = false;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        SQLite::Statement q(db, "SELECT 1 FROM feed_likes WHERE feed_id = ? AND uid = ?");
        store::bind_all(q, id, ctx.uid());
        liked = q.executeStep();
    });
    return api::success_response(Json(liked));
}

// POST im/feed/comment/add {feedId, content, replyUid?}
http::Response comment_add(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    const std::string content = api::required_string(ctx.body(), "content");
    if (content.empty()) throw api::ApiError(api::code::kBadRequest, "评论不能为空");
    if (content.size() > kMaxComment) throw api::ApiError(api::code::kBadRequest, "评论不能超过 1000 字节");
    std::optional<std::string> reply = api::optional_string(ctx.body(), "replyUid");
    // replyUid is tried as text first and then as a numeric id, which is turned into the same
    // decimal form that uids have in the tables.
    if (!reply) {
        if (auto n = api::optional_id(ctx.body(), "replyUid")) reply = std::to_string(*n);
    }
    OJson out;
    std::string author, push;
    s.db.write([&](SQLite::Database& db) {
        author = post_author(db, id, ctx.uid());
        // Checked before the insert, so a reply to an unknown user leaves no comment behind.
        if (reply && !store::find_user(db, *reply)) throw api::ApiError(api::code::kNotFound, "回复的用户不存在");
        const auto now = s.auth.now();
        store::execute(db, "INSERT INTO feed_comments (feed_id, uid, reply_uid, content, created_at) VALUES (?, ?, ?, ?, ?)",
                       id, ctx.uid(), reply, content, now);
        // Taken before any other insert, and as text because comments_of gives its ids as strings.
        const std::string comment_id = std::to_string(db.getLastInsertRowid());
        // The new comment is picked out of the full list so that the reply has exactly the form
        // the list endpoints use, names included.
        for (auto& c : comments_of(db, id))
            if (c["id"] == comment_id) out = c;
        OJson n = OJson::parse(notice(db, id, ctx.uid(), now));
        // The text goes out under both keys with the same value; dropping either changes what
        // receivers of "feedNotify" get.
        n["comment"] = content;
        n["commentContent"] = content;
        push = n.dump();
    });
    if (author != ctx.uid()) s.push.to_user(author, "feedNotify", push);
    return api::success_response(out);
}

// POST im/feed/comment/delete {commentId}: the comment's writer or the post's author.
http::Response comment_delete(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "commentId");
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT c.uid, c.feed_id FROM feed_comments c WHERE c.id = ?");
        q.bind(1, id);
        if (!q.executeStep()) throw api::ApiError(api::code::kNotFound, "评论不存在");
        const std::string writer = q.getColumn(0).getString();
        // The request names only the comment, so the post comes from the comment's row. The
        // visibility check applies to the writer as well: someone who can no longer see the post
        // gets not found.
        const std::string author = post_author(db, q.getColumn(1).getInt64(), ctx.uid());
        // Either role is enough: the writer may delete under anyone's post, and the author may
        // delete anyone's comment under their own.
        if (writer != ctx.uid() && author != ctx.uid()) throw api::ApiError(api::code::kForbidden, "不能删除别人的评论");
        store::execute(db, "DELETE FROM feed_comments WHERE id = ?", id);
    });
    return api::success_response(Json(true));
}

// Returns all comments in one reply, oldest first; comment_page offers the same list in pieces.
http::Response comment_all(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    OJson out;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        out = comments_of(db, id);
    });
    return api::success_response(out);
}

// POST im/feed/comment/list {feedId, pageNo, pageSize} → {list, total}
http::Response comment_page(Services& s, api::Context& ctx) {
    const std::int64_t id = request_id(ctx, "feedId");
    const auto page = page_request(ctx);
    OJson all;
    s.db.read([&](SQLite::Database& db) {
        post_author(db, id, ctx.uid());
        // The whole list is loaded and then cut, which also gives the total without a second
        // query.
        all = comments_of(db, id);
    });
    OJson list = OJson::array();
    // With 25 comments, an offset of 20 and a page size of 10, indexes 20 to 24 are returned. An
    // offset past the end gives an empty list, while the total stays 25.
    for (std::size_t i = page.offset(); i < all.size() && list.size() < static_cast<std::size_t>(page.page_size); ++i)
        list.push_back(all[i]);
    return api::success_response(OJson{{"list", list}, {"total", all.size()}});
}

}  // namespace

// Binds each path to its handler. Handlers take the services and the request context; count_of
// needs a table name as well, so its two routes wrap it in lambdas that supply the literal.
void add_feed_routes(api::Router& router, Services& s) {
    UserRoutes add{router, s};
    add("POST", "im/feed/pushFeed", push_feed);
    add("POST", "im/feed/list", feed_list);
    add("GET", "im/feed/detail", feed_detail);
    add("POST", "im/feed/edit", edit_feed);
    add("POST", "im/feed/del", delete_feed);
    add("GET", "im/feed/getFeedPermission", feed_permission);
    add("POST", "im/feed/like/toggle", like_toggle);
    add("GET", "im/feed/like/list", like_list);
    add("GET", "im/feed/like/count", [](Services& s, api::Context& c) { return count_of(s, c, "feed_likes"); });
    add("GET", "im/feed/like/hasLiked", has_liked);
    add("POST", "im/feed/comment/add", comment_add);
    add("POST", "im/feed/comment/delete", comment_delete);
    add("POST", "im/feed/comment/list", comment_page);
    add("GET", "im/feed/comment/all", comment_all);
    add("GET", "im/feed/comment/count", [](Services& s, api::Context& c) { return count_of(s, c, "feed_comments"); });
}

}  // namespace veko::devserver::routes
