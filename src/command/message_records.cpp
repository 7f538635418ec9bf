/*
 * Turns chat message records from JSON into typed structs and back into JSON with a fixed member
 * order. Reading goes through RecordReader, which takes each member by key or by position and
 * remembers the first failure; nested records are read by passing one reader function to another,
 * so an inner error travels up to the outermost call. Writing runs the other way through the
 * to_json overloads, with to_ordered_json converting the free-form body. The order of the read
 * calls is part of the format, because the array form has no keys.
 */
#include "command/message_records.h"

#include <fmt/format.h>

#include "entity/entity.h"

namespace veko {
namespace {

using json_read::R;

R<FromUser> read_from_user(const Json& value) {
    // The 2 is the length an array form must have and has to equal the number of reads that
    // follow; a new member needs both changed.
    RecordReader r(value, "struct FromUser", 2);
    FromUser user;
    user.uid = r.required<std::string>("uid", json_read::as_string);
    user.nickname = r.optional<std::string>("nickname", json_read::as_string);
    if (!r.ok()) return unexpected(r.error());
    return user;
}

R<MessageMark> read_message_mark(const Json& value) {
    RecordReader r(value, "struct MessageMark", 2);
    MessageMark mark;
    mark.count = r.required<std::uint32_t>("count", json_read::as_u32);
    mark.user_marked = r.required<bool>("userMarked", json_read::as_bool);
    if (!r.ok()) return unexpected(r.error());
    return mark;
}

// `take_body`: the value is the caller's own (non-const) document, and the body is moved out of it
// rather than copied.
R<Message> read_message(const Json& value, bool take_body) {
    RecordReader r(value, "struct Message", 6);
    Message m;
    m.id = r.optional<std::string>("id", json_read::as_string);
    m.room_id = r.optional<std::string>("roomId", json_read::as_string);
    m.type = r.optional<std::uint8_t>("type", json_read::as_u8);
    // A null body never reaches this lambda, since optional() turns it into an absent one. When
    // the body is moved, the const_cast is valid only because the document underneath is not
    // const, which is why read_message_resp, given a const value, passes false.
    m.body = r.optional<Json>("body", [take_body](const Json& v) -> R<Json> {
        if (take_body) return std::move(const_cast<Json&>(v));
        return v;
    });
    m.message_marks = r.optional<MessageMarks>("messageMarks", read_message_marks);
    m.send_time = r.optional<std::int64_t>("sendTime", json_read::as_i64);
    if (!r.ok()) return unexpected(r.error());
    return m;
}

}  // namespace

// Only a pointer to `value` is kept, so the value must outlive the reader. A wrong shape or length
// is recorded here as the error, which makes all later reads do nothing.
RecordReader::RecordReader(const Json& value, std::string_view name, std::size_t arity) : value_(&value) {
    if (value.is_array()) {
        if (value.size() != arity)
            error_ = fmt::format("invalid length {}, expected {} with {} elements", value.size(), name, arity);
    } else if (!value.is_object()) {
        error_ = json_read::invalid_type(value, name);
    }
}

const Json* RecordReader::next(const char* key) {
    if (error_) return nullptr;
    // The index needs no bounds check of its own: the constructor has already refused an array
    // whose size differs from the arity, and a record makes exactly that many reads. An object is
    // looked up by key instead, so there the order of reads does not matter.
    if (value_->is_array()) return &(*value_)[position_++];
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

R<MessageMarks> read_message_marks(const Json& value) {
    if (!value.is_object()) return unexpected(json_read::invalid_type(value, "a map"));
    MessageMarks marks;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto mark = read_message_mark(it.value());
        // One bad mark refuses the whole map; no partial set of marks is returned.
        if (!mark) return unexpected(std::move(mark).error());
        marks.emplace(it.key(), *mark);
    }
    return marks;
}

namespace {

R<MessageResp> read_resp(const Json& value, bool take_body) {
    RecordReader r(value, "struct MessageResp", 8);
    MessageResp resp;
    resp.create_id = r.optional<std::string>("createId", json_read::as_string);
    resp.create_time = r.optional<std::int64_t>("createTime", json_read::as_i64);
    resp.update_id = r.optional<std::string>("updateId", json_read::as_string);
    resp.update_time = r.optional<std::int64_t>("updateTime", json_read::as_i64);
    resp.from_user = r.required<FromUser>("fromUser", read_from_user);
    resp.message = r.required<Message>("message", [take_body](const Json& v) { return read_message(v, take_body); });
    resp.old_msg_id = r.optional<std::string>("oldMsgId", json_read::as_string);
    resp.time_block = r.optional<std::int64_t>("timeBlock", json_read::as_i64);
    // Members read after a failure hold default values, so `resp` must not be used before this
    // check.
    if (!r.ok()) return unexpected(r.error());
    return resp;
}

}  // namespace

R<MessageResp> read_message_resp(const Json& value) { return read_resp(value, false); }

R<std::vector<MessageResp>> read_message_resp_list(Json&& value) {
    if (!value.is_array()) return unexpected(json_read::invalid_type(value, "a sequence"));
    std::vector<MessageResp> list;
    list.reserve(value.size());
    // The loop variable is a non-const reference into the caller's document, as read_message needs
    // for moving bodies out. If a later record fails, the bodies of the earlier ones are already
    // gone from the document, so it cannot be read again.
    for (auto& item : value) {
        auto resp = read_resp(item, true);
        if (!resp) return unexpected(std::move(resp).error());
        list.push_back(std::move(*resp));
    }
    return list;
}

R<MessageResp> read_message_resp_text(std::string_view text) {
    auto parsed = entity::parse_json_rejecting_duplicate_keys(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    return read_message_resp(*parsed);
}

OrderedJson to_ordered_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            OrderedJson out = OrderedJson::object();
            // The ordered form keeps members in the order they are inserted, so walking the sorted
            // source is what makes the output sorted, at each depth through the recursion.
            for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), to_ordered_json(it.value()));
            return out;
        }
        case Json::value_t::array: {
            OrderedJson out = OrderedJson::array();
            out.get_ref<OrderedJson::array_t&>().reserve(value.size());
            for (const auto& item : value) out.push_back(to_ordered_json(item));
            return out;
        }
        case Json::value_t::string: return OrderedJson(value.get_ref<const std::string&>());
        case Json::value_t::boolean: return OrderedJson(value.get<bool>());
        // Signed, unsigned and floating numbers are copied through their own types. Passing them
        // all through double would change large integers: 9007199254740993 would become
        // 9007199254740992.
        case Json::value_t::number_integer: return OrderedJson(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return OrderedJson(value.get<std::uint64_t>());
        case Json::value_t::number_float: return OrderedJson(value.get<double>());
        default: return OrderedJson(nullptr);
    }
}

OrderedJson to_json(const FromUser& user) {
    OrderedJson out = OrderedJson::object();
    out["uid"] = user.uid;
    out["nickname"] = optional_json(user.nickname);
    return out;
}

OrderedJson to_json(const MessageMark& mark) {
    OrderedJson out = OrderedJson::object();
    out["count"] = mark.count;
    out["userMarked"] = mark.user_marked;
    return out;
}

OrderedJson to_json(const MessageMarks& marks) {
    OrderedJson out = OrderedJson::object();
    // The keys are text, so they come out in byte order rather than numeric order: types 2 and 10
    // are written as "10", then "2".
    for (const auto& [type, mark] : marks) out[type] = to_json(mark);
    return out;
}

OrderedJson to_json(const Message& m) {
    OrderedJson out = OrderedJson::object();
    out["id"] = optional_json(m.id);
    out["roomId"] = optional_json(m.room_id);
    out["type"] = optional_json(m.type);
    out["body"] = m.body ? to_ordered_json(*m.body) : OrderedJson(nullptr);
    out["messageMarks"] = m.message_marks ? to_json(*m.message_marks) : OrderedJson(nullptr);
    out["sendTime"] = optional_json(m.send_time);
    return out;
}

OrderedJson to_json(const MessageResp& resp) {
    OrderedJson out = OrderedJson::object();
    out["createId"] = optional_json(resp.create_id);
    out["createTime"] = optional_json(resp.create_time);
    out["updateId"] = optional_json(resp.update_id);
    out["updateTime"] = optional_json(resp.update_time);
    out["fromUser"] = to_json(resp.from_user);
    out["message"] = to_json(resp.message);
    out["oldMsgId"] = optional_json(resp.old_msg_id);
    out["timeBlock"] = optional_json(resp.time_block);
    return out;
}

OrderedJson to_json(const std::vector<MessageResp>& list) {
    OrderedJson out = OrderedJson::array();
    // Reserving goes through the underlying array, since the JSON type has no reserve of its own.
    out.get_ref<OrderedJson::array_t&>().reserve(list.size());
    for (const auto& resp : list) out.push_back(to_json(resp));
    return out;
}

}  // namespace veko
