/*
 * Passes one named server request through the client and hands back its data or error text. The
 * token pair is compared before and after the call, so a renewed pair is stored even when the
 * request itself failed. When the error text asks for a new sign-in, a signed-in user's window is
 * told by an event, and the caller still gets the error.
 */
#include "command/request_command.h"

#include "command/token_helper.h"
#include "log/log.h"
#include "repository/im_user_repository.h"
#include "url_kind.h"

namespace veko {
namespace {

constexpr const char* kTarget = "veko_app_lib::command::request_command";

std::optional<Json> none_if_null(std::optional<Json> value) {
    if (value && value->is_null()) return std::nullopt;
    return value;
}

// To the main window when there is one, else the mobile one, else every window.
void emit_relogin(fw::AppHandle& app) {
    fw::OpResult failed;
    if (app.get_window("home")) failed = app.emit_to("home", "relogin", nullptr);
    else if (app.get_window("mobile-home")) failed = app.emit_to("mobile-home", "relogin", nullptr);
    else failed = app.emit("relogin", nullptr);
    if (failed) VK_DEBUG(kTarget, "relogin event not delivered: {}", *failed);
}

}  // namespace

CommandResult im_request_command(AppData& data, fw::AppHandle& app, const std::string& url, std::optional<Json> body,
                                 std::optional<Json> params) {
    auto [uid, client] = lock_client_with_uid(data);
    // Must be read before the request: afterwards the client already holds the new pair and no
    // change would show.
    const TokenPair before = read_tokens(*client);

    const auto kind = parse_url_kind(url);
    if (!kind) return unexpected("Invalid URL: " + url);

    auto result = client->request(*kind, none_if_null(std::move(body)), none_if_null(std::move(params)));

    // A refresh inside the call renewed the pair; keep it for automatic sign-in, whatever the answer.
    if (auto renewed = renewed_tokens(before, *client); renewed && !uid.empty()) {
        // The result of the save is dropped, so a failed write leaves the command's answer
        // unchanged.
        auto conn = data.db_conn->read();
        (void)save_user_tokens(*conn, uid, *renewed->token, *renewed->refresh_token);
    }

    if (!result) {
        const std::string& text = result.error();
        if (text.find(kReloginText) != std::string::npos && !uid.empty()) emit_relogin(app);
        return unexpected(text);
    }
    return std::move(*result).value_or(Json(nullptr));
}

}  // namespace veko
