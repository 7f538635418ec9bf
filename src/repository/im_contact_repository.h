#pragma once
// The cached conversation list (`im_contact`) of each signed-in account. Callers hold the
// connection for reading; nothing here takes a lock of AppData.

#include <string>
#include <vector>

#include "common/common_error.h"
#include "database/db.h"
#include "entity/im_contact.h"

namespace veko::repository::im_contact_repository {

using ContactModel = entity::im_contact::Model;

// Rows per insert statement: 21 columns each stay under the smallest limit on bound parameters
// that SQLite builds have had since 3.32 (32766).
inline constexpr std::size_t kContactsPerInsert = 32766 / 21;

// The rows of `login_uid` in the order the select gives them (none is asked for). A row that
// cannot be decoded fails the whole read.
db::DbResult<std::vector<ContactModel>> load_contacts(const db::Connection& conn, const std::string& login_uid);
// The same rows as a JSON array of the records' JSON form, read straight from the statement.
db::DbResult<OrderedJson> load_contacts_json(const db::Connection& conn, const std::string& login_uid);

// Replaces the rows of `login_uid` with `list` inside one transaction; rows of other accounts are
// never touched, and on any failure the previous rows stay. An empty list changes nothing.
CResult<void> replace_contacts(const db::Connection& conn, std::vector<ContactModel> list,
                               const std::string& login_uid);

// Sets `hide` on the row of the room for `login_uid`; a room without a row is no failure.
CResult<void> update_contact_hide(const db::Connection& conn, const std::string& room_id, bool hide,
                                  const std::string& login_uid);

}  // namespace veko::repository::im_contact_repository
