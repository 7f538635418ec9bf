// The user's collected emojis and the map services that location messages use: coordinates,
// an address for a point, and a static map picture drawn here.

#include "api/api_error.h"
#include "api/fields.h"
#include "routes/routes.h"
#include "storage/media_formats.h"
#include "util/crypto.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace veko::devserver::routes {
namespace {

using api::Json;
using OrderedJson = nlohmann::ordered_json;

constexpr int kMaxEmojis = 300;
constexpr std::size_t kMaxUrl = 2048;

// IF NOT EXISTS lets this run at each start without touching stored rows. UNIQUE (uid, url) backs
// up the duplicate check in add_emoji, and AUTOINCREMENT never reuses an id, so ordering by id in
// list_emojis is the order of adding.
void create_tables(store::Database& db) {
    db.write([](SQLite::Database& c) {
        c.exec(R"sql(
CREATE TABLE IF NOT EXISTS user_emojis (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL,
    url TEXT NOT NULL,
    create_time INTEGER NOT NULL,
    UNIQUE (uid, url)
))sql");
    });
}

OrderedJson emoji_json(std::int64_t id, const std::string& url) {
    return {{"id", std::to_string(id)}, {"expressionUrl", url}};
}

http::Response list_emojis(Services& s, api::Context& ctx) {
    OrderedJson list = OrderedJson::array();
    s.db.read([&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT id, url FROM user_emojis WHERE uid = ? ORDER BY id");
        q.bind(1, ctx.uid());
        while (q.executeStep()) list.push_back(emoji_json(q.getColumn(0).getInt64(), q.getColumn(1).getString()));
    });
    return api::success_response(list);
}

bool web_address(const std::string& url) {
    return (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) && url.size() <= kMaxUrl &&
           url.find_first_of(" \t\r\n\"<>") == std::string::npos;
}

// POST im/user/emoji {expressionUrl}
http::Response add_emoji(Services& s, api::Context& ctx) {
    const std::string url = api::required_string(ctx.body(), "expressionUrl");
    if (!web_address(url)) throw api::ApiError(api::code::kBadRequest, "表情地址无效");
    OrderedJson added;
    s.db.write([&](SQLite::Database& db) {
        // One query answers both questions: `url = ?2` is 1 or 0 per row, so the sum counts
        // matches. For a user with no emojis the SUM is NULL, which getInt64 reads as 0.
        SQLite::Statement count(db, "SELECT COUNT(*), SUM(url = ?2) FROM user_emojis WHERE uid = ?1");
        count.bind(1, ctx.uid());
        count.bind(2, url);
        count.executeStep();
        if (count.getColumn(1).getInt64() > 0) throw api::ApiError(api::code::kBadRequest, "该表情已添加");
        // With 299 stored the new one becomes the 300th; with 300 it is refused. A duplicate is
        // reported first, even for a user already at the limit.
        if (count.getColumn(0).getInt64() >= kMaxEmojis) {
            throw api::ApiError(api::code::kBadRequest, "最多只能添加" + std::to_string(kMaxEmojis) + "个表情");
        }
        SQLite::Statement insert(db, "INSERT INTO user_emojis (uid, url, create_time) VALUES (?, ?, ?)");
        insert.bind(1, ctx.uid());
        insert.bind(2, url);
        insert.bind(3, s.auth.now());
        insert.exec();
        added = emoji_json(db.getLastInsertRowid(), url);
    });
    return api::success_response(added);
}

// Looks for the id in the body first, then in the query string. The end-pointer check refuses text
// with a tail, such as "12x", and zero or negative numbers end in the same error as a missing id.
std::int64_t emoji_id(api::Context& ctx) {
    if (auto id = api::optional_id(ctx.body(), "id")) return *id;
    auto text = ctx.request().query_param("id");
    std::int64_t value = 0;
    if (text) {
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec == std::errc() && end == text->data() + text->size() && value > 0) return value;
    }
    throw api::ApiError(api::code::kBadRequest, "missing or invalid `id`");
}

// DELETE im/user/emoji {id}: only the owner's own emoji.
http::Response delete_emoji(Services& s, api::Context& ctx) {
    const std::int64_t id = emoji_id(ctx);
    s.db.write([&](SQLite::Database& db) {
        SQLite::Statement del(db, "DELETE FROM user_emojis WHERE id = ? AND uid = ?");
        del.bind(1, id);
        del.bind(2, ctx.uid());
        // The uid in the WHERE clause means another user's emoji deletes 0 rows and is answered
        // like one that does not exist.
        if (del.exec() == 0) throw api::ApiError(api::code::kNotFound, "表情不存在");
    });
    return api::success_response(Json(true));
}

// Parses the whole parameter as a number within plus or minus `limit`, the limit itself included.
// The isfinite test is needed because from_chars accepts "nan", and a NaN compared with the limit
// is false, so the range test alone would let it through.
double coordinate(api::Context& ctx, std::string_view name, double limit) {
    auto text = ctx.request().query_param(name);
    if (!text) throw api::ApiError(api::code::kBadRequest, "missing query parameter `" + std::string(name) + "`");
    double value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(value) || std::fabs(value) > limit) {
        throw api::ApiError(api::code::kBadRequest, "invalid query parameter `" + std::string(name) + "`");
    }
    return value;
}

// An absent or empty parameter gives the fallback. A value out of range is an error and is not
// clamped: width=40 with a low of 50 is refused.
int bounded(api::Context& ctx, std::string_view name, int fallback, int low, int high) {
    auto text = ctx.request().query_param(name);
    if (!text || text->empty()) return fallback;
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < low || value > high) {
        throw api::ApiError(api::code::kBadRequest, "invalid query parameter `" + std::string(name) + "`");
    }
    return value;
}

// Six decimals: 39.9 becomes "39.900000". The longest coordinate that passes the checks,
// "-180.000000", takes 11 characters of the 32.
std::string fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// A stand-in geocoder: a stable, readable address made from the point itself.
std::string address_of(double lat, double lng) {
    static const char* districts[] = {"东城区", "西城区", "海淀区", "朝阳区", "丰台区", "石景山区"};
    static const char* streets[] = {"长安街", "学院路", "中关村大街", "建国路", "复兴路", "北四环"};
    // Points in the same hundredth of a degree share an address. For 39.905, 116.397 this is 3990
    // * 7 + 11639 * 13 = 179237, which picks district 5, street 2 and number 1 + 137 = 138.
    const auto cell = static_cast<long long>(std::floor(lat * 100) * 7 + std::floor(lng * 100) * 13);
    // The second modulo handles points with a negative cell, since % keeps the sign in C++: -7 % 6
    // is -1, and adding 6 gives index 5.
    const auto pick = [&](int n) { return static_cast<std::size_t>(((cell % n) + n) % n); };
    return std::string("示例市") + districts[pick(6)] + streets[pick(5)] + std::to_string(1 + pick(199)) + "号";
}

http::Response reverse_geocode(api::Context& ctx) {
    const double lat = coordinate(ctx, "lat", 90);
    const double lng = coordinate(ctx, "lng", 180);
    const std::string address = address_of(lat, lng);
    return api::success_response(OrderedJson{{"address", address},
                                             {"formattedAddress", address},
                                             {"lat", lat},
                                             {"lng", lng}});
}

http::Response coord_translate(api::Context& ctx) {
    // The devserver's maps use the same coordinate system as the client's input.
    const double lat = coordinate(ctx, "lat", 90);
    const double lng = coordinate(ctx, "lng", 180);
    return api::success_response(OrderedJson{{"lat", lat}, {"lng", lng}});
}

// A street map around the point: blocks, roads whose places follow the coordinates, and a pin.
http::Response static_map(api::Context& ctx) {
    using storage::media::Canvas;
    const double lat = coordinate(ctx, "lat", 90);
    const double lng = coordinate(ctx, "lng", 180);
    const int width = bounded(ctx, "width", 600, 50, 1280);
    const int height = bounded(ctx, "height", 400, 50, 1280);
    const int zoom = bounded(ctx, "zoom", 18, 1, 20);
    Canvas c(width, height, {236, 234, 226});
    // The grid widens with the zoom: 144 pixels at zoom 18, while zooms 1 to 3 stay at the minimum
    // of 24. It is never zero, which the fmod and the loops below depend on.
    const int spacing = std::max(24, 8 * zoom);
    // Maps a coordinate to a shift from 0 up to, but not including, the spacing. At zoom 18, 2.5
    // scales to 25000 and leaves 88; -2.5 leaves -88, and adding 144 makes it 56.
    const auto offset = [&](double v) {
        const double scaled = v * 10000.0 * zoom / 18.0;
        return static_cast<int>(std::fmod(std::fmod(scaled, spacing) + spacing, spacing));
    };
    const int ox = offset(lng);
    const int oy = offset(lat);
    // Starting at minus the shift puts the first road at or beyond the left edge, so no gap opens
    // there. With a shift of 88 the roads begin at -88, 56, 200 and so on.
    for (int x = -ox; x < width; x += spacing) c.rect(x, 0, spacing / 6, height, {255, 255, 255});
    for (int y = -oy; y < height; y += spacing) c.rect(0, y, width, spacing / 6, {255, 255, 255});
    // The two wide roads move by only a third and a half of the shifts, and the green block after
    // them does not move at all.
    c.rect(0, height * 2 / 3 - oy / 3, width, spacing / 3, {250, 214, 140});
    c.rect(width / 5 + ox / 2, 0, spacing / 4, height, {250, 214, 140});
    c.rect(width * 3 / 5, height / 8, spacing * 2, spacing, {200, 226, 190});
    // The pin is drawn last so that it covers the roads, with its white dot on top. In a 600 by
    // 400 picture the head is centred at (300, 182) and the tip is at (300, 208).
    c.circle(width / 2, height / 2 - 18, 14, {229, 72, 77});
    c.triangle(width / 2 - 11, height / 2 - 10, width / 2 + 11, height / 2 - 10, width / 2, height / 2 + 8, {229, 72, 77});
    c.circle(width / 2, height / 2 - 18, 5, {255, 255, 255});
    const std::string png = storage::media::png(c);
    // The picture travels inside the JSON reply as a data URL, and the coordinates are strings
    // here, whereas the two other map handlers return numbers.
    return api::success_response(OrderedJson{{"dataUrl", "data:image/png;base64," + crypto::base64_encode(png)},
                                             {"lat", fixed(lat)},
                                             {"lng", fixed(lng)}});
}

}  // namespace

// The table is created before the routes are added, so the emoji handlers find it on their first
// request. Those handlers keep a reference to `s`, which must outlive the router; the map handlers
// need no services.
void add_media_routes(api::Router& router, Services& s) {
    create_tables(s.db);
    router.add("GET", "im/user/emoji/list", api::Access::User, [&s](api::Context& ctx) { return list_emojis(s, ctx); });
    router.add("POST", "im/user/emoji", api::Access::User, [&s](api::Context& ctx) { return add_emoji(s, ctx); });
    router.add("DELETE", "im/user/emoji", api::Access::User, [&s](api::Context& ctx) { return delete_emoji(s, ctx); });
    router.add("GET", "system/anyTenant/map/coord/translate", api::Access::User, [](api::Context& ctx) { return coord_translate(ctx); });
    router.add("GET", "system/anyTenant/map/geocoder/reverse", api::Access::User, [](api::Context& ctx) { return reverse_geocode(ctx); });
    router.add("GET", "system/anyTenant/map/static", api::Access::User, [](api::Context& ctx) { return static_map(ctx); });
}

}  // namespace veko::devserver::routes
