/*
 * Holds the base tables of the local database as data and turns that one list into SQL in both
 * directions. Applying walks the list forwards, undoing walks it backwards, and either one stops
 * at the first statement that fails and hands its error up. A database that has recorded this
 * migration does not run it again, so a column added to the list later would reach new databases
 * only; existing ones need a migration of their own, as the token and time_block columns have.
 */
#include "migration/m20220101_000001_create_table.h"

#include "migration/schema.h"

namespace veko::migration::m20220101_000001_create_table {
namespace {

using namespace schema;

constexpr bool NN = true;  // NOT NULL

// In creation order; dropped in the reverse order.
const std::vector<Table>& tables() {
    // A default is pasted into the statement as it stands, so a text value brings its own SQL
    // quotes: "'pending'" becomes DEFAULT 'pending' and "FALSE" becomes DEFAULT FALSE. The
    // trailing false of im_user turns off the composite (id, login_uid) key: that table has no
    // login_uid column and marks id itself as its key, and SQLite accepts just one primary key per
    // table.
    static const std::vector<Table> list{
        {"im_user",
         {{"id", kText, NN, {}, true},
          {"user_id", kBigInt},
          {"name", kText},
          {"avatar", kText},
          {"email", kText},
          {"account", kText},
          {"sex", kInteger},
          {"open_id", kText},
          {"active_status", kInteger},
          {"user_state_id", kBigInt},
          {"last_opt_time", kBigInt},
          {"ip_info", kJson},
          {"item_id", kBigInt},
          {"state", kInteger},
          {"create_time", kBigInt},
          {"update_time", kBigInt},
          {"password", kText},
          {"avatar_update_time", kBigInt},
          {"num", kInteger},
          {"context", kBoolean},
          {"user_type", kInteger},
          {"is_init", kBoolean, NN, "FALSE"}},
         false},
        {"im_contact",
         {{"id", kText, NN},
          {"detail_id", kText, NN},
          {"room_id", kText, NN},
          {"contact_type", kTinyInt},
          {"hot_flag", kTinyInt},
          {"top", kBoolean},
          {"account", kText},
          {"operate", kTinyInt},
          {"remark", kText},
          {"my_name", kText},
          {"mute_notification", kTinyInt},
          {"hide", kBoolean},
          {"active_time", kBigInt},
          {"shield", kBoolean},
          {"avatar", kText},
          {"contact_name", kText},
          {"text", kText},
          {"unread_count", kTinyInt},
          {"create_time", kBigInt},
          {"update_time", kBigInt},
          {"login_uid", kText, NN}}},
        {"im_room",
         {{"id", kText, NN},
          {"room_id", kText, NN},
          {"group_id", kText},
          {"room_name", kText, NN},
          {"avatar", kText},
          {"login_uid", kText, NN}}},
        {"im_room_member",
         {{"id", kText, NN},
          {"room_id", kText},
          {"uid", kText},
          {"account", kText},
          {"my_name", kText},
          {"active_status", kTinyInt},
          {"group_role", kBigInt},
          {"loc_place", kText},
          {"last_opt_time", kBigInt, NN},
          {"create_time", kBigInt},
          {"name", kText, NN},
          {"avatar", kText},
          {"user_state_id", kText},
          {"login_uid", kText, NN}}},
        {"im_message",
         {{"id", kText, NN},
          {"uid", kText, NN},
          {"nickname", kText},
          {"room_id", kText, NN},
          {"send_time", kBigInt},
          {"message_type", kTinyInt},
          {"body", kText},
          {"message_marks", kText},
          {"create_time", kBigInt},
          {"update_time", kBigInt},
          {"login_uid", kText, NN},
          {"send_status", kText, NN, "'pending'"}}},
        {"im_config",
         {{"id", kBigInt, NN},
          {"config_key", kText, NN},
          {"config_value", kText},
          {"login_uid", kText, NN}}},
    };
    return list;
}

class CreateTables final : public Migration {
public:
    std::string_view name() const override { return "m20220101_000001_create_table"; }

    db::DbResult<void> up(db::Executor& db) const override {
        // IF NOT EXISTS lets a run that stopped halfway be repeated: with im_user and im_contact
        // already there, both pass without effect and im_room is the next one created. It goes by
        // the name alone, so an existing table with other columns stays as it is.
        for (const auto& table : tables()) {
            auto r = db.execute(create_table_if_not_exists(table));
            if (!r) return unexpected(std::move(r).error());
        }
        return {};
    }

    db::DbResult<void> down(db::Executor& db) const override {
        // The drop has no IF EXISTS, so a table that is already gone ends the undo there: without
        // im_room, the three tables after it are dropped and the two before it stay, unless the
        // caller's transaction takes it all back.
        for (auto it = tables().rbegin(); it != tables().rend(); ++it) {
            auto r = db.execute(drop_table(it->name));
            if (!r) return unexpected(std::move(r).error());
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Migration> make() { return std::make_unique<CreateTables>(); }

}  // namespace veko::migration::m20220101_000001_create_table
