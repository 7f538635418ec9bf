/*
 * Turns text into a Target and hands it to the desktop through GIO. classify accepts or refuses
 * the text; open then launches an address directly, while a path must exist and pass through
 * could_run, which decides between launching it and showing it with reveal. reveal asks a file
 * manager over the session bus and falls back to launching the folder. In open, reveal and
 * launch_uri an empty optional means success and a value is the error text.
 */
#include "plugins/opener/system_open.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "bridge/origins.h"
#include "core/text.h"
#include "log/log.h"

namespace veko::fw::opener {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "veko_fw::plugin";

// Takes ownership of the error: the message is copied before the free, and the caller must not
// touch the pointer afterwards. A null error gives the fallback.
std::string take_error(GError* error, const std::string& fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

std::optional<std::string> launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    return "failed to open `" + uri + "`: " + take_error(error, "no application handles it");
}

std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "file://" + path.string();
    g_free(uri);
    return out;
}

// A mail handler attaches the files an address names with "attach=" (or "attachment="): a link
// could send the user's files with one click. Those parameters are left out.
std::string without_attachments(std::string_view address) {
    auto query = address.find('?');
    if (query == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, query));
    std::string_view rest = address.substr(query + 1);
    // The first parameter kept gets '?' and later ones '&', whatever was dropped before them:
    // "mailto:x?attach=f&subject=Hi" becomes "mailto:x?subject=Hi". When none is kept, the '?'
    // disappears too.
    char sep = '?';
    while (true) {
        auto amp = rest.find('&');
        auto param = rest.substr(0, amp);
        // The name is decoded and lowercased before the comparison, so "%41ttach" is also
        // recognised as "attach". The parameter itself is copied in its original spelling.
        auto name = to_lower(percent_decode(param.substr(0, param.find('='))));
        if (!param.empty() && name != "attach" && name != "attachment") {
            out += sep;
            out += param;
            sep = '&';
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

std::optional<Target> classify(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "nothing to open: the address is empty";
        return std::nullopt;
    }
    // The bytes are read as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would
    // be negative and count as control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            error = "cannot open an address with control characters";
            return std::nullopt;
        }
    }
    if (text.front() == '/') return Target{TargetKind::Path, {}, fs::path(std::string(text)).lexically_normal()};
    auto colon = text.find(':');
    auto scheme = to_lower(colon == std::string_view::npos ? std::string_view() : text.substr(0, colon));
    if (scheme == "file") {
        auto rest = text.substr(colon + 1);
        if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
        if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
        if (!rest.empty() && rest.front() == '/') {
            return Target{TargetKind::Path, {}, fs::path(percent_decode(rest)).lexically_normal()};
        }
    } else if (opens_externally(text) && text.find(' ') == std::string_view::npos) {
        // The same rule as links leaving an app window: web, e-mail and telephone addresses only.
        if (scheme == "mailto") return Target{TargetKind::Address, without_attachments(text), {}};
        return Target{TargetKind::Address, std::string(text), {}};
    }
    error = "only http, https, mailto and tel addresses and local paths can be opened: `" + std::string(text) + "`";
    return std::nullopt;
}

bool could_run(const fs::path& path) {
    struct stat st{};
    // Directories stop here, before the execute bits are tested: on a directory those bits mean it
    // may be searched, and open should launch it normally.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    // Programs, scripts, and launchers whose handler fetches and runs code (.jnlp, .flatpakref).
    static const std::array<std::string_view, 38> kRunnable = {
        ".desktop", ".sh",   ".bash", ".zsh",  ".csh",  ".ksh",  ".fish",       ".command",      ".py",  ".pyw",
        ".pl",      ".rb",   ".php",  ".run",  ".bin",  ".appimage", ".jar",    ".exe",          ".msi", ".bat",
        ".cmd",     ".com",  ".ps1",  ".vbs",  ".jnlp", ".flatpakref", ".flatpakrepo", ".deb",  ".rpm", ".snap",
        ".hta",     ".wsf",  ".scr",  ".js",   ".jse",  ".vbe",  ".reg",        ".application"};
    // The checks go from cheap to costly: the lowercased last extension first, so "Setup.EXE"
    // matches ".exe", and the file's content only when the name says nothing.
    auto ext = to_lower(path.extension().string());
    if (std::find(kRunnable.begin(), kRunnable.end(), ext) != kRunnable.end()) return true;
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    // A file shorter than four bytes makes the read fail but still fills what there was. gcount
    // tells how many bytes are real, so each test below asks for its own minimum.
    auto got = in.gcount();
    if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
    if (got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
    // What the desktop itself takes for a program or a launcher.
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head), static_cast<gsize>(got), &uncertain);
    bool runnable = false;
    // The is_a test also matches types registered as subtypes of these, which comparing the
    // strings would miss.
    for (const char* kind : {"application/x-executable", "application/x-sharedlib", "application/x-desktop",
                             "application/x-shellscript", "application/x-ms-dos-executable",
                             "application/x-java-jnlp-file", "application/vnd.flatpak.ref"}) {
        runnable = runnable || g_content_type_is_a(type, kind);
    }
    g_free(type);
    return runnable;
}

std::optional<std::string> open(const Target& target) {
    if (target.kind == TargetKind::Address) return launch_uri(target.address);
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it then counts as not existing.
    if (!fs::exists(target.path, ec)) return "failed to open `" + target.path.string() + "`: it does not exist";
    if (could_run(target.path)) {
        VK_INFO(kLog, "`{}` could run as a program; showing it in its folder instead", target.path.string());
        return reveal({target.path});
    }
    return launch_uri(file_uri(target.path));
}

std::optional<std::string> reveal(const std::vector<fs::path>& paths) {
    if (paths.empty()) return std::string("nothing to reveal");
    // All paths are checked before the bus is used, so one bad entry fails the whole request with
    // nothing shown.
    for (const auto& p : paths) {
        std::error_code ec;
        if (!p.is_absolute()) return "failed to reveal `" + p.string() + "`: expected an absolute path";
        if (!fs::exists(p, ec)) return "failed to reveal `" + p.string() + "`: it does not exist";
    }
    // Both bus calls share this pointer. The second runs only if the first succeeded, so it is
    // still null then, as GLib requires.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    std::string why;
    if (bus) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
        // Waits at most 5000 ms for the reply. g_variant_new consumes the builder and the call
        // takes over the floating result, so neither is freed here.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.FileManager1", "ShowItems",
                                                      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                      5000, nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return std::nullopt;
        }
    }
    // Reached with the error of whichever call failed, connecting or ShowItems; take_error frees
    // it.
    why = take_error(error, "no session bus");
    // No file manager on the bus: the folder itself, without the selection.
    VK_INFO(kLog, "no file manager answered ({}); opening the folder instead", why);
    auto folder = paths.front().parent_path();
    if (auto failed = launch_uri(file_uri(folder))) {
        return "failed to reveal `" + paths.front().string() + "`: no file manager answered (" + why + ") and " + *failed;
    }
    return std::nullopt;
}

}  // namespace veko::fw::opener
