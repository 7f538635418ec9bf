/*
 * Turns the text of a message-list reply into rows ready to be stored, walking simdjson's parsed
 * document instead of building a general JSON tree. The entry reads the envelope and hands `data`
 * to the list reader, which splits a long list among threads, each record filling its own row.
 * Failures travel up as one of two thrown types: one ends as the error text, the other makes the
 * entry start over with the tree reader on the same text. Keys and strings are views into the
 * parser's buffers until copied into a row, so the parser has to outlive the whole walk.
 */
#include "command/message_list_reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>

#include "command/message_records.h"
#include "entity/entity.h"

namespace veko {
namespace {

namespace dom = simdjson::dom;
namespace repo = repository::im_message_repository;

// Thrown inside the reader, caught once at its top.
struct ReadError {
    // Bare, without the "error decoding response body" prefix; the reply's reader adds that, while
    // canonical_body_text returns the text as it is.
    std::string text;
};
// The reply uses a form the direct reader leaves to the tree reader (a record as an array, an
// integer past 64 bits).
struct OtherForm {};

using Type = dom::element_type;

// The value as the reader's texts describe it: "string \"x\"", "integer `5`", "map" ...
std::string describe(dom::element v) {
    switch (v.type()) {
        case Type::OBJECT: return "map";
        case Type::ARRAY: return "sequence";
        case Type::BOOL: return fmt::format("boolean `{}`", bool(v) ? "true" : "false");
        case Type::NULL_VALUE: return "null";
        // Goes through the JSON writer to get the quotes and the escaping that the message shows.
        case Type::STRING: return "string " + Json(std::string(std::string_view(v))).dump();
        case Type::INT64: return fmt::format("integer `{}`", std::int64_t(v));
        case Type::UINT64: return fmt::format("integer `{}`", std::uint64_t(v));
        case Type::DOUBLE: return fmt::format("floating point `{}`", double(v));
        default: return "value";
    }
}

[[noreturn]] void wrong_type(dom::element v, std::string_view expected) {
    throw ReadError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// Reads a whole number that must fit I; `name` is the type as the error text shows it. For u8, 255
// is taken, while 256 and -1 fail as "invalid value" and a fraction or a string fails as "invalid
// type".
template <typename I>
I integer(dom::element v, std::string_view name) {
    if (v.type() == Type::UINT64) {
        std::uint64_t u = v;
        if constexpr (std::is_unsigned_v<I>) {
            if (u <= std::numeric_limits<I>::max()) return static_cast<I>(u);
        }
        throw ReadError{fmt::format("invalid value: integer `{}`, expected {}", u, name)};
    }
    if (v.type() != Type::INT64) wrong_type(v, name);
    std::int64_t i = v;
    if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max())))
        throw ReadError{fmt::format("invalid value: integer `{}`, expected {}", i, name)};
    return static_cast<I>(i);
}

std::string text(dom::element v) {
    if (v.type() != Type::STRING) wrong_type(v, "a string");
    return std::string(std::string_view(v));
}

bool is_null(dom::element v) { return v.type() == Type::NULL_VALUE; }

// Each record's keys, for the refusal of one given twice.
class Keys {
public:
    // Callers add a name before looking at it, so a repeat is refused even when the field is
    // unknown or its first value was null. A linear scan is enough for the few keys of a record.
    void add(std::string_view key) {
        for (auto k : seen_)
            if (k == key) throw ReadError{fmt::format("duplicate field `{}`", key)};
        seen_.push_back(key);
    }

private:
    // Views into the parsed document, not copies: valid only while the parser lives.
    std::vector<std::string_view> seen_;
};

// An array in place of an object gives up the direct reading of the whole reply, not just of this
// record; other types are plain errors.
dom::object object_of(dom::element v, std::string_view name) {
    if (v.type() == Type::ARRAY) throw OtherForm{};
    if (v.type() != Type::OBJECT) wrong_type(v, name);
    return dom::object(v);
}

// ---- the stored text of a body ----

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the stretch not yet copied. Plain bytes are appended a stretch at a time: for a"b
    // the quote at index 1 first flushes `a`, then its escape is written, and the last append adds
    // `b`.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, since the bytes of a multi-byte UTF-8 character would be negative as signed
        // chars and pass for control characters; this way they are copied unchanged.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// Declared ahead because objects and values write each other recursively.
void append_canonical(std::string& out, dom::element v);

// An object's members in ascending byte order of their keys, a repeated key refused; members
// `left_out` names are checked but not written.
void append_object(std::string& out, dom::object obj, bool (*left_out)(std::string_view) = nullptr) {
    std::vector<std::pair<std::string_view, dom::element>> members;
    members.reserve(obj.size());
    for (auto [key, value] : obj) members.emplace_back(key, value);
    // Sorting gives equal content one text whatever order the server sent, so {"b":1,"a":2} is
    // written {"a":2,"b":1}. It also puts repeated keys side by side, which is why the loop
    // compares neighbours only.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i && members[i].first == members[i - 1].first)
            throw ReadError{fmt::format("duplicate field `{}`", members[i].first)};
        // Skipped before `first` is touched, so leaving out the leading member does not produce a
        // stray comma.
        if (left_out && left_out(members[i].first)) continue;
        if (!first) out += ',';
        first = false;
        append_escaped(out, members[i].first);
        out += ':';
        // `left_out` is not passed on: the filter covers this object's own members, and nested
        // objects are written whole.
        append_canonical(out, members[i].second);
    }
    out += '}';
}

// Writes a value as compact JSON without spaces. The recursion is bounded because the parser
// refuses documents nested beyond its depth limit.
void append_canonical(std::string& out, dom::element v) {
    switch (v.type()) {
        case Type::OBJECT: append_object(out, dom::object(v)); return;
        case Type::ARRAY: {
            out += '[';
            bool first = true;
            for (dom::element item : dom::array(v)) {
                if (!first) out += ',';
                first = false;
                append_canonical(out, item);
            }
            out += ']';
            return;
        }
        case Type::STRING: append_escaped(out, std::string_view(v)); return;
        case Type::INT64: out += std::to_string(std::int64_t(v)); return;
        case Type::UINT64: out += std::to_string(std::uint64_t(v)); return;
        // Written as the general JSON writer writes a fraction, so both paths store one text.
        case Type::DOUBLE: out += Json(double(v)).dump(); return;
        case Type::BOOL: out += bool(v) ? "true" : "false"; return;
        default: out += "null"; return;
    }
}

// The body's text, without the fields in which the sender's client noted its own files: no path
// from the server is kept or shown (the row's stored thumbnail path stays).
void read_body(dom::element v, repo::MessageRow& row) {
    // A body that is not an object is kept as JSON text too, so a plain string is stored with its
    // quotes.
    std::string body;
    if (v.type() == Type::OBJECT) append_object(body, dom::object(v), repo::names_a_local_file);
    else append_canonical(body, v);
    row.model.body = std::move(body);
}

MessageMarks read_marks(dom::element v) {
    MessageMarks marks;
    for (auto [key, mark_value] : object_of(v, "a map")) {
        // The outer keys need no Keys object: the map being filled already knows them.
        if (marks.count(std::string(key))) throw ReadError{fmt::format("duplicate field `{}`", key)};
        Keys keys;
        std::optional<std::uint32_t> count;
        std::optional<bool> marked;
        for (auto [name, m] : object_of(mark_value, "struct MessageMark")) {
            keys.add(name);
            if (name == "count") {
                count = integer<std::uint32_t>(m, "u32");
            } else if (name == "userMarked") {
                if (m.type() != Type::BOOL) wrong_type(m, "a boolean");
                marked = bool(m);
            }
        }
        // Both fields are required, and a null does not count as absent here: the type checks
        // above refuse it. Other names in a mark are ignored.
        if (!count) throw ReadError{"missing field `count`"};
        if (!marked) throw ReadError{"missing field `userMarked`"};
        marks.emplace(std::string(key), MessageMark{*count, *marked});
    }
    return marks;
}

// Fills `out` from the inner message. A null leaves the field at its default, just like a missing
// key; unknown names are ignored.
void read_message(dom::element v, DownloadedMessage& out) {
    auto& m = out.row.model;
    Keys keys;
    for (auto [name, value] : object_of(v, "struct Message")) {
        keys.add(name);
        if (name == "id") {
            if (!is_null(value)) m.id = text(value);
        } else if (name == "roomId") {
            if (!is_null(value)) {
                m.room_id = text(value);
                // Tells a missing room from an empty one, which `room_id` alone cannot; the time
                // blocks are worked out only for rows that have this set.
                out.has_room_id = true;
            }
        } else if (name == "type") {
            if (!is_null(value)) m.message_type = integer<std::uint8_t>(value, "u8");
        } else if (name == "body") {
            if (!is_null(value)) read_body(value, out.row);
        } else if (name == "messageMarks") {
            if (!is_null(value)) m.message_marks = repo::serialize_message_marks(read_marks(value));
        } else if (name == "sendTime") {
            if (!is_null(value)) m.send_time = integer<std::int64_t>(value, "i64");
        } else if (name == "clientMsgId") {
            if (!is_null(value)) out.client_msg_id = std::string(text(value));
        }
    }
}

// Reads one element of the list into a row of the account `login_uid`. `fromUser` with its `uid`,
// and `message`, must be present and not null; the rest may be missing.
DownloadedMessage read_record(dom::element v, const std::string& login_uid) {
    DownloadedMessage out;
    auto& m = out.row.model;
    m.login_uid = login_uid;
    // What the list returns is already on the server, so no row starts out as waiting or failed.
    m.send_status = "success";
    bool from_user = false, message = false;
    Keys keys;
    for (auto [name, value] : object_of(v, "struct MessageResp")) {
        keys.add(name);
        if (name == "createId" || name == "updateId" || name == "oldMsgId") {
            // Checked for type only, then dropped: a number here still fails the record although
            // the value is not stored.
            if (!is_null(value)) (void)text(value);
        } else if (name == "createTime") {
            if (!is_null(value)) m.create_time = integer<std::int64_t>(value, "i64");
        } else if (name == "updateTime") {
            if (!is_null(value)) m.update_time = integer<std::int64_t>(value, "i64");
        } else if (name == "timeBlock") {
            // Provisional: the download later replaces it for a row that has both a room and a
            // send time.
            if (!is_null(value)) m.time_block = integer<std::int64_t>(value, "i64");
        } else if (name == "fromUser") {
            from_user = true;
            Keys user_keys;
            bool uid = false;
            for (auto [key, u] : object_of(value, "struct FromUser")) {
                user_keys.add(key);
                if (key == "uid") {
                    m.uid = text(u);
                    uid = true;
                } else if (key == "nickname") {
                    if (!is_null(u)) m.nickname = text(u);
                }
            }
            if (!uid) throw ReadError{"missing field `uid`"};
        } else if (name == "message") {
            message = true;
            read_message(value, out);
        }
    }
    if (!from_user) throw ReadError{"missing field `fromUser`"};
    if (!message) throw ReadError{"missing field `message`"};
    return out;
}

// Records per worker below which one thread reads the whole list.
constexpr std::size_t kRecordsPerWorker = 4096;
// Reached from 16384 records on, four times the per-worker share.
constexpr std::size_t kMaxWorkers = 4;

// The list's records, read by a few threads at once when it is long (the parsed document is only
// read, so they share it). A failure is the one of the first failing record, as a reading in
// order would report it.
std::vector<DownloadedMessage> read_list(dom::element v, const std::string& login_uid) {
    if (v.type() != Type::ARRAY) wrong_type(v, "a sequence");
    // Gathered first because a simdjson array can only be walked from the front, while the workers
    // need to start in the middle. The elements are small handles, not copies of the records.
    std::vector<dom::element> records;
    for (dom::element record : dom::array(v)) records.push_back(record);
    const std::size_t n = records.size();
    // Sized up front so each worker writes only its own slots: no lock is needed, and the rows
    // keep the server's order.
    std::vector<DownloadedMessage> rows(n);

    struct Failure {
        // SIZE_MAX means that the range was read without failure.
        std::size_t index = SIZE_MAX;
        std::optional<std::string> text;  // none: another form
    };
    // Exceptions are caught here because one that leaves a thread's function ends the program. A
    // range stops at its first failure, so the index kept is the lowest in that range.
    auto read_range = [&](std::size_t begin, std::size_t end, Failure& failure) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                rows[i] = read_record(records[i], login_uid);
            } catch (const ReadError& e) {
                failure = {i, e.text};
                return;
            } catch (const OtherForm&) {
                failure = {i, std::nullopt};
                return;
            }
        }
    };

    // The division rounds down, so a second thread starts at twice the share: 8191 records give 1
    // worker, 8192 give 2, and 100000 give 24, cut to 4.
    const std::size_t workers = std::clamp<std::size_t>(n / kRecordsPerWorker, 1, kMaxWorkers);
    std::vector<Failure> failures(workers);
    if (workers == 1) {
        read_range(0, n, failures[0]);
    } else {
        std::vector<std::thread> threads;
        // Rounded up so that no record is left over: 8193 records for 2 workers give a step of
        // 4097, hence the ranges 0 to 4097 and 4097 to 8193, the end cut to n.
        const std::size_t step = (n + workers - 1) / workers;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back(read_range, w * step, std::min(n, (w + 1) * step), std::ref(failures[w]));
        // The threads hold references to locals of this function, and `failures` may be read only
        // once they have all finished.
        for (auto& t : threads) t.join();
    }
    // The ranges ascend, so the first failure met belongs to the earliest failing record. It is
    // thrown again here, on the calling thread, where the entry can catch it.
    for (const auto& failure : failures) {
        if (failure.index == SIZE_MAX) continue;
        if (!failure.text) throw OtherForm{};
        throw ReadError{*failure.text};
    }
    return rows;
}

// simdjson's own failure as the reader's text; an integer past 64 bits goes to the tree reader,
// which reads it as a fraction.
void check_parse(simdjson::error_code code) {
    // Must precede the general test below, which would turn this code into a final error.
    if (code == simdjson::NUMBER_ERROR) throw OtherForm{};
    if (code) throw ReadError{simdjson::error_message(code)};
}

}  // namespace

// On success `rows` is empty when `data` is missing or null, but holds an empty vector when the
// server sent an empty list; the download stops early only in the first case. On failure it is
// empty.
Result<ApiEnvelope, std::string> read_message_list_reply(const std::string& body, const std::string& login_uid,
                                                         std::optional<std::vector<DownloadedMessage>>& rows) {
    rows.reset();
    dom::parser parser;  // its buffers, as large as the reply, go when the reading is done
    try {
        dom::element doc;
        // simdjson reads some bytes past the end of the text. When the string's capacity covers
        // them it parses in place; otherwise the last argument makes it work on a padded copy,
        // which for a long history costs as much memory again.
        const bool padded = body.capacity() >= body.size() + simdjson::SIMDJSON_PADDING;
        check_parse(parser.parse(body.data(), body.size(), !padded).get(doc));
        if (doc.type() != Type::OBJECT) throw OtherForm{};
        ApiEnvelope env;
        constexpr std::string_view names[5] = {"success", "code", "msg", "version", "data"};
        bool seen[5] = {false, false, false, false, false};
        for (auto [key, value] : dom::object(doc)) {
            std::size_t index = 5;
            for (std::size_t i = 0; i < 5; ++i)
                if (key == names[i]) index = i;
            // 5 stands for a key outside the envelope, ignored without the repeat check.
            if (index == 5) continue;
            if (seen[index]) throw ReadError{fmt::format("duplicate field `{}`", key)};
            // Set before the null test, so a null followed by a second value for the same key
            // still counts as a repeat.
            seen[index] = true;
            if (is_null(value)) continue;
            switch (index) {
                case 0:
                    if (value.type() != Type::BOOL) wrong_type(value, "a boolean");
                    env.success = bool(value);
                    break;
                case 1: env.code = integer<std::int32_t>(value, "i32"); break;
                case 2: env.msg = text(value); break;
                case 3: env.version = text(value); break;
                // The list goes straight to `rows`; `env.data` stays unset on this path.
                default: rows = read_list(value, login_uid);
            }
        }
        return env;
    } catch (const ReadError& e) {
        // `data` may have been read before a later key failed, so rows already delivered are taken
        // back.
        rows.reset();
        return unexpected(fmt::format("error decoding response body: {}", e.text));
    } catch (const OtherForm&) {
        // Starts again from the text; whatever the direct reading had put into the envelope is
        // discarded.
        return read_message_list_reply_as_tree(body, login_uid, rows);
    }
}

Result<ApiEnvelope, std::string> read_message_list_reply_as_tree(std::string_view body, const std::string& login_uid,
                                                                 std::optional<std::vector<DownloadedMessage>>& rows) {
    rows.reset();
    auto doc = entity::parse_json_rejecting_duplicate_keys(body);
    if (!doc) return unexpected(fmt::format("error decoding response body: {}", doc.error()));
    auto env = read_api_envelope(std::move(*doc));
    if (!env) return env;
    if (!env->data) return env;
    auto list = read_message_resp_list(std::move(*env->data));
    // Leaves the envelope as the direct reader does, without data.
    env->data.reset();
    if (!list) return unexpected(fmt::format("error decoding response body: {}", list.error()));
    std::vector<DownloadedMessage> out;
    out.reserve(list->size());
    for (auto& resp : *list) {
        // Taken before `resp` is moved into the model below.
        const bool has_room = resp.message.room_id.has_value();
        if (resp.message.body) repo::drop_local_file_fields(*resp.message.body);
        out.push_back(DownloadedMessage{repo::message_resp_to_model(std::move(resp), login_uid), has_room});
    }
    // Assigned last, so each error return above leaves `rows` empty.
    rows = std::move(out);
    return env;
}

// Accepts any JSON value and applies no filter for local-file fields, unlike the reading of a
// message body.
Result<std::string, std::string> canonical_body_text(std::string_view json) {
    dom::parser parser;
    try {
        dom::element doc;
        // A string_view tells nothing about the memory behind its end, so the parser is always
        // told to make its padded copy.
        check_parse(parser.parse(json.data(), json.size(), true).get(doc));
        std::string out;
        append_canonical(out, doc);
        return out;
    } catch (const ReadError& e) {
        return unexpected(e.text);
    } catch (const OtherForm&) {
        auto doc = entity::parse_json_rejecting_duplicate_keys(json);
        if (!doc) return unexpected(doc.error());
        // Compact, with non-ASCII characters kept as they are; `replace` substitutes invalid UTF-8
        // where the default handler would throw.
        return doc->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace veko
