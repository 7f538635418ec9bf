#pragma once
// What the message cache reads fast by: indexes for paging, time blocks, searches and the file
// manager, and the number of rows of each room and account, kept in step by triggers. None of it
// changes a stored message.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20251218_000001_add_message_indexes {

std::unique_ptr<Migration> make();

// The structures themselves, for a store of many rows at once: dropping them inside its
// transaction and building them again afterwards costs less than keeping them in step row by row.
db::DbResult<void> create_message_cache_indexes(db::Executor& db);
db::DbResult<void> drop_message_cache_indexes(db::Executor& db);

}  // namespace veko::migration::m20251218_000001_add_message_indexes
