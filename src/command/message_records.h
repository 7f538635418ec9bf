#pragma once
// The chat message record exchanged with the server and the page (MessageResp with its sender,
// message and marks), its strict reader and its writer in the fixed member orders.
//
// A message body is held as a generic JSON value whose objects keep their members in ascending
// byte order of their keys, so every form of it that is written (the stored text, an answer) has
// sorted keys whatever order the sender used.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.h"
#include "core/json.h"

namespace veko {

struct FromUser {
    std::string uid;
    std::optional<std::string> nickname;

    bool operator==(const FromUser&) const = default;
};

struct MessageMark {
    std::uint32_t count = 0;
    bool user_marked = false;

    bool operator==(const MessageMark&) const = default;
};

// By mark type written as decimal text.
using MessageMarks = std::map<std::string, MessageMark>;

struct Message {
    std::optional<std::string> id;
    std::optional<std::string> room_id;
    std::optional<std::uint8_t> type;
    std::optional<Json> body;
    std::optional<MessageMarks> message_marks;
    std::optional<std::int64_t> send_time;

    bool operator==(const Message&) const = default;
};

struct MessageResp {
    std::optional<std::string> create_id;
    std::optional<std::int64_t> create_time;
    std::optional<std::string> update_id;
    std::optional<std::int64_t> update_time;
    FromUser from_user;
    Message message;
    std::optional<std::string> old_msg_id;
    std::optional<std::int64_t> time_block;

    bool operator==(const MessageResp&) const = default;
};

// Reads a record given as an object (by key) or as an array of all its values (by position),
// with the JSON reader's texts. The first failure is kept and later reads are skipped, so a
// record is read with straight-line code and checked once at the end.
class RecordReader {
public:
    RecordReader(const Json& value, std::string_view name, std::size_t arity);

    template <typename T, typename Read>
    std::optional<T> optional(const char* key, Read read) {
        const Json* v = next(key);
        if (error_ || !v || v->is_null()) return std::nullopt;
        return take(read(*v));
    }

    // Missing from an object: "missing field `key`"; null is read (and refused) by `read`.
    template <typename T, typename Read>
    T required(const char* key, Read read) {
        const Json* v = next(key);
        if (error_) return T{};
        if (!v) {
            error_ = "missing field `" + std::string(key) + "`";
            return T{};
        }
        auto got = take(read(*v));
        return got ? std::move(*got) : T{};
    }

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }

private:
    // The member under `key`, or the next element; nullptr when the object has no such key.
    const Json* next(const char* key);

    template <typename T>
    std::optional<T> take(json_read::R<T>&& r) {
        if (!r) {
            error_ = std::move(r).error();
            return std::nullopt;
        }
        return std::move(*r);
    }

    const Json* value_;
    std::size_t position_ = 0;
    std::optional<std::string> error_;
};

// Readers of the JSON forms: an object with the listed keys (others ignored, null = absent for
// optional members) or an array of every value in member order. Errors read as the JSON reader's
// ("missing field `fromUser`", "invalid type: string \"x\", expected struct MessageResp",
// "invalid length 3, expected struct FromUser with 2 elements"). A parsed value cannot show a
// repeated key; read_message_resp_text refuses one at any depth.
json_read::R<MessageResp> read_message_resp(const Json& value);
// Takes the document: the bodies are moved out of it rather than copied.
json_read::R<std::vector<MessageResp>> read_message_resp_list(Json&& value);
json_read::R<MessageMarks> read_message_marks(const Json& value);
json_read::R<MessageResp> read_message_resp_text(std::string_view text);

// Writers, every key present (absent values as null), members in the record's order; a body
// keeps its sorted keys.
OrderedJson to_json(const FromUser& user);
OrderedJson to_json(const MessageMark& mark);
OrderedJson to_json(const MessageMarks& marks);
OrderedJson to_json(const Message& message);
OrderedJson to_json(const MessageResp& resp);
OrderedJson to_json(const std::vector<MessageResp>& list);

// A generic value in the ordered form, objects keeping the sorted order of `value`.
OrderedJson to_ordered_json(const Json& value);

// An optional member as the writers write it: its value, or null.
template <typename T>
OrderedJson optional_json(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace veko
