/*
 * Routes each named command of the page to its body. invoke_handler finds the row by name, then
 * runs it on the spot or hands it to a task. The row's run function reads the arguments through
 * its readers, in order, calls the body with them and resolves or rejects the invocation with the
 * outcome. The functions ahead of the table are the non-template parts of that path: key lookup,
 * the readers with extra checks, and the rejection texts. The table is constant and lives as long
 * as the program, which is why rows can be passed around as plain pointers.
 */
#include "command_table.h"

#include <array>

#include <fmt/format.h>

#include "app_data.h"
#include "command/ai_command.h"
#include "command/contact_command.h"
#include "command/database_command.h"
#include "command/login_command.h"
#include "command/chat_history_command.h"
#include "command/file_manager_command.h"
#include "command/markdown_command.h"
#include "command/message_command.h"
#include "command/message_mark_command.h"
#include "command/oauth_command.h"
#include "command/request_command.h"
#include "command/room_member_command.h"
#include "command/setting_command.h"
#include "command/upload_command.h"
#include "common/files_meta.h"
#include "command/user_command.h"
#include "desktops/common_cmd.h"
#include "desktops/directory_scanner.h"
#include "desktops/directory_usage.h"
#include "desktops/video_thumbnail.h"
#include "desktops/window_payload.h"
#include "lib.h"
#include "oauth_state.h"
#include "runtime/task_pool.h"
#include "websocket/commands.h"

namespace veko {
namespace command_table {

// Shared by the readers so that their rejections have one shape. If switch_user_database is called
// without its uid, Arg passes its own cause and the page gets: invalid args `uid` for command
// `switch_user_database`: command switch_user_database missing required key uid.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Has three outcomes, and callers must test them in order: an error, a null pointer for a missing
// key, or a pointer to the value. The pointer leads into the invocation's own arguments, not to a
// copy, so it must not be kept beyond the call.
Result<const Json*, std::string> lookup(const Call& call, const char* key) {
    // Rejects even an optional key, since Opt passes this error on. A command whose readers ask
    // for no JSON key does not come through here, so a bytes payload does not stop it.
    if (call.invocation.has_bytes_payload()) {
        return unexpected(invalid_args(
            key, call.command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
    }
    const Json& args = call.invocation.args();
    // Arguments that are not an object count as having no keys: Arg then reports its key as
    // missing and Opt gives std::nullopt.
    if (!args.is_object()) return static_cast<const Json*>(nullptr);
    auto it = args.find(key);
    if (it == args.end()) return static_cast<const Json*>(nullptr);
    // A key present with a JSON null yields a pointer to that null, not a null pointer. Opt turns
    // it into std::nullopt, whereas Arg<Json> hands the null on as a value.
    return &*it;
}

// State readers have no JSON key, so the fixed word "state" fills the key's place in the text.
std::string not_managed_text(std::string_view command) {
    return invalid_args("state", command,
                        fmt::format("state not managed for field `state` on command `{}`; the application state "
                                    "is registered during start-up",
                                    command));
}

// detail::run uses this for a NotYet body only after all the readers have succeeded, so a bad
// argument is reported ahead of it.
std::string not_available_text(std::string_view command) {
    return fmt::format("command `{}` is not available yet", command);
}

// One value that is not text fails the whole map: {"a": "x", "b": 1} gives an error and not a map
// with "a" alone. An empty object gives an empty map. The error describes the value but does not
// name the inner key; the calling reader adds only the outer one.
json_read::R<std::map<std::string, std::string>> as_string_map(const Json& value) {
    if (!value.is_object()) return unexpected(json_read::invalid_type(value, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value.items()) {
        auto text = json_read::as_string(item);
        if (!text) return unexpected(text.error());
        out.emplace(key, std::move(*text));
    }
    return out;
}

// Arg<Json> accepts whatever JSON the key holds, so the object check has to be made here. A null
// is therefore refused with the type text, while a missing key keeps the error Arg built, already
// complete and not to be wrapped again.
Result<Json, std::string> AnyRecord::read(const Call& call) const {
    auto value = Arg<Json>{key}.read(call);
    if (!value) return value;
    if (!value->is_object()) return unexpected(invalid_args(key, call.command, json_read::invalid_type(*value, type_desc)));
    return value;
}

// Missing and null both come back as std::nullopt and pass; a value that is present must be an
// object, so an array or a text is rejected.
Result<std::optional<Json>, std::string> OptRecord::read(const Call& call) const {
    auto value = Opt<Json>{key}.read(call);
    if (!value) return value;
    // There are two layers to unwrap: the first star opens the Result, and the optional inside is
    // tested before its Json is looked at.
    if (*value && !(*value)->is_object()) {
        return unexpected(invalid_args(key, call.command, json_read::invalid_type(**value, type_desc)));
    }
    return value;
}

// Turns the text form of a channel into a live one bound to this call's invocation:
// "__CHANNEL__:7" is parsed to the id 7, and the body receives the channel for 7.
Result<fw::Channel, std::string> Chan::read(const Call& call) const {
    auto value = Arg<Json>{key}.read(call);
    if (!value) return unexpected(value.error());
    // Stays empty both for a value that is not text and for text that does not parse, so the two
    // cases share the one rejection below.
    std::optional<std::uint32_t> id;
    if (value->is_string()) id = fw::Channel::parse_id(value->get_ref<const std::string&>());
    if (!id) {
        // Text is shown as it came, without quotes; other kinds are shown as JSON, so a bare
        // number 7 appears as `7`.
        std::string shown = value->is_string() ? value->get<std::string>() : value->dump();
        return unexpected(invalid_args(
            key, call.command,
            fmt::format("invalid channel value `{}`, expected a string in the form `{}<id>`", shown, fw::Channel::kPrefix)));
    }
    return call.invocation.channel(*id);
}

namespace detail {

// Called once at the end of detail::run, after the body has returned. Rejections for unreadable
// arguments or exceptions do not pass through here, so a step added here would miss them.
void answer(const fw::Invocation& invocation, CommandResult result) {
    if (result) invocation.resolve(std::move(result).value());
    else invocation.reject_text(result.error());
}

// Called from the catch blocks that cmd puts around detail::run. An exception with the text "disk
// full" in get_settings reaches the page as: command `get_settings` failed: disk full.
void reject_failure(const Call& call, std::string_view what) {
    call.invocation.reject_text(fmt::format("command `{}` failed: {}", call.command, what));
}

}  // namespace detail

namespace {

// Short names for the rows below. Choose Sync only for a body that is quick or must run on the
// calling thread, because invoke_handler does not return until it is done; Async bodies run in a
// task and must not count on that thread.
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

// Has no State reader on purpose of its question: a row with State<AppData> is rejected until that
// state is registered, while this one can still answer.
CommandResult is_app_state_ready() { return Json(app_state_ready()); }

// Answers null as soon as the signal is sent; it neither waits for a scan to stop nor tells
// whether one was running. Its row is Sync, so the signal does not have to wait for a task to be
// scheduled.
CommandResult cancel_directory_scan() {
    directory_scan::cancel_channel().send();
    return Json(nullptr);
}

using Text = std::string;
using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// One row per command. Readers follow the JSON keys, then what the framework provides; a body whose
// parameters come in another order is adapted by a lambda in its row.
const std::array<Command, 56> kCommands = {
    cmd("is_app_state_ready", Sync, is_app_state_ready),
    cmd("get_window_payload", Async, window_payload::get, Arg<Text>{"label"}, Arg<bool>{"once"}),
    cmd("push_window_payload", Async, window_payload::push, Arg<Text>{"label"}, Arg<Json>{"payload"}),
    cmd("get_settings", Async, get_settings, State<AppData>{}),
    cmd("update_settings", Async, [](const UpdateSettingsParams& p, AppData& d) { return update_settings(d, p); }, Parsed<UpdateSettingsParams>{"settings", parse_update_settings_params}, State<AppData>{}),
    cmd("switch_user_database", Async, [](const Text& uid, AppData& d, fw::AppHandle& a) { return switch_user_database(d, a, uid); }, Arg<Text>{"uid"}, State<AppData>{}, App{}),
    cmd("login_command", Async, login_command, Parsed<LoginReq>{"data", read_login_req}, State<AppData>{}, App{}),
    cmd("im_request_command", Async, [](const Text& url, std::optional<Json> body, std::optional<Json> params, AppData& d, fw::AppHandle& a) { return im_request_command(d, a, url, std::move(body), std::move(params)); }, Arg<Text>{"url"}, Opt<Json>{"body"}, Opt<Json>{"params"}, State<AppData>{}, App{}),
    cmd("start_oauth_server", Async, start_oauth_server, State<OAuthServerState>{}, App{}),
    cmd("update_token", Async, update_token, Parsed<UpdateUserTokenRequest>{"req", read_update_user_token_request}, State<AppData>{}),
    cmd("get_user_tokens", Async, get_user_tokens, State<AppData>{}),
    cmd("remove_tokens", Async, remove_tokens, State<AppData>{}),
    cmd("save_user_info", Async, save_user_info, Parsed<SaveUserInfoRequest>{"userInfo", read_save_user_info_request}, State<AppData>{}),
    cmd("update_user_last_opt_time", Async, update_user_last_opt_time, State<AppData>{}),
    cmd("send_msg", Async, [](ChatMessageReq data, fw::Channel ok, fw::Channel err, AppData& d) { return send_msg(d, std::move(data), std::move(ok), std::move(err)); }, Parsed<ChatMessageReq>{"data", read_chat_message_req}, Chan{"successChannel"}, Chan{"errorChannel"}, State<AppData>{}),
    cmd("save_msg", Async, [](MessageResp data, AppData& d) { return save_msg(d, std::move(data)); }, Parsed<MessageResp>{"data", read_message_resp}, State<AppData>{}),
    cmd("page_msg", Async, [](const CursorPageMessageParam& p, AppData& d) { return page_msg(d, p); }, Parsed<CursorPageMessageParam>{"param", read_cursor_page_message_param}, State<AppData>{}),
    cmd("sync_messages", Async, [](std::optional<SyncMessagesParam> p, AppData& d) { return sync_messages(d, std::move(p)); }, OptParsed<SyncMessagesParam>{"param", read_sync_messages_param}, State<AppData>{}),
    cmd("delete_message", Async, [](const Text& id, const std::optional<Text>& room, AppData& d) { return delete_message(d, id, room); }, Arg<Text>{"messageId"}, Opt<Text>{"roomId"}, State<AppData>{}),
    cmd("delete_room_messages", Async, [](const Text& room, AppData& d) { return delete_room_messages(d, room); }, Arg<Text>{"roomId"}, State<AppData>{}),
    cmd("update_message_recall_status", Async, [](const Text& id, std::uint8_t type, const Text& body, AppData& d) { return update_message_recall_status(d, id, type, body); }, Arg<Text>{"messageId"}, Arg<std::uint8_t>{"messageType"}, Arg<Text>{"messageBody"}, State<AppData>{}),
    cmd("save_message_mark", Async, [](const ChatMessageMarkReq& m, AppData& d) { return save_message_mark(d, m); }, Parsed<ChatMessageMarkReq>{"data", read_chat_message_mark_req}, State<AppData>{}),
    cmd("query_chat_history", Async, [](const ChatHistoryQueryParam& p, AppData& d) { return query_chat_history(d, p); }, Parsed<ChatHistoryQueryParam>{"param", read_chat_history_query_param}, State<AppData>{}),
    cmd("query_files", Async, [](const FileQueryParam& p, AppData& d) { return query_files(d, p); }, Parsed<FileQueryParam>{"param", read_file_query_param}, State<AppData>{}),
    cmd("get_navigation_items", Async, get_navigation_items),
    cmd("debug_message_stats", Async, debug_message_stats, State<AppData>{}),
    cmd("ws_init_connection", Async, websocket::ws_init_connection, Arg<websocket::InitWsParams>{"params"}, State<AppData>{}, App{}),
    cmd("ws_send_message", Async, websocket::ws_send_message, Arg<websocket::SendMessageParams>{"params"}),
    cmd("ws_disconnect", Async, websocket::ws_disconnect),
    cmd("ws_force_reconnect", Async, websocket::ws_force_reconnect),
    cmd("ws_update_config", Async, websocket::ws_update_config, Arg<websocket::UpdateConfigParams>{"params"}),
    cmd("ws_get_state", Async, websocket::ws_get_state),
    cmd("ws_get_health", Async, websocket::ws_get_health),
    cmd("ws_is_connected", Async, websocket::ws_is_connected),
    cmd("ws_set_app_background_state", Async, websocket::ws_set_app_background_state, Arg<bool>{"isBackground"}),
    cmd("ws_get_app_background_state", Async, websocket::ws_get_app_background_state),
    cmd("list_contacts_command", Async, list_contacts_command, State<AppData>{}),
    cmd("hide_contact_command", Async, hide_contact_command, Parsed<HideContactRequest>{"data", read_hide_contact_request}, State<AppData>{}),
    cmd("cursor_page_room_members", Async, cursor_page_room_members, Parsed<CursorPageRoomMemberParam>{"param", read_cursor_page_room_member_param}, State<AppData>{}),
    cmd("get_room_members", Async, get_room_members, Arg<Text>{"roomId"}, State<AppData>{}),
    cmd("update_my_room_info", Async, update_my_room_info, Parsed<MyRoomInfoReq>{"myRoomInfo", read_my_room_info_req}, State<AppData>{}),
    cmd("page_room", Async, page_room, Parsed<PageParam>{"pageParam", read_page_param}, State<AppData>{}),
    cmd("ai_message_send_stream", Async, ai_message_send_stream, Parsed<AiMessageRequest>{"body", read_ai_message_request}, Arg<Text>{"requestId"}, Chan{"onEvent"}, State<AppData>{}),
    cmd("ai_message_cancel_stream", Async, ai_message_cancel_stream, Arg<Text>{"requestId"}, State<AppData>{}),
    cmd("qiniu_upload_resumable", Async, [](Text path, std::optional<Text> base_dir, Text token, Text domain, std::optional<Text> scene, std::optional<Text> account, std::optional<Text> prefix, std::optional<bool> dedup, const fw::Channel& progress, fw::AppHandle& a) { return upload::qiniu_upload_resumable(a, upload::ResumableArgs{std::move(path), std::move(base_dir), std::move(token), std::move(domain), std::move(scene), std::move(account), std::move(prefix), dedup.value_or(false)}, progress); }, Arg<Text>{"path"}, Opt<Text>{"baseDir"}, Arg<Text>{"token"}, Arg<Text>{"domain"}, Opt<Text>{"scene"}, Opt<Text>{"account"}, Opt<Text>{"storagePrefix"}, Opt<bool>{"enableDeduplication"}, Chan{"onProgress"}, App{}),
    cmd("upload_file_put", Async, [](const Text& url, const Text& path, const std::optional<Text>& base_dir, const std::optional<TextMap>& headers, const fw::Channel& progress, fw::AppHandle& a) { return upload::upload_file_put(a, url, path, base_dir, headers.value_or(TextMap{}), progress); }, Arg<Text>{"url"}, Arg<Text>{"path"}, Opt<Text>{"baseDir"}, Opt<TextMap>{"headers"}, Chan{"onProgress"}, App{}),
    cmd("parse_markdown", Async, parse_markdown, Arg<Text>{"filePath"}, App{}),
    cmd("get_readme_html", Async, get_readme_html, Arg<Text>{"language"}, App{}),
    cmd("get_files_meta", Async, files_meta::get_files_meta, Arg<Texts>{"filesPath"}),
    cmd("get_video_thumbnail", Async, video_thumbnail::get_video_thumbnail, Arg<Text>{"videoPath"}, Opt<double>{"targetTime"}),
    cmd("get_directory_usage_info_with_progress", Async, [](const Text& path, fw::AppHandle& a) { return directory_scan::get_directory_usage_info_with_progress(a, path); }, Arg<Text>{"directoryPath"}, App{}),
    cmd("cancel_directory_scan", Sync, cancel_directory_scan),
    cmd("screenshot", Sync, common_cmd::screenshot, Arg<Text>{"x"}, Arg<Text>{"y"}, Arg<Text>{"width"}, Arg<Text>{"height"}),
    cmd("audio", Sync, common_cmd::audio, Arg<Text>{"filename"}, App{}),
    cmd("set_height", Sync, common_cmd::set_height, Arg<std::uint32_t>{"height"}, App{}),
    cmd("default_window_icon", Sync, [](fw::AppHandle& a, const CallingWindow& w) { return common_cmd::default_window_icon(a, w.label); }, App{}, Caller{}),
};

}  // namespace

// The span refers to the static array and owns nothing. The array's size is written out by hand:
// one row too many does not compile, but a size set too high compiles and leaves a last row with
// an empty name and no run function, so change both together.
std::span<const Command> commands() { return kCommands; }

// Compares the names one after another and returns the first match, so a second row with the same
// name would not be reached. Case counts: "Get_Settings" does not find "get_settings". The pointer
// stays valid for the rest of the program.
const Command* find(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace command_table

// True means that the call has been taken on, not that it succeeded: a failing command still gives
// true and reports through the invocation, and an asynchronous one may not have answered yet.
bool invoke_handler(fw::AppHandle& app, fw::Invocation invocation) {
    const command_table::Command* command = command_table::find(invocation.command());
    // Nothing has been resolved or rejected at this point, so the caller can still answer the call
    // itself.
    if (!command) return false;
    if (command->mode == command_table::Mode::Sync) {
        command->run(app, invocation);
        return true;
    }
    // The task outlives this function, so it takes the invocation with it; the readers and the
    // body work on references into it. The row is captured as a pointer into the static table. The
    // handle is captured by reference only, so it must stay alive until the task has finished.
    fw::runtime::spawn([&app, command, invocation = std::move(invocation)] { command->run(app, invocation); });
    return true;
}

}  // namespace veko
