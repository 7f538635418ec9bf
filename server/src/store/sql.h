#pragma once
// Binding a statement's parameters in one call: execute(db, "INSERT … VALUES (?, ?)", a, b).
// An empty optional binds NULL.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

namespace veko::devserver::store {

inline void bind_value(SQLite::Statement& q, int index, std::nullopt_t) { q.bind(index); }

template <typename T>
void bind_value(SQLite::Statement& q, int index, const std::optional<T>& value) {
    if (value) q.bind(index, *value);
    else q.bind(index);
}

template <typename T>
void bind_value(SQLite::Statement& q, int index, const T& value) {
    q.bind(index, value);
}

template <typename... Args>
void bind_all(SQLite::Statement& q, const Args&... args) {
    int index = 0;
    (bind_value(q, ++index, args), ...);
}

// Runs a statement that returns no rows; answers the number of changed rows.
template <typename... Args>
int execute(SQLite::Database& db, const char* sql, const Args&... args) {
    SQLite::Statement q(db, sql);
    bind_all(q, args...);
    return q.exec();
}

}  // namespace veko::devserver::store
