#pragma once
// The reply of the message list read straight from its text into rows of the local cache, with
// every rule of the message record's JSON form (a key given twice refused at any depth, exact
// types and ranges), without building a JSON tree of the whole reply first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "im_request_client.h"
#include "repository/im_message_repository.h"

namespace veko {

struct DownloadedMessage {
    repository::im_message_repository::MessageRow row;  // as message_resp_to_model makes it
    bool has_room_id = false;                           // the record named its room
    std::optional<std::string> client_msg_id;           // the sender's own id, told to the sender only
};

// The envelope of a message-list reply (its data left out) and, when the data is a list, its
// records as rows for `login_uid` in reply order. The error is a description as the request
// routine gives one ("error decoding response body: duplicate field `uid`"). A body with 64 bytes
// of spare capacity is read where it lies; another is copied first.
Result<ApiEnvelope, std::string> read_message_list_reply(const std::string& body, const std::string& login_uid,
                                                         std::optional<std::vector<DownloadedMessage>>& rows);

// The same through a JSON tree (with repeated keys refused at every level): the general form that
// the fast reader hands over to when a reply uses the array forms of the records.
Result<ApiEnvelope, std::string> read_message_list_reply_as_tree(std::string_view body, const std::string& login_uid,
                                                                 std::optional<std::vector<DownloadedMessage>>& rows);

// A body as its stored text (compact, object members in ascending byte order of their keys) from
// its JSON text, refusing a repeated key; the form message_resp_to_model stores.
Result<std::string, std::string> canonical_body_text(std::string_view json);

}  // namespace veko
