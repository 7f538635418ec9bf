/*
 * Turns the settings in memory into a JSON reply and swaps the two backend addresses at run time.
 * A reply is built from a copy, after the settings lock is gone. An update first has its two texts
 * read by parse_update_settings_params, which leaves their form unchecked; update_settings then
 * tests both addresses, writes them under the settings lock, logs the result with credentials
 * masked and passes the base URL on to the request client.
 */
#include "command/setting_command.h"

#include <boost/url/parse.hpp>

#include <initializer_list>

#include <fmt/format.h>

#include "common/json_read.h"
#include "log/log.h"

namespace veko {

namespace {

constexpr const char* kTarget = "veko_app_lib::command::setting_command";
// Stands for every credential value in the log, whatever the value.
constexpr const char* kMask = "***";

// Quoting through JSON escapes quotes and line breaks, so a setting that contains them still stays
// on the one log line.
std::string shown(const std::string& value) { return Json(value).dump(); }

// One line with every section and key in declaration order; credentials are masked.
std::string render_for_log(const Settings& s) {
    // `render` runs only for a section that is present, which is why the lambdas passed in may use
    // their argument without a check.
    auto optional = [](const auto& section, auto render) -> std::string {
        return section ? "{" + render(*section) + "}" : std::string("absent");
    };
    // Built outside the lambda that prints it; when the section is absent the text stays empty and
    // that lambda never runs.
    std::string urls;
    if (s.ice_server) urls = Json(s.ice_server->urls).dump();
    return fmt::format(
        "database: {{sqlite_file: {}}}, backend: {{base_url: {}, ws_url: {}, client_id: {m}, client_secret: {m}}}, "
        "youdao: {}, tencent: {}, minio: {}, ice_server: {}, release_notes: {}",
        shown(s.database.sqlite_file), shown(s.backend.base_url), shown(s.backend.ws_url),
        optional(s.youdao, [](const Youdao&) { return fmt::format("app_key: {m}, app_secret: {m}", fmt::arg("m", kMask)); }),
        optional(s.tencent,
                 [](const Tencent&) {
                     return fmt::format("api_key: {m}, secret_id: {m}, map_key: {m}", fmt::arg("m", kMask));
                 }),
        optional(s.minio,
                 [](const MinioSettings& m) {
                     return fmt::format(
                         "endpoint: {}, bucket: {}, access_key: {m}, secret_key: {m}, region: {}, download_domain: {}",
                         shown(m.endpoint), shown(m.bucket), shown(m.region), shown(m.download_domain),
                         fmt::arg("m", kMask));
                 }),
        optional(s.ice_server,
                 [&](const IceServer&) {
                     return fmt::format("urls: {}, username: {m}, credential: {m}", urls, fmt::arg("m", kMask));
                 }),
        optional(s.release_notes,
                 [](const ReleaseNotesSettings& r) {
                     return fmt::format("host: {}, token: {m}", shown(r.host), fmt::arg("m", kMask));
                 }),
        fmt::arg("m", kMask));
}

}  // namespace

// Works on any Settings value without taking a lock, so the caller must pass a copy or hold the
// lock itself.
OrderedJson settings_reply(const Settings& s) {
    OrderedJson out = OrderedJson::object();
    // A braced list whose entries are all pairs starting with a string becomes a JSON object, not
    // an array; this holds for a single pair too.
    out["database"] = {{"sqlite_file", s.database.sqlite_file}};
    out["backend"] = {{"base_url", s.backend.base_url}, {"ws_url", s.backend.ws_url}};
    // An absent section still gets its key, with null as the value, so the reply has the same
    // top-level keys whatever is configured.
    out["youdao"] = s.youdao ? OrderedJson{{"app_key", s.youdao->app_key}, {"app_secret", s.youdao->app_secret}}
                             : OrderedJson(nullptr);
    out["tencent"] = s.tencent ? OrderedJson{{"api_key", s.tencent->api_key},
                                             {"secret_id", s.tencent->secret_id},
                                             {"map_key", s.tencent->map_key}}
                               : OrderedJson(nullptr);
    out["minio"] = s.minio ? OrderedJson{{"endpoint", s.minio->endpoint},
                                         {"bucket", s.minio->bucket},
                                         {"access_key", s.minio->access_key},
                                         {"secret_key", s.minio->secret_key},
                                         {"region", s.minio->region},
                                         {"download_domain", s.minio->download_domain}}
                           : OrderedJson(nullptr);
    out["ice_server"] = s.ice_server ? OrderedJson{{"urls", s.ice_server->urls},
                                                   {"username", s.ice_server->username},
                                                   {"credential", s.ice_server->credential}}
                                     : OrderedJson(nullptr);
    out["release_notes"] = s.release_notes
                               ? OrderedJson{{"host", s.release_notes->host}, {"token", s.release_notes->token}}
                               : OrderedJson(nullptr);
    return out;
}

Result<UpdateSettingsParams, std::string> parse_update_settings_params(const Json& value) {
    json_read::ObjectReader reader(value, "struct UpdateSettingsParams");
    UpdateSettingsParams params;
    params.base_url = reader.required<std::string>("baseUrl");
    params.ws_url = reader.required<std::string>("wsUrl");
    // One check after both reads covers either key, since the reader keeps the failure; `params`
    // leaves here only when both were read.
    if (!reader.ok()) return unexpected(reader.error());
    return params;
}

CommandResult get_settings(AppData& data) {
    // The guard is a temporary that ends with this statement, so the reply is built without
    // blocking other users of the settings.
    Settings copy = *data.settings->lock();
    return settings_reply(copy);
}

namespace {

// An absolute address with one of `schemes`, a host, and a port (when given) from 1 to 65535; the
// error text names what is wrong.
std::optional<std::string> address_problem(const char* field, const std::string& text,
                                           std::initializer_list<const char*> schemes) {
    std::string expected;
    for (const char* scheme : schemes) expected += (expected.empty() ? "" : " or ") + std::string(scheme) + "://";
    auto refuse = [&](const std::string& why) {
        return std::optional<std::string>("Invalid " + std::string(field) + " " + Json(text.substr(0, 200)).dump() +
                                          ": " + why);
    };
    // A text without a scheme, such as "host/path", fails here, and so does one with a "#"
    // fragment. The result is a view into `text`.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return refuse("expected an address starting with " + expected);
    const std::string scheme(parsed->scheme());
    bool known = false;
    // The match is exact, so a scheme in capitals is refused like an unknown one.
    for (const char* s : schemes) known = known || scheme == s;
    if (!known) return refuse("expected an address starting with " + expected);
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return refuse("the address names no host");
    if (parsed->has_userinfo()) return refuse("the address may not carry a user name or password");
    if (parsed->has_port()) {
        const std::string port(parsed->port());
        // The order matters: std::stoul throws on an empty text and on a number too large for it,
        // so the length is tested first. "host:" gives an empty port and is refused, 65535 passes,
        // 65536 does not.
        if (port.empty() || port.size() > 5 || parsed->port_number() == 0 || std::stoul(port) > 65535)
            return refuse("the port must be a number from 1 to 65535");
    }
    return std::nullopt;
}

}  // namespace

CommandResult update_settings(AppData& data, const UpdateSettingsParams& params) {
    // Checked before anything changes: a wrong address would leave the user unable to sign in.
    if (auto problem = address_problem("baseUrl", params.base_url, {"http", "https"})) return unexpected(*problem);
    if (auto problem = address_problem("wsUrl", params.ws_url, {"ws", "wss"})) return unexpected(*problem);
    // Held until the return, with the client's lock taken inside it. Code that already holds the
    // client must not wait for the settings, or the two could block each other.
    auto settings = data.settings->lock();
    settings->backend.base_url = params.base_url;
    settings->backend.ws_url = params.ws_url;
    // Logged after the assignments, so the line shows the new addresses.
    VK_INFO(kTarget, "update settings: {}", render_for_log(*settings));
    {
        auto client = data.request_client->lock();
        // The client gets only the base URL; the WebSocket address is kept in the settings alone.
        client->base_url = params.base_url;
    }
    return Json(nullptr);
}

}  // namespace veko
