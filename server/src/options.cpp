/*
 * Turns the command line into an Options value and builds the help text. parse_options walks the
 * arguments once, taking a flag's value from the argument after it, and throws
 * std::invalid_argument at the first thing it cannot accept, which main prints before it exits.
 * Rules that involve several options are applied after the loop, so the order of the flags does
 * not matter to them. The help text is written by hand apart from the demo accounts, which come
 * from the store.
 */
#include "options.h"

#include "releases/release_site.h"
#include "store/demo_data.h"

#include <charconv>
#include <stdexcept>

namespace veko::devserver {
namespace {

// Reads the whole text as a decimal number of type T between min and max, both included; the
// flag's name is only used in the error message.
template <typename T>
T parse_number(const std::string& flag, const std::string& text, T min, T max) {
    T value{};
    // from_chars skips no blanks and accepts no plus sign, and it reports a value too big for T as
    // an error instead of wrapping: "70000" for a 16-bit port fails here, before the range check.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses trailing characters: "12x" parses as 12 but
    // stops at the x.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw std::invalid_argument(flag + " needs a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", got \"" + text + "\"");
    }
    return value;
}

}  // namespace

// Starts from the defaults in Options and overwrites them, so when a flag with a value is repeated
// the last one counts.
Options parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A reference to the element, not to the index: it still names the flag after value() has
        // moved i on, which the error messages below rely on.
        const std::string& arg = args[i];
        // Takes the next argument and advances i past it, so that the loop does not read the value
        // as a flag. It must be called once at most per flag, as each call uses up another
        // argument. The value is taken whatever it looks like: in "--data --demo" the file name is
        // "--demo".
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--port") {
            // 0 is allowed and asks for a free port, unlike --threads, where 0 is kept for "not
            // given" and the least value is 1.
            options.port = parse_number<std::uint16_t>(arg, value(), 0, 65535);
        } else if (arg == "--data") {
            options.data_file = value();
            // An empty name would still count as a given option, and run() would then use it as
            // the state file instead of making a temporary one.
            if (options.data_file->empty()) throw std::invalid_argument("--data needs a file name");
        } else if (arg == "--access-token-ttl-ms") {
            // A lifetime gets added to the current time in milliseconds; stopping at a quarter of
            // the 64-bit range keeps such a sum from overflowing.
            options.access_token_ttl_ms = parse_number<std::int64_t>(arg, value(), 1, INT64_MAX / 4);
        } else if (arg == "--refresh-token-ttl-ms") {
            options.refresh_token_ttl_ms = parse_number<std::int64_t>(arg, value(), 1, INT64_MAX / 4);
        } else if (arg == "--client-id") {
            options.client_id = value();
        } else if (arg == "--client-secret") {
            options.client_secret = value();
        } else if (arg == "--demo") {
            options.demo = true;
        } else if (arg == "--messages") {
            options.generated_messages = parse_number<std::size_t>(arg, value(), 0, 10000000);
        } else if (arg == "--contacts") {
            options.generated_contacts = parse_number<std::size_t>(arg, value(), 0, 1000000);
        } else if (arg == "--friends") {
            options.generated_friends = parse_number<std::size_t>(arg, value(), 0, 1000000);
        } else if (arg == "--group-members") {
            options.large_group_members = parse_number<std::size_t>(arg, value(), 0, 1000000);
        } else if (arg == "--threads") {
            options.threads = parse_number<unsigned>(arg, value(), 1, 256);
        } else if (arg == "--call-ring-ms") {
            // The upper limit is one day, 86400000 ms. The LL makes the product 64 bits wide, the
            // type that parse_number is asked for.
            options.call_ring_ms = parse_number<std::int64_t>(arg, value(), 1, 24LL * 60 * 60 * 1000);
        } else if (arg == "--ws-control") {
            options.ws_control = true;
        } else if (arg == "--storage") {
            options.storage_dir = value();
            if (options.storage_dir->empty()) throw std::invalid_argument("--storage needs a folder name");
        } else if (arg == "--storage-provider") {
            options.storage_provider = value();
            // Checked here so that a misspelt provider stops the start instead of reaching the
            // storage service.
            if (options.storage_provider != "qiniu" && options.storage_provider != "minio") {
                throw std::invalid_argument("--storage-provider is qiniu or minio, got \"" + options.storage_provider + "\"");
            }
        } else if (arg == "--public-url") {
            // Copied because it is edited. Trailing slashes go, since paths are appended with a
            // slash of their own, as the release feed does with "/releases/download/v".
            std::string url = value();
            while (!url.empty() && url.back() == '/') url.pop_back();
            if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
                throw std::invalid_argument("--public-url needs an http or https address, got \"" + url + "\"");
            }
            options.public_url = url;
        } else if (arg == "--release") {
            options.release = value();
            // The version becomes part of the tag, the download address and the record's path, so
            // only digits and single dots get through.
            if (!releases::valid_version(*options.release)) {
                throw std::invalid_argument("--release needs a version such as 3.0.10, got \"" + *options.release + "\"");
            }
        } else if (arg == "--release-token") {
            options.release_token = value();
            if (options.release_token->empty()) throw std::invalid_argument("--release-token needs a value");
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\" (see --help)");
        }
    }
    // The client credential is sent as "ID:SECRET", so a colon in the id would blur where the
    // secret begins. The secret itself may contain one.
    if (options.client_id.find(':') != std::string::npos) {
        throw std::invalid_argument("--client-id must not contain \":\"");
    }
    // Generated messages go into the demo rooms.
    if (options.generated_messages > 0) options.demo = true;
    // Conversations, friends and the large group are attached to the first demo account, which has
    // to exist before run() adds them. A count of 0 leaves demo as it was.
    if (options.generated_contacts > 0 || options.large_group_members > 0 || options.generated_friends > 0) options.demo = true;
    return options;
}

// The defaults quoted here repeat those in Options and must be changed together with them: 7200000
// is 2 hours and 2592000000 is 30 days, both in milliseconds.
std::string usage() {
    std::string text =
        "veko-devserver: the local stand-in of the Veko messaging server (HTTP on 127.0.0.1)\n"
        "\n"
        "  --port N                  port to listen on; 0 (the default) picks a free one\n"
        "  --data FILE               SQLite state file, kept between runs (default: a throw-away\n"
        "                            file in a temporary folder)\n"
        "  --demo                    load the demo accounts, rooms and messages (once per state file)\n"
        "  --messages N              add generated messages to the first demo account's rooms until\n"
        "                            the state file holds N of them (implies --demo)\n"
        "  --contacts N              give the first demo account N conversations in all, adding\n"
        "                            generated group rooms (implies --demo)\n"
"  --friends N               give the first demo account N friends in all, adding generated\n"
        "                            users (implies --demo)\n"
        "  --group-members N         add group 39999 with N generated members, owned by the first\n"
        "                            demo account (implies --demo)\n"
        "  --access-token-ttl-ms N   access token lifetime (default 7200000)\n"
        "  --refresh-token-ttl-ms N  refresh token lifetime (default 2592000000)\n"
        "  --client-id ID            client credential accepted in the Authorization header\n"
        "  --client-secret SECRET    (Base64 of \"ID:SECRET\"; defaults veko_pc / veko_pc_secret)\n"
        "  --threads N               worker threads (default: from the number of processors)\n"
        "  --call-ring-ms N          how long a call rings before it ends unanswered (default 30000)\n"
        "  --ws-control              serve the test control endpoints of the WebSocket endpoint\n"
        "                            (devserver/ws/…: push, drop, close, stall, refuse)\n"
        "  --storage DIR             folder of the object storage served under /oss (default: FILE.storage\n"
        "                            beside the --data file, else a temporary folder)\n"
        "  --storage-provider P      qiniu (block and form uploads, the default) or minio (ready PUT\n"
        "                            addresses), as getQiniuToken and storageProvider answer\n"
        "  --public-url URL          the address clients reach this server at, used in the addresses\n"
        "                            it hands out (default: http://127.0.0.1:<port>)\n"
        "  --release VERSION         publish VERSION on the local release feed\n"
        "                            (releases/download/latest/latest.json) with its release record and\n"
        "                            notes (api/v5/repos/Tarnwick/Veko/releases/tags/v<VERSION>); its\n"
        "                            package is not signed, so a program will not install it\n"
        "  --release-token TOKEN     the release API answers only requests whose access_token is TOKEN\n"
        "\n"
        "The first line on standard output is \"listening on 127.0.0.1:<port>\".\n"
        "WebSocket connections: ws://127.0.0.1:<port>/websocket?clientId=<id>&Token=<access token>\n"
        "\n"
        "Demo accounts (account / password):\n";
    // Read from the same list the store offers, so the printed accounts follow any change to it.
    for (const auto& account : store::demo_accounts()) {
        text += "  " + account.account + " / " + account.password + "  (uid " + account.uid + ", " + account.name + ")\n";
    }
    return text;
}

}  // namespace veko::devserver
