/*
 * Reads and rewrites the cached conversations of one account through the generic entity helpers,
 * with `login_uid` in every WHERE clause. Both loads run the same select and differ only in the
 * form of the result. A new list from outside replaces the stored one by delete and batched insert
 * in one transaction, while a hide change reads the single row, alters it and writes it back.
 */
#include "repository/im_contact_repository.h"

#include <algorithm>

#include "log/log.h"

namespace veko::repository::im_contact_repository {
namespace {

constexpr const char* kTarget = "veko_app_lib::repository::im_contact_repository";

namespace contact = entity::im_contact;

}  // namespace

db::DbResult<std::vector<ContactModel>> load_contacts(const db::Connection& conn, const std::string& login_uid) {
    VK_INFO(kTarget, "Querying database to get all conversations");
    return entity::find<contact::Entity>(*conn, "WHERE \"login_uid\" = ?", {login_uid});
}

db::DbResult<OrderedJson> load_contacts_json(const db::Connection& conn, const std::string& login_uid) {
    VK_INFO(kTarget, "Querying database to get all conversations");
    return entity::find_json<contact::Entity>(*conn, "WHERE \"login_uid\" = ?", {login_uid});
}

CResult<void> replace_contacts(const db::Connection& conn, std::vector<ContactModel> list,
                               const std::string& login_uid) {
    // Returns before the delete, so an empty list cannot be used to clear an account.
    if (list.empty()) return {};
    auto tx = conn->begin();
    if (!tx) return unexpected(CommonError(std::move(tx).error()));

    if (auto deleted = entity::delete_where<contact::Entity>(*tx, "WHERE \"login_uid\" = ?", {login_uid}); !deleted)
        return unexpected(CommonError::wrap("Failed to delete existing contact data", deleted.error()));

    // One statement for the whole list would exceed SQLite's limit on bound parameters for a few
    // thousand contacts; batches inside the one transaction keep it all-or-nothing.
    std::vector<contact::ActiveModel> batch;
    // 32766 / 21 gives 1560 rows a batch, so 4000 contacts go in as 1560, 1560 and 880. The vector
    // is reused, and the smaller bound avoids reserving 1560 places for a short list.
    batch.reserve(std::min(list.size(), kContactsPerInsert));
    for (std::size_t begin = 0; begin < list.size(); begin += kContactsPerInsert) {
        const std::size_t end = std::min(list.size(), begin + kContactsPerInsert);
        batch.clear();
        for (std::size_t i = begin; i < end; ++i) {
            // Whatever uid the incoming record carries is overwritten, so the inserted rows belong
            // to the same account whose rows were just deleted.
            list[i].login_uid = login_uid;
            batch.push_back(entity::to_active<contact::Entity>(list[i]));
        }
        if (auto inserted = entity::insert_many<contact::Entity>(*tx, batch); !inserted)
            return unexpected(CommonError::wrap("Failed to batch insert contact data", inserted.error()));
    }

    if (auto committed = tx->commit(); !committed) return unexpected(CommonError(std::move(committed).error()));
    return {};
}

CResult<void> update_contact_hide(const db::Connection& conn, const std::string& room_id, bool hide,
                                  const std::string& login_uid) {
    VK_INFO(kTarget, "Updating contact hide status: room_id={}, hide={}, login_uid={}", room_id, hide, login_uid);
    auto found = entity::find_one<contact::Entity>(*conn, "WHERE \"room_id\" = ? AND \"login_uid\" = ? LIMIT 1",
                                                   {room_id, login_uid});
    if (!found) return unexpected(CommonError::wrap("Failed to find contact record", found.error()));
    // Two layers are checked: the outer result tells of a failed query, the inner optional of a
    // room without a row.
    if (!*found) return {};

    auto row = entity::to_active<contact::Entity>(**found);
    row.hide.set(hide);
    if (auto updated = entity::update<contact::Entity>(*conn, row); !updated)
        return unexpected(CommonError::wrap("Failed to update contact hide status", updated.error()));
    VK_INFO(kTarget, "Successfully updated contact hide status");
    return {};
}

}  // namespace veko::repository::im_contact_repository
