#pragma once
// The loaded settings. Every key of a present section is required; the program keeps no defaults.

#include <optional>
#include <string>
#include <vector>

namespace veko {

struct DatabaseSettings {
    std::string sqlite_file;
};

struct BackendSettings {
    std::string base_url;
    std::string ws_url;
    std::string client_id;
    std::string client_secret;
};

struct Youdao {
    std::string app_key;
    std::string app_secret;
};

struct Tencent {
    std::string api_key;
    std::string secret_id;
    std::string map_key;
};

struct MinioSettings {
    std::string endpoint;
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    std::string region;
    std::string download_domain;
};

struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

// The update service's access key (a deployment setting). Where the updater looks and which key
// it trusts are fixed in the program (context::UpdaterEndpoints).
struct UpdaterSettings {
    std::string access_key;
};

// Where the pages read the release notes of a version: the code-hosting site's address and the
// access token of its API. Both may be empty; the token is sent only when set.
struct ReleaseNotesSettings {
    std::string host;
    std::string token;
};

struct Settings {
    DatabaseSettings database;
    BackendSettings backend;
    std::optional<Youdao> youdao;
    std::optional<Tencent> tencent;
    std::optional<MinioSettings> minio;
    std::optional<IceServer> ice_server;
    std::optional<UpdaterSettings> updater;
    std::optional<ReleaseNotesSettings> release_notes;
};

}  // namespace veko
