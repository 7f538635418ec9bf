#pragma once
// The access token of the stored token pair.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20241220_000002_add_token_field {
std::unique_ptr<Migration> make();
}
