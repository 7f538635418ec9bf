#pragma once
// The refresh token of the stored token pair.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20241220_000003_add_refresh_token_field {
std::unique_ptr<Migration> make();
}
