/*
 * Serves the contact list from the local database and keeps that copy in step with the server.
 * Listing answers from cached contacts at once and refreshes them in the background; with nothing
 * cached it waits for the same fetch-and-store step. Hiding a contact changes the server first and
 * the local row afterwards. Each command reads the uid once and passes it down, so the request and
 * the storage concern the same account.
 */
#include "command/contact_command.h"

#include "command/message_records.h"
#include "command/server_call.h"
#include "log/log.h"
#include "repository/im_contact_repository.h"
#include "runtime/task_pool.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::contact_command";

namespace contact = entity::im_contact;
namespace repo = repository::im_contact_repository;

// The answer for the page: every record in the JSON form of the model, its values moved out of
// the records.
OrderedJson contacts_json(std::vector<contact::Model>&& list) {
    OrderedJson out = OrderedJson::array();
    // Reaches the array inside the JSON value so that its space can be reserved in one go.
    auto& items = out.get_ref<OrderedJson::array_t&>();
    items.reserve(list.size());
    for (auto& c : list) items.push_back(entity::to_json<contact::Entity>(std::move(c)));
    return out;
}

}  // namespace

json_read::R<HideContactRequest> read_hide_contact_request(const Json& value) {
    RecordReader r(value, "struct HideContactRequest", 2);
    HideContactRequest req;
    req.room_id = r.required<std::string>("roomId", json_read::as_string);
    req.hide = r.required<bool>("hide", json_read::as_bool);
    if (!r.ok()) return unexpected(r.error());
    return req;
}

CResult<std::vector<contact::Model>> fetch_and_store_contacts(
    const std::shared_ptr<fw::RwLock<db::Connection>>& db_conn,
    const std::shared_ptr<fw::Mutex<ImRequestClient>>& request_client, const std::string& login_uid) {
    auto reply = call_server(*request_client, *db_conn, login_uid, [](ImRequestClient& client) {
        return client.request_checked_as<std::vector<contact::Model>>(
            UrlKind::GetContactList, std::nullopt, std::nullopt,
            [](Json&& data, const json_dup::DuplicateKeys& duplicates) { return contact::list_from_json(data, duplicates); });
    });
    if (!reply) return unexpected(CommonError::general(std::move(reply).error()));
    // The call can succeed and still bring no data, which counts as a failure here. An empty list
    // is data: it goes on and replaces the stored contacts.
    if (!*reply) return unexpected(CommonError::general("Failed to get contact data"));

    std::vector<contact::Model> list = std::move(**reply);
    // The lambda confines the connection lock to the write, so this function does not hold it
    // while waiting for the server above.
    auto stored = [&] {
        auto conn = db_conn->read();
        return repo::replace_contacts(*conn, list, login_uid);
    }();
    // A failed save fails the whole fetch, even though the list itself has arrived.
    if (!stored)
        return unexpected(CommonError::wrap(
            "[src/command/contact_command:97] Failed to save contact data to local database", stored.error()));
    return list;
}

void background_contact_sync(std::shared_ptr<fw::RwLock<db::Connection>> db_conn,
                             std::shared_ptr<fw::Mutex<ImRequestClient>> request_client, std::string login_uid) {
    // The task owns its handles and the uid, so it may outlive the command that started it and
    // keeps storing for that account. Nobody waits for its result, so an error can only be logged.
    fw::runtime::spawn([db_conn = std::move(db_conn), request_client = std::move(request_client),
                        login_uid = std::move(login_uid)] {
        auto synced = fetch_and_store_contacts(db_conn, request_client, login_uid);
        if (!synced) VK_ERROR(kTarget, "Background contact sync failed: {}", synced.error().debug());
    });
}

CommandResult list_contacts_command(AppData& data) {
    VK_INFO(kTarget, "Querying all conversation list:");
    const std::string uid = signed_in_uid(data);

    // The lock ends with the lambda. The network path below takes it again by itself and should
    // not find it still held by this command.
    auto cached = [&] {
        auto conn = data.db_conn->read();
        return repo::load_contacts_json(*conn, uid);
    }();
    // A failed read counts as an empty cache: the list comes from the server and replaces it.
    if (cached && !cached->empty()) {
        VK_INFO(kTarget, "Returning {} contacts from local SQLite", cached->size());
        // The refreshed list goes only to the database; the answer returned here is the older one,
        // and a later listing picks up the change.
        background_contact_sync(data.db_conn, data.request_client, uid);
        return std::move(*cached);
    }

    VK_INFO(kTarget, "No local contacts, fetching from network");
    auto fetched = fetch_and_store_contacts(data.db_conn, data.request_client, uid);
    if (!fetched) {
        VK_ERROR(kTarget, "Failed to get contact list: {}", fetched.error().debug());
        return command_error(fetched.error());
    }
    return contacts_json(std::move(*fetched));
}

CommandResult hide_contact_command(const HideContactRequest& req, AppData& data) {
    VK_INFO(kTarget, "Hide contact: room_id={}, hide={}", req.room_id, req.hide);
    const std::string uid = signed_in_uid(data);

    // Brings the three ways to fail, the call, an answer without a value and the local update, to
    // the one error exit below.
    auto hidden = [&]() -> CResult<void> {
        auto reply = call_server(data, uid, [&](ImRequestClient& client) {
            OrderedJson body = OrderedJson::object();
            body["roomId"] = req.room_id;
            body["hide"] = req.hide;
            return client.request_as<bool>(UrlKind::SetHide, body, std::nullopt,
                                           [](Json&& value) { return json_read::as_bool(value); });
        });
        if (!reply) return unexpected(CommonError::general(std::move(reply).error()));
        // true and false both mean the server took the change.
        if (!*reply) return unexpected(CommonError::general("Failed to hide contact"));
        // Reached only after the server has answered, so a failed call leaves the local row as it
        // was.
        auto conn = data.db_conn->read();
        return repository::im_contact_repository::update_contact_hide(*conn, req.room_id, req.hide, uid);
    }();
    if (!hidden) {
        VK_ERROR(kTarget, "Failed to hide contact: {}", hidden.error().debug());
        return command_error(hidden.error());
    }
    return OrderedJson(nullptr);
}

}  // namespace veko
