#pragma once
// Hand-over of data between windows: one window leaves a payload under the label of the window that
// is to read it, and that window fetches it once it has loaded. Payloads never expire; they stay
// until replaced or taken by a read with `once`.

#include <string>

#include "command/command_result.h"
#include "core/json.h"

namespace veko::window_payload {

// Stores `payload` (null included) under `label`; answers the payload it replaced, or null.
CommandResult push(std::string label, Json payload);

// Answers the payload stored under `label`, or null. With `once` the entry is removed in the same
// step, so two readers of one label get it exactly once between them.
CommandResult get(const std::string& label, bool once);

}  // namespace veko::window_payload
