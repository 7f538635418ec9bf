#pragma once
// The demo data set: a few accounts with friendships, one-to-one rooms, two group rooms and a few
// hundred messages of the text, image and file kinds, spread over the last two weeks.

#include "store/database.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veko::devserver::store {

struct DemoAccount {
    std::string uid;
    std::string account;
    std::string password;
    std::string name;
};

// The accounts and their passwords (demo data, printed by --help and the README).
const std::vector<DemoAccount>& demo_accounts();

// Loads the demo data once per state file; later calls find it there and do nothing.
// Returns true when it was loaded now.
bool load_demo_data(Database& db, std::int64_t now_ms);

// Adds generated messages to the rooms of the first demo account until the state file holds
// `count` of them in all (so restarting with the same count adds nothing). Returns how many were
// added.
std::size_t top_up_generated_messages(Database& db, std::size_t count, std::int64_t now_ms);

}  // namespace veko::devserver::store
