#pragma once
// Tables of the assistant (conversations, messages, roles, models, keys, generation jobs) and of
// the feed, with the catalogue every server has from the start: platforms, models, role
// categories and public roles.

#include <cstdint>

namespace SQLite {
class Database;
}

namespace veko::devserver::store {

void create_assistant_schema(SQLite::Database& db);

// A few posts of the demo accounts, so the feed is not empty on first sight.
void load_demo_feed(SQLite::Database& db, std::int64_t now_ms);

}  // namespace veko::devserver::store
