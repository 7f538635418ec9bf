#pragma once
// Command-line options of veko-devserver.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veko::devserver {

struct Options {
    std::uint16_t port = 0;
    std::optional<std::string> data_file;  // absent: a throw-away file in a temporary folder
    std::int64_t access_token_ttl_ms = 2 * 60 * 60 * 1000;
    std::int64_t refresh_token_ttl_ms = 30LL * 24 * 60 * 60 * 1000;
    std::string client_id = "veko_pc";
    std::string client_secret = "veko_pc_secret";
    bool demo = false;
    std::size_t generated_messages = 0;
    std::size_t generated_contacts = 0;       // conversations of the first demo account in all
    std::size_t large_group_members = 0;      // generated members of the large group
    std::size_t generated_friends = 0;        // friends of the first demo account in all
    unsigned threads = 0;  // 0: chosen from the machine
    std::int64_t call_ring_ms = 30000;  // a call unanswered this long ends as timed out
    bool ws_control = false;  // serve the WebSocket test control endpoints
    std::optional<std::string> storage_dir;  // absent: beside the state file
    std::string storage_provider = "qiniu";
    std::optional<std::string> public_url;  // absent: http://127.0.0.1:<port>
    std::optional<std::string> release;        // the version the release feed offers
    std::optional<std::string> release_token;  // the release API's access token
    bool help = false;
};

// Throws std::invalid_argument with a message for the user.
Options parse_options(const std::vector<std::string>& args);

std::string usage();

}  // namespace veko::devserver
