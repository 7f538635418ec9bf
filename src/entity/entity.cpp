/*
 * Builds the placeholder text for multi-row inserts and parses JSON while refusing repeated keys.
 * The two parts share no state.
 */
#include "entity/entity.h"

#include <set>

namespace veko::entity {

namespace detail {

std::string insert_sql(std::string_view table, const std::vector<std::string_view>& cols, std::size_t rows) {
    // This form inserts a single row and ignores `rows`.
    if (cols.empty()) return "INSERT INTO " + db::quote(table) + " DEFAULT VALUES";
    std::string sql = "INSERT INTO " + db::quote(table) + " (";
    std::string marks = "(";
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) {
            sql += ", ";
            marks += ", ";
        }
        sql += db::quote(cols[i]);
        marks += '?';
    }
    marks += ')';
    sql += ") VALUES ";
    // The extra 2 per row covers the ", " separator; two columns and two rows give "(?, ?), (?,
    // ?)".
    sql.reserve(sql.size() + rows * (marks.size() + 2));
    for (std::size_t r = 0; r < rows; ++r) {
        if (r) sql += ", ";
        sql += marks;
    }
    return sql;
}

}  // namespace detail

namespace {
struct DuplicateKey {
    std::string key;
};
}  // namespace

Result<Json, std::string> parse_json_rejecting_duplicate_keys(std::string_view text) {
    // One key set per object still open, innermost last: {"a":{"a":1}} passes, while {"a":1,"a":2}
    // fails at the second "a".
    std::vector<std::set<std::string, std::less<>>> open_objects;
    auto check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end: open_objects.pop_back(); break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                // Throwing ends the parse at once; returning false would only discard the member
                // and let parsing go on.
                if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text, check);
    } catch (const DuplicateKey& dup) {
        return unexpected("duplicate field `" + dup.key + "`");
    } catch (const Json::exception& e) {
        return unexpected(std::string(e.what()));
    }
}

}  // namespace veko::entity
