/*
 * Builds the SQL text for tables and columns, and runs it for the migrations that add a single
 * column. Names go through db::quote, while types and defaults are pasted in unquoted and have to
 * be valid SQL as given.
 */
#include "migration/schema.h"

namespace veko::migration::schema {

std::string create_table_if_not_exists(const Table& table) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + db::quote(table.name) + " ( ";
    bool first = true;
    for (const auto& c : table.columns) {
        if (!first) sql += ", ";
        first = false;
        sql += db::quote(c.name);
        sql += ' ';
        sql += c.type;
        if (c.not_null) sql += " NOT NULL";
        if (!c.default_sql.empty()) {
            sql += " DEFAULT ";
            sql += c.default_sql;
        }
        if (c.primary_key) sql += " PRIMARY KEY";
    }
    // The table needs both an id and a login_uid column for this clause, and no column marked as
    // primary key by itself. The same id can then be stored once per account.
    if (table.keyed_by_id_and_login_uid) sql += ", PRIMARY KEY (" + db::quote("id") + ", " + db::quote("login_uid") + ")";
    sql += " )";
    return sql;
}

std::string drop_table(std::string_view table) { return "DROP TABLE " + db::quote(table); }

std::string add_column(std::string_view table, std::string_view column, std::string_view type) {
    return "ALTER TABLE " + db::quote(table) + " ADD COLUMN " + db::quote(column) + " " + std::string(type);
}

std::string drop_column(std::string_view table, std::string_view column) {
    return "ALTER TABLE " + db::quote(table) + " DROP COLUMN " + db::quote(column);
}

db::DbResult<void> AddColumn::up(db::Executor& db) const {
    auto r = db.execute(add_column(table_, column_, type_));
    if (!r) return unexpected(std::move(r).error());
    return {};
}

// Dropping the column discards its values; applying the migration again brings it back with NULL
// in each row.
db::DbResult<void> AddColumn::down(db::Executor& db) const {
    auto r = db.execute(drop_column(table_, column_));
    if (!r) return unexpected(std::move(r).error());
    return {};
}

}  // namespace veko::migration::schema
