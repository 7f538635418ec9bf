#pragma once
// What the assistant's generation jobs produce, drawn from the object key alone so that a job's
// result needs no file of its own: "image/<nonce>-<w>x<h>.png" a picture, "video/<nonce>.avi" a
// two-second Motion-JPEG clip, "audio/<nonce>.wav" a short tune. Equal keys give equal bytes.

#include "storage/demo_media.h"

#include <optional>
#include <string>

namespace veko::devserver::storage {

// `key` below "ai/"; nullopt for a key of another shape.
std::optional<DemoObject> generated_object(const std::string& key);

}  // namespace veko::devserver::storage
