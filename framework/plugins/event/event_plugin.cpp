/*
 * Registers the page-facing commands for subscribing to events and sending them. Each command
 * checks the event name first, then turns to one of two objects held by reference: the hub keeps
 * page listeners, the app sends. A listener is bound to the calling page by its window label and
 * page id, and the id that listen answers with is what unlisten later needs. A target without a
 * label means that no single window is picked.
 */
#include "plugins/plugins.h"

namespace veko::fw::plugins {
namespace {

// {kind: "Any"} -> every window; {kind: "WebviewWindow" | "Window" | "Webview", label} -> one label.
std::optional<std::string> target_label(const Json& target) {
    if (target.is_null()) return std::nullopt;
    if (target.is_string()) return target.get<std::string>();
    if (!target.is_object()) throw PluginArgError("invalid args `target`: expected an object");
    // An object without a kind counts as Any, so {} gives nullopt, while {kind: "Window"} without
    // a label throws.
    auto kind = target.value("kind", std::string("Any"));
    if (kind == "Any" || kind == "App") return std::nullopt;
    if (kind != "WebviewWindow" && kind != "Window" && kind != "Webview") {
        throw PluginArgError("invalid args `target`: unknown kind `" + kind + "`");
    }
    auto label = target.find("label");
    if (label == target.end() || !label->is_string()) throw PluginArgError("invalid args `target`: missing label");
    return label->get<std::string>();
}

std::string event_name(const Json& args) {
    auto name = plugin_args::string(args, "event");
    if (!valid_event_name(name)) throw PluginArgError(invalid_event_name_error(name));
    return name;
}

class EventPlugin : public CommandPlugin {
public:
    // The lambdas keep references to hub and app, so both must outlive the plugin.
    EventPlugin(EventHub& hub, AppHandle& app) {
        command("listen", [&hub](const Invocation& call, const CommandScope&) {
            const Json& args = call.args();
            auto name = event_name(args);
            auto handler = plugin_args::integer(args, "handler", 0, 0xFFFFFFFFll);
            auto target = args.contains("target") ? target_label(args["target"]) : std::nullopt;
            auto id = hub.listen_page(PageRef{call.window_label(), call.page_id()}, name, target,
                                      static_cast<std::uint32_t>(handler));
            call.resolve(id);
        });
        command("unlisten", [&hub](const Invocation& call, const CommandScope&) {
            // Called only for its check; the name plays no part in finding the listener.
            event_name(call.args());
            auto id = plugin_args::integer(call.args(), "eventId", 0, INT64_MAX);
            // The page id comes from the call, not from the arguments, so a page cannot name
            // another page here.
            hub.unlisten_page(call.page_id(), static_cast<std::uint64_t>(id));
            call.resolve(Json());
        });
        command("emit", [&app](const Invocation& call, const CommandScope&) {
            auto name = event_name(call.args());
            app.emit(name, call.args().value("payload", Json()));
            call.resolve(Json());
        });
        command("emit_to", [&app](const Invocation& call, const CommandScope&) {
            const Json& args = call.args();
            auto name = event_name(args);
            auto label = target_label(plugin_args::require(args, "target"));
            Json payload = args.value("payload", Json());
            if (label) app.emit_to(*label, name, payload);
            else app.emit(name, payload);
            call.resolve(Json());
        });
    }
    std::string name() const override { return "event"; }
};

}  // namespace

std::shared_ptr<Plugin> make_event_plugin(EventHub& hub, AppHandle& app) {
    return std::make_shared<EventPlugin>(hub, app);
}

}  // namespace veko::fw::plugins
