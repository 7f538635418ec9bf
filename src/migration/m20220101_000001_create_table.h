#pragma once
// The six tables of the local database.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20220101_000001_create_table {
std::unique_ptr<Migration> make();
}
