// "clipboard-manager": text, HTML and images on the desktop's clipboard (GTK). Reads wait for
// the owner of the clipboard without blocking the event loop.

#include <gtk/gtk.h>

#include "plugins/desktop.h"
#include "plugins/image/image_resource.h"

namespace veko::fw::plugins {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// HTML with a plain-text alternative, served while the program owns the clipboard.
struct HtmlContent {
    // Also served as the plain text when `text` is empty.
    std::string html;
    std::string text;
};

// GTK hands the number registered with a target back as `info` when another program asks for the
// contents, which tells the data callback which form to serve.
enum HtmlTarget : guint { kHtml = 1, kText = 2 };

// Writes answer at once, while the two reads give GTK a heap copy of the call and answer from its
// callback. That callback runs exactly once and owns the copy, so a unique_ptr there frees it on
// each path.
class ClipboardPlugin : public CommandPlugin {
public:
    ClipboardPlugin() {
        command("write_text", [](const Invocation& call, const CommandScope&) {
            auto text = plugin_args::string(call.args(), "text");
            gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
            // A null list marks every offered form as fit for a clipboard manager to keep after
            // the program exits. GTK resets this mark when the clipboard changes owner, so it has
            // to follow each write.
            gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
            call.resolve(nullptr);
        });
        command("read_text", [](const Invocation& call, const CommandScope&) {
            // GTK passes a null text when the clipboard is empty or its contents can't be had as
            // text, and that becomes a rejection. The string belongs to GTK and is copied into the
            // answer.
            gtk_clipboard_request_text(clipboard(), +[](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<Invocation> call(static_cast<Invocation*>(data));
                if (text) call->resolve(std::string(text));
                else call->reject_text("the clipboard holds no text");
            }, new Invocation(call));
        });
        command("write_html", [](const Invocation& call, const CommandScope&) {
            auto* content = new HtmlContent{plugin_args::string(call.args(), "html"),
                                            plugin_args::optional_string(call.args(), "altText").value_or("")};
            // Three names for the same plain text, because programs differ in which one they ask
            // for. GTK builds its own list from this array, so the array may live on the stack.
            GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, kHtml},
                                        {const_cast<gchar*>("UTF8_STRING"), 0, kText},
                                        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
                                        {const_cast<gchar*>("text/plain"), 0, kText}};
            bool owned = gtk_clipboard_set_with_data(
                clipboard(), targets, G_N_ELEMENTS(targets),
                +[](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
                    auto* c = static_cast<HtmlContent*>(data);
                    if (info == kHtml) {
                        // The 8 is the size of one data unit in bits: the HTML goes out as plain
                        // bytes under the target that was asked for.
                        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                               reinterpret_cast<const guchar*>(c->html.data()), static_cast<gint>(c->html.size()));
                    } else {
                        // Without an alternative the markup itself is pasted: "<b>hi</b>" with no
                        // altText arrives in a text editor as "<b>hi</b>".
                        const auto& text = c->text.empty() ? c->html : c->text;
                        gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
                    }
                },
                +[](GtkClipboard*, gpointer data) { delete static_cast<HtmlContent*>(data); }, content);
            // When GTK refuses the data it never calls the clear callback, so the content is freed
            // here. After a success that callback owns it, and frees it once the clipboard is
            // replaced or cleared.
            if (!owned) {
                delete content;
                throw PluginArgError("failed to write to the clipboard");
            }
            gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
            call.resolve(nullptr);
        });
        command("write_image", [this](const Invocation& call, const CommandScope&) {
            GdkPixbuf* pixbuf = pixbuf_from_image(image_arg(*table_, call, "image"));
            if (!pixbuf) throw PluginArgError("invalid args `image`: the image is empty");
            gtk_clipboard_set_image(clipboard(), pixbuf);
            // The clipboard holds its own reference for as long as it offers the image, so this
            // drops only the one obtained above.
            g_object_unref(pixbuf);
            gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
            call.resolve(nullptr);
        });
        command("read_image", [this](const Invocation& call, const CommandScope&) {
            struct Request {
                Invocation call;
                ResourceTable* table;
            };
            // The request carries the table pointer as well as the call, because the callback is a
            // plain function without access to the plugin.
            gtk_clipboard_request_image(clipboard(), +[](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
                std::unique_ptr<Request> r(static_cast<Request*>(data));
                if (!pixbuf) {
                    r->call.reject_text("the clipboard holds no image");
                    return;
                }
                // The page gets the id of a stored resource, not the pixels. It fetches those with
                // the image commands and lets go of the resource through close.
                auto id = add_resource(*r->table, r->call, std::make_shared<ImageResource>(image_from_pixbuf(pixbuf)));
                r->call.resolve(id);
            }, new Request{call, table_});
        });
        command("clear", [](const Invocation& call, const CommandScope&) {
            gtk_clipboard_clear(clipboard());
            // Clearing gives up only contents this program owns. Taking the clipboard over with a
            // text of length 0 also displaces what another program had put there.
            gtk_clipboard_set_text(clipboard(), "", 0);
            call.resolve(nullptr);
        });
    }

    std::string name() const override { return "clipboard-manager"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        // The image commands dereference this pointer, so setup has to run before them, and the
        // app's resource table has to outlive the plugin.
        table_ = &app.resources();
        return std::nullopt;
    }

    std::string init_script() const override {
        // Bytes become a string in blocks of 0x8000 (32768), since one call with an argument per
        // byte would exceed the engine's limit: 100000 bytes take four calls, the last with 1696.
        // writeImage passes on a number or an object's rid as a resource id and encodes other
        // input as Base64.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  const b64 = (bytes) => { const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes); let s = "";
    for (let k = 0; k < u.length; k += 0x8000) s += String.fromCharCode.apply(null, u.subarray(k, k + 0x8000)); return btoa(s); };
  const unb64 = (s) => { const t = atob(s); const u = new Uint8Array(t.length); for (let k = 0; k < t.length; k++) u[k] = t.charCodeAt(k); return u; };
  const image = (rid) => ({ rid, rgba: async () => unb64(await i("plugin:image|rgba", { rid })), size: () => i("plugin:image|size", { rid }),
    close: () => i("plugin:resources|close", { rid }) });
  window.__VEKO__.clipboard = {
    writeText: (text, opts) => i("plugin:clipboard-manager|write_text", { text, label: opts && opts.label }),
    readText: () => i("plugin:clipboard-manager|read_text"),
    writeHtml: (html, altText) => i("plugin:clipboard-manager|write_html", { html, altText }),
    writeImage: (img) => i("plugin:clipboard-manager|write_image", { image: typeof img === "number" ? img : img && img.rid !== undefined ? img.rid : b64(img) }),
    readImage: async () => image(await i("plugin:clipboard-manager|read_image")),
    clear: () => i("plugin:clipboard-manager|clear") }; })JS";
    }

private:
    ResourceTable* table_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> clipboard_manager() { return std::make_shared<ClipboardPlugin>(); }

}  // namespace veko::fw::plugins
