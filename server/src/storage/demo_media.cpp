#include "storage/demo_media.h"

namespace veko::devserver::storage {

std::optional<DemoObject> demo_object(const std::string&) { return std::nullopt; }

}  // namespace veko::devserver::storage
