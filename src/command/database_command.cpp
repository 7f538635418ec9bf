#include "command/database_command.h"

#include "configuration/configuration.h"
#include "configuration/database.h"
#include "database/db.h"
#include "log/log.h"
#include "migration/migrator.h"
#include "repository/im_message_repository.h"

namespace veko {
namespace {
constexpr const char* kTarget = "veko_app_lib::command::database_command";
}

CommandResult switch_user_database(AppData& app_data, fw::AppHandle& app, const std::string& uid) {
    VK_INFO(kTarget, "Switching to user database for uid: {}", uid);

    // Loaded only to make sure the settings are still readable; the record itself is not used.
    auto settings = get_configuration(app);
    if (!settings) return command_error(CommonError::wrap("Failed to load configuration", settings.error()));

    auto conn = connect_database(app, uid, [&uid](const db::Connection& opened) {
        auto migrated = migration::migrator_up(opened);
        if (migrated.ok())
            VK_INFO(kTarget, "Database migration completed for user: {}", uid);
        else
            VK_WARN(kTarget, "Database migration warning for user {}: {}", uid, migrated.error().text);
        return migrated;
    });
    if (!conn) return command_error(conn.error());

    repository::im_message_repository::reset_table_init_flags();

    db::Connection previous;
    {
        auto guard = app_data.db_conn->write();
        previous = std::exchange(*guard, std::move(*conn));
    }
    // The old pool closes here, outside the lock, unless a running task still holds it.
    previous.reset();
    VK_INFO(kTarget, "Successfully switched to database for user: {}", uid);
    return Json(nullptr);
}

}  // namespace veko
