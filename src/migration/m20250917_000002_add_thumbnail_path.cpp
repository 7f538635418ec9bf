/*
 * Adds the text column "thumbnail_path" to im_message; it has no default, so messages stored
 * earlier read NULL there.
 */
#include "migration/m20250917_000002_add_thumbnail_path.h"

#include "migration/schema.h"

namespace veko::migration::m20250917_000002_add_thumbnail_path {

std::unique_ptr<Migration> make() {
    return std::make_unique<schema::AddColumn>("m20250917_000002_add_thumbnail_path", "im_message", "thumbnail_path", schema::kText);
}

}  // namespace veko::migration::m20250917_000002_add_thumbnail_path
