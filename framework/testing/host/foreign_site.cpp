#include "testing/host/foreign_site.h"

#include <libsoup/soup.h>

#include <cstring>
#include <map>

namespace veko::testhost {
namespace {

// Each page leaves what it saw in window.__result (the host reads it, since such a page cannot
// call) and, inside a frame, posts it to its parent.
const char* kReport = R"JS(
const I = window.__VEKO_INTERNALS__;
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
const params = new URLSearchParams(location.search);
function done(value) {
  window.__result = value;
  if (window.parent !== window) window.parent.postMessage({ frame: params.get("name") || "foreign", value }, "*");
}
// Loads local files the ways a page can: a picture, a script and fetch.
async function reachFiles(png, js, txt) {
  const img = await new Promise((resolve) => {
    const el = new Image();
    el.onload = () => resolve("loaded");
    el.onerror = () => resolve("refused");
    el.src = png;
  });
  const script = await new Promise((resolve) => {
    const el = document.createElement("script");
    el.onload = () => resolve(window.__localScriptRan ? "ran" : "loaded");
    el.onerror = () => resolve("refused");
    el.src = js;
    document.head.append(el);
  });
  const fetched = await fetch(txt).then((r) => r.status, () => "refused");
  return { img, script, fetch: fetched };
}
)JS";

const std::map<std::string, std::string>& pages() {
    static const std::map<std::string, std::string> pages = {
        // Tries every way a frame could pass itself off as the application's page.
        {"/forge", R"JS(
(async () => {
  const out = {};
  out.invoke = await settle(I.invoke("echo", { value: "from a foreign frame" }));
  // Past the injected script: a hand-made message that claims the app's origin, the top frame and
  // a new page, asking the native side to emit to the top page's listeners.
  out.forged = await new Promise((resolve) => {
    const callback = I.transformCallback((v) => resolve({ ok: true, v }), true);
    const error = I.transformCallback((e) => resolve({ ok: false, e }), true);
    window.__VEKO_POST__(JSON.stringify({
      id: { callback, error }, cmd: "emit_native", args: { event: "after-attack", payload: "forged" },
      origin: "veko://localhost", page: "forged-page", top: true,
    }));
  });
  out.listen = await settle(window.__VEKO__.event.listen("after-attack", () => {}));
  done(out);
})();
)JS"},
        // Loads local files through the asset protocol the ways a page can.
        {"/probe", R"JS(
(async () => {
  const out = {};
  const src = (name) => I.convertFileSrc(params.get(name));
  out.invoke = await settle(I.invoke("echo", { value: 1 }));
  Object.assign(out, await reachFiles(src("png"), src("js"), src("txt")));
  done(out);
})();
)JS"},
        // Asks for what a page may want of the desktop. Notifications are asked for on a click (the
        // host clicks a window; in a frame nobody does, and it asks anyway after a while).
        {"/perm", R"JS(
(async () => {
  const out = {};
  out.media = await navigator.mediaDevices.getUserMedia({ audio: true, video: true })
    .then((s) => { s.getTracks().forEach((t) => t.stop()); return "granted"; }, (e) => e.name);
  out.notification = await new Promise((resolve) => {
    const ask = () => Notification.requestPermission().then(resolve);
    document.addEventListener("click", ask, { once: true });
    if (window.parent !== window) setTimeout(ask, 500);
    window.__waitingForClick = true;
  });
  done(out);
})();
)JS"},
        // Inside the app's page: reaches for local files, then tries to move the window to another
        // page of the app when its parent says so, by script alone and by what the user clicks.
        {"/reach", R"JS(
(async () => {
  const out = await reachFiles(params.get("png"), params.get("js"), params.get("txt"));
  const to = (via) => params.get("app") + via;
  const link = document.createElement("a");
  link.href = to("link");
  link.target = "_top";
  link.textContent = "link";
  const button = document.createElement("button");
  button.textContent = "button";
  button.onclick = () => { top.location.href = to("button"); };
  for (const el of [link, button]) {
    el.style = "display:block;width:200px;height:30px;margin:0 0 10px 0";
    document.body.append(el);
  }
  const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 10, y: r.top + 10 }; };
  out.targets = { link: box(link), button: box(button) };
  window.addEventListener("message", (e) => {
    if (e.data === "script") top.location.href = to("script");
    if (e.data === "replace") top.location.replace(to("replace"));
    if (e.data === "away") top.location.href = `${location.origin}/landing?via=frame`;
  });
  parent.postMessage({ frame: "reach", value: out }, "*");
})();
)JS"},
        {"/landing", "document.title = 'landing'; done('landing');"},
    };
    return pages;
}

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
    auto found = pages().find(path);
    if (found == pages().end()) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>foreign</title></head><body>"
                       "<p>a page of another origin</p><script>" +
                       std::string(kReport) + found->second + "</script></body></html>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace

std::string start_foreign_site() {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        if (error) g_error_free(error);
        g_object_unref(server);
        return {};
    }
    GSList* uris = soup_server_get_uris(server);
    std::string origin;
    if (uris) origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return origin;  // the server lives as long as the program
}

}  // namespace veko::testhost
