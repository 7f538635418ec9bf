/*
 * Brings a database file up to the schema this program expects. A run makes sure the bookkeeping
 * table exists, reads the names recorded in it, refuses the file if one of them is unknown, and
 * then applies the unrecorded migrations in list order, recording each one right after it
 * succeeds. The unknown names have to be found before the first migration runs, so that a file
 * written by a program with more migrations keeps its schema.
 */
#include "migration/migrator.h"

#include <chrono>
#include <set>

#include "log/log.h"
#include "migration/m20220101_000001_create_table.h"
#include "migration/m20241220_000002_add_token_field.h"
#include "migration/m20241220_000003_add_refresh_token_field.h"
#include "migration/m20250917_000001_update_msg_table.h"
#include "migration/m20250917_000002_add_thumbnail_path.h"
#include "migration/m20251218_000001_add_message_indexes.h"
#include "migration/schema.h"

namespace veko::migration {
namespace {

constexpr const char* kTarget = "veko_app_lib::migration";

std::vector<std::unique_ptr<Migration>> build_list() {
    // The order matters: the later entries add columns to im_user and im_message or put indexes on
    // im_message, and the first entry creates both tables.
    std::vector<std::unique_ptr<Migration>> list;
    list.push_back(m20220101_000001_create_table::make());
    list.push_back(m20241220_000002_add_token_field::make());
    list.push_back(m20241220_000003_add_refresh_token_field::make());
    list.push_back(m20250917_000001_update_msg_table::make());
    list.push_back(m20250917_000002_add_thumbnail_path::make());
    list.push_back(m20251218_000001_add_message_indexes::make());
    return list;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const std::vector<std::unique_ptr<Migration>>& migrations() {
    // Built once, on the first call, and kept from then on, which lets migrator_up hold plain
    // pointers into it.
    static const auto list = build_list();
    return list;
}

db::DbResult<void> migrator_up(const db::Connection& conn) {
    // One connection for the whole run, so its statements run strictly one after the other.
    auto lease = conn->acquire();
    if (!lease) return unexpected(std::move(lease).error());
    db::Executor& db = *lease;

    const std::string table = db::quote(kMigrationTable);
    // The version is the primary key, so a name cannot be recorded twice. The last false leaves
    // out the (id, login_uid) key, as this table has neither column.
    auto created = db.execute(schema::create_table_if_not_exists(
        {kMigrationTable,
         {{"version", schema::kText, true, {}, true}, {"applied_at", schema::kBigInt, true}},
         false}));
    if (!created) return unexpected(std::move(created).error());

    VK_INFO(kTarget, "Applying all pending migrations");

    auto rows = db.fetch_all("SELECT \"version\" FROM " + table + " ORDER BY \"version\"");
    if (!rows) return unexpected(std::move(rows).error());
    // std::less<> allows a lookup by the string_view that name() returns, without building a
    // string for it.
    std::set<std::string, std::less<>> applied;
    for (const auto& row : *rows) {
        auto version = row.get<std::string>("version");
        if (!version) return unexpected(std::move(version).error());
        applied.insert(std::move(*version));
    }

    // Unknown names are gathered before failing, so one error reports them all, a line each in
    // name order.
    std::string missing;
    for (const auto& version : applied) {
        bool known = false;
        for (const auto& m : migrations()) known = known || m->name() == version;
        if (known) continue;
        if (!missing.empty()) missing += '\n';
        missing += "Migration file of version '" + version +
                   "' is missing, this migration has been applied but its file is missing";
    }
    if (!missing.empty()) return unexpected(DbError{missing, 0, {}});

    // Chosen by name, not by position: with the first and third recorded, the second is still
    // applied, then the fourth onwards.
    std::vector<const Migration*> pending;
    for (const auto& m : migrations())
        if (!applied.count(m->name())) pending.push_back(m.get());
    if (pending.empty()) {
        VK_INFO(kTarget, "No pending migrations");
        return {};
    }

    for (const Migration* m : pending) {
        VK_INFO(kTarget, "Applying migration '{}'", m->name());
        auto up = m->up(db);
        if (!up) return unexpected(std::move(up).error());
        VK_INFO(kTarget, "Migration '{}' has been applied", m->name());
        // Recorded only once up has succeeded, so a migration that fails stays pending and the
        // next run tries it again.
        auto recorded = db.execute("INSERT INTO " + table + " (\"version\", \"applied_at\") VALUES (?, ?)",
                                   {std::string(m->name()), now_seconds()});
        if (!recorded) return unexpected(std::move(recorded).error());
    }
    return {};
}

}  // namespace veko::migration
