/*
 * Adds the integer column "time_block" to im_message; it has no default, so messages stored
 * earlier read NULL there.
 */
#include "migration/m20250917_000001_update_msg_table.h"

#include "migration/schema.h"

namespace veko::migration::m20250917_000001_update_msg_table {

std::unique_ptr<Migration> make() {
    return std::make_unique<schema::AddColumn>("m20250917_000001_update_msg_table", "im_message", "time_block", schema::kBigInt);
}

}  // namespace veko::migration::m20250917_000001_update_msg_table
