/*
 * Checks an address against the allowed kinds and passes it to the desktop without blocking. A
 * refusal calls done before the function returns; otherwise done runs later, from the main loop.
 */
#include "window/external_open.h"

#include <gtk/gtk.h>

#include <memory>

#include "bridge/origins.h"

namespace veko::fw::gtk {

void open_externally(const std::string& uri, std::function<void(std::optional<std::string>)> done) {
    if (!opens_externally(uri)) {
        if (done) done("only web, e-mail and telephone addresses are opened outside the application");
        return;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
    // Moved to the heap because the launch ends after this function has returned. The completion
    // callback takes it into a unique_ptr, which frees it on every path; without done it is null.
    auto* callback = done ? new std::function<void(std::optional<std::string>)>(std::move(done)) : nullptr;
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* error = nullptr;
            std::optional<std::string> failed;
            // On success failed stays empty, which is how done learns that the launch worked.
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                failed = error ? error->message : "no handler";
                if (error) g_error_free(error);
            }
            if (callback) (*callback)(failed);
        },
        callback);
    if (context) g_object_unref(context);
}

}  // namespace veko::fw::gtk
