/*
 * Answers one page of a room's history from the local database. The parameters become an SQL
 * condition that grows together with a list of bound values; as placeholders are bound by
 * position, each addition to one needs its match in the other, in the same order. A keyword search
 * is offered to the in-memory text index first, and the statement runs when there is no keyword or
 * the index gives no answer. Both paths yield the same models, which then get their thumbnail
 * paths and become response records.
 */
#include "command/chat_history_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command/message_records.h"
#include "database/db.h"
#include "entity/entity.h"
#include "log/log.h"
#include "repository/im_message_repository.h"
#include "repository/message_text_index.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;
namespace text_index = repository::message_text_index;
namespace message = entity::im_message;

constexpr const char* kTarget = "veko_app_lib::command::chat_history_command";
constexpr const char* kRepoTarget = "veko_app_lib::repository::im_message_repository";

json_read::R<DateRange> read_date_range(const Json& value) {
    RecordReader r(value, "struct DateRange", 2);
    DateRange range;
    range.start_time = r.optional<std::int64_t>("startTime", json_read::as_i64);
    range.end_time = r.optional<std::int64_t>("endTime", json_read::as_i64);
    if (!r.ok()) return unexpected(r.error());
    return range;
}

json_read::R<PaginationParam> read_pagination(const Json& value) {
    RecordReader r(value, "struct PaginationParam", 2);
    PaginationParam page;
    page.page = r.required<std::uint32_t>("page", json_read::as_u32);
    page.page_size = r.required<std::uint32_t>("pageSize", json_read::as_u32);
    if (!r.ok()) return unexpected(r.error());
    return page;
}

// An optional value as the log shows it: Some("x") or None.
std::string shown(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// An empty list means no filter by type. An absent category equals neither literal, so it ends up
// there just like an unknown one.
std::vector<std::uint8_t> types_of(const std::optional<std::string>& category) {
    if (category == "file") return {4};
    if (category == "image") return {3, 6};
    return {};
}

std::string shown(const std::vector<std::uint8_t>& types) {
    if (types.empty()) return "None";
    return fmt::format("Some([{}])", fmt::join(types, ", "));
}

}  // namespace

json_read::R<ChatHistoryQueryParam> read_chat_history_query_param(const Json& value) {
    // 6 is the number of values in the array form, and the reads below follow its order. Only the
    // room and the pagination are required.
    RecordReader r(value, "struct ChatHistoryQueryParam", 6);
    ChatHistoryQueryParam p;
    p.room_id = r.required<std::string>("roomId", json_read::as_string);
    p.message_type = r.optional<std::string>("messageType", json_read::as_string);
    p.search_keyword = r.optional<std::string>("searchKeyword", json_read::as_string);
    p.sort_order = r.optional<std::string>("sortOrder", json_read::as_string);
    p.date_range = r.optional<DateRange>("dateRange", read_date_range);
    p.pagination = r.required<PaginationParam>("pagination", read_pagination);
    if (!r.ok()) return unexpected(r.error());
    return p;
}

CommandResult query_chat_history(AppData& app_data, const ChatHistoryQueryParam& param) {
    VK_INFO(kTarget, "查询聊天历史记录 - 房间ID: {}, 消息类型: {}, 搜索关键词: {}, 排序: {}, 页码: {}", param.room_id,
            shown(param.message_type), shown(param.search_keyword), shown(param.sort_order), param.pagination.page);
    // Copies the uid so that the session lock ends with this statement, before the connection lock
    // is taken.
    const std::string uid = app_data.session->lock()->uid;
    const auto types = types_of(param.message_type);
    // An absent sort order also compares unequal to "asc" and so gives newest first.
    const bool descending = param.sort_order != "asc";

    auto failed = [](const CommonError& e) -> CommandResult {
        VK_ERROR(kTarget, "查询聊天历史记录失败: {}", e.display());
        return command_error(e);
    };

    std::vector<repo::MessageRow> rows;
    {
        // Held to the end of the block, so the connection handle cannot be replaced between the
        // search, the statement and the thumbnail lookup. The responses are built after it is
        // released.
        auto conn = app_data.db_conn->read();
        db::Executor& db = **conn;
        VK_INFO(kRepoTarget, "查询聊天历史记录 - 房间: {}, 类型: {}, 关键词: {}", param.room_id, shown(types),
                shown(param.search_keyword));

        std::string condition = "login_uid = ? AND room_id = ?";
        db::Params params{uid, param.room_id};
        if (!types.empty()) {
            // The parentheses are needed because AND binds tighter than OR. For the types 3 and 6
            // this adds " AND (message_type = ? OR message_type = ?)" and two values.
            condition += " AND (";
            for (std::size_t i = 0; i < types.size(); ++i) {
                condition += i ? " OR message_type = ?" : "message_type = ?";
                params.emplace_back(types[i]);
            }
            condition += ")";
        }
        std::string kw;
        if (param.search_keyword) {
            // A keyword of nothing but spaces becomes empty here and is treated as no keyword,
            // both in the condition and in the choice of path below.
            kw = repo::trim_unicode_space(*param.search_keyword);
            if (!kw.empty()) {
                const std::string pattern = "%" + kw + "%";
                condition += " AND (";
                // Each turn ends in OR, which the test of the whole body after the loop completes.
                // For "Hi" the three members are compared with "%Hi%" and the lowered body with
                // "%hi%", so four values are added.
                for (const char* path : {"$.content", "$.fileName", "$.url"}) {
                    condition += repo::body_member_sql(path) + " LIKE ? OR ";
                    params.emplace_back(pattern);
                }
                condition += "LOWER(body) LIKE ?)";
                params.emplace_back("%" + repo::unicode_lower(kw) + "%");
            }
        }
        // Each bound applies on its own and includes its end point: with 100 and 200, messages
        // sent at exactly 100 or 200 are found.
        std::optional<std::int64_t> start_time, end_time;
        if (param.date_range) {
            start_time = param.date_range->start_time;
            end_time = param.date_range->end_time;
        }
        if (start_time) {
            condition += " AND send_time >= ?";
            params.emplace_back(*start_time);
        }
        if (end_time) {
            condition += " AND send_time <= ?";
            params.emplace_back(*end_time);
        }
        // Raising 0 to 1 keeps the subtraction from wrapping around. The 64-bit type keeps the
        // product of two 32-bit values from overflowing. Page 3 with 20 per page skips 40 rows.
        const std::uint64_t page = std::max<std::uint32_t>(param.pagination.page, 1);
        const std::uint64_t offset = (page - 1) * param.pagination.page_size;

        // A keyword search reads the room's texts held in memory, which answer as the statement
        // would; what they cannot answer goes to the statement.
        std::optional<std::vector<message::Model>> found;
        if (!kw.empty()) {
            // Carries the single criteria as well as the finished condition and its values. It is
            // built before the LIMIT and OFFSET values are appended, so params matches condition
            // exactly.
            text_index::KeywordQuery q{uid,     param.room_id, types,     kw,        start_time, end_time,
                                       descending, offset,        param.pagination.page_size, condition, params};
            auto fast = text_index::search(*conn, q);
            // An error ends the command. A success may still hold no list, which leaves found
            // empty and sends the query to the statement; an empty list, by contrast, is a valid
            // answer.
            if (!fast) return failed(CommonError::wrap("查询聊天历史记录失败", fast.error()));
            found = std::move(*fast);
        }
        if (!found) {
            std::string where = "WHERE " + condition;
            where += descending ? " ORDER BY send_time DESC" : " ORDER BY send_time ASC";
            where += " LIMIT ? OFFSET ?";
            // The page size must go in before the offset, matching the order of the last two
            // placeholders.
            params.emplace_back(param.pagination.page_size);
            params.emplace_back(offset);
            auto plain = entity::find<message::Entity>(db, where, params);
            if (!plain) return failed(CommonError::wrap("查询聊天历史记录失败", plain.error()));
            found = std::move(*plain);
        }
        if (kw.empty()) {
            // The history is open: its room's texts are read ahead, so the first keyword is quick too.
            fw::runtime::spawn([pool = db::Connection(*conn), uid, room = param.room_id] {
                // Works on its own copy of the connection handle, so the pool stays alive after
                // the lock above is gone. A failure is only logged, as this page does not depend
                // on it.
                auto held = text_index::hold_room(pool, uid, room);
                if (!held) VK_WARN(kTarget, "读取房间消息文本失败: {}", held.error().text);
            });
        }
        auto paired = repo::query_thumbnail_path(db, std::move(*found));
        if (!paired) return failed(CommonError(std::move(paired).error()));
        rows = std::move(*paired);
    }

    OrderedJson messages = OrderedJson::array();
    const std::size_t count = rows.size();
    for (auto& row : rows) messages.push_back(to_json(repo::build_message_responses(std::move(row))));
    OrderedJson out = OrderedJson::object();
    out["messages"] = std::move(messages);
    // A full page is taken to mean that more may follow. With 40 messages and 20 per page, page 2
    // still answers true, and page 3 comes back empty with false.
    out["hasMore"] = count >= param.pagination.page_size;
    // Repeats the number as requested, so a request for page 0 gets the rows of page 1 but reads 0
    // here.
    out["currentPage"] = param.pagination.page;
    return out;
}

}  // namespace veko
