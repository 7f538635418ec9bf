#pragma once
// What every command body answers: a JSON value, or the error text the page receives. Answers
// keep their members in the order they were written, since records with a fixed form are
// answered in their own member order.

#include <string>

#include "common/common_error.h"
#include "common/result.h"
#include "core/json.h"

namespace veko {

using CommandResult = Result<OrderedJson, std::string>;

inline CommandResult command_error(const CommonError& error) { return unexpected(error.display()); }

}  // namespace veko
