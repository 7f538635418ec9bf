// "opener": opens addresses and local files with the desktop's default handlers and shows files in
// their folder.

#include "plugins/common/plugin_util.h"
#include "plugins/opener/system_open.h"
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

// Opening with a chosen program would run any program a page names.
void refuse_chosen_program(const Json& args) {
    // A null `with` counts as absent, since the page script names the key on every call, whether
    // or not a program was given.
    if (args.contains("with") && !args["with"].is_null()) {
        throw PluginArgError("opening with a chosen program is not allowed; the desktop's default handler is used");
    }
}

// Sorts the text into a path or an address and insists on the kind the command handles. This keeps
// `open_url` from opening a local file, and `open_path` from opening an address, past the scope
// check meant for the other kind.
opener::Target target_of(const std::string& text, opener::TargetKind wanted) {
    std::string error;
    auto target = opener::classify(text, error);
    if (!target) throw PluginArgError(error);
    if (target->kind != wanted) {
        throw PluginArgError(wanted == opener::TargetKind::Path ? "not a local path: `" + text + "`"
                                                                : "not an address: `" + text + "`; use open_path for files");
    }
    return *target;
}

// Every command follows the same order: classify the text, ask the scope, and only then hand it to
// the desktop. Addresses must be allowed by the scope, while paths are refused only when a deny
// entry matches.
class OpenerPlugin : public CommandPlugin {
public:
    OpenerPlugin() {
        command("open_url", on_worker([](const Invocation& call, const CommandScope& scope) {
            refuse_chosen_program(call.args());
            auto url = plugin_args::string(call.args(), "url");
            auto target = target_of(url, opener::TargetKind::Address);
            // The scope sees the address as the page wrote it, not the classified target.
            if (!scope.allows_url(url)) throw PluginArgError("Not allowed to open url " + url);
            if (auto failed = opener::open(target)) throw PluginArgError(*failed);
            return OrderedJson();
        }));
        command("open_path", on_worker([](const Invocation& call, const CommandScope& scope) {
            refuse_chosen_program(call.args());
            auto target = target_of(plugin_args::string(call.args(), "path"), opener::TargetKind::Path);
            if (denied(scope, target.path)) throw PluginArgError("Not allowed to open path " + target.path.string());
            if (auto failed = opener::open(target)) throw PluginArgError(*failed);
            return OrderedJson();
        }));
        command("reveal_item_in_dir", on_worker([](const Invocation& call, const CommandScope& scope) {
            std::vector<fs::path> paths;
            const Json& args = call.args();
            // A `paths` list wins over a single `path`, which is read only when no list was given.
            if (args.contains("paths") && args["paths"].is_array()) {
                for (const auto& p : args["paths"]) {
                    if (!p.is_string()) throw PluginArgError("invalid args `paths`: expected a list of paths");
                    paths.push_back(target_of(p.get<std::string>(), opener::TargetKind::Path).path);
                }
            } else {
                paths.push_back(target_of(plugin_args::string(args, "path"), opener::TargetKind::Path).path);
            }
            // All paths are checked before any is shown, so one denied path refuses the whole
            // call: with three paths and the last denied, none is revealed.
            for (const auto& p : paths) {
                if (denied(scope, p)) throw PluginArgError("Not allowed to reveal path " + p.string());
            }
            if (auto failed = opener::reveal(paths)) throw PluginArgError(*failed);
            return OrderedJson();
        }));
    }
    std::string name() const override { return "opener"; }
    std::string init_script() const override {
        // String(url) lets a page pass a URL object as well as text. revealItemInDir picks the
        // argument by type: an array goes out as `paths`, anything else as `path`.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke; window.__VEKO__.opener = {
  openUrl: (url, openWith) => i("plugin:opener|open_url", { url: String(url), with: openWith }),
  openPath: (path, openWith) => i("plugin:opener|open_path", { path, with: openWith }),
  revealItemInDir: (path) => i("plugin:opener|reveal_item_in_dir", Array.isArray(path) ? { paths: path } : { path }) }; })JS";
    }

private:
    // Paths are not among the scope's allow entries (they name addresses); a path entry that
    // forbids one still holds.
    static bool denied(const CommandScope& scope, const fs::path& path) {
        // Builds a scope with the same deny entries but an allow list of `**`, so the answer
        // depends on the deny entries alone. Asking the original scope would measure the path
        // against entries written for addresses.
        CommandScope deny_only;
        deny_only.deny = scope.deny;
        deny_only.allow = {Json{{"path", "**"}}};
        return !deny_only.allows_path(path);
    }
};

}  // namespace

std::shared_ptr<Plugin> opener() { return std::make_shared<OpenerPlugin>(); }

}  // namespace veko::fw::plugins
