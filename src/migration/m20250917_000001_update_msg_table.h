#pragma once
// The time-gap marker of a message.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20250917_000001_update_msg_table {
std::unique_ptr<Migration> make();
}
