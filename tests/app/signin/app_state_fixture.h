#pragma once
// The application state as start-up builds it, on real files: a settings folder and a data
// directory in a fresh temporary folder, db.sqlite opened and migrated, an empty session and a
// request client for `base_url`.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_data.h"
#include "configuration/configuration.h"
#include "configuration/database.h"
#include "database/db.h"
#include "migration/migrator.h"
#include "support/temp_dir.h"
#include "testing/recording_app_handle.h"

namespace veko::testsupport {

class AppState {
public:
    // An unreachable base URL by default: tests that talk to a server pass its URL.
    explicit AppState(const std::string& base_url = "http://127.0.0.1:9") {
        write_settings(base_url);
        app.set_resource_dir({dir / "resources", ""});
        app.set_app_data_dir({dir / "data", ""});

        auto settings = get_configuration(app);
        if (!settings) throw std::runtime_error("settings: " + settings.error());
        auto conn = connect_database(app, std::nullopt);
        if (!conn) throw std::runtime_error("database: " + conn.error().display());
        if (auto migrated = migration::migrator_up(*conn); !migrated)
            throw std::runtime_error("migrations: " + migrated.error().text);
        auto client = create_request_client(*settings);
        if (!client) throw std::runtime_error("client: " + client.error());

        data.db_conn = std::make_shared<fw::RwLock<db::Connection>>(std::move(*conn));
        data.session = std::make_shared<fw::Mutex<UserSession>>();
        data.request_client = std::make_shared<fw::Mutex<ImRequestClient>>(std::move(*client));
        data.settings = std::make_shared<fw::Mutex<Settings>>(std::move(*settings));
    }

    // The file behind the open connection.
    std::filesystem::path open_file() { return (*data.db_conn->read())->path(); }
    std::filesystem::path data_file(const std::string& name) const { return dir / "data" / name; }

    UserSession session() { return *data.session->lock(); }
    std::pair<std::optional<std::string>, std::optional<std::string>> client_pair() {
        auto client = data.request_client->lock();
        return {client->token, client->refresh_token};
    }
    void set_client_pair(std::optional<std::string> token, std::optional<std::string> refresh_token) {
        auto client = data.request_client->lock();
        client->token = std::move(token);
        client->refresh_token = std::move(refresh_token);
    }

    TempDir dir;
    fw::testing::RecordingAppHandle app;
    AppData data;

private:
    void write_settings(const std::string& base_url) {
        auto folder = dir / "resources" / "configuration";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "base.yaml") << "active_config: test.yaml\n";
        std::ofstream(folder / "test.yaml") << "database:\n  sqlite_file: db.sqlite\n"
                                            << "backend:\n  base_url: \"" << base_url << "\"\n"
                                            << "  ws_url: \"ws://127.0.0.1:9/websocket\"\n"
                                            << "  client_id: veko_pc\n  client_secret: veko_pc_secret\n";
    }
};

}  // namespace veko::testsupport
