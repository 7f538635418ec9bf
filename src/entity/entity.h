#pragma once
// The hand-written mapping between the cached tables and their records. Each model module lists
// its fields once (column name, C++ type, JSON key); from that list come the record (`Model`),
// its editable form (`ActiveModel`) and every operation below, which is the same for all models:
// decoding rows by column name, inserts and updates of active models, and the JSON forms.
//
// Statement fragments passed to find/count/delete_where/update_where ("WHERE ... ORDER BY ...
// LIMIT ?") carry their values as positional parameters, never spliced into the text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_read.h"
#include "core/json.h"
#include "database/db.h"

namespace veko::entity {

enum class ColumnType { Text, BigInteger, Integer, Unsigned, TinyUnsigned, Boolean, Json };

struct ColumnDef {
    std::string_view name;
    ColumnType type;
    bool nullable;
};

// One field of an active model: set (a new value to write), unchanged (as read from the
// database) or not set (no value).
template <typename T>
class ActiveValue {
public:
    enum class State { NotSet, Set, Unchanged };

    ActiveValue() = default;
    static ActiveValue set_to(T value) { return ActiveValue(State::Set, std::move(value)); }
    static ActiveValue unchanged(T value) { return ActiveValue(State::Unchanged, std::move(value)); }

    void set(T value) {
        value_ = std::move(value);
        state_ = State::Set;
    }
    // The value, leaving the field not set.
    std::optional<T> take() {
        state_ = State::NotSet;
        return std::exchange(value_, std::nullopt);
    }

    State state() const { return state_; }
    bool is_set() const { return state_ == State::Set; }
    bool has_value() const { return state_ != State::NotSet; }
    // Only when has_value().
    const T& value() const { return *value_; }

private:
    ActiveValue(State state, T value) : state_(state), value_(std::move(value)) {}

    State state_ = State::NotSet;
    std::optional<T> value_;
};

namespace detail {

template <typename T>
struct Optional {
    using value_type = T;
    static constexpr bool value = false;
};
template <typename T>
struct Optional<std::optional<T>> {
    using value_type = T;
    static constexpr bool value = true;
};

template <typename V>
constexpr ColumnType column_type_of() {
    if constexpr (std::is_same_v<V, std::string>) return ColumnType::Text;
    else if constexpr (std::is_same_v<V, std::int64_t>) return ColumnType::BigInteger;
    else if constexpr (std::is_same_v<V, std::int32_t>) return ColumnType::Integer;
    else if constexpr (std::is_same_v<V, std::uint32_t>) return ColumnType::Unsigned;
    else if constexpr (std::is_same_v<V, std::uint8_t>) return ColumnType::TinyUnsigned;
    else if constexpr (std::is_same_v<V, bool>) return ColumnType::Boolean;
    else {
        static_assert(std::is_same_v<V, Json>, "unsupported field type");
        return ColumnType::Json;
    }
}

}  // namespace detail

template <typename M, typename A, typename T>
struct Field {
    using type = T;
    using value_type = typename detail::Optional<T>::value_type;
    static constexpr bool nullable = detail::Optional<T>::value;
    static constexpr ColumnType column_type = detail::column_type_of<value_type>();

    std::string_view column;
    T M::*record;
    ActiveValue<T> A::*active;
    const char* json_key;  // nullptr: not part of the JSON form
};

template <typename M, typename A, typename T>
constexpr auto field(std::string_view column, T M::*record, ActiveValue<T> A::*active, const char* json_key) {
    return std::make_tuple(Field<M, A, T>{column, record, active, json_key});
}

template <typename M, typename A>
struct EntityTypes {
    using Model = M;
    using ActiveModel = A;
};

// Declares Model, ActiveModel and Entity (table, key columns, fields) from one X-macro list of
// (name, type, JSON key or nullptr).
#define VEKO_ENTITY_RECORD_FIELD(name, type, json) type name{};
#define VEKO_ENTITY_ACTIVE_FIELD(name, type, json) ::veko::entity::ActiveValue<type> name;
#define VEKO_ENTITY_FIELD_DESC(name, type, json) ::veko::entity::field(#name, &Model::name, &ActiveModel::name, json),
#define VEKO_ENTITY(FIELDS, table_name, ...)                                                           \
    struct Model {                                                                                     \
        FIELDS(VEKO_ENTITY_RECORD_FIELD)                                                               \
        bool operator==(const Model&) const = default;                                                 \
    };                                                                                                 \
    struct ActiveModel {                                                                               \
        FIELDS(VEKO_ENTITY_ACTIVE_FIELD)                                                               \
    };                                                                                                 \
    struct Entity : ::veko::entity::EntityTypes<Model, ActiveModel> {                                  \
        static constexpr std::string_view table = table_name;                                         \
        static constexpr auto key = std::to_array<std::string_view>({__VA_ARGS__});                   \
        static constexpr auto fields = std::tuple_cat(FIELDS(VEKO_ENTITY_FIELD_DESC) std::tuple<>{}); \
    };

// ---- field iteration ----

template <typename E, typename F>
void for_each_field(F&& f) {
    std::apply([&](const auto&... fd) { (f(fd), ...); }, E::fields);
}

// Stops at the first field for which `f` returns false; returns whether all passed.
template <typename E, typename F>
bool all_fields(F&& f) {
    return std::apply([&](const auto&... fd) { return (f(fd) && ...); }, E::fields);
}

template <typename E>
constexpr bool is_key(std::string_view column) {
    for (auto k : E::key)
        if (k == column) return true;
    return false;
}

// ---- values ----

namespace detail {

template <typename V>
db::Param value_param(const V& v) {
    if constexpr (std::is_same_v<V, Json>) return db::Param(v.dump());
    else return db::Param(v);
}

template <typename T>
db::Param to_param(const T& v) {
    if constexpr (Optional<T>::value) return v ? value_param(*v) : db::Param(db::null);
    else return value_param(v);
}

// A value moves into its JSON form when given as an rvalue.
template <typename V>
OrderedJson json_value(V&& v) {
    if constexpr (std::is_same_v<std::decay_t<V>, Json>) return OrderedJson::parse(v.dump());
    else return OrderedJson(std::forward<V>(v));
}

template <typename V>
void write_text_value(std::string& out, const V& v) {
    if constexpr (std::is_same_v<V, std::string>) out += Json(v).dump();
    else if constexpr (std::is_same_v<V, Json>) out += v.dump();
    else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
    else out += std::to_string(v);
}

}  // namespace detail

// ---- the model's shape ----

template <typename E>
auto columns() {
    std::array<ColumnDef, std::tuple_size_v<decltype(E::fields)>> out{};
    std::size_t i = 0;
    for_each_field<E>([&](const auto& f) { out[i++] = ColumnDef{f.column, f.column_type, f.nullable}; });
    return out;
}

// "SELECT "t"."a", "t"."b", ... FROM "t"": every model column, in order, qualified by the table.
template <typename E>
const std::string& select_sql() {
    static const std::string sql = [] {
        std::string s = "SELECT ";
        const std::string table = db::quote(E::table);
        bool first = true;
        for_each_field<E>([&](const auto& f) {
            if (!first) s += ", ";
            first = false;
            s += table + "." + db::quote(f.column);
        });
        return s + " FROM " + table;
    }();
    return sql;
}

// "WHERE "id" = ? AND "login_uid" = ?"
template <typename E>
std::string key_condition() {
    std::string s = "WHERE ";
    for (std::size_t i = 0; i < E::key.size(); ++i) {
        if (i) s += " AND ";
        s += db::quote(E::key[i]) + " = ?";
    }
    return s;
}

// ---- records ----

// Each field is looked up by its own column name; the row's other columns are ignored. A required
// field needs a non-NULL value of its type; an optional one is absent when NULL or not selected.
template <typename E>
db::DbResult<typename E::Model> decode(const db::Row& row) {
    typename E::Model m;
    std::optional<DbError> error;
    static const db::Value kNull{};
    std::size_t index = 0;
    all_fields<E>([&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // Rows of select_sql() hold the columns in field order: look there before searching.
        const std::size_t at = index++;
        const db::Value* v = at < row.size() && row.name(at) == f.column ? &row.at(at) : row.find(f.column);
        if (F::nullable && !v) v = &kNull;
        auto decoded = db::decode_value<typename F::type>(v, f.column);
        if (!decoded) {
            error = std::move(decoded).error();
            return false;
        }
        m.*(f.record) = std::move(*decoded);
        return true;
    });
    if (error) return unexpected(std::move(*error));
    return m;
}

template <typename E>
db::DbResult<std::vector<typename E::Model>> decode_all(const std::vector<db::Row>& rows) {
    std::vector<typename E::Model> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        auto m = decode<E>(row);
        if (!m) return unexpected(std::move(m).error());
        out.push_back(std::move(*m));
    }
    return out;
}

// Whole rows: select_sql() followed by `rest` ("WHERE ... ORDER BY ... LIMIT ?").
template <typename E>
db::DbResult<std::vector<typename E::Model>> find(db::Executor& db, std::string_view rest = {},
                                                  const db::Params& params = {}) {
    auto rows = db.fetch_all(rest.empty() ? select_sql<E>() : select_sql<E>() + " " + std::string(rest), params);
    if (!rows) return unexpected(std::move(rows).error());
    return decode_all<E>(*rows);
}

template <typename E>
db::DbResult<std::optional<typename E::Model>> find_one(db::Executor& db, std::string_view rest,
                                                        const db::Params& params = {}) {
    auto row = db.fetch_optional(select_sql<E>() + " " + std::string(rest), params);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return std::optional<typename E::Model>{};
    auto m = decode<E>(**row);
    if (!m) return unexpected(std::move(m).error());
    return std::optional<typename E::Model>(std::move(*m));
}

// `key` holds the key values in key order.
template <typename E>
db::DbResult<std::optional<typename E::Model>> find_by_key(db::Executor& db, const db::Params& key) {
    return find_one<E>(db, key_condition<E>() + " LIMIT 1", key);
}

// The number of rows matching `where` ("WHERE ..." or empty for all).
template <typename E>
db::DbResult<std::int64_t> count(db::Executor& db, std::string_view where = {}, const db::Params& params = {}) {
    std::string sql = "SELECT COUNT(*) AS \"count\" FROM " + db::quote(E::table);
    if (!where.empty()) sql += " " + std::string(where);
    auto row = db.fetch_one(sql, params);
    if (!row) return unexpected(std::move(row).error());
    return row->get_i64("count");
}

// Deletes the rows matching `where`; the number deleted.
template <typename E>
db::DbResult<std::uint64_t> delete_where(db::Executor& db, std::string_view where, const db::Params& params = {}) {
    std::string sql = "DELETE FROM " + db::quote(E::table);
    if (!where.empty()) sql += " " + std::string(where);
    auto r = db.execute(sql, params);
    if (!r) return unexpected(std::move(r).error());
    return r->rows_affected;
}

// ---- active models ----

// Every field unchanged, holding the record's values.
template <typename E>
typename E::ActiveModel to_active(const typename E::Model& m) {
    typename E::ActiveModel a;
    for_each_field<E>([&](const auto& f) {
        using T = typename std::decay_t<decltype(f)>::type;
        a.*(f.active) = ActiveValue<T>::unchanged(m.*(f.record));
    });
    return a;
}

// Fails naming the first column, in column order, whose field is not set.
template <typename E>
db::DbResult<typename E::Model> to_record(const typename E::ActiveModel& a) {
    typename E::Model m;
    std::string_view missing;
    all_fields<E>([&](const auto& f) {
        const auto& v = a.*(f.active);
        if (!v.has_value()) {
            missing = f.column;
            return false;
        }
        m.*(f.record) = v.value();
        return true;
    });
    if (!missing.empty())
        return unexpected(DbError{fmt::format("cannot build the {} record: column \"{}\" is not set", E::table, missing), 0, {}});
    return m;
}

// The key values in key order when every key field is set or unchanged.
template <typename E>
std::optional<db::Params> key_of(const typename E::ActiveModel& a) {
    db::Params key;
    for (auto name : E::key) {
        bool found = false;
        for_each_field<E>([&](const auto& f) {
            if (f.column != name) return;
            const auto& v = a.*(f.active);
            if (v.has_value()) {
                key.push_back(detail::to_param(v.value()));
                found = true;
            }
        });
        if (!found) return std::nullopt;
    }
    return key;
}

namespace detail {

// The columns an insert writes (set or unchanged fields) and their values.
template <typename E>
void written_fields(const typename E::ActiveModel& a, std::vector<std::string_view>& cols, db::Params& params) {
    for_each_field<E>([&](const auto& f) {
        const auto& v = a.*(f.active);
        if (!v.has_value()) return;
        cols.push_back(f.column);
        params.push_back(to_param(v.value()));
    });
}

template <typename E>
std::optional<std::string_view> unset_key(const std::vector<std::string_view>& cols) {
    for (auto k : E::key) {
        bool present = false;
        for (auto c : cols) present = present || c == k;
        if (!present) return k;
    }
    return std::nullopt;
}

std::string insert_sql(std::string_view table, const std::vector<std::string_view>& cols, std::size_t rows);

}  // namespace detail

// All rows in one statement; every row must write the same fields.
template <typename E>
db::DbResult<db::ExecResult> insert_many(db::Executor& db, const std::vector<typename E::ActiveModel>& rows) {
    if (rows.empty()) return db::ExecResult{};
    std::vector<std::string_view> cols;
    db::Params params;
    detail::written_fields<E>(rows.front(), cols, params);
    if (auto k = detail::unset_key<E>(cols))
        return unexpected(DbError{fmt::format("cannot insert into {}: key column \"{}\" is not set", E::table, *k), 0, {}});
    params.reserve(cols.size() * rows.size());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string_view> row_cols;
        detail::written_fields<E>(rows[i], row_cols, params);
        if (row_cols != cols)
            return unexpected(DbError{
                fmt::format("cannot insert into {}: row {} writes other columns than the first row", E::table, i + 1),
                0, {}});
    }
    return db.execute(detail::insert_sql(E::table, cols, rows.size()), params);
}

// Writes every set or unchanged field; the others take the table's default (or NULL). Every key
// field must be among them.
template <typename E>
db::DbResult<db::ExecResult> insert(db::Executor& db, const typename E::ActiveModel& a) {
    return insert_many<E>(db, std::vector<typename E::ActiveModel>{a});
}

// Writes the set fields to the row with the active model's key, then reads that row back. Fails
// when no row has the key or the row cannot be read back.
template <typename E>
db::DbResult<typename E::Model> update(db::Executor& db, const typename E::ActiveModel& a) {
    auto key = key_of<E>(a);
    if (!key) return unexpected(DbError{fmt::format("cannot update {}: a key column is not set", E::table), 0, {}});
    std::string sets;
    db::Params params;
    for_each_field<E>([&](const auto& f) {
        const auto& v = a.*(f.active);
        if (!v.is_set() || is_key<E>(f.column)) return;
        if (!sets.empty()) sets += ", ";
        sets += db::quote(f.column) + " = ?";
        params.push_back(detail::to_param(v.value()));
    });
    if (!sets.empty()) {
        params.insert(params.end(), key->begin(), key->end());
        auto r = db.execute("UPDATE " + db::quote(E::table) + " SET " + sets + " " + key_condition<E>(), params);
        if (!r) return unexpected(std::move(r).error());
        if (r->rows_affected == 0)
            return unexpected(DbError{fmt::format("update of {} matched no row", E::table), 0, {}});
    }
    auto back = find_by_key<E>(db, *key);
    if (!back) return unexpected(std::move(back).error());
    if (!*back)
        return unexpected(DbError{fmt::format("the updated row of {} could not be read back", E::table), 0, {}});
    return std::move(**back);
}

// Writes the set fields (key columns included) to every row matching `where`; the number changed.
template <typename E>
db::DbResult<std::uint64_t> update_where(db::Executor& db, const typename E::ActiveModel& a, std::string_view where,
                                         const db::Params& params = {}) {
    std::string sets;
    db::Params all;
    for_each_field<E>([&](const auto& f) {
        const auto& v = a.*(f.active);
        if (!v.is_set()) return;
        if (!sets.empty()) sets += ", ";
        sets += db::quote(f.column) + " = ?";
        all.push_back(detail::to_param(v.value()));
    });
    if (sets.empty()) return std::uint64_t{0};
    all.insert(all.end(), params.begin(), params.end());
    std::string sql = "UPDATE " + db::quote(E::table) + " SET " + sets;
    if (!where.empty()) sql += " " + std::string(where);
    auto r = db.execute(sql, all);
    if (!r) return unexpected(std::move(r).error());
    return r->rows_affected;
}

// ---- JSON and text forms ----

namespace detail {

// The members are appended in field order without a search per key: a model's JSON keys differ.
template <typename E, typename M>
OrderedJson model_json(M&& m) {
    OrderedJson out = OrderedJson::object();
    auto& members = out.get_ref<OrderedJson::object_t&>();
    members.reserve(std::tuple_size_v<decltype(E::fields)>);
    for_each_field<E>([&](const auto& f) {
        if (!f.json_key) return;
        auto&& v = std::forward<M>(m).*(f.record);
        if constexpr (std::decay_t<decltype(f)>::nullable) {
            members.emplace_back(f.json_key, v ? json_value(*std::forward<decltype(v)>(v)) : OrderedJson(nullptr));
        } else {
            members.emplace_back(f.json_key, json_value(std::forward<decltype(v)>(v)));
        }
    });
    return out;
}

}  // namespace detail

// Every field with a JSON key, in field order; an absent value is null. A model given as an
// rvalue has its values moved into the answer.
template <typename E>
OrderedJson to_json(const typename E::Model& m) {
    return detail::model_json<E>(m);
}
template <typename E>
OrderedJson to_json(typename E::Model&& m) {
    return detail::model_json<E>(std::move(m));
}

// What to_json gives for each of find<E>'s records, built from the statement's columns without
// rows or records in between; a row that find<E> could not decode fails the read the same way.
template <typename E>
db::DbResult<OrderedJson> find_json(db::Executor& db, std::string_view rest = {}, const db::Params& params = {}) {
    constexpr std::size_t kFields = std::tuple_size_v<decltype(E::fields)>;
    constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
    OrderedJson out = OrderedJson::array();
    auto& items = out.get_ref<OrderedJson::array_t&>();
    std::array<std::size_t, kFields> column_of{};
    // The member names, made once rather than per row.
    static const auto keys = [] {
        std::array<std::string, kFields> out;
        std::size_t k = 0;
        for_each_field<E>([&](const auto& f) { out[k++] = f.json_key ? f.json_key : ""; });
        return out;
    }();
    bool mapped = false;
    auto read = db.for_each_row(
        rest.empty() ? select_sql<E>() : select_sql<E>() + " " + std::string(rest), params,
        [&](const db::RowView& row) -> db::DbResult<void> {
            if (!mapped) {
                // As decode(): the column at the field's own position, else the first of its name.
                std::size_t k = 0;
                for_each_field<E>([&](const auto& f) {
                    std::size_t at = kMissing;
                    if (k < row.size() && row.name(k) == f.column) at = k;
                    for (std::size_t i = 0; at == kMissing && i < row.size(); ++i)
                        if (row.name(i) == f.column) at = i;
                    column_of[k++] = at;
                });
                mapped = true;
            }
            OrderedJson item = OrderedJson::object();
            auto& members = item.get_ref<OrderedJson::object_t&>();
            members.reserve(kFields);
            std::optional<DbError> error;
            std::size_t k = 0;
            all_fields<E>([&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                const std::string& key = keys[k];
                const std::size_t at = column_of[k++];
                if (F::nullable && at == kMissing) {
                    if (f.json_key) members.emplace_back(key, nullptr);
                    return true;
                }
                auto v = row.get<typename F::type>(at == kMissing ? row.size() : at, f.column);
                if (!v) {
                    error = std::move(v).error();
                    return false;
                }
                if (!f.json_key) return true;
                if constexpr (F::nullable)
                    members.emplace_back(key, *v ? detail::json_value(std::move(**v)) : OrderedJson(nullptr));
                else
                    members.emplace_back(key, detail::json_value(std::move(*v)));
                return true;
            });
            if (error) return unexpected(std::move(*error));
            items.push_back(std::move(item));
            return {};
        });
    if (!read) return unexpected(std::move(read).error());
    return out;
}

// Reads the fields that have JSON keys; keys are matched exactly and other keys are skipped.
// A required field must be present; an optional one is absent when missing or null. Fields
// without a JSON key keep their empty value. Duplicate keys cannot be seen in a parsed value:
// read from text with parse_json_rejecting_duplicate_keys first.
template <typename E>
Result<typename E::Model, std::string> from_json(const Json& value) {
    if (!value.is_object()) return unexpected(json_read::invalid_type(value, "struct Model"));
    typename E::Model m;
    std::optional<std::string> error;
    all_fields<E>([&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if (!f.json_key) return true;
        auto it = value.find(f.json_key);
        if (it == value.end() || (F::nullable && it->is_null())) {
            if (!F::nullable) error = fmt::format("missing field `{}`", f.json_key);
            return F::nullable;
        }
        auto v = json_read::as<typename F::value_type>(*it);
        if (!v) {
            error = fmt::format("invalid value for `{}`: {}", f.json_key, v.error());
            return false;
        }
        m.*(f.record) = std::move(*v);
        return true;
    });
    if (error) return unexpected(std::move(*error));
    return m;
}

// JSON text to a value, refusing an object that holds one key twice.
Result<Json, std::string> parse_json_rejecting_duplicate_keys(std::string_view text);

// The log form: "Model { id: "1", room_id: absent, ... }", every field in column order.
template <typename E>
std::string debug_text(const typename E::Model& m) {
    std::string out = "Model { ";
    bool first = true;
    for_each_field<E>([&](const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += f.column;
        out += ": ";
        const auto& v = m.*(f.record);
        if constexpr (std::decay_t<decltype(f)>::nullable) {
            if (v) detail::write_text_value(out, *v);
            else out += "absent";
        } else {
            detail::write_text_value(out, v);
        }
    });
    return out + " }";
}

}  // namespace veko::entity
