/*
 * Times round trips between a page and native code on bare WebKit and prints their spread as one
 * REPORT line. The page posts a number, on_message stamps its arrival and evaluates script that
 * resolves the promise the page's loop awaits, and only then does the next number go out, so the
 * gap between two arrivals is one whole round trip. The Floor on run_floor's stack is shared with
 * the handler through the signal's user data, which holds because the handler runs inside
 * gtk_main, and that ends when the page posts "end".
 */
#include "testing/host/floor.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace veko::testhost {
namespace {

constexpr int kWarmUp = 200;

struct Floor {
    WebKitWebView* view = nullptr;
    std::vector<std::chrono::steady_clock::time_point> ticks;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    // Stamped before the text is read and the answer built, so this message's own handling falls
    // into the next gap.
    auto now = std::chrono::steady_clock::now();
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::string value = text ? text : "";
    g_free(text);
    if (value == "end") {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < floor->ticks.size(); ++i) {
            gaps.push_back(std::chrono::duration<double, std::micro>(floor->ticks[i] - floor->ticks[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        if (!gaps.empty()) {
            // Both indexes stay below the size for a non-empty list: 10000 gaps give elements 5000
            // and 9900.
            std::printf("REPORT {\"name\":\"floor\",\"value\":{\"n\":%zu,\"median_us\":%.1f,\"p99_us\":%.1f}}\n", gaps.size(),
                        gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100]);
            std::fflush(stdout);
        }
        gtk_main_quit();
        return;
    }
    // Warm-up messages are answered but not kept: a count of 3 posts 0 to 203 and keeps 200 to
    // 203, four ticks for three gaps.
    if (std::atoi(value.c_str()) >= kWarmUp) floor->ticks.push_back(now);
    std::string reply = "__r(" + value + ")";
    webkit_web_view_evaluate_javascript(floor->view, reply.c_str(), static_cast<gssize>(reply.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

int run_floor(int count) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    Floor floor;
    floor.ticks.reserve(static_cast<std::size_t>(count) + 1);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), &floor);
    floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Like the benchmark's window: made, never shown.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
    gtk_widget_show(GTK_WIDGET(floor.view));
    std::string page = "<!doctype html><script>let next; window.__r = (v) => next(v);"
                       "const post = (v) => window.webkit.messageHandlers.floor.postMessage(String(v));"
                       "(async () => { for (let i = 0; i <= " +
                       std::to_string(count + kWarmUp) +
                       "; i++) await new Promise((r) => { next = r; post(i); }); post('end'); })();</script>";
    webkit_web_view_load_html(floor.view, page.c_str(), "http://localhost/");
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}

}  // namespace veko::testhost
