/*
 * Turns the signed-in user's cached file and video messages into the file manager's JSON.
 * query_files chooses the room filter from the navigation type, query_file_messages reads the
 * rows, and build_file_query_response passes each row through message_to_file_info before grouping
 * the results. The stages are tied together by one text format: local_time_text writes the upload
 * time, the grouping parses it back into a day, and the sort compares it as plain text. Nothing is
 * kept between calls; the session's uid and the shared connection are read afresh each time.
 */
#include "command/file_manager_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <unordered_set>

#include "command/message_records.h"
#include "common/decimal.h"
#include "database/db.h"
#include "entity/entity.h"
#include "log/log.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
namespace message = entity::im_message;
using repo::MessageRow;

constexpr const char* kTarget = "veko_app_lib::command::file_manager_command";
// These two values also stand as literals in the SQL of query_file_messages, so a change here has
// to be made there too.
constexpr std::uint8_t kFileType = 4;
constexpr std::uint8_t kVideoType = 6;
// Serves both as an upload time and as a group label. It must not parse as a date, because the
// failed parse is what sends an entry to the unknown group.
constexpr const char* kUnknownTime = "未知时间";

// The body members a keyword is looked for in, before the whole body text.
constexpr const char* kKeywordPaths[] = {"$.fileName",     "$.file_name",    "$.name",   "$.originalFileName",
                                         "$.originalName", "$.original_name", "$.title",  "$.fileTitle",
                                         "$.url",          "$.downloadUrl",   "$.content"};

// The file and video messages of the user, newest first, one page; each with its stored
// thumbnail path.
CResult<std::vector<MessageRow>> query_file_messages(db::Executor& db, const std::string& uid,
                                                     const std::optional<std::string>& room,
                                                     const std::optional<std::string>& keyword, std::uint32_t page,
                                                     std::uint32_t page_size) {
    // Conditions and parameters grow side by side: each `?` added to the text needs its value
    // appended at the same point, since binding goes by position.
    std::string where = "WHERE login_uid = ?";
    db::Params params{uid};
    if (room) {
        where += " AND room_id = ?";
        params.emplace_back(*room);
    }
    // The two types in the words of the cache's partial index of file messages.
    where += " AND (message_type = 4 OR message_type = 6)";
    if (keyword) {
        // A keyword of nothing but spaces adds no condition, so it gives the same page as no
        // keyword. Otherwise " Report " becomes the pattern "%report%", matched against lowered
        // text.
        std::string kw = repo::trim_unicode_space(*keyword);
        if (!kw.empty()) {
            const std::string pattern = "%" + repo::unicode_lower(kw) + "%";
            where += " AND (";
            // The pattern is bound once per path and once more for the whole body, 12 times for
            // the 11 paths. Each path term ends in OR, so the body term has to come last to close
            // the bracket.
            for (const char* path : kKeywordPaths) {
                where += "LOWER(" + repo::body_member_sql(path) + ") LIKE ? OR ";
                params.emplace_back(pattern);
            }
            where += "LOWER(body) LIKE ?)";
            params.emplace_back(pattern);
        }
    }
    // Pages 0 and 1 both skip nothing; page 3 of size 20 skips 40 rows. The 64-bit type set by max
    // keeps the product of two 32-bit values from wrapping.
    const std::uint64_t skip = (std::max<std::uint64_t>(page, 1) - 1) * page_size;
    where += " ORDER BY send_time DESC LIMIT ? OFFSET ?";
    params.emplace_back(page_size);
    params.emplace_back(skip);

    auto found = entity::find<message::Entity>(db, where, params);
    if (!found) return unexpected(CommonError::wrap("查询文件消息失败", found.error()));
    auto paired = repo::query_thumbnail_path(db, std::move(*found));
    if (!paired) return unexpected(CommonError(std::move(paired).error()));
    return std::move(*paired);
}

// The pointer refers into `body` and is valid only while that is alive and unchanged. A body that
// is an array or a bare value simply has no members; a member holding JSON null is still found,
// and the typed readers below turn it down.
const Json* member(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& body, const char* key) {
    const Json* v = member(body, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A size member: an integer number (one past the signed range saturates) or a decimal text.
std::optional<std::int64_t> size_member(const Json& body, const char* key) {
    const Json* v = member(body, key);
    if (!v) return std::nullopt;
    // Has to come before the signed test: is_number_integer is also true for unsigned values, and
    // reading a huge one as signed would lose its value.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_string()) return parse_decimal<std::int64_t>(repo::trim_unicode_space(v->get_ref<const std::string&>()));
    return std::nullopt;
}

// Milliseconds are cut to whole seconds, so 1500 becomes second 1. The zero-padded fields run from
// year to second, which lets a text comparison order times correctly.
std::string local_time_text(std::int64_t send_time_ms) {
    const std::time_t seconds = static_cast<std::time_t>(send_time_ms / 1000);
    std::tm tm{};
    if (!localtime_r(&seconds, &tm)) return kUnknownTime;
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return kUnknownTime;
    return buf;
}

std::tm local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

std::string format_day(const std::tm& day, const char* pattern) {
    char buf[64];
    return std::strftime(buf, sizeof buf, pattern, &day) ? std::string(buf) : std::string();
}

// Holds the raw tm values, so the year counts from 1900 and the month from 0: 5 March 2024 is
// {124, 2, 5}. Comparing year, then month, then day gives calendar order in the map.
struct DayKey {
    int year, mon, mday;
    bool operator<(const DayKey& o) const { return std::tie(year, mon, mday) < std::tie(o.year, o.mon, o.mday); }
};

// Newest first. Entries of the same second keep the order they arrived in, which is why the sort
// is stable. Every entry must already hold `uploadTime` as a string.
void sort_file_entries(std::vector<OrderedJson>& files) {
    std::stable_sort(files.begin(), files.end(), [](const OrderedJson& a, const OrderedJson& b) {
        return a["uploadTime"].get_ref<const std::string&>() > b["uploadTime"].get_ref<const std::string&>();
    });
}

OrderedJson navigation_item(const char* key, const char* label, const char* icon, bool active) {
    OrderedJson item = OrderedJson::object();
    item["key"] = key;
    item["label"] = label;
    item["icon"] = icon;
    item["active"] = active;
    return item;
}

}  // namespace

json_read::R<FileQueryParam> read_file_query_param(const Json& value) {
    RecordReader r(value, "struct FileQueryParam", 6);
    FileQueryParam p;
    p.navigation_type = r.required<std::string>("navigationType", json_read::as_string);
    p.selected_user = r.optional<std::string>("selectedUser", json_read::as_string);
    p.search_keyword = r.optional<std::string>("searchKeyword", json_read::as_string);
    p.room_id = r.optional<std::string>("roomId", json_read::as_string);
    p.page = r.required<std::uint32_t>("page", json_read::as_u32);
    p.page_size = r.required<std::uint32_t>("pageSize", json_read::as_u32);
    // Errors are checked once, after all members were read, so `p` means nothing until this
    // passes.
    if (!r.ok()) return unexpected(r.error());
    return p;
}

// The keys are the navigation types query_files compares against; renaming one here without the
// other makes that entry answer with an error.
CommandResult get_navigation_items() {
    OrderedJson items = OrderedJson::array();
    items.push_back(navigation_item("myFiles", "我的文件", "file", true));
    items.push_back(navigation_item("senders", "发送人", "avatar", false));
    items.push_back(navigation_item("sessions", "会话", "message", false));
    items.push_back(navigation_item("groups", "群聊", "peoples", false));
    return items;
}

std::string format_display_date(const std::tm& day, const std::tm& today) {
    if (day.tm_year == today.tm_year && day.tm_mon == today.tm_mon && day.tm_mday == today.tm_mday) return "今天";
    // mktime normalises the reduced day: 1 March becomes day 0 and then the last of February, and
    // 1 January becomes 31 December of the year before. As this is tested before the year, that 31
    // December is labelled "昨天" rather than with its full date.
    std::tm yesterday = today;
    yesterday.tm_mday -= 1;
    yesterday.tm_hour = 12;  // away from a daylight-saving change at midnight
    yesterday.tm_isdst = -1;
    std::mktime(&yesterday);
    if (day.tm_year == yesterday.tm_year && day.tm_mon == yesterday.tm_mon && day.tm_mday == yesterday.tm_mday)
        return "昨天";
    if (day.tm_year == today.tm_year) return format_day(day, "%m月%d日");
    return format_day(day, "%Y年%m月%d日");
}

std::optional<OrderedJson> message_to_file_info(const MessageRow& row) {
    const auto& m = row.model;
    if (!m.body) {
        VK_INFO(kTarget, "消息体为空");
        VK_INFO(kTarget, "无法转换消息为文件信息");
        return std::nullopt;
    }
    // A body that fails to parse costs only this one message; the caller skips it and the rest of
    // the page is still answered.
    Json body;
    try {
        body = Json::parse(*m.body);
    } catch (const Json::exception& e) {
        VK_INFO(kTarget, "消息体不是有效的 JSON 格式，跳过: {}", e.what());
        VK_INFO(kTarget, "无法转换消息为文件信息");
        return std::nullopt;
    }
    // Past this point a message that is not a file is a video, which the fallback name and the
    // `fileType` choice below rely on.
    if (m.message_type != kFileType && m.message_type != kVideoType) return std::nullopt;

    std::string file_name;
    if (auto name = string_member(body, "fileName")) {
        file_name = std::move(*name);
    } else if (m.message_type == kVideoType) {
        // A video without a `fileName` is named after the last part of its URL, without the query:
        // "/v/clip.mp4?x=1" gives "clip.mp4". A file message gets no such fallback and is dropped.
        auto url = string_member(body, "url");
        if (!url) return std::nullopt;
        auto slash = url->rfind('/');
        std::string last = slash == std::string::npos ? *url : url->substr(slash + 1);
        file_name = last.substr(0, last.find('?'));
    } else {
        return std::nullopt;
    }

    std::int64_t file_size = 0;
    // `size` is consulted only when `fileSize` is absent or unreadable; with neither, the size is
    // 0.
    if (auto size = size_member(body, "fileSize")) file_size = *size;
    else if (auto other = size_member(body, "size")) file_size = *other;

    OrderedJson sender = OrderedJson::object();
    sender["id"] = m.uid;
    sender["name"] = m.nickname.value_or("未知用户");
    sender["avatar"] = "/avatars/default.jpg";
    sender["isOnline"] = nullptr;

    std::optional<std::string> download = string_member(body, "url");
    if (!download) download = string_member(body, "downloadUrl");
    // The stored thumbnail path wins over the URL the message body carries.
    std::optional<std::string> thumbnail = row.thumbnail_path;
    if (!thumbnail) thumbnail = string_member(body, "thumbnailUrl");

    OrderedJson info = OrderedJson::object();
    info["id"] = m.id;
    info["fileName"] = file_name;
    info["fileSize"] = file_size;
    info["fileType"] = m.message_type == kFileType ? "file" : "video";
    // A message without a send time counts as time 0, so it is dated by the epoch and not put
    // among the unknown ones.
    info["uploadTime"] = local_time_text(m.send_time.value_or(0));
    info["sender"] = std::move(sender);
    info["downloadUrl"] = download ? OrderedJson(*download) : OrderedJson(nullptr);
    info["isDownloaded"] = false;
    info["status"] = "completed";
    info["thumbnailUrl"] = thumbnail ? OrderedJson(*thumbnail) : OrderedJson(nullptr);
    return info;
}

OrderedJson build_file_query_response(const std::vector<MessageRow>& rows, std::uint32_t page, std::uint32_t page_size) {
    // Keeps senders in order of first appearance, since the map alone would list them by id.
    std::vector<std::string> sender_order;
    std::map<std::string, OrderedJson> senders;
    std::map<DayKey, std::vector<OrderedJson>> days;
    std::vector<OrderedJson> unknown;

    for (const auto& row : rows) {
        auto info = message_to_file_info(row);
        if (!info) continue;
        const std::string& sender_id = (*info)["sender"]["id"].get_ref<const std::string&>();
        if (!senders.count(sender_id)) sender_order.push_back(sender_id);
        // Later rows overwrite earlier ones, so a sender seen under two nicknames is listed with
        // the one from the last row read.
        senders[sender_id] = (*info)["sender"];

        std::tm tm{};
        const std::string& time = (*info)["uploadTime"].get_ref<const std::string&>();
        // The text is already local, so its fields are used as they stand. `sender_id`, `time` and
        // `end` all point into `info`, so it may be moved away only after the last of them was
        // used.
        const char* end = strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        if (end && *end == '\0') days[DayKey{tm.tm_year, tm.tm_mon, tm.tm_mday}].push_back(std::move(*info));
        else unknown.push_back(std::move(*info));
    }

    // Taken once, so all groups of an answer are labelled against the same date even if midnight
    // passes meanwhile.
    const std::tm today = local_today();
    OrderedJson groups = OrderedJson::array();
    // The map ascends, so walking it backwards puts the newest day first; the unknown group is
    // appended after all dated ones.
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        std::tm day{};
        day.tm_year = it->first.year;
        day.tm_mon = it->first.mon;
        day.tm_mday = it->first.mday;
        sort_file_entries(it->second);
        OrderedJson group = OrderedJson::object();
        group["date"] = format_day(day, "%Y-%m-%d");
        group["displayDate"] = format_display_date(day, today);
        group["files"] = std::move(it->second);
        groups.push_back(std::move(group));
    }
    if (!unknown.empty()) {
        sort_file_entries(unknown);
        OrderedJson group = OrderedJson::object();
        group["date"] = "unknown";
        group["displayDate"] = kUnknownTime;
        group["files"] = std::move(unknown);
        groups.push_back(std::move(group));
    }

    OrderedJson users = OrderedJson::array();
    for (const auto& id : sender_order) users.push_back(senders[id]);

    OrderedJson out = OrderedJson::object();
    out["timeGroupedFiles"] = std::move(groups);
    out["userList"] = std::move(users);
    // With a page size of 20, 20 rows give true even if 3 of them were dropped above, and 19 give
    // false. A last page that is exactly full also gives true, and the next one then comes back
    // empty.
    out["hasMore"] = rows.size() >= page_size;
    out["currentPage"] = page;
    return out;
}

CommandResult query_files(AppData& app_data, const FileQueryParam& param) {
    // The uid is copied and the session lock released within this statement, so it is not held
    // while waiting for the connection.
    const std::string uid = app_data.session->lock()->uid;
    // Held until the answer is built. A database switch needs the write lock, so it cannot replace
    // the connection between the queries below.
    auto conn = app_data.db_conn->read();
    db::Executor& db = **conn;

    auto files_of = [&](const std::optional<std::string>& room) {
        return query_file_messages(db, uid, room, param.search_keyword, param.page, param.page_size);
    };

    std::vector<MessageRow> rows;
    const std::string& nav = param.navigation_type;
    if (nav == "myFiles" || (nav == "senders" && !param.selected_user)) {
        auto found = files_of(std::nullopt);
        if (!found) return command_error(found.error());
        rows = std::move(*found);
    } else if (nav == "senders") {
        auto sent = db.fetch_all("SELECT DISTINCT room_id FROM im_message WHERE login_uid = ? AND uid = ?",
                                 {uid, *param.selected_user});
        if (!sent) return unexpected("查询联系人消息失败: " + sent.error().text);
        for (const auto& r : *sent) {
            auto room = r.get<std::string>("room_id");
            if (!room) return unexpected("查询联系人消息失败: " + room.error().text);
            auto found = files_of(*room);
            if (!found) return command_error(found.error());
            // Rows are appended room by room, so they are no longer newest first overall; the day
            // grouping and the sort inside each day restore that order.
            std::move(found->begin(), found->end(), std::back_inserter(rows));
        }
    } else if (nav == "sessions" || nav == "groups") {
        // Both views behave alike, and without a `room_id` they read across all rooms, as
        // "myFiles" does.
        auto found = files_of(param.room_id);
        if (!found) return command_error(found.error());
        rows = std::move(*found);
    } else {
        return unexpected(std::string("不支持的导航类型"));
    }
    return build_file_query_response(rows, param.page, param.page_size);
}

}  // namespace veko
