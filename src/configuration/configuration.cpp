/*
 * Loads the settings in two passes: base.yaml is read once to learn which second file is active,
 * then a fresh tree is layered from both files and the environment and turned into Settings. The
 * first failing step ends the load and its text is returned.
 */
#include "configuration/configuration.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "configuration/settings_record.h"
#include "configuration/settings_tree.h"

extern char** environ;

namespace veko {

namespace fs = std::filesystem;
using settings_tree::Node;

Result<Settings, std::string> get_configuration(fw::AppHandle& app) {
    auto resources = app.resource_dir();
    if (!resources.ok()) return unexpected(settings_record::missing_field("resource not find: " + resources.error));
    const fs::path folder = resources.path / "configuration";
    const fs::path base_path = folder / "base.yaml";

    // First pass: the base file alone names the active file.
    auto first = settings_tree::load_file(base_path);
    if (!first) return unexpected(std::move(first).error());
    const Node* active_node = first->find("active_config");
    if (!active_node) return unexpected(settings_record::missing_field("active_config"));
    auto active_name = settings_record::text_value(*active_node, "active_config");
    if (!active_name) return unexpected(std::move(active_name).error());

    // Flushed at once, so the line is out before a later step can fail, even when standard output
    // is buffered.
    fmt::print(stdout, "active_config: {}\n", *active_name);
    std::fflush(stdout);

    // Second pass, from scratch: base file, active file, then the environment, later ones winning.
    Node tree = Node::map(base_path.string());
    // The order is the precedence: each file is merged over what the tree already holds. The
    // active name is settled by now, so an active_config in the second file doesn't change which
    // files are read.
    for (const fs::path& file : {base_path, folder / *active_name}) {
        auto layer = settings_tree::load_file(file);
        if (!layer) return unexpected(std::move(layer).error());
        settings_tree::merge(tree, std::move(*layer));
    }
    auto env = settings_tree::apply_environment(tree, environ);
    if (!env) return unexpected(std::move(env).error());

    return settings_record::read_settings(tree);
}

}  // namespace veko
