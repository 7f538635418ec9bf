// The desktop integrations on the real GTK backend, driven by scenario pages for the gui tests.
// Every integration is registered as the program registers it; pages call them through the
// framework's global object and report what they saw ("REPORT <json>" lines on standard output).
// Usage: veko_fw_integrations_host --scenario <name> [--token <text>]
// Stand-ins of desktop services start when the token asks: "notifications", "file-manager".

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "plugins/desktop.h"
#include "plugins/plugins.h"
#include "plugins/window/layout.h"
#include "runtime/task_pool.h"
#include "testing/fake_desktop.h"
#include "testing/host/report.h"
#include "testing/memory_assets.h"
#include "window/gtk_app.h"
#include "window/web_window.h"

using namespace veko;

namespace {

using fw::testing::report;

// The document holds just a title, a text and one module script. Module scripts run after the
// document has been parsed, so the scenarios can use document and location from their first line.
const char* kIndex = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>integrations</title>
<script type="module" src="/static/main.js"></script></head><body>integrations</body></html>)HTML";

// The page reads the scenario from "s" and the token from "t" in its address and runs the scenario
// of that name. settle turns a rejection into a plain value, so a refused command becomes a report
// and the scenario goes on. until returns quietly when its time is up, so a missing event shows as
// an empty or short report. A thrown error is reported as "error" and "done" still follows. A name
// without a scenario, such as the default "idle", sends no "done", and the host keeps running.
const char* kMain = R"JS(
const I = window.__VEKO_INTERNALS__;
const V = window.__VEKO__;
const params = new URLSearchParams(location.search);
const scenario = params.get("s");
const token = params.get("t") || "";
const report = (name, value) => I.invoke("report", { name, value });
const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (test, ms = 5000) => { for (let t = 0; t < ms && !test(); t += 50) await sleep(50); };

const scenarios = {
  async notify() {
    const N = V.notification;
    await report("granted", await N.isPermissionGranted());
    // Names from outside may carry bidirectional controls; the desktop gets them without.
    await report("sent", await settle(N.sendNotification({ title: "Al\u202Eice", body: "hi\u2066 @you", icon: "dialog-information" })));
    await report("empty", await settle(N.sendNotification({})));
    await report("calls", await I.invoke("fake_calls"));
    const clicks = [];
    // Without a notification server the rest has nothing to talk to.
    if (!(await settle(N.sendNotification({ id: 7, title: "Bob", body: "first" }, (e) => clicks.push(e)))).ok) return;
    await N.sendNotification({ id: 7, title: "Bob", body: "second" }, (e) => clicks.push(e));
    await report("active", await N.getActive());
    // The server's number of the last notification: the one it replaced, else a new one.
    const notifies = (await I.invoke("fake_calls")).filter((c) => c.method === "Notify");
    const last = notifies[notifies.length - 1].args[1] || notifies.filter((c) => !c.args[1]).length;
    await I.invoke("fake_click", { id: last, action: "default" });
    await until(() => clicks.length > 0);
    await report("clicks", clicks);
    await N.removeActive([7]);
    await report("after_remove", await N.getActive());
    await report("replace_calls", await I.invoke("fake_calls"));
  },
  async shortcut() {
    const G = V.globalShortcut;
    const events = [];
    await report("bad", await settle(G.register("Ctrl+Alt+NoSuchKey", () => {})));
    await G.register("Ctrl+Alt+H", (e) => events.push(e));
    await report("again", await settle(G.register("Ctrl+Alt+H", () => {})));
    await report("registered", await G.isRegistered("ctrl + alt + h"));
    await I.invoke("press", { keys: "ctrl+alt+h" });
    await until(() => events.length > 0);
    await report("pressed", events);
    await G.unregister("Ctrl+Alt+H");
    await report("after", await G.isRegistered("Ctrl+Alt+H"));
    await I.invoke("press", { keys: "ctrl+alt+h" });
    await sleep(500);
    await report("count", events.length);
    const shifted = [];
    for (const s of ["Ctrl+Shift+K", "Shift+J", "Alt+Shift+M", "Ctrl+K"]) await G.register(s, (e) => shifted.push(e.shortcut));
    for (const keys of ["ctrl+shift+k", "shift+j", "alt+shift+m", "ctrl+k"]) {
      const before = shifted.length;
      await I.invoke("press", { keys });
      await until(() => shifted.length > before, 3000).catch(() => {});
    }
    await report("shifted", shifted);
    await G.unregisterAll();
  },
  async clipboard() {
    const C = V.clipboard;
    await C.writeText("héllo from veko");
    await report("read_text", await C.readText());
    await report("outside", await I.invoke("xclip_read", { target: "UTF8_STRING" }));
    await I.invoke("xclip_write", { text: "from outside" });
    await report("read_outside", await C.readText());
    const canvas = document.createElement("canvas");
    canvas.width = 2; canvas.height = 1;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#ff0000"; ctx.fillRect(0, 0, 1, 1);
    ctx.fillStyle = "#0000ff"; ctx.fillRect(1, 0, 1, 1);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    await C.writeImage(new Uint8Array(await blob.arrayBuffer()));
    const image = await C.readImage();
    await report("image", { size: await image.size(), rgba: Array.from(await image.rgba()) });
    await report("outside_png", await I.invoke("xclip_read", { target: "image/png" }));
    await report("bad_image", await settle(C.writeImage(new Uint8Array([1, 2, 3]))));
    await C.clear();
    await report("cleared", await C.readText());
  },
  async dialog() {
    const D = V.dialog;
    await report("open", await D.open({ title: "Pick", multiple: true, filters: [{ name: "Images", extensions: ["png", "jpg"] }] }));
    await report("cancelled", await D.open({ directory: true }));
    await report("save", await D.save({ defaultPath: "group-qr\u202E-1.png", filters: [{ name: "PNG", extensions: ["png"] }] }));
    await report("confirm", await D.confirm("Sure?"));
    await report("ask", await D.ask("Real\u202Ely?", { title: "\u2067T", kind: "warning" }));
    await report("message", await D.message("Done", { kind: "error" }));
    await report("bad_kind", await settle(D.message("x", { kind: "fatal" })));
  },
  async opener() {
    const O = V.opener, S = V.shell;
    await report("url", await settle(O.openUrl("https://example.com/page?q=1")));
    await report("mail", await settle(S.open("mailto:someone@example.com")));
    await report("text", await settle(O.openPath(token + "/notes.txt")));
    await report("desktop", await settle(O.openPath(token + "/evil.desktop")));
    await report("script", await settle(S.open(token + "/run.sh")));
    await report("reveal", await settle(O.revealItemInDir(token + "/notes.txt")));
    await report("file_url", await settle(O.openUrl("file:///etc/hostname")));
    await I.invoke("wait_launches");
    await report("launched", await I.invoke("launched"));
    await report("calls", await I.invoke("fake_calls"));
  },
  async fetch() {
    const res = await V.http.fetch(token + "/hello", { headers: { "X-Page": "1" } });
    await report("hello", { status: res.status, text: await res.text(), header: res.headers.get("x-answer"), url: res.url });
    const posted = await V.http.fetch(token + "/echo", { method: "POST", body: JSON.stringify({ a: 1 }) });
    await report("echo", await posted.text());
    const form = new FormData();
    form.append("key", "chat/a.png");
    form.append("file", new File([new Uint8Array([80, 78, 71, 33])], "a.png", { type: "image/png" }));
    await report("form", await settle(V.http.fetch(token + "/echo", { method: "POST", body: form }).then((r) => r.text())));
    const blob = new Blob(["raw bytes"], { type: "application/octet-stream" });
    await report("blob", await settle(V.http.fetch(token + "/echo", { method: "PUT", body: blob }).then((r) => r.text())));
    const streamed = await V.http.fetch(token + "/slow");
    const reader = streamed.body.getReader();
    const first = await reader.read();
    await report("first", new TextDecoder().decode(first.value));
    const abort = new AbortController();
    const slow = await V.http.fetch(token + "/slow", { signal: abort.signal });
    const pending = slow.text();
    abort.abort();
    await report("aborted", await settle(pending));
    await report("refused", await settle(V.http.fetch("file:///etc/passwd")));
    await report("token", await settle(V.http.fetch(token + "/hello", { headers: { Token: "t" } })));
  },
  async files() {
    const F = V.fs;
    await F.mkdir("notes/a", { baseDir: F.BaseDirectory.AppCache, recursive: true });
    await F.writeTextFile("notes/a/t.txt", "hello", { baseDir: F.BaseDirectory.AppCache });
    await report("text", await F.readTextFile("notes/a/t.txt", { baseDir: F.BaseDirectory.AppCache }));
    await F.writeFile("notes/b.bin", new Uint8Array([0, 255, 7]), { baseDir: F.BaseDirectory.AppCache });
    await report("bytes", Array.from(await F.readFile("notes/b.bin", { baseDir: F.BaseDirectory.AppCache })));
    const file = await F.open("notes/b.bin", { baseDir: F.BaseDirectory.AppCache, read: true });
    const buffer = new Uint8Array(2);
    await report("read", [await file.read(buffer), Array.from(buffer)]);
    await report("stat", (await file.stat()).size);
    await file.close();
    await report("closed", await settle(file.read(buffer)));
    await report("exists", await F.exists("notes/none", { baseDir: F.BaseDirectory.AppCache }));
    await report("dir", (await F.readDir("notes", { baseDir: F.BaseDirectory.AppCache })).map((e) => e.name).sort());
  },
  async tray() {
    const T = V.tray.TrayIcon;
    const events = [];
    const icon = await T.new({ id: "page-icon", tooltip: "From the page", title: "Page", icon: { rgba: btoa("\xff\x00\x00\xff"), width: 1, height: 1 }, action: (e) => events.push(e) });
    await report("made", icon.id);
    const [item] = await I.invoke("tray_items");
    await report("item", item);
    await report("tooltip", await I.invoke("tray_property", { item, name: "ToolTip" }));
    await report("taken", await settle(T.new({ id: "page-icon" })));
    await report("found", (await T.getById("page-icon")) !== null);
    await report("missing", await T.getById("no-such-icon"));
    await icon.setTooltip("Changed");
    await icon.setTitle("New title");
    await report("changed", [await I.invoke("tray_property", { item, name: "ToolTip" }), await I.invoke("tray_property", { item, name: "Title" })]);
    await I.invoke("tray_call", { item, method: "ContextMenu", x: 640, y: 480 });
    await I.invoke("tray_call", { item, method: "Activate", x: 3, y: 4 });
    await until(() => events.length >= 4);
    await report("events", events);
    const picked = [];
    const [menu] = await I.invoke("plugin:menu|new", { kind: "Menu", handler: new V.core.Channel((id) => picked.push(id)),
      options: { items: [{ id: "quit", text: "Quit here" }] } });
    await icon.setMenu({ rid: menu, kind: "Menu" });
    await icon.setShowMenuOnLeftClick(false);
    await I.invoke("tray_call", { item, method: "Activate", x: 3, y: 4 });
    await report("left_menus", await I.invoke("popup_menus"));
    await I.invoke("tray_call", { item, method: "ContextMenu", x: 100, y: 120 });
    await sleep(200);
    await report("right_menus", await I.invoke("popup_menus"));
    await icon.setVisible(false);
    await report("status", await I.invoke("tray_property", { item, name: "Status" }));
    await T.removeById("page-icon");
    await report("removed", await settle(icon.setTooltip("gone")));
    await report("remove_again", await settle(T.removeById("page-icon")));
  },
  async extras() {
    const W = V.webview;
    await report("bad_url", await settle(I.invoke("plugin:webview|create_webview", { windowLabel: "main", options: { label: "inner", url: "file:///etc/passwd" } })));
    const inner = await W.createWebview("main", "inner", { url: "/inner?s=inner", x: 10, y: 20, width: 200, height: 100 });
    await report("dup", await settle(W.createWebview("main", "inner", { url: "/" })));
    await report("all", await W.getAllWebviews());
    await inner.setSize({ width: 150, height: 80 });
    await inner.setPosition({ x: 5, y: 6 });
    await report("geometry", { size: await inner.size(), position: await inner.position() });
    await report("main_move", await settle(I.invoke("plugin:webview|set_webview_position", { value: { x: 1, y: 1 } })));
    await report("inner_bridge", await I.invoke("child_script", { label: "inner", script: "typeof window.__VEKO_INTERNALS__" }));
    // A page asking for a new window gets its address in the same view, under the view's own rule.
    await I.invoke("child_script", { label: "inner", script: 'window.open("file:///etc/hostname"); "asked"' });
    await sleep(500);
    await report("inner_open_file", await I.invoke("child_script", { label: "inner", script: "location.href" }));
    await I.invoke("child_script", { label: "inner", script: 'window.open("/inner?s=opened"); "asked"' });
    await sleep(500);
    await report("inner_open_page", await I.invoke("child_script", { label: "inner", script: "location.href" }));
    await inner.close();
    await report("after_close", await W.getAllWebviews());

    const rid = await I.invoke("plugin:image|new", { rgba: btoa("\xff\x00\x00\xff\x00\x00\xff\xff"), width: 2, height: 1 });
    await report("image_size", await I.invoke("plugin:image|size", { rid }));
    await report("image_rgba", await I.invoke("plugin:image|rgba", { rid }));
    await report("image_bad", await settle(I.invoke("plugin:image|new", { rgba: "AAAA", width: 2, height: 2 })));
    await report("image_bytes", await settle(I.invoke("plugin:image|from_bytes", { bytes: btoa("not an image") })));

    const picked = [];
    const handler = new V.core.Channel((id) => picked.push(id));
    const [menu] = await I.invoke("plugin:menu|new", { kind: "Menu", handler, options: { items: [
      { id: "open", text: "Open" }, { kind: "Check", id: "mute", text: "Mute", checked: true }, { item: "Separator" }] } });
    const items = await I.invoke("plugin:menu|items", { rid: menu, kind: "Menu" });
    await report("menu_items", items.map((i) => [i[1], i[2]]));
    const open = await I.invoke("plugin:menu|get", { rid: menu, kind: "Menu", id: "open" });
    await I.invoke("plugin:menu|set_text", { rid: open[0], kind: "MenuItem", text: "Open it" });
    await report("menu_text", await I.invoke("plugin:menu|text", { rid: open[0], kind: "MenuItem" }));
    await report("menu_checked_bad", await settle(I.invoke("plugin:menu|is_checked", { rid: open[0], kind: "MenuItem" })));
    await report("menu_predefined_bad", await settle(I.invoke("plugin:menu|new", { kind: "Predefined", options: { item: "Explode" } })));
    await I.invoke("plugin:menu|set_as_window_menu", { rid: menu, kind: "Menu" });
    await report("popup", await settle(I.invoke("plugin:menu|popup", { rid: menu, kind: "Menu", at: { x: 10, y: 10 } })));
    await report("menubar", await I.invoke("activate_menubar", { text: "Open it" }));
    await until(() => picked.length > 0);
    await report("menu_picked", picked);
    await report("resources_close", await settle(I.invoke("plugin:resources|close", { rid: 987654 })));
  },
};

if (scenarios[scenario]) {
  scenarios[scenario]().catch((e) => report("error", String(e && e.stack || e))).finally(() => I.invoke("done"));
}
)JS";

// Value of --token, set in main before the app runs and only read afterwards, also from workers.
// Its meaning depends on the scenario: dialog and opener use it as a directory to which they
// append "/a.png" or "/notes.txt", while fetch uses it as the base address of a server.
std::string g_token;
// Stays null unless main finds services in the environment, so the commands that use it test it
// first and answer with an empty list, false or null. Main releases it after the event loop ends.
std::unique_ptr<fw::testing::FakeDesktop> g_desktop;

// Blocks until the command closes its output. The string goes through a shell, so callers quote
// what comes from the page. The exit status is dropped, and a command that can't start gives the
// same empty string as one that prints nothing. Output is appended by byte count, which keeps zero
// bytes.
std::string read_command(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Runs a command line on a worker and answers with its standard output (the clipboard helper
// must not block the event loop, which serves the clipboard).
void run_output(const fw::Invocation& call, std::string command) {
    // Both values are captured by copy because run_output returns without waiting for the worker,
    // and its parameters are gone by the time the command ends.
    fw::runtime::spawn([call, command] { call.resolve(read_command(command)); });
}

// Puts text on the clipboard from another X client, and answers once that client owns it.
void write_clipboard(const fw::Invocation& call, std::string text) {
    // The text reaches xclip through its standard input and not through the command line, so it
    // needs no shell quoting and may hold quotes or line breaks.
    fw::runtime::spawn([call, text] {
        if (FILE* p = ::popen("xclip -i -selection clipboard", "w")) {
            std::fwrite(text.data(), 1, text.size(), p);
            ::pclose(p);
        }
        // The new owner takes the clipboard at its own pace, so the text is read back until it
        // matches byte for byte. The pauses add up to at most 100 * 20 ms = 2 s, plus the time the
        // probes themselves take.
        for (int i = 0; i < 100 && read_command("xclip -o -selection clipboard") != text; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The answer is the same null whether the text matched or the tries ran out. A page that
        // needs to know reads the clipboard next, as the clipboard scenario does with
        // "read_outside".
        call.resolve(nullptr);
    });
}

// Makes one shell word of any text. Inside single quotes the shell leaves everything as it is
// except the quote itself, so only that character needs treatment, and an empty string becomes ''
// and still counts as an argument.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    // A quote ends the quoted part, adds an escaped quote and opens a new part: a'b becomes
    // 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Answers the dialogs of the dialog scenario as a user would, one after another.
gboolean drive_dialogs(gpointer) {
    // Progress is kept between timer ticks, as each tick does one small piece of work and returns
    // to the event loop, which the dialogs need to make headway. Steps 0 and 1 serve the open
    // dialog, 2 the folder dialog, 3 and 4 the save dialog, and 5 onwards the message dialogs. The
    // order must match the order of calls in the page's dialog scenario; a dialog out of turn is
    // left unanswered and the scenario stalls.
    static int step = 0;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        // Hidden windows must be passed over, because the first visible one ends the search below.
        // The main window is hidden in the dialog scenario; if it were shown, it could be found
        // first and the dialog would get no answer.
        if (!gtk_widget_get_visible(w)) continue;
        if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
            if (step == 0) {
                // The filter names are read back from the GTK dialog itself, so the report shows
                // what the user would see and not what the page asked for.
                Json filters = Json::array();
                GSList* list = gtk_file_chooser_list_filters(chooser);
                for (GSList* f = list; f; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
                // The list belongs to the caller but the filters in it belong to the chooser, so
                // only the list cells are freed.
                g_slist_free(list);
                report("open_dialog", Json{{"title", gtk_window_get_title(GTK_WINDOW(w))},
                                           {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
                                           {"filters", filters}});
                // Moving to the token's directory starts a background load. The file is therefore
                // looked for on later ticks, under step 1, and not here.
                gtk_file_chooser_set_current_folder(chooser, g_token.c_str());
                step = 1;
            } else if (step == 1) {
                // The folder loads in the background; selecting repeats until it holds.
                gchar* chosen = gtk_file_chooser_get_filename(chooser);
                // The name is null until something is selected. Accepting before the expected file
                // is really selected would send back another result, so the comparison is on the
                // full path.
                bool picked = chosen && std::string(chosen) == g_token + "/a.png";
                g_free(chosen);
                if (picked) {
                    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
                    step = 2;
                } else {
                    // A request made before the folder has loaded may not hold, and asking again
                    // on the next tick does no harm.
                    gtk_file_chooser_select_filename(chooser, (g_token + "/a.png").c_str());
                }
            } else if (step == 2 && gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
                // The test of the action above keeps this step from answering the open dialog a
                // second time if that one is still on screen a tick later. Step 3 tells the save
                // dialog from the folder dialog in the same way. The cancel response gives the
                // page its "cancelled" report.
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                step = 3;
            } else if (step == 3 && gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                // The suggested name is read before anything else is changed, so the report shows
                // what became of the page's default path, which carries a bidirectional control
                // character.
                gchar* name = gtk_file_chooser_get_current_name(chooser);
                report("save_dialog", name ? name : "");
                g_free(name);
                gtk_file_chooser_set_current_folder(chooser, g_token.c_str());
                step = 4;
            } else if (step == 4) {
                gchar* file = gtk_file_chooser_get_filename(chooser);
                // rfind with position 0 can match only at the start, which makes it a prefix test.
                // With the token /tmp/x, the file /tmp/x/a.png passes, while /home/a.png means the
                // folder change has not taken effect yet and the next tick looks again.
                bool there = file && std::string(file).rfind(g_token, 0) == 0;
                g_free(file);
                if (there) {
                    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
                    step = 5;
                }
            }
        } else if (GTK_IS_MESSAGE_DIALOG(w) && step >= 5) {
            gchar* text = nullptr;
            // Reading a string property hands out a copy, which is freed below. The enum property
            // read next needs no release.
            g_object_get(w, "text", &text, nullptr);
            GtkMessageType type{};
            g_object_get(w, "message-type", &type, nullptr);
            // GTK returns null for a window without a title, and a JSON string can't be built from
            // a null pointer, hence the empty text in its place.
            report("message_dialog", Json{{"text", text ? text : ""}, {"title", gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : ""},
                                          {"type", static_cast<int>(type)}});
            g_free(text);
            // Sure? -> the first button; Really? -> the second; Done -> closed without a button.
            gtk_dialog_response(GTK_DIALOG(w), step == 5 ? 0 : step == 6 ? 1 : GTK_RESPONSE_DELETE_EVENT);
            // From step 7 on the choice above stays at the closing response, so a further message
            // dialog, for instance one opened by the call with the unknown kind, would be reported
            // and closed too and could not hold up the scenario.
            ++step;
        }
        // One visible window is handled per tick. Leaving the loop also means no later entry of
        // the list is touched after a response, which may have destroyed windows.
        break;
    }
    g_list_free(tops);
    // The timer stays for the whole run, since the gaps between dialogs look the same as the end
    // of the scenario. A tick that finds no visible window does nothing.
    return G_SOURCE_CONTINUE;
}

// Reads the log afresh on each call, as other processes add to it while the host runs. Entries
// come in file order without their line ends. A line longer than 4095 bytes arrives as more than
// one entry because of the buffer size.
std::vector<std::string> launched_lines() {
    std::vector<std::string> lines;
    FILE* f = std::fopen((g_token + "/launched.log").c_str(), "r");
    // No file means nothing has been logged so far. The caller gets an empty list, which
    // wait_launches treats as "not yet".
    if (!f) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    std::fclose(f);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "idle";
    // Arguments are taken in pairs of option and value. An unknown option is skipped together with
    // its value, and a last option without a value is ignored: with "--scenario tray --token" the
    // second round would need a fifth argument and the loop ends.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--scenario")) scenario = argv[i + 1];
        if (!std::strcmp(argv[i], "--token")) g_token = argv[i + 1];
    }
    std::string services = std::getenv("VEKO_FAKE_SERVICES") ? std::getenv("VEKO_FAKE_SERVICES") : "";
    if (!services.empty()) {
        fw::testing::FakeDesktop::Services wanted;
        wanted.notifications = services.find("notifications") != std::string::npos;
        wanted.file_manager = services.find("file-manager") != std::string::npos;
        wanted.tray_host = services.find("tray-host") != std::string::npos;
        // Created before the app is built, so the services are started ahead of the integrations.
        // If they are not ready, a line goes to standard error and the run goes on; the reports
        // then show what is missing.
        g_desktop = std::make_unique<fw::testing::FakeDesktop>(wanted);
        if (!g_desktop->ready()) std::fprintf(stderr, "the fake desktop services did not start\n");
    }

    static fw::testing::MemoryAssetTable assets;
    assets.put("/index.html", kIndex);
    assets.put("/static/main.js", kMain);

    fw::AppContext context(assets);
    context.identity = {"VekoTest", "3.0.9", "com.veko.inttest"};
    context.package = {"VekoTest", "3.0.9", "tests", "host", "vekotest"};
    // Stores a grant under the same text the page invokes, for example "plugin:menu|new". The
    // assignment replaces an earlier grant for that command. The optional scope is a number that
    // leads to an entry of command_scopes below; the lists without one pass it on empty.
    auto allow = [&](const std::string& integration, std::initializer_list<const char*> commands, std::optional<std::uint32_t> scope = {}) {
        for (const char* c : commands) {
            context.security.allowed_commands["plugin:" + integration + "|" + c] = {fw::Grant{{"*"}, {}, true, {}, scope}};
        }
    };
    allow("event", {"listen", "unlisten", "emit", "emit_to"});
    allow("notification", {"notify", "is_permission_granted", "request_permission", "get_active", "remove_active"});
    allow("global-shortcut", {"register", "register_all", "unregister", "unregister_all", "is_registered"});
    allow("clipboard-manager", {"write_text", "read_text", "write_image", "read_image", "write_html", "clear"});
    allow("image", {"new", "from_bytes", "rgba", "size"});
    allow("resources", {"close"});
    allow("dialog", {"open", "save", "message", "ask", "confirm"});
    allow("opener", {"open_url", "open_path", "reveal_item_in_dir"});
    allow("shell", {"open"});
    // The 8 here and the 2 of the file commands must stay the same as the keys used for
    // command_scopes further down, or the commands would refer to a scope with no patterns in it.
    allow("http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel"}, 8);
    allow("fs", {"mkdir", "write_text_file", "read_text_file", "write_file", "read_file", "open", "read", "fstat", "exists",
                 "read_dir"}, 2);
    allow("webview", {"create_webview", "get_all_webviews", "set_webview_size", "set_webview_position", "webview_size",
                      "webview_position", "webview_close"});
    allow("menu", {"new", "items", "get", "set_text", "text", "is_checked", "set_as_window_menu", "popup"});
    allow("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                   "set_show_menu_on_left_click", "set_temp_dir_path", "set_icon_as_template"});
    // Set before the context is moved into the build. Scope 2 takes every path, while scope 8
    // lists http and https only, so the file address that the fetch scenario tries matches no
    // pattern.
    context.security.command_scopes[2].allow = {Json{{"path", "**"}}};
    context.security.command_scopes[8].allow = {Json{{"url", "http://**"}}, Json{{"url", "https://**"}}};
    // This scope is found by the integration's name and not by a number. It has no pattern for
    // file addresses, which the opener scenario tries on purpose under "file_url".
    context.security.global_scopes["opener"].allow = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                                      Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
    fw::WindowConfig main_window;
    main_window.label = "main";
    std::string encoded;
    // The token may hold characters that mean something in a query, such as & or #, which would
    // cut it short. Letters, digits, "-", "_" and "." stay and each other byte becomes % and two
    // hex digits: "/tmp/a b" turns into "%2Ftmp%2Fa%20b", which URLSearchParams decodes again. The
    // byte must be unsigned, both for isalnum and to keep the hex form at two digits, as the
    // buffer has room for exactly three characters and the end mark.
    for (unsigned char c : g_token) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    // The scenario name goes in unencoded, so scenario names have to be plain letters.
    main_window.url = "/?s=" + scenario + "&t=" + encoded;
    main_window.width = 400;
    main_window.height = 300;
    // Shown for "extras" only, the scenario that works with child views, a menubar and a popup.
    // drive_dialogs depends on the window being hidden in the dialog scenario.
    main_window.visible = scenario == "extras";
    context.windows.push_back(main_window);

    // The handler is written before the app exists, so it captures this pointer by reference and
    // sees the value assigned after the build. That assignment must stay ahead of run, because
    // "done" uses the pointer without a test.
    fw::AppHandle* app_handle = nullptr;
    // Serves the commands that belong to the host and not to an integration, and returns false for
    // a name it doesn't know. GTK is called directly here, so this has to run on the GTK thread.
    // Work that waits for processes or for the tray goes to a worker and resolves the call from
    // there, since waiting here would stop the event loop.
    auto handler = [&](fw::Invocation call) -> bool {
        const auto& cmd = call.command();
        const Json& args = call.args();
        if (cmd == "report") {
            report(args.value("name", std::string()), args.value("value", Json()));
            call.resolve(nullptr);
        } else if (cmd == "done") {
            // The page's call is answered before the exit is asked for. The code is 0 even after a
            // scenario failed, so a test has to judge by the reports.
            call.resolve(nullptr);
            app_handle->exit(0);
        } else if (cmd == "tray_items") {
            // As the tray host sees them; its calls wait for the items, which answer on this thread.
            fw::runtime::spawn([call] { call.resolve(g_desktop ? Json(g_desktop->tray_items(5000)) : Json::array()); });
        } else if (cmd == "tray_call") {
            // args is a reference into the call, but the capture copies the JSON itself, so the
            // worker doesn't depend on the handler's frame.
            fw::runtime::spawn([call, args] {
                call.resolve(g_desktop && g_desktop->call_tray_item(args.value("item", std::string()), args.value("method", std::string()),
                                                                    args.value("x", 0), args.value("y", 0)));
            });
        } else if (cmd == "tray_property") {
            fw::runtime::spawn([call, args] {
                call.resolve(g_desktop ? g_desktop->tray_item_property(args.value("item", std::string()), args.value("name", std::string()))
                                       : Json());
            });
        } else if (cmd == "popup_menus") {
            // Menus popped up on screen, by their items' texts.
            Json menus = Json::array();
            // GTK puts a popped-up menu into a top-level window of its own, so the menus are found
            // as children of the top-level windows. The answer has one list per menu, such as
            // [["Quit here"]] for the tray scenario's menu, and is empty when none is up.
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* t = toplevels; t; t = t->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
                // A menu that was closed, or not yet shown, can still have its window. The mapped
                // test leaves those out, which is what lets the tray scenario tell a left click
                // without a menu from a right click with one.
                if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(GTK_WIDGET(t->data))) continue;
                Json texts = Json::array();
                GList* items = gtk_container_get_children(GTK_CONTAINER(child));
                for (GList* i = items; i; i = i->next) {
                    // Children without a text are kept as empty strings, so positions in the
                    // answer match positions in the menu.
                    const char* text = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
                    texts.push_back(text ? text : "");
                }
                g_list_free(items);
                menus.push_back(texts);
            }
            g_list_free(toplevels);
            call.resolve(menus);
        } else if (cmd == "fake_calls") {
            call.resolve(g_desktop ? Json(g_desktop->calls()) : Json::array());
        } else if (cmd == "press") {
            // xdotool sends the keys through the X server, so a shortcut is triggered from outside
            // the program, as by a keyboard. The quoting keeps the page's text a single argument.
            run_output(call, "xdotool key " + shell_quoted(args.value("keys", std::string())));
        } else if (cmd == "xclip_read") {
            auto target = args.value("target", std::string("UTF8_STRING"));
            if (target == "image/png") {
                // Image data doesn't fit into a JSON string, so only its first 8 bytes are
                // returned, as 16 hex digits without spaces. These are the PNG signature, so a
                // real PNG gives 89504e470d0a1a0a.
                run_output(call, "xclip -o -selection clipboard -t image/png | head -c 8 | od -An -tx1 | tr -d ' \\n'");
            } else {
                run_output(call, "xclip -o -selection clipboard -t " + shell_quoted(target));
            }
        } else if (cmd == "fake_click") {
            if (g_desktop) g_desktop->click_notification(args.value("id", 0u), args.value("action", std::string("default")));
            call.resolve(nullptr);
        } else if (cmd == "xclip_write") {
            write_clipboard(call, args.value("text", std::string()));
        } else if (cmd == "launched") {
            call.resolve(launched_lines());
        } else if (cmd == "wait_launches") {
            // Handlers start on their own; the log is complete once it stops growing.
            fw::runtime::spawn([call] {
                // The log counts as complete after 15 rounds in a row with the same count, about
                // 750 ms of quiet; a new line sets the count of quiet rounds back to 0. An empty
                // log is not taken as quiet, as handlers may be slow to start. With nothing
                // launched at all, the answer comes after 200 rounds, about 10 s.
                std::size_t seen = 0;
                int still = 0;
                for (int i = 0; i < 200 && still < 15; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    auto n = launched_lines().size();
                    still = n == seen && n > 0 ? still + 1 : 0;
                    seen = n;
                }
                call.resolve(nullptr);
            });
        } else if (cmd == "child_script") {
            // Looks through the overlay of the main window for a web view other than the window's
            // own. If there were more than one the last would win, so the extras scenario keeps a
            // single child open. A missing window or layout leads to the same rejection as a
            // missing child.
            auto window = fw::current_app()->window("main");
            auto* layout = window ? fw::plugins::layout_of(*window) : nullptr;
            WebKitWebView* child = nullptr;
            GList* kids = layout ? gtk_container_get_children(GTK_CONTAINER(layout->overlay)) : nullptr;
            for (GList* k = kids; k; k = k->next) {
                if (WEBKIT_IS_WEB_VIEW(k->data) && WEBKIT_WEB_VIEW(k->data) != window->view()) child = WEBKIT_WEB_VIEW(k->data);
            }
            // Frees the list cells only; the views remain with their container, and child is a
            // borrowed pointer.
            g_list_free(kids);
            if (!child) {
                call.reject_text("no child web view");
                return true;
            }
            // Carries the call through two callbacks that run after the handler has returned. It
            // has one owner at a time: first the timer, then the evaluation, whose callback
            // deletes it. The view is not referenced here, so the page must wait for the answer
            // before it closes the child.
            struct Pending {
                fw::Invocation call;
                WebKitWebView* view;
                std::string script;
            };
            // Once the child has loaded, its answer to the script.
            g_timeout_add(50, +[](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                // A script run during loading could meet the document that is about to be
                // replaced, so the timer comes back every 50 ms until loading is over.
                if (webkit_web_view_is_loading(p->view)) return G_SOURCE_CONTINUE;
                webkit_web_view_evaluate_javascript(
                    p->view, p->script.c_str(), -1, nullptr, nullptr, nullptr,
                    +[](GObject* source, GAsyncResult* result, gpointer d) {
                        // Takes ownership back first, so the object is freed on each path out of
                        // this callback.
                        std::unique_ptr<Pending> pending(static_cast<Pending*>(d));
                        // The result is null when the script throws or can't be run, and the page
                        // then gets the text "error". Other values are turned into text by
                        // JavaScript's own rules, so the number 3 arrives as "3".
                        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                        char* text = value ? jsc_value_to_string(value) : nullptr;
                        pending->call.resolve(text ? std::string(text) : std::string("error"));
                        g_free(text);
                        // g_free accepts null but g_object_unref does not, hence the test.
                        if (value) g_object_unref(value);
                    },
                    p);
                // Ends the timer without freeing the pending object, which the running evaluation
                // now owns.
                return G_SOURCE_REMOVE;
            }, new Pending{call, child, args.value("script", std::string())});
        } else if (cmd == "activate_menubar") {
            // Answers with the labels of the whole menubar and not just the match, so a test that
            // finds nothing to activate still shows what was there. Without a layout or a menubar
            // the answer is an empty list.
            auto window = fw::current_app()->window("main");
            auto* layout = window ? fw::plugins::layout_of(*window) : nullptr;
            Json labels = Json::array();
            GList* items = layout && layout->menubar ? gtk_container_get_children(GTK_CONTAINER(layout->menubar)) : nullptr;
            for (GList* i = items; i; i = i->next) {
                const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
                labels.push_back(text ? text : "");
                // Activating the item goes through its GTK signal, as a real choice would. The
                // extras scenario then waits for the item's id on the channel it gave to the menu.
                if (text && args.value("text", std::string()) == text) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
            }
            g_list_free(items);
            call.resolve(labels);
        } else {
            // Reached for a name that is no host command. The call is left unanswered here, as the
            // false result says it was not taken.
            return false;
        }
        return true;
    };

    fw::AppBuilder builder;
    // The scenarios don't name os, upload, sql, process, mic_recorder, log or autostart; for these
    // the host covers registration and start. The http integration is given "token" as a reserved
    // header, which the fetch scenario tries to send as "Token".
    builder.plugin(fw::plugins::os())
        .plugin(fw::plugins::http({.reserved_headers = {"token"}}))
        .plugin(fw::plugins::upload())
        .plugin(fw::plugins::sql())
        .plugin(fw::plugins::notification())
        .plugin(fw::plugins::process())
        .plugin(fw::plugins::shell())
        .plugin(fw::plugins::dialog())
        .plugin(fw::plugins::opener())
        .plugin(fw::plugins::fs())
        .plugin(fw::plugins::clipboard_manager())
        .plugin(fw::plugins::mic_recorder({"audiotestsrc is-live=true"}))
        .plugin(fw::plugins::log(log::Config{}))
        .plugin(fw::plugins::autostart({"--flag1", "--flag2"}))
        .plugin(fw::plugins::global_shortcut());
    builder.invoke_handler(handler);
    builder.setup([&](fw::AppHandle&) -> std::optional<std::string> {
        // The dialogs would wait for a user without this timer, while in the other scenarios it
        // has nothing to answer. It is added at setup and looks for a dialog every 100 ms.
        if (scenario == "dialog") g_timeout_add(100, drive_dialogs, nullptr);
        return std::nullopt;
    });

    std::string error;
    // The context is moved from here, so grants, scopes and windows changed after this line would
    // not reach the app.
    auto app = builder.build(std::move(context), error);
    if (!app) {
        std::fprintf(stderr, "build failed: %s\n", error.c_str());
        return 1;
    }
    app_handle = &app->handle();
    int code = app->run();
    g_desktop.reset();
    return code;
}
