#pragma once
// A conversation as the conversation list and the conversation detail give it.

#include "store/conversations.h"

#include <nlohmann/json.hpp>

namespace veko::devserver::routes {

nlohmann::ordered_json contact_json(const store::ConversationRow& row);

}  // namespace veko::devserver::routes
