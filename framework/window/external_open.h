#pragma once
// Hands an address to the desktop's default handler for it (the browser, the mail program, the
// dialler). Only web, e-mail and telephone addresses go; anything else is refused at once.

#include <functional>
#include <optional>
#include <string>

namespace veko::fw::gtk {

// Main thread. `done` (optional) hears the error text, or nullopt once the handler was started.
void open_externally(const std::string& uri, std::function<void(std::optional<std::string> error)> done = {});

}  // namespace veko::fw::gtk
