#pragma once
// What the web-process extension and the window backend say to each other. A page calls through a
// function that the extension puts into each frame's script; the extension adds who called, as
// WebKit's web process knows it, and hands the call to the web view in the application's process.
// Nothing here is read from what the page wrote about itself.

namespace veko::fw::webext {

// The function each frame's script gets: __VEKO_POST__(text) posts one call.
inline constexpr const char* kBinding = "__VEKO_POST__";

// Web process -> web view, always sent expecting a reply:
// (message text, main frame?, the calling document's origin, the document's id).
inline constexpr const char* kCallMessage = "veko:call";
inline constexpr const char* kCallFormat = "(sbst)";

// Web view -> web process, the reply: the call's answer, for the frame that called: run callback
// `callback id` there with the JSON value. (A call the web view drops gets WebKit's own error reply.)
inline constexpr const char* kAnswerMessage = "veko:answer";
inline constexpr const char* kAnswerFormat = "(us)";

// The extension's initialization data; an extension of another build stays inert.
inline constexpr const char* kProtocol = "veko-bridge-1";

// The file the web context loads from the extension folder.
inline constexpr const char* kModuleFile = "libveko-web-extension.so";

}  // namespace veko::fw::webext
