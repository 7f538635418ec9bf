#pragma once
// The few schema statements the migrations need, written in one fixed form: names in double
// quotes, one definition per column (name, declared type, NOT NULL, DEFAULT, PRIMARY KEY).

#include <string>
#include <string_view>
#include <vector>

#include "migration/migrator.h"

namespace veko::migration::schema {

// Declared SQLite types; SQLite's type affinity works from these names.
inline constexpr std::string_view kText = "varchar";
inline constexpr std::string_view kBigInt = "bigint";
inline constexpr std::string_view kInteger = "integer";
inline constexpr std::string_view kTinyInt = "tinyint";
inline constexpr std::string_view kBoolean = "boolean";
inline constexpr std::string_view kJson = "json_text";

struct Column {
    std::string_view name;
    std::string_view type;
    bool not_null = false;
    std::string_view default_sql = {};  // written as given: FALSE, 'pending'
    bool primary_key = false;
};

struct Table {
    std::string_view name;
    std::vector<Column> columns;
    // Keyed by ("id", "login_uid") as a table constraint after the last column.
    bool keyed_by_id_and_login_uid = true;
};

std::string create_table_if_not_exists(const Table& table);
std::string drop_table(std::string_view table);
std::string add_column(std::string_view table, std::string_view column, std::string_view type);
std::string drop_column(std::string_view table, std::string_view column);

// A migration that adds one nullable column to an existing table.
class AddColumn final : public Migration {
public:
    AddColumn(std::string_view name, std::string_view table, std::string_view column, std::string_view type)
        : name_(name), table_(table), column_(column), type_(type) {}

    std::string_view name() const override { return name_; }
    db::DbResult<void> up(db::Executor& db) const override;
    db::DbResult<void> down(db::Executor& db) const override;

private:
    std::string_view name_, table_, column_, type_;
};

}  // namespace veko::migration::schema
