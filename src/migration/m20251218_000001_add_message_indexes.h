#pragma once
// Indexes of the message cache for paging, time blocks, searches, the file manager and the
// statistics. They change no stored value.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20251218_000001_add_message_indexes {
std::unique_ptr<Migration> make();
}
