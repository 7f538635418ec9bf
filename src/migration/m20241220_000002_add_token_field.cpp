/*
 * Adds the text column "token" to im_user; it has no default, so rows already stored read NULL
 * there.
 */
#include "migration/m20241220_000002_add_token_field.h"

#include "migration/schema.h"

namespace veko::migration::m20241220_000002_add_token_field {

std::unique_ptr<Migration> make() {
    return std::make_unique<schema::AddColumn>("m20241220_000002_add_token_field", "im_user", "token", schema::kText);
}

}  // namespace veko::migration::m20241220_000002_add_token_field
