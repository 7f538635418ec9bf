// veko-devserver: serves the messaging API on 127.0.0.1 until SIGINT or SIGTERM.

#include "api/auth.h"
#include "api/envelope.h"
#include "api/router.h"
#include "http/server.h"
#include "options.h"
#include "releases/release_site.h"
#include "routes/routes.h"
#include "store/conversations.h"
#include "store/database.h"
#include "store/demo_data.h"
#include "ws/control_routes.h"
#include "ws/calls.h"
#include "ws/hub.h"
#include "ws/presence.h"
#include "storage/storage_service.h"

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

using namespace veko::devserver;

// A folder of our own under the system's temporary folder, removed at exit.
class ScratchDir {
public:
    // mkdtemp replaces the trailing X characters in place and creates the folder, so the name is
    // built in a writable string. If that fails the constructor throws, and the destructor then
    // never runs on an empty path.
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veko-devserver-XXXXXX").string();
        if (char* made = ::mkdtemp(pattern.data())) path_ = made;
        else throw std::runtime_error("cannot create a temporary folder for the state file");
    }
    ~ScratchDir() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor; the code is ignored, so leftovers are tolerated.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "2026-12-18T08:40:00Z" for a time in milliseconds since the epoch.
std::string iso_time(std::int64_t ms) {
    // The division drops the milliseconds: 1500 becomes 1, which prints as "1970-01-01T00:00:01Z".
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Builds the services from the state file upwards, then blocks in server.run() until the server
// stops. Locals are destroyed in reverse order and many hold references to earlier ones, so the
// order of the declarations is part of the shutdown sequence.
int run(const Options& options) {
    // Declared before the database so that it is destroyed last: the folder is removed only after
    // everything that uses files in it is gone. It stays empty when --data names a file.
    std::optional<ScratchDir> scratch;
    std::string data_file;
    if (options.data_file) {
        data_file = *options.data_file;
    } else {
        scratch.emplace();
        data_file = (scratch->path() / "state.sqlite").string();
    }

    // hardware_concurrency() may return 0 when the number is unknown; max turns that into 1.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Without --threads the count follows the cores, held between 4 and 16: 2 cores give 4
    // workers, 8 give 8 and 64 give 16. An explicit --threads is used as it is, since
    // parse_options has already checked its range.
    unsigned workers = options.threads ? options.threads : std::min(16u, std::max(4u, cores));

    store::Database db(data_file, workers, options.data_file.has_value());
    // One timestamp serves all the demo data below and the release date, so they agree with each
    // other.
    const auto now = api::system_now_ms();
    // Runs before the top-ups below, which build on the demo accounts; parse_options turns demo on
    // whenever one of them is asked for.
    if (options.demo && store::load_demo_data(db, now)) {
        std::fprintf(stderr, "veko-devserver: demo data loaded into %s\n", data_file.c_str());
    }
    if (options.generated_messages > 0) {
        // The number is a target for the state file, not an amount to add, so a run that finds
        // enough messages adds 0 and prints nothing. The blocks below report in the same way.
        if (auto added = store::top_up_generated_messages(db, options.generated_messages, now)) {
            std::fprintf(stderr, "veko-devserver: %zu generated messages added\n", added);
        }
    }

    if (options.generated_contacts > 0) {
        if (auto added = store::top_up_generated_conversations(db, options.generated_contacts, now)) {
            std::fprintf(stderr, "veko-devserver: %zu generated conversations added\n", added);
        }
    }
    if (options.generated_friends > 0) {
        if (auto added = store::top_up_generated_friends(db, options.generated_friends, now)) {
            std::fprintf(stderr, "veko-devserver: %zu generated friends added\n", added);
        }
    }
    if (options.large_group_members > 0) {
        if (auto added = store::ensure_large_group(db, options.large_group_members, now)) {
            std::fprintf(stderr, "veko-devserver: %zu generated group members added\n", added);
        }
    }

    api::AuthSettings auth_settings;
    auth_settings.client_id = options.client_id;
    auth_settings.client_secret = options.client_secret;
    auth_settings.access_token_ttl_ms = options.access_token_ttl_ms;
    auth_settings.refresh_token_ttl_ms = options.refresh_token_ttl_ms;
    api::AuthService auth(db, auth_settings);

    // Before the HTTP server, which hands connections to it, and destroyed after it.
    ws::Hub hub(db, [&auth] { return auth.now(); }, options.ws_control);
    // Holds references to the database and the hub, so it has to come after both. The hub gets its
    // callbacks into the relay separately, on the next line, because each side needs the other.
    ws::CallRelay calls(db, hub, [&auth] { return auth.now(); }, std::chrono::milliseconds(options.call_ring_ms));
    hub.on_frames([&calls](const ws::Session& from, const std::string& text) { calls.handle(from, text); },
                  [&calls](const std::string& uid) { calls.gone(uid); });
    // The relay goes before the hub: the hub stops handing it frames first.
    struct Detach {
        ws::Hub& hub;
        // Being declared after the relay, this object is destroyed before it, and the empty
        // callbacks replace the lambdas that refer to the relay.
        ~Detach() { hub.on_frames({}, {}); }
    } detach{hub};

    api::Router router(auth);
    // The last field, the public address, stays empty until the port is known. The routes are
    // given this same object, so it is filled in further down instead of being rebuilt.
    routes::Services services{db, auth, hub, {}};
    routes::add_all_routes(router, services);
    if (options.ws_control) {
        ws::add_control_routes(router, hub);
        routes::add_mail_control_routes(router);
    }
    ws::install_presence(hub, db, [&auth] { return auth.now(); });

    storage::StorageOptions storage_options;
    // An explicit --storage wins. Otherwise a throw-away run keeps its objects in the scratch
    // folder, where they vanish with it, and a run with --data state.db uses "state.db.storage"
    // beside that file.
    storage_options.root = options.storage_dir ? std::filesystem::path(*options.storage_dir)
                           : scratch              ? scratch->path() / "storage"
                                                  : std::filesystem::path(data_file + ".storage");
    storage_options.provider = options.storage_provider;
    storage::StorageService storage(storage_options);
    storage.add_routes(router);

    releases::ReleaseSite release_site({options.release, options.release_token, "", iso_time(now)});

    http::ServerOptions server_options;
    server_options.port = options.port;
    server_options.worker_threads = workers;
    server_options.upgrade = [&hub](http::Request request, int socket, std::string buffered) {
        hub.accept(std::move(request), socket, std::move(buffered));
    };
    server_options.spool_body = [&storage](const http::Request& head) { return storage.spool_target(head); };
    http::Server server(
        server_options,
        [&router, &storage, &release_site](const http::Request& request) {
            // The two handles() checks claim their own paths first; whatever neither of them
            // claims goes to the API router.
            if (storage::StorageService::handles(request)) return storage.handle(request);
            if (releases::ReleaseSite::handles(request)) return release_site.handle(request);
            return router.handle(request);
        },
        http::ErrorResponder{[](int status, const std::string& message) { return api::error_response(status, message); }});
    // With port 0 the real port exists only after this call, so the public addresses are set
    // between listen() and run(). Requests are served only from run() on, so no handler sees an
    // address that is still empty.
    const auto port = server.listen();
    services.public_url = options.public_url.value_or("http://127.0.0.1:" + std::to_string(port));
    storage.set_public_url(services.public_url);
    release_site.set_public_url(services.public_url);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    // Standard output is buffered when it goes to a pipe, and run() blocks, so without the flush a
    // program waiting for this line could wait until exit.
    std::fflush(stdout);
    server.run();
    std::fprintf(stderr, "veko-devserver: stopped\n");
    return 0;
}

}  // namespace

// Exit status 2 means bad arguments, 1 a failure while starting or serving, and 0 a normal stop or
// --help.
int main(int argc, char** argv) {
    // A reader that went away must not end the process: writes fail with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veko-devserver: %s\n", e.what());
        return 2;
    }
    // Checked only after the whole command line has parsed, so a bad argument next to --help is
    // still an error.
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veko-devserver: %s\n", e.what());
        return 1;
    }
}
