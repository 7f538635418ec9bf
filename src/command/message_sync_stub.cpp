// TEMPORARY: stands in for the message download until it is built; it downloads nothing. The file
// is removed when src/command/message_command.cpp provides the real function.

#include "command/message_sync.h"

#include "log/log.h"

namespace veko {

CResult<void> check_user_init_and_fetch_messages(ImRequestClient&, const db::Connection&, const std::string& uid,
                                                 bool, bool) {
    VK_INFO("veko_app_lib::command::message_command",
            "Checking user initialization status and fetching messages, uid: {}", uid);
    return {};
}

}  // namespace veko
