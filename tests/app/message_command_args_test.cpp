// The argument records of the message cache's commands as the bridge reads them: objects and the
// array forms, and the reader's texts for what they refuse.

#include <gtest/gtest.h>

#include <functional>

#include "command/chat_history_command.h"
#include "command/file_manager_command.h"
#include "command/message_command.h"
#include "command/message_mark_command.h"

namespace veko {
namespace {

// One row of the table below: a reader, the value handed to it and the outcome it must have. The
// expected text is compared whole, so a change of wording in a reader shows up here.
struct Case {
    const char* title;
    std::function<std::optional<std::string>(const Json&)> read;  // the error, none when accepted
    Json value;
    const char* error;  // nullptr: accepted
};

// Gives the four read functions, each with its own result type, one common signature so that they
// fit in a single table. The record that was read is dropped, so the table checks acceptance and
// error text but not field values.
template <typename F>
std::function<std::optional<std::string>(const Json&)> reader(F f) {
    // The function is captured by value because the returned closure outlives the parameter.
    return [f](const Json& v) -> std::optional<std::string> {
        auto r = f(v);
        if (r) return std::nullopt;
        return r.error();
    };
}

TEST(MessageCommandArgs, RecordsAreReadAsTheBridgeReadsThem) {
    auto send = reader(read_chat_message_req);
    auto mark = reader(read_chat_message_mark_req);
    auto history = reader(read_chat_history_query_param);
    auto files = reader(read_file_query_param);
    // Cases come in pairs around a limit or a requirement. For example, 256 is one past the
    // largest u8, and a count of -1 is refused for an unsigned field while a markType of -1 is
    // accepted. An array has to hold an element for each field, nulls included, whereas an object
    // may leave optional keys out.
    const Case cases[] = {
        {"send: the web application's form", send, {{"id", "T1"}, {"roomId", "1"}, {"msgType", 1}, {"body", {{"content", "x"}}}}, nullptr},
        {"send: null optionals", send, {{"id", "T1"}, {"roomId", nullptr}, {"msgType", nullptr}, {"skip", nullptr}}, nullptr},
        {"send: the array form", send, Json::array({"T1", "1", 1, nullptr, true, false, nullptr}), nullptr},
        {"send: no id", send, {{"roomId", "1"}}, "missing field `id`"},
        {"send: type past u8", send, {{"id", "T"}, {"msgType", 256}}, "invalid value: integer `256`, expected u8"},
        {"send: short array", send, Json::array({"T1"}), "invalid length 1, expected struct ChatMessageReq with 7 elements"},
        {"mark: the object", mark, {{"msgId", "1"}, {"markType", -1}, {"actType", 2}, {"uid", "u"}, {"markCount", 0}}, nullptr},
        {"mark: the array", mark, Json::array({"1", 1, 1, "u", 3}), nullptr},
        {"mark: short array", mark, Json::array({"1", 1, 1}), "invalid length 3, expected struct ChatMessageMarkReq with 5 elements"},
        {"mark: negative count", mark, {{"msgId", "1"}, {"markType", 1}, {"actType", 1}, {"uid", "u"}, {"markCount", -1}},
         "invalid value: integer `-1`, expected u32"},
        {"mark: no uid", mark, {{"msgId", "1"}, {"markType", 1}, {"actType", 1}, {"markCount", 1}}, "missing field `uid`"},
        {"history: the chat-history window's form", history,
         {{"roomId", "1"}, {"messageType", "all"}, {"sortOrder", "desc"}, {"dateRange", {{"startTime", 1}, {"endTime", nullptr}}},
          {"pagination", {{"page", 1}, {"pageSize", 50}}}},
         nullptr},
        {"history: no pagination", history, {{"roomId", "1"}}, "missing field `pagination`"},
        {"history: no page size", history, {{"roomId", "1"}, {"pagination", {{"page", 1}}}}, "missing field `pageSize`"},
        {"history: a fractional time", history, {{"roomId", "1"}, {"dateRange", {{"startTime", 1.5}}}, {"pagination", {{"page", 1}, {"pageSize", 5}}}},
         "invalid type: floating point `1.5`, expected i64"},
        {"history: a date range that is text", history, {{"roomId", "1"}, {"dateRange", "today"}, {"pagination", {{"page", 1}, {"pageSize", 5}}}},
         "invalid type: string \"today\", expected struct DateRange"},
        {"files: the file manager's form", files, {{"navigationType", "myFiles"}, {"page", 1}, {"pageSize", 50}}, nullptr},
        {"files: no navigation", files, {{"page", 1}, {"pageSize", 50}}, "missing field `navigationType`"},
        {"files: no page size", files, {{"navigationType", "myFiles"}, {"page", 1}}, "missing field `pageSize`"},
    };
    for (const auto& c : cases) {
        auto error = c.read(c.value);
        // A refused value that was expected to pass prints its error. In the other direction
        // value_or puts "accepted" in the place of the missing error, so a value that got through
        // by mistake gives a readable mismatch.
        if (!c.error) EXPECT_EQ(error, std::nullopt) << c.title;
        else EXPECT_EQ(error.value_or("accepted"), c.error) << c.title;
    }
}

TEST(MessageCommandArgs, TheSendRequestCarriesEveryKeyInOrder) {
    // The keys arrive in another order than the record writes them, and four are absent. The
    // output must follow the record's own order with null for each absent key, while the keys
    // inside body come out sorted, a before b.
    auto req = read_chat_message_req(Json{{"isPushMessage", true}, {"body", {{"b", 1}, {"a", 2}}}, {"id", "T1"}});
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(to_json(*req).dump(),
              R"({"id":"T1","roomId":null,"msgType":null,"body":{"a":2,"b":1},"skip":null,"isTemp":null,"isPushMessage":true})");
}

}  // namespace
}  // namespace veko
