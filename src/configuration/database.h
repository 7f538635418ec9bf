#pragma once
// Opening the per-account SQLite file as a connection pool, with the set-aside and recovery of an
// unreadable file.

#include <optional>
#include <string>

#include "app_data.h"
#include "common/common_error.h"
#include "core/app_handle.h"

namespace veko {

// db.sqlite for no uid or the empty uid, else db_<uid>.sqlite, in the application data directory.
CResult<db::Connection> connect_database(fw::AppHandle& app, const std::optional<std::string>& uid);

}  // namespace veko
