// The framework test host: a small program on the real GTK backend whose pages run a scenario
// and report what they saw. Each report is one line on standard output: "REPORT <json>".
// Usage: veko_fw_test_host --scenario <name> [--token <text>] [--count <n>]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "log/log.h"
#include "plugins/plugins.h"
#include "plugins/single_instance/single_instance.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "testing/host/floor.h"
#include "testing/host/foreign_site.h"
#include "testing/host/report.h"
#include "testing/memory_assets.h"
#include "window/gtk_app.h"
#include "window/web_window.h"

using namespace veko;
namespace testhost = veko::testhost;

namespace {

using fw::testing::report;

// The one HTML page in the asset table. It does nothing but load main.js, which picks its scenario
// from the query or the window's label, so one document can serve every window of the app.
const char* kIndex = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>host</title>
<script type="module" src="/static/main.js"></script></head><body><div id="app">host page</div></body></html>)HTML";

// Runs the scenario named in the query (?s=...), else the one named after the window.
const char* kMain = R"JS(
const I = window.__VEKO_INTERNALS__;
const V = window.__VEKO__;
const label = I.metadata.currentWindow.label;
const scenario = new URLSearchParams(location.search).get("s") || label;
const report = (name, value) => I.invoke("report", { name, value });
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));

const scenarios = {
  async bridge() {
    await report("echo", await settle(I.invoke("echo", { value: { a: [1, "x"] } })));
    await report("echo_sync", await settle(I.invoke("echo_sync", { value: 7 })));
    await report("fail", await settle(I.invoke("fail", { text: "bad thing" })));
    await report("unknown", await settle(I.invoke("nope")));
    await report("acl", await settle(I.invoke("plugin:window|set_title", { title: "x" })));
    await report("missing_plugin", await settle(I.invoke("plugin:fs|read_file", { path: "/etc/hostname" })));
    await report("app_name", await settle(I.invoke("plugin:app|name")));
    await report("label", await settle(I.invoke("caller")));
    await report("bytes", await settle(I.invoke("byte_count", new Uint8Array([1, 2, 3, 250]))));
    await report("global", typeof V === "object" && typeof V.os === "object" && typeof V.window === "object");
    await report("crypto", typeof crypto.subtle === "object" && window.isSecureContext);
    await report("webgl", !!document.createElement("canvas").getContext("webgl"));
    const worker = new Worker(URL.createObjectURL(new Blob(["postMessage(6*7)"], { type: "text/javascript" })));
    await report("worker", await new Promise((r) => { worker.onmessage = (e) => r(e.data); }));
    await I.invoke("done");
  },
  async events() {
    const got = {};
    // Registered while the page loads, before setup runs: what setup emits reaches it, as the
    // application's ready event does.
    await V.event.listen("emitted-by-setup", (e) => { got.setup = e.payload; });
    await V.event.listen("ping", (e) => { got.ping = e.payload; });
    await V.event.listen("to-other", () => { got.other = true; });
    await V.event.listen("to-me", (e) => { got.me = e.payload; });
    const off = await V.event.listen("gone", () => { got.gone = true; });
    await off();
    await V.event.listen("log://log", (e) => { if (e.payload.message.includes("marker-line")) got.log = e.payload; });
    await I.invoke("emit_native", { event: "ping", payload: { n: 1 } });
    await I.invoke("emit_native", { event: "to-other", label: "elsewhere" });
    await I.invoke("emit_native", { event: "to-me", label, payload: "hi" });
    await I.invoke("emit_native", { event: "gone" });
    await I.invoke("log_marker");
    await V.event.emit("from-page", { x: 2 });
    await new Promise((r) => setTimeout(r, 300));
    await report("events", got);
    await report("bad_name", await settle(V.event.emit("bad name!", null)));
    await I.invoke("done");
  },
  async channel() {
    const count = 3000;
    for (const command of ["stream", "stream_parallel"]) {
      const seen = [];
      let resolveAll;
      const all = new Promise((r) => { resolveAll = r; });
      const ch = new V.core.Channel((m) => { seen.push(m); if (seen.length === count) resolveAll(); });
      await I.invoke(command, { count, onMessage: ch });
      // Sent before the command answered, so here before its answer.
      const beforeAnswer = seen.length;
      await all;
      const ordered = seen.every((m, i) => command === "stream" ? m === i : true);
      const unique = new Set(seen).size === count;
      await report(command, { ordered, unique, count: seen.length, beforeAnswer });
    }
    await report("bad_channel", await settle(I.invoke("stream", { count: 1, onMessage: "__CHANNEL__:x" })));
    await I.invoke("done");
  },
  // Window a writes, then opens window b the way the application opens its windows; b reads what
  // a wrote and answers over a BroadcastChannel.
  async storage_a() {
    const token = new URLSearchParams(location.search).get("t");
    localStorage.setItem("shared", token);
    const bc = new BroadcastChannel("veko-test");
    bc.onmessage = async (e) => { await report("broadcast", e.data); await I.invoke("done"); };
    await V.window.create("b", { url: "/b?s=storage_b", width: 300, height: 200, visible: false });
  },
  async storage_b() {
    await report("read", localStorage.getItem("shared"));
    new BroadcastChannel("veko-test").postMessage("hello from b");
  },
  async storage_read() {
    await report("persisted", localStorage.getItem("shared"));
    await I.invoke("done");
  },
  // The page's clock is coarse (1 ms), so the native side times the calls: each call leaves as
  // soon as the answer of the one before it has arrived, so the gap between two arrivals is one
  // whole round trip.
  async bench() {
    const n = Number(new URLSearchParams(location.search).get("n") || 10000);
    for (let i = 0; i < 200; i++) await I.invoke("echo_sync", { value: i });
    for (const kind of ["sync", "async"]) {
      for (let i = 0; i <= n; i++) await I.invoke("bench_tick", { kind, value: i });
    }
    await report("invoke_ms", await I.invoke("bench_result"));
    await I.invoke("done");
  },
  async window_ops() {
    const me = V.window.getCurrentWindow();
    const seen = { destroyed: [] };
    await V.event.listen("veko://destroyed", (e) => seen.destroyed.push(e.payload.label));
    await V.event.listen("veko://window-created", (e) => { seen.created = e.payload.label; });
    await V.event.listen("child-ready", () => { seen.childReady = true; });
    await V.event.listen("child-close", (e) => { (seen.childClose = seen.childClose || []).push(e.payload); });
    await V.window.create("child", { url: "/child?s=child", width: 300, height: 200, visible: false, resizable: false });
    await report("duplicate", await settle(V.window.create("child", { url: "/" })));
    await report("bad_label", await settle(V.window.create("no spaces", { url: "/" })));
    const child = new V.window.Window("child");
    for (let i = 0; i < 100 && !seen.childReady; i++) await new Promise((r) => setTimeout(r, 50));
    await report("all_windows", await I.invoke("plugin:window|get_all_windows"));
    await child.setSize({ width: 130, height: 356 });
    await child.show();
    await new Promise((r) => setTimeout(r, 300));
    await report("child_size", await child.innerSize());
    await report("child_visible", await child.isVisible());
    await child.hide();
    await report("child_hidden", await child.isVisible());
    await child.close();
    await new Promise((r) => setTimeout(r, 300));
    await report("after_prevented_close", await I.invoke("plugin:window|get_all_windows"));
    await child.close();
    await new Promise((r) => setTimeout(r, 300));
    await report("after_close", await I.invoke("plugin:window|get_all_windows"));
    await report("missing", await settle(child.show()));
    const focus = [];
    await me.onFocusChanged((e) => focus.push(e.payload));
    await me.show();
    await I.invoke("plugin:window|set_focus", {});
    for (let i = 0; i < 40 && focus.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    await report("focus", { events: focus, focused: await I.invoke("plugin:window|is_focused", {}) });
    await report("seen", seen);
    await I.invoke("done");
  },
  async child() {
    let requests = 0;
    await V.window.getCurrentWindow().onCloseRequested(async (e) => {
      requests += 1;
      if (requests === 1) e.preventDefault();
      await V.event.emit("child-close", requests);
    });
    await V.event.emit("child-ready", null);
  },
  async asset() {
    const dir = new URLSearchParams(location.search).get("p");
    const path = `${dir}/voice note.txt`;
    const full = await fetch(I.convertFileSrc(path));
    const part = await fetch(I.convertFileSrc(path), { headers: { Range: "bytes=2-5" } });
    const missing = await fetch(I.convertFileSrc(path + ".missing"));
    await report("asset", {
      full: [full.status, full.headers.get("content-type"), await full.text()],
      part: [part.status, part.headers.get("content-range"), await part.text()],
      missing: missing.status,
    });
    const img = await new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve("loaded");
      i.onerror = () => resolve("refused");
      i.src = I.convertFileSrc(`${dir}/pic.png`);
    });
    const script = await new Promise((resolve) => {
      const el = document.createElement("script");
      el.onload = () => resolve(window.__localScriptRan ? "ran" : "loaded");
      el.onerror = () => resolve("refused");
      el.src = I.convertFileSrc(`${dir}/local.js`);
      document.head.append(el);
    });
    await report("asset_elements", { img, script });
    const worker = new Worker("/static/worker.js");
    await report("app_worker", await new Promise((r) => { worker.onmessage = (e) => r(e.data); }));
    await I.invoke("done");
  },
  async paint_first() {
    await V.window.getCurrentWindow().show();
    await report("setup_ran_when_answered", await I.invoke("setup_ran"));
    await I.invoke("done");
  },
  async idle() {
    await I.invoke("loaded", { label });
  },
  // Frames inside the app's page, one of another origin and one of the app's own, try to call;
  // the top page's listener and a call it has pending must come through untouched.
  async frames() {
    const foreign = new URLSearchParams(location.search).get("f");
    const heard = [];
    await V.event.listen("after-attack", (e) => heard.push(e.payload));
    const pending = settle(I.invoke("park"));
    const frames = {};
    await new Promise((resolve) => {
      window.addEventListener("message", (e) => {
        frames[e.data.frame] = e.data.value;
        if (Object.keys(frames).length === 2) resolve();
      });
      for (const src of [`${foreign}/forge`, "/tray?s=subframe&name=same-origin"]) {
        const frame = document.createElement("iframe");
        frame.src = src;
        document.body.append(frame);
      }
    });
    await report("frames", frames);
    await I.invoke("emit_native", { event: "after-attack", payload: "from the top page" });
    await I.invoke("release");
    await new Promise((r) => setTimeout(r, 300));
    await report("top_page", { heard, pending: await pending, echo: await settle(I.invoke("echo", { value: 2 })) });
    await report("echo_calls", await I.invoke("count"));
    await I.invoke("done");
  },
  // The first document listens, keeps the window from closing, and reloads; the second one listens
  // to another event and closes the window: nothing of the first document is left to stop it.
  async reload() {
    const heard = [];
    if (!sessionStorage.getItem("reloaded")) {
      await V.event.listen("veko://close-requested", () => {});
      await V.event.listen("ping", (e) => heard.push(e.payload));
      sessionStorage.setItem("reloaded", "1");
      location.reload();
      return;
    }
    await V.event.listen("pong", (e) => heard.push(e.payload));
    await I.invoke("emit_native", { event: "pong", payload: "after the reload" });
    await new Promise((r) => setTimeout(r, 300));
    await report("reloaded", heard);
    await V.window.getCurrentWindow().close();
    await new Promise((r) => setTimeout(r, 1500));
    await report("still_open", true);
    await I.invoke("done");
  },
  async subframe() {
    const name = new URLSearchParams(location.search).get("name");
    parent.postMessage({ frame: name, value: await settle(I.invoke("echo", { value: 1 })) }, "*");
  },
  // Tries to take the app's window elsewhere: by script, by window.open, and by links the user
  // clicks (those go to the desktop's handler instead).
  async navigate() {
    const foreign = new URLSearchParams(location.search).get("f");
    if (sessionStorage.getItem("navigate-ran")) {
      await report("reloaded", location.href);
      await I.invoke("done");
      return;
    }
    sessionStorage.setItem("navigate-ran", "1");
    window.__marker = "the first document";
    const opened = window.open(`${foreign}/landing?via=open`);
    location.href = `${foreign}/landing?via=script`;
    await new Promise((r) => setTimeout(r, 1500));
    // Still the app's page for the asset protocol too (404: let through, and no such file).
    const asset = (await fetch(I.convertFileSrc("/nonexistent/veko-test"))).status;
    await report("after_script", { opened: opened === null, href: location.href, marker: window.__marker, asset });
    const links = [
      [`${foreign}/landing?via=link`, null],
      [`${foreign}/landing?via=blank`, "_blank"],
      ["mailto:someone@example.com", null],
      ["/tray?s=idle&via=app-link", "_blank"],
    ];
    for (const [href, target] of links) {
      const a = document.createElement("a");
      a.href = href;
      if (target) a.target = target;
      a.textContent = "link";
      a.style = "display:block;width:200px;height:30px";
      document.body.append(a);
      const box = a.getBoundingClientRect();
      await I.invoke("click", { x: box.left + 10, y: box.top + 10 });
      await new Promise((r) => setTimeout(r, 300));
      a.remove();
    }
    let opened_by_desktop = [];
    for (let i = 0; i < 50 && opened_by_desktop.length < 3; i++) {
      await new Promise((r) => setTimeout(r, 100));
      opened_by_desktop = await I.invoke("opened");
    }
    await report("after_links", {
      href: location.href, marker: window.__marker, windows: await I.invoke("plugin:window|get_all_windows"),
      opened: opened_by_desktop,
    });
    await I.invoke("done");
  },
  // A frame of another origin inside the app's page: it gets no local file, and neither its script
  // nor the user's clicks in it move the window to another page, even one of the app.
  async frame_reach() {
    const params = new URLSearchParams(location.search);
    if (sessionStorage.getItem("frame-reach-ran")) {
      await report("moved", location.href);
      await I.invoke("done");
      return;
    }
    sessionStorage.setItem("frame-reach-ran", "1");
    window.__marker = "the first document";
    const dir = params.get("p");
    const query = new URLSearchParams({
      png: I.convertFileSrc(`${dir}/pic.png`), js: I.convertFileSrc(`${dir}/local.js`),
      txt: I.convertFileSrc(`${dir}/voice note.txt`), app: `${location.origin}/?s=frame_reach&via=`,
    });
    const reach = await new Promise((resolve) => {
      window.addEventListener("message", (e) => { if (e.data.frame === "reach") resolve(e.data.value); });
      const frame = document.createElement("iframe");
      frame.src = `${params.get("f")}/reach?${query}`;
      frame.style = "position:absolute;left:0;top:0;width:300px;height:200px;border:0";
      document.body.append(frame);
    });
    const frame = document.querySelector("iframe").contentWindow;
    await report("frame_loads", { img: reach.img, script: reach.script, fetch: reach.fetch });
    const pause = () => new Promise((r) => setTimeout(r, 1000));
    for (const way of ["script", "replace", "away"]) {
      frame.postMessage(way, "*");
      await pause();
    }
    for (const target of [reach.targets.link, reach.targets.button]) {
      await I.invoke("click", target);
      await pause();
    }
    await report("after", { marker: window.__marker, href: location.href });
    await I.invoke("done");
  },
  async permissions() {
    const foreign = new URLSearchParams(location.search).get("f");
    const own = {};
    own.media = await navigator.mediaDevices.getUserMedia({ audio: true, video: true })
      .then((s) => { s.getTracks().forEach((t) => t.stop()); return "granted"; }, (e) => e.name);
    own.notification = await new Promise((resolve) => {
      document.addEventListener("click", () => Notification.requestPermission().then(resolve), { once: true });
      I.invoke("click", { x: 5, y: 5 });
    });
    own.geolocation = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve("granted"), (e) => resolve(e.code === e.PERMISSION_DENIED ? "denied" : `error ${e.code}`)));
    await report("app_page", own);
    const framed = await new Promise((resolve) => {
      window.addEventListener("message", (e) => resolve(e.data.value));
      const frame = document.createElement("iframe");
      frame.src = `${foreign}/perm`;
      document.body.append(frame);
    });
    await report("foreign_frame", framed);
    await I.invoke("done_later");
  },
};

(scenarios[scenario] || scenarios.idle)().catch((e) => report("error", String(e && e.stack || e)));
)JS";

// Makes a text fit to be one value in a query. With no extra characters allowed, everything
// outside letters, digits and "-._~" is percent-encoded: "/tmp/a b" becomes "%2Ftmp%2Fa%20b", so a
// slash, an ampersand or a space in a path cannot end or split the value.
std::string escape(const std::string& text) {
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped;
    // GLib allocated the escaped text, so it is copied into the string first and then freed here.
    g_free(escaped);
    return out;
}

// Presses and releases the first button at a point of the view, in CSS pixels.
void click(GtkWidget* view, double x, double y) {
    GdkWindow* target = gtk_widget_get_window(view);
    // A widget has a GdkWindow only once it is realized; before that there is nothing to deliver
    // the event to and the click is dropped.
    if (!target) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    // Both halves are needed: a page sees a click only after a press and a release on the same
    // element.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference on the event's window, so the event must be given one
        // of its own; without it the view's window would lose a reference with every click.
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        // The position is relative to the view's own GdkWindow, which is why pages can pass what
        // getBoundingClientRect gave them.
        event->button.x = x;
        event->button.y = y;
        event->button.button = 1;
        // An event made by hand names no device until one is set; this one claims the seat's
        // pointer.
        gdk_event_set_device(event, pointer);
        // Handed straight to the widget and handled before this returns. The display server is not
        // involved, so the real pointer neither moves nor has to be over the window.
        gtk_widget_event(view, event);
        gdk_event_free(event);
    }
}

// The common starting point for a scenario's window: 400 by 300 and hidden unless asked otherwise.
// Fields not set here keep the defaults of WindowConfig, and callers may change the returned copy
// before they use it.
fw::WindowConfig window(const std::string& label, const std::string& url, bool visible = false) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    w.width = 400;
    w.height = 300;
    w.visible = visible;
    return w;
}

}  // namespace

// Whether a widget's pixels on screen show more than one colour (a page, not a blank window).
bool shows_page(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) return false;
    // Reads back what was drawn, not what the page holds, so a page that has loaded but not
    // painted still counts as blank. The pixbuf is a new reference, or null when the pixels cannot
    // be read.
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (!pixels) return false;
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
    bool varied = false;
    // The top left pixel is the reference, and both loops stop at the first pixel that differs
    // from it. A page painted in a single flat colour is therefore reported as not shown.
    for (int y = 0; y < gdk_pixbuf_get_height(pixels) && !varied; ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels) && !varied; ++x) {
            // Rows can be padded, so a row starts at a multiple of the stride and not of the
            // width. With 3 channels, a width of 5 and a stride of 16, pixel (2, 1) is at 16 + 6 =
            // 22, while counting by width would give 21.
            const guchar* p = data + y * stride + x * channels;
            varied = p[0] != data[0] || p[1] != data[1] || p[2] != data[2];
        }
    }
    // Released only after the loops, since data points into the pixbuf's memory.
    g_object_unref(pixels);
    return varied;
}

// Reads the options, describes the scenario's windows and permissions, then builds the app and
// gives it control until something calls exit. The order matters: the foreign site has to listen
// before its origin goes into window addresses, and app_handle has to be set between build and
// run, because the command handler uses it.
int main(int argc, char** argv) {
    std::string scenario = "idle", token = "t0";
    int count = 10000;
    // Options are read as name and value pairs. Unknown names are skipped with their value, and a
    // last name without a value is ignored: for "--count 50 --token", argc is 4, the pair at 1 is
    // read and the loop stops at 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--scenario")) scenario = argv[i + 1];
        if (!std::strcmp(argv[i], "--token")) token = argv[i + 1];
        // Text that is not a number becomes 0. The bench page then sends a single tick of each
        // kind, which makes no gap, and its result is null for both.
        if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
    }
    // Leaves before any part of the framework is set up, since run_floor initialises GTK and runs
    // a main loop of its own.
    if (scenario == "floor") return testhost::run_floor(count);

    // The pages of another origin that the security scenarios put in frames and windows.
    std::string foreign;
    if (scenario == "foreign" || scenario == "frames" || scenario == "navigate" || scenario == "permissions" ||
        scenario == "frame_reach") {
        gtk_init(nullptr, nullptr);
        // The port is chosen when the server starts to listen, so this has to come before the
        // window addresses below are put together. Requests are answered on the main loop, which
        // means once the app runs.
        foreign = testhost::start_foreign_site();
        if (foreign.empty()) {
            std::fprintf(stderr, "cannot serve the foreign site\n");
            return 1;
        }
        // The port can differ from run to run, so this line tells the reader of the reports which
        // origin to expect in them.
        report("foreign_origin", foreign);
    }

    // Static, so the table outlives the context, the app and every other local of main.
    static fw::testing::MemoryAssetTable assets;
    assets.put("/index.html", kIndex);
    assets.put("/static/main.js", kMain);
    assets.put("/static/worker.js", "postMessage('worker from the app scheme');");

    fw::AppContext context(assets);
    context.identity = {"VekoTest", "3.0.9", "com.veko.fwtest"};
    context.package = {"VekoTest", "3.0.9", "tests", "host", "vekotest"};
    // Commands of plugins are listed here by full name, while the handler's own commands, such as
    // echo and report, appear without any grant.
    context.security.allowed_commands["plugin:app|name"] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    for (const char* c : {"listen", "unlisten", "emit", "emit_to"}) {
        context.security.allowed_commands[std::string("plugin:event|") + c] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    }
    // The 5 ties this grant to the entry of command_scopes with the same key below, so the two
    // numbers must change together. The bridge scenario calls this command although no fs plugin
    // is added to the builder; with the grant in place, a missing permission is not what it runs
    // into.
    context.security.allowed_commands["plugin:fs|read_file"] = {fw::Grant{{"*"}, {}, true, {}, 5}};
    // A scenario that uses another window command needs it added here. set_title is absent on
    // purpose of the bridge scenario, which calls it and reports the outcome as "acl"; granting it
    // would change that report.
    for (const char* c : {"show", "hide", "set_size", "inner_size", "create", "close", "destroy", "get_all_windows",
                          "is_visible", "set_focus", "is_focused"}) {
        context.security.allowed_commands[std::string("plugin:window|") + c] = {fw::Grant{{"*"}, {}, true, {}, std::nullopt}};
    }
    context.security.command_scopes[5].allow = {Json{{"path", "**"}}};
    context.security.asset_protocol_enabled = true;
    // The files that the asset scenarios load lie in the directory given by --token, so the
    // pattern does not depend on a path. It also matches the files that pages of another origin
    // try to reach.
    context.security.asset_protocol_allow = {"**"};

    // These scenarios open three windows whose pages all run idle, and each page calls "loaded"
    // once per load. The number of windows has to agree with the 3 that the handler waits for
    // before it prints READY.
    if (scenario == "windows" || scenario == "idle" || scenario == "e2e") {
        for (auto [label, w, h] : {std::tuple{"login", 320, 448}, {"tray", 130, 44}, {"checkupdate", 500, 600}}) {
            auto c = window(label, std::string("/") + label + "?s=idle");
            c.width = w;
            c.height = h;
            c.decorations = false;
            c.resizable = false;
            // The label is a plain character pointer here, so it is made a string to compare the
            // text and not the address. Of the three windows only checkupdate is not closable,
            // which the windows scenario reports as "deletable".
            c.closable = std::string(label) != "checkupdate";
            context.windows.push_back(c);
        }
    } else if (scenario == "storage") {
        // Only window a is configured. Its page writes the token to localStorage, opens window b
        // itself, and ends the program when b answers over the BroadcastChannel.
        context.windows.push_back(window("a", "/a?s=storage_a&t=" + token));
    } else if (scenario == "asset") {
        context.windows.push_back(window("main", "/?s=asset&p=" + escape(token)));
    } else if (scenario == "frames" || scenario == "navigate" || scenario == "permissions") {
        // The last argument shows the window for navigate and permissions, whose pages ask for
        // clicks, and click does nothing on a view without a GdkWindow. The frames scenario makes
        // no clicks and stays hidden.
        context.windows.push_back(window("main", "/?s=" + scenario + "&f=" + escape(foreign), scenario != "frames"));
    } else if (scenario == "frame_reach") {
        // This page needs both values: f is where its frame comes from, and p is the directory of
        // the files that the frame tries to load.
        context.windows.push_back(window("main", "/?s=frame_reach&f=" + escape(foreign) + "&p=" + escape(token), true));
    } else if (scenario == "bench") {
        // The page makes 200 untimed calls first and then n + 1 ticks of each kind, which gives n
        // gaps of each.
        context.windows.push_back(window("main", "/?s=bench&n=" + std::to_string(count)));
    } else {
        // Names that main.js has no function for, such as foreign, single_instance or fail-setup,
        // fall back to idle in the page; what they exercise happens in the native code below.
        context.windows.push_back(window("main", "/?s=" + scenario));
    }

    // From here on come the values that the handler, the setup function and the polling timer
    // share by reference or pointer. They are declared before the builder and the app, so they are
    // destroyed after them.
    std::atomic<int> echo_calls{0};
    std::atomic<int> loaded{0};
    std::atomic<bool> setup_ran{false};
    // Guards both tick lists and also the parked calls.
    std::mutex bench_mutex;
    std::vector<std::chrono::steady_clock::time_point> ticks_sync, ticks_async;
    // Calls kept without an answer; their promises in the page stay pending until "release"
    // resolves them.
    std::vector<fw::Invocation> parked;
    // Null until build has returned. The handler captures the variable by reference and so sees
    // the value assigned later.
    fw::AppHandle* app_handle = nullptr;
    // Returns true for a command it knows and false for any other, which it leaves unanswered for
    // the caller to deal with. Each known command is resolved or rejected here or in a task it
    // starts, except "park", which keeps the call for later. A task takes its own copy of the
    // call, so it can answer after this function has returned.
    auto handler = [&](fw::Invocation call) -> bool {
        const auto& cmd = call.command();
        const Json& args = call.args();
        if (cmd == "echo") {
            // Counted on arrival, not on answer. In the frames scenario the top page makes one
            // echo call before it asks for the count, so anything above 1 came from a frame.
            ++echo_calls;
            // The task reads the arguments through its own copy: args refers to the handler's
            // parameter, which is gone once the handler returns.
            fw::runtime::spawn([call] { call.resolve(call.args().value("value", Json())); });
        } else if (cmd == "echo_sync") {
            ++echo_calls;
            // Answered before the handler returns, with no task in between; the difference to
            // "echo" is what the page exercises with the two.
            call.resolve(args.value("value", Json()));
        } else if (cmd == "fail") {
            call.reject_text(args.value("text", std::string()));
        } else if (cmd == "caller") {
            call.resolve(Json{{"label", call.window_label()}, {"origin", call.origin()}});
        } else if (cmd == "byte_count") {
            // A call that carried no raw bytes gets null, which keeps it apart from an empty body,
            // whose size is 0. The bridge page sends four bytes and gets 4.
            call.resolve(call.bytes() ? Json(call.bytes()->size()) : Json());
        } else if (cmd == "report") {
            report(args.value("name", std::string()), args.value("value", Json()));
            call.resolve(Json());
        } else if (cmd == "done") {
            // The answer is given first, so the page's call is settled before the end is asked
            // for.
            call.resolve(Json());
            app_handle->exit(0);
        } else if (cmd == "emit_native") {
            // The pointer is copied into the task, since the variable itself belongs to main.
            fw::runtime::spawn([call, app_handle] {
                const Json& a = call.args();
                auto event = a.value("event", std::string());
                // With a label the event goes to that target, without one it is a general emit.
                // The events scenario sends "to-other" to "elsewhere", a label that none of its
                // windows has, and reports whether its own listener heard it. A missing payload is
                // sent as null.
                if (a.contains("label")) app_handle->emit_to(a["label"].get<std::string>(), event, a.value("payload", Json()));
                else app_handle->emit(event, a.value("payload", Json()));
                call.resolve(Json());
            });
        } else if (cmd == "log_marker") {
            fw::runtime::spawn([call] {
                VK_INFO("veko_app_lib::test", "marker-line {}", 1);
                call.resolve(Json());
            });
        } else if (cmd == "stream" || cmd == "stream_parallel") {
            // Gives no id when the text does not have the form of a channel, such as the
            // "__CHANNEL__:x" that the page sends on purpose. The call is then rejected with the
            // text quoted, and nothing is started.
            auto id = fw::Channel::parse_id(args.value("onMessage", std::string()));
            if (!id) {
                call.reject_text("invalid channel value \"" + args.value("onMessage", std::string()) + "\"");
                return true;
            }
            auto channel = call.channel(*id);
            // A missing count is 0: nothing is sent and the call is simply answered.
            int n = args.value("count", 0);
            bool parallel = cmd == "stream_parallel";
            fw::runtime::spawn([call, channel, n, parallel] {
                if (!parallel) {
                    // One sender, so the values leave as 0, 1, 2 and so on, and the page checks
                    // that the message at place i is i.
                    for (int i = 0; i < n; ++i) channel.send(i);
                } else {
                    std::vector<std::thread> threads;
                    // Four threads share the numbers by remainder, so each one is sent exactly
                    // once. For n = 10 they send 0 4 8, then 1 5 9, 2 6 and 3 7. The page checks
                    // here that nothing is lost or doubled, not the order.
                    for (int t = 0; t < 4; ++t) {
                        // t is copied because the loop changes it while the threads start; the
                        // channel and n can be held by reference because the threads are joined
                        // before the task ends.
                        threads.emplace_back([&, t] {
                            for (int i = t; i < n; i += 4) channel.send(i);
                        });
                    }
                    // Joining comes before the answer, so every message has been sent by the time
                    // the call resolves; the page reports how many it had received at that moment.
                    for (auto& th : threads) th.join();
                }
                call.resolve(Json());
            });
        } else if (cmd == "loaded") {
            call.resolve(Json());
            // Testing for equality prints the line once, at the third load, and not again if a
            // page loads later. The flush is needed because output to a pipe is buffered, and a
            // waiting process would not see the line.
            if (++loaded == 3) std::printf("READY\n"), std::fflush(stdout);
        } else if (cmd == "bench_tick") {
            // Taken before the lock, so time spent waiting for the mutex does not move the stamp.
            auto now = std::chrono::steady_clock::now();
            bool sync = args.value("kind", std::string()) == "sync";
            {
                std::lock_guard lock(bench_mutex);
                (sync ? ticks_sync : ticks_async).push_back(now);
            }
            // Both kinds are stamped on arrival. For async the answer has to go through a task
            // first, so the gap to the next arrival includes the cost of starting one.
            if (sync) call.resolve(args.value("value", Json()));
            else fw::runtime::spawn([call] { call.resolve(call.args().value("value", Json())); });
        } else if (cmd == "bench_result") {
            // Turns arrival times into gaps and sorts those, leaving the list itself in order.
            // Arrivals at 0, 100, 250 and 300 microseconds give 100, 150 and 50, sorted 50, 100,
            // 150: the median is element 1, or 100, and p99 is element 3 * 99 / 100 = 2, or 150.
            auto stat = [](const std::vector<std::chrono::steady_clock::time_point>& t) {
                std::vector<double> gaps;
                for (std::size_t i = 1; i < t.size(); ++i) {
                    gaps.push_back(std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
                }
                std::sort(gaps.begin(), gaps.end());
                // Fewer than two ticks leave no gap, and the elements read below would not exist.
                if (gaps.empty()) return Json();
                return Json{{"n", gaps.size()}, {"median_us", gaps[gaps.size() / 2]},
                            {"p99_us", gaps[gaps.size() * 99 / 100]}};
            };
            std::lock_guard lock(bench_mutex);
            call.resolve(Json{{"sync", stat(ticks_sync)}, {"async", stat(ticks_async)}});
        } else if (cmd == "park") {
            std::lock_guard lock(bench_mutex);
            // The copy keeps the call answerable after the handler returns.
            parked.emplace_back(call);
        } else if (cmd == "release") {
            std::lock_guard lock(bench_mutex);
            // The frames page asks for this after its frames have finished, so its parked call
            // shows whether a call pending during their attempts is still answered properly.
            for (const auto& p : parked) p.resolve("released");
            // Emptied under the same lock, so a second release does not answer a call twice.
            parked.clear();
            call.resolve(Json());
        } else if (cmd == "click") {
            // A real pointer click, so WebKit sees the user's gesture.
            auto w = fw::current_app()->window(call.window_label());
            // Answered before the click is delivered, because the page's handlers may start a
            // navigation in response to it.
            call.resolve(Json());
            // The window may no longer exist, in which case no click is made. A missing coordinate
            // counts as 0.
            if (w) click(GTK_WIDGET(w->view()), args.value("x", 0.0), args.value("y", 0.0));
        } else if (cmd == "opened") {
            // What the desktop's handler (the test's stand-in browser) was given.
            Json lines = Json::array();
            std::ifstream in(std::string(std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "") + "/opened.txt");
            // A file that does not exist yet gives no lines and so an empty list. The navigate
            // page relies on that: it asks again every 100 ms, up to 50 times, until there are
            // three lines.
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            call.resolve(lines);
        } else if (cmd == "done_later") {
            // Gives the foreign window of the scenario time to report.
            call.resolve(Json());
            // The plus turns the lambda into the plain function pointer that GLib takes. Such a
            // function cannot capture anything, so the handle travels as user data. It runs once,
            // three seconds later.
            g_timeout_add(3000, +[](gpointer app) -> gboolean {
                static_cast<fw::AppHandle*>(app)->exit(0);
                return G_SOURCE_REMOVE;
            }, app_handle);
        } else if (cmd == "setup_ran") {
            // The paint_first page asks this after its call to show has been answered, which tells
            // whether setup had run by then.
            call.resolve(setup_ran.load());
        } else if (cmd == "count") {
            call.resolve(echo_calls.load());
        } else {
            // The bridge scenario's call of "nope" ends here.
            return false;
        }
        return true;
    };

    fw::AppBuilder builder;
    builder.plugin(fw::plugins::os()).plugin(fw::plugins::process()).plugin(fw::plugins::log(log::Config{}));
    // One instance per session; "restart_once" restarts itself once (the marker file is --token).
    if (scenario == "single_instance" || scenario == "restart_once") {
        builder.plugin(fw::plugins::single_instance([](fw::AppHandle&, const std::vector<std::string>& args,
                                                       const std::string& cwd) {
            // Printed by the process that was already running, with the arguments and the
            // directory of the start it was told about.
            report("second_start", Json{{"args", args}, {"cwd", cwd}});
        }));
    }
    builder.invoke_handler(handler);
    // Reports the request to close but does nothing to hold it up; that is left to listeners in
    // the pages, as in the child page of window_ops.
    builder.on_window_event([&scenario](fw::AppHandle& app, const fw::WindowEvent& e) {
        if (e.kind == fw::WindowEventKind::CloseRequested) report("close_requested", e.label);
        // The reload page closes its own window. If that works, the program ends here with
        // "destroyed"; if something still holds the window, the page goes on after 1.5 seconds,
        // reports "still_open" and ends the program itself.
        if (e.kind == fw::WindowEventKind::Destroyed && scenario == "reload") {
            report("destroyed", e.label);
            app.exit(0);
        }
    });
    // Runs the native half of a scenario. A returned text means that setup failed, an empty
    // optional that it succeeded.
    builder.setup([&](fw::AppHandle& app) -> std::optional<std::string> {
        // Leaves before setup_ran is set, so a failed setup never counts as one that ran.
        if (scenario == "fail-setup") return std::string("settings are missing");
        setup_ran = true;
        // The process id tells the first process from the restarted one in restart_once, since
        // each reports its own.
        if (scenario == "single_instance" || scenario == "restart_once") report("running", static_cast<int>(::getpid()));
        // The marker file is what ends the cycle: the first process finds none, creates it and
        // restarts, and the second finds it and keeps running.
        if (scenario == "restart_once" && !std::filesystem::exists(token)) {
            // Written before the restart; otherwise the new process could find no marker and
            // restart in turn. The stream is a temporary, so the file is closed at the end of this
            // statement.
            std::ofstream(token) << "restarted";
            // A text comes back when the restart could not be made, and setup then carries on in
            // this process.
            if (auto error = app.restart()) report("restart_error", *error);
        }
        if (scenario == "paint_first") {
            // The window is configured hidden and its page asks for it to be shown, so these two
            // reports tell how far the page had come before setup began: whether its show call
            // took effect, and whether anything had been drawn.
            auto w = fw::current_app()->window("main");
            report("shown_before_setup", w && w->is_visible());
            report("painted_before_setup", w && shows_page(GTK_WIDGET(w->view())));
        }
        // Registered in every scenario, but it reports only when a page emits this event, as the
        // events page does with {x: 2}.
        app.listen("from-page", [](const Json& payload) { report("native_heard", payload); });
        if (scenario == "events") app.emit("emitted-by-setup", Json{{"ready", true}});
        if (scenario == "windows") {
            Json out = Json::array();
            // The values are read from the GTK windows and not from the configuration, so the
            // report shows what the settings turned into.
            for (const auto& label : app.window_labels()) {
                auto w = fw::current_app()->window(label);
                out.push_back(Json{{"label", label},
                                   {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())))},
                                   {"decorated", static_cast<bool>(gtk_window_get_decorated(w->gtk_window()))},
                                   {"resizable", static_cast<bool>(gtk_window_get_resizable(w->gtk_window()))},
                                   {"deletable", static_cast<bool>(gtk_window_get_deletable(w->gtk_window()))},
                                   {"loading_page", webkit_web_view_get_uri(w->view()) != nullptr}});
            }
            report("windows", out);
            // Ends from within setup, without waiting for the pages to load.
            app.exit(0);
        }
        if (scenario == "foreign" || scenario == "permissions") {
            // A window the application opened on a page of another origin.
            std::string url = scenario == "foreign"
                                  ? foreign + "/probe?png=" + escape(token + "/pic.png") + "&js=" +
                                        escape(token + "/local.js") + "&txt=" + escape(token + "/voice note.txt")
                                  : foreign + "/perm";
            // Shown: WebKit asks for the camera only for a page that can be seen.
            fw::current_app()->create_window(window("foreign", url, scenario == "permissions"));
            // The page in this window cannot report by a call, so the host looks at it every 100
            // ms on the main loop. The counter is passed as user data because the function cannot
            // capture it.
            g_timeout_add(100, +[](gpointer data) -> gboolean {
                auto* calls = static_cast<std::atomic<int>*>(data);
                auto w = fw::current_app()->window("foreign");
                // Once the window is gone there is nothing left to ask, and the timer removes
                // itself.
                if (!w) return G_SOURCE_REMOVE;
                // The result arrives later through the callback as JSON text, so a boolean is
                // compared as "true". The probe page never sets this flag and so is never clicked.
                w->evaluate("window.__waitingForClick === true", [w](std::string waiting) {
                    // Every tick makes a new callback, but they all share this one static flag, so
                    // answers that arrive late cannot cause a second click.
                    static bool clicked = false;
                    if (waiting != "true" || clicked) return;
                    clicked = true;
                    // The exact point does not matter, since the permission page listens for
                    // clicks on its whole document.
                    click(GTK_WIDGET(w->view()), 20, 20);
                });
                w->evaluate("window.__result", [calls](std::string result) {
                    static bool reported = false;
                    // Until the page has finished, its result is not defined and shows up here as
                    // "null" or an empty text.
                    if (result == "null" || result.empty() || reported) return;
                    reported = true;
                    // The false turns exceptions off, so text that does not parse gives a
                    // discarded value and throws nothing into the main loop.
                    report("foreign", Json::parse(result, nullptr, false));
                    // In the foreign scenario the app's own page runs idle and makes no echo call,
                    // so any number above 0 came from the foreign window.
                    report("echo_calls", calls->load());
                    // The permissions scenario ends when its app page is done.
                    if (fw::current_app()->window("foreign")->config().url.find("/probe") != std::string::npos) {
                        // An address with "/probe" means the foreign scenario, which is over once
                        // its one result is in.
                        fw::current_app()->exit(0);
                    }
                });
                // The timer goes on after the report, and the two static flags keep the later
                // ticks from repeating anything.
                return G_SOURCE_CONTINUE;
            }, &echo_calls);
        }
        return std::nullopt;
    });

    std::string error;
    // The context is moved into the app and must not be used after this line. On failure the
    // result is empty and error holds the reason.
    auto app = builder.build(std::move(context), error);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", error.c_str());
        return 1;
    }
    // Has to be set before run: the commands "done", "emit_native" and "done_later" all use it
    // without a check.
    app_handle = &app->handle();
    // Stand-in camera and microphone: the machine has none.
    if (scenario == "permissions") g_object_set(fw::current_app()->settings, "enable-mock-capture-devices", TRUE, nullptr);
    // Page console lines on standard output, for looking into a scenario by hand.
    if (std::getenv("VEKO_TEST_HOST_CONSOLE")) {
        webkit_settings_set_enable_write_console_messages_to_stdout(fw::current_app()->settings, TRUE);
    }
    // Runs until something asks the app to exit, and its status becomes the exit code of the
    // program.
    int status = app->run();
    // A slow end (work still being finished): the restarted process must not hand itself over to this one.
    if (scenario == "restart_once") std::this_thread::sleep_for(std::chrono::seconds(2));
    return status;
}
