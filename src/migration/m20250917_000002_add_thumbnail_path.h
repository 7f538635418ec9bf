#pragma once
// The local thumbnail of an image or video message.

#include <memory>

#include "migration/migrator.h"

namespace veko::migration::m20250917_000002_add_thumbnail_path {
std::unique_ptr<Migration> make();
}
