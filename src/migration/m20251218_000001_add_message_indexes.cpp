#include "migration/m20251218_000001_add_message_indexes.h"

#include <array>
#include <string>

#include "migration/schema.h"

namespace veko::migration::m20251218_000001_add_message_indexes {
namespace {

struct Index {
    std::string_view name;
    std::string_view columns;
};

// Every query of the cache names the account (login_uid) first.
constexpr std::array<Index, 3> kIndexes = {{
    // A room's pages: ids by numeric value, the text as a tiebreak, as the paging orders them.
    {"idx_im_message_room_numeric_id", "login_uid, room_id, CAST(id AS INTEGER), id"},
    // A room by send time: time blocks, the newest message of a room, the chat-history search.
    {"idx_im_message_room_send_time", "login_uid, room_id, send_time"},
    // The account's messages by send time: the file manager's pages, the statistics' samples.
    // (No index by message type: every index slows the download's store, and only the
    // diagnostic counts would use it.)
    {"idx_im_message_user_send_time", "login_uid, send_time"},
}};

class AddMessageIndexes final : public Migration {
public:
    std::string_view name() const override { return "m20251218_000001_add_message_indexes"; }

    db::DbResult<void> up(db::Executor& db) const override {
        for (const auto& index : kIndexes) {
            auto r = db.execute("CREATE INDEX IF NOT EXISTS " + db::quote(index.name) + " ON \"im_message\" (" +
                                std::string(index.columns) + ")");
            if (!r) return unexpected(std::move(r).error());
        }
        return {};
    }

    db::DbResult<void> down(db::Executor& db) const override {
        for (const auto& index : kIndexes) {
            auto r = db.execute("DROP INDEX IF EXISTS " + db::quote(index.name));
            if (!r) return unexpected(std::move(r).error());
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Migration> make() { return std::make_unique<AddMessageIndexes>(); }

}  // namespace veko::migration::m20251218_000001_add_message_indexes
