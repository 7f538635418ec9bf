#pragma once

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

// Creates the tables that do not exist yet; safe on every start.
void create_schema(SQLite::Database& db);

}  // namespace veko::devserver::store
