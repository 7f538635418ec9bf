/*
 * Puts a new mark count, and where due the user's own flag, into the cached copies of one message.
 * save_message_mark finds the accounts that hold a copy and runs mark_one for each in its own
 * transaction, committing before it goes on to the next. mark_one reads the stored marks text,
 * changes one entry and writes the whole text back.
 */
#include "command/message_mark_command.h"

#include <fmt/format.h>

#include "command/message_records.h"
#include "database/db.h"
#include "entity/entity.h"
#include "log/log.h"
#include "repository/im_message_repository.h"

namespace veko {
namespace {

namespace repo = repository::im_message_repository;

constexpr const char* kTarget = "veko_app_lib::command::message_mark_command";
constexpr std::uint8_t kActUnmark = 2;

CResult<void> mark_one(db::Executor& tx, const ChatMessageMarkReq& data, const std::string& login_uid) {
    auto row = tx.fetch_optional("SELECT message_marks FROM im_message WHERE id = ? AND login_uid = ? LIMIT 1",
                                 {data.msg_id, login_uid});
    if (!row) return unexpected(CommonError(std::move(row).error()));
    if (!*row) return {};  // deleted meanwhile
    auto text = (*row)->get_opt_text("message_marks");
    if (!text) return unexpected(CommonError(std::move(text).error()));
    if (!*text) return {};

    auto parsed = entity::parse_json_rejecting_duplicate_keys(**text);
    json_read::R<MessageMarks> marks =
        parsed ? read_message_marks(*parsed) : json_read::R<MessageMarks>(unexpected(parsed.error()));
    if (!marks) return unexpected(CommonError::wrap("Failed to parse message marks", marks.error()));

    // The user's own action sets or clears the user's flag; someone else's mark changes only the
    // count, since it says nothing about whether this user marked the message.
    MessageMark& mark = (*marks)[std::to_string(data.mark_type)];
    // The count replaces the old one instead of adding to it, so the same request applied twice
    // leaves the same result. With markType 1, markCount 4 and actType 2 from u1, u1's copy ends
    // at 4 with the flag off, and u2's copy at 4 with its flag as it was.
    mark.count = data.mark_count;
    if (data.uid == login_uid) mark.user_marked = data.act_type != kActUnmark;
    auto written = tx.execute("UPDATE im_message SET message_marks = ? WHERE id = ? AND login_uid = ?",
                              {repo::serialize_message_marks(*marks), data.msg_id, login_uid});
    if (!written) return unexpected(CommonError(std::move(written).error()));
    return {};
}

}  // namespace

json_read::R<ChatMessageMarkReq> read_chat_message_mark_req(const Json& value) {
    // In the array form each read takes the next element, so the reads below must stay in this
    // order and match the 5 given here; a sixth would run past the end.
    RecordReader r(value, "struct ChatMessageMarkReq", 5);
    ChatMessageMarkReq req;
    req.msg_id = r.required<std::string>("msgId", json_read::as_string);
    req.mark_type = r.required<std::int32_t>("markType", json_read::as_i32);
    req.act_type = r.required<std::uint8_t>("actType", json_read::as_u8);
    req.uid = r.required<std::string>("uid", json_read::as_string);
    req.mark_count = r.required<std::uint32_t>("markCount", json_read::as_u32);
    if (!r.ok()) return unexpected(r.error());
    return req;
}

CommandResult save_message_mark(AppData& app_data, const ChatMessageMarkReq& data) {
    auto conn = app_data.db_conn->read();
    auto failed = [](const CommonError& e) -> CommandResult {
        VK_ERROR(kTarget, "Failed to save message mark: {}", e.display());
        return command_error(e);
    };

    // With no cached copy the list is empty, the loop does nothing and the call still succeeds
    // with null.
    auto owners = (*conn)->fetch_all("SELECT login_uid FROM im_message WHERE id = ?", {data.msg_id});
    if (!owners) return failed(CommonError(std::move(owners).error()));
    for (const auto& owner : *owners) {
        auto login_uid = owner.get<std::string>("login_uid");
        if (!login_uid) return failed(CommonError(std::move(login_uid).error()));
        auto tx = (*conn)->begin();
        if (!tx) return failed(CommonError(std::move(tx).error()));
        // A failure returns before this copy's commit and skips the accounts after it, while
        // copies committed earlier keep the new count.
        if (auto marked = mark_one(*tx, data, *login_uid); !marked) return failed(marked.error());
        if (auto committed = tx->commit(); !committed) return failed(CommonError(std::move(committed).error()));
    }
    VK_INFO(kTarget, "消息标记保存成功，消息ID: {}, 标记类型: {}", data.msg_id, data.mark_type);
    return OrderedJson(nullptr);
}

}  // namespace veko
