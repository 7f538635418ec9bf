#pragma once
// The ordered schema migrations of a local database file and the step that applies the pending
// ones, recording each applied migration by name in the file's bookkeeping table.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/db.h"

namespace veko::migration {

class Migration {
public:
    virtual ~Migration() = default;
    // Stored in the bookkeeping table; never changes once released.
    virtual std::string_view name() const = 0;
    virtual db::DbResult<void> up(db::Executor& db) const = 0;
    virtual db::DbResult<void> down(db::Executor& db) const = 0;
};

// Every migration, in the order they are applied.
const std::vector<std::unique_ptr<Migration>>& migrations();

// The bookkeeping table: one row (version = migration name, applied_at = whole seconds since the
// Unix epoch) per applied migration.
inline constexpr std::string_view kMigrationTable = "veko_migrations";

// Applies every pending migration in list order, each statement on its own (no transaction), and
// stops at the first failure; migrations applied before it stay applied and recorded. A file that
// records a migration this program does not know fails before anything is applied.
db::DbResult<void> migrator_up(const db::Connection& conn);

}  // namespace veko::migration
