#pragma once
// The conversation list: answered from the local cache (`im_contact`) when it holds the user's
// rows, with a refresh from the server in the background, else fetched, stored and answered; and
// hiding or showing one conversation.

#include <memory>
#include <string>
#include <vector>

#include "app_data.h"
#include "command/command_result.h"
#include "common/json_read.h"
#include "entity/im_contact.h"

namespace veko {

struct HideContactRequest {
    std::string room_id;
    bool hide = false;
};

// An object {roomId, hide} or an array of the two values.
json_read::R<HideContactRequest> read_hide_contact_request(const Json& value);

// Fetches the server's list, replaces the user's cached rows with it and gives it in the server's
// order. Takes the client for the exchange, then reads the connection for the store.
CResult<std::vector<entity::im_contact::Model>> fetch_and_store_contacts(
    const std::shared_ptr<fw::RwLock<db::Connection>>& db_conn,
    const std::shared_ptr<fw::Mutex<ImRequestClient>>& request_client, const std::string& login_uid);

// Starts one fetch on the runtime, answered to nobody; a failure is only logged.
void background_contact_sync(std::shared_ptr<fw::RwLock<db::Connection>> db_conn,
                             std::shared_ptr<fw::Mutex<ImRequestClient>> request_client, std::string login_uid);

CommandResult list_contacts_command(AppData& data);
CommandResult hide_contact_command(const HideContactRequest& req, AppData& data);

}  // namespace veko
