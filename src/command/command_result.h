#pragma once
// What every command body answers: a JSON value, or the error text the page receives.

#include <string>

#include "common/common_error.h"
#include "common/result.h"
#include "core/json.h"

namespace veko {

using CommandResult = Result<Json, std::string>;

inline CommandResult command_error(const CommonError& error) { return unexpected(error.display()); }

}  // namespace veko
