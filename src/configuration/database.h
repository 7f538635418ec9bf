#pragma once
// Opening the per-account SQLite file as a connection pool, with the set-aside and recovery of an
// unreadable file.

#include <functional>
#include <optional>
#include <string>

#include "app_data.h"
#include "common/common_error.h"
#include "core/app_handle.h"
#include "database/db.h"

namespace veko {

// Runs on the opened file before it is handed out (the migrations). A failure that shows the file
// damaged sets it aside like a damaged open; any other failure is the step's to report, and the
// connection is handed out all the same.
using Prepare = std::function<db::DbResult<void>(const db::Connection&)>;

// True when SQLite found the file damaged: "database disk image is malformed" or not a database.
bool is_corruption(const DbError& error);

// db.sqlite for no uid or the empty uid, else db_<uid>.sqlite, in the application data directory.
// A file SQLite finds damaged when opening, checking its pages or preparing it is set aside with
// its side files and a new one takes its place.
CResult<db::Connection> connect_database(fw::AppHandle& app, const std::optional<std::string>& uid,
                                         const Prepare& prepare = {});

}  // namespace veko
