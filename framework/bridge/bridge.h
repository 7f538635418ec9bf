#pragma once
// The command bridge: one call from a page, as posted by the injected script
// ({"id": {"callback", "error"}, "cmd", "args" | "bytes"}), is checked and dispatched here.
// Who called comes with the call from WebKit, never from the message: only the main frame of a page
// of the application's own origin may call. "plugin:" names pass the permission check and go to
// their integration, every other name to the application's command handler. Every call that names
// its callbacks is answered exactly once, in the frame that made it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/invocation.h"
#include "bridge/page.h"
#include "bridge/plugin.h"
#include "core/app_context.h"

namespace veko::fw {

using CommandHandler = std::function<bool(Invocation)>;

// The frame a call came from, as WebKit tells it.
struct Caller {
    bool main_frame = true;
    std::string origin;  // the calling document's origin ("veko://localhost"; "null" when opaque)
};

// Answers one call in the frame that made it: runs callback `callback` there with `value`. Called
// at most once, from any thread.
using Reply = std::function<void(std::uint32_t callback, const OrderedJson& value)>;

struct PageCall {
    PageRef page;
    Caller caller;
    Json message;  // what the page posted
    // How the call is answered. Without it, answers go through the page transport, which reaches
    // the main frame's document only, and a sub-frame's call is dropped unanswered.
    Reply reply;
};

class Bridge {
public:
    Bridge(std::string app_origin, const SecurityConfig& security, const PluginRegistry& plugins,
           PageTransport& transport)
        : app_origin_(std::move(app_origin)), security_(security), plugins_(plugins), transport_(transport) {}

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

    // Until the application is ready (setup has run) calls of the application's commands are held
    // and dispatched in arrival order afterwards, so the first calls of a page wait instead of
    // failing; "plugin:" calls go through at once.
    void set_ready();
    bool ready() const;

    // Runs on the main thread. A call from a sub-frame or from a page of another origin is refused
    // at once, before anything else looks at it.
    void handle(PageCall call);
    // The same for the text a page posted: a text that cannot be used (not JSON, nested too deep)
    // is answered with an error whenever it names its callbacks.
    void handle_text(PageRef page, Caller caller, std::string_view text, Reply reply);

    // Decodes standard Base64 (the "bytes" payload); nullopt when malformed.
    static std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

private:
    void dispatch(PageCall call);
    void answer(const PageRef& page, const Reply& reply, std::uint32_t callback, std::uint32_t error,
                const InvokeResponse& response);

    std::string app_origin_;
    const SecurityConfig& security_;
    const PluginRegistry& plugins_;
    PageTransport& transport_;
    CommandHandler handler_;
    mutable std::mutex mutex_;
    bool ready_ = false;
    std::deque<PageCall> held_;
};

}  // namespace veko::fw
