#pragma once
// Indexes of the message cache for paging, time blocks, searches and the file manager. They change
// no stored value.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20251218_000001_add_message_indexes {
std::unique_ptr<Migration> make();
}
