// The web-process extension: WebKit loads it into every web process of the application's web
// context. It gives each document's script one function to post calls with, bound to that
// document, and stamps every call with what WebKit knows of it (main frame or not, the document's
// origin, a per-document id). A page can call the function with any text; it cannot change the
// stamp.

#include <unistd.h>

#include <string>
#include <webkit2/webkit-web-extension.h>

#include "web_extension/protocol.h"

namespace {

using namespace veko::fw::webext;

// One document of one frame; the function handed to that document's script holds it.
struct Document {
    GWeakRef page;
    GWeakRef frame;
    bool main_frame = false;
    std::string origin;
    guint64 id = 0;
};

// The document's own origin, read before any of its script has run. Not the frame's address:
// WebKit moves that to where a navigation goes as soon as it starts, even one that is then refused
// and leaves the document in place.
std::string origin_of_document(JSCContext* context) {
    std::string origin = "null";
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* location = jsc_value_object_get_property(global, "location");
    if (jsc_value_is_object(location)) {
        JSCValue* value = jsc_value_object_get_property(location, "origin");
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            origin = text;
            g_free(text);
        }
        g_object_unref(value);
    }
    g_object_unref(location);
    g_object_unref(global);
    return origin;
}

// Unique across the web processes of one run (a crashed process is replaced, a counter alone
// would start again).
guint64 next_document_id() {
    static guint64 counter = 0;
    return (static_cast<guint64>(::getpid()) << 32) | (++counter & 0xFFFFFFFFu);
}

void free_document(gpointer data) {
    auto* document = static_cast<Document*>(data);
    g_weak_ref_clear(&document->page);
    g_weak_ref_clear(&document->frame);
    delete document;
}

// What a frame shows now: its document's id and, once the first answer came, the function that
// takes answers in that document. Kept on the frame and replaced with the next document, so the
// function (and with it the document) is held no longer than the frame shows it.
struct Shown {
    guint64 document = 0;
    JSCValue* run_callback = nullptr;
};
constexpr const char* kShownKey = "veko-shown";

void free_shown(gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    if (shown->run_callback) g_object_unref(shown->run_callback);
    delete shown;
}

// A call on its way: the frame and document that made it.
struct Pending {
    WebKitFrame* frame;
    guint64 document;
};

// An answer goes to the callbacks of the document that called, if its frame still shows it.
void run_in_frame(WebKitFrame* frame, guint64 document, guint32 callback, const char* json) {
    auto* shown = static_cast<Shown*>(g_object_get_data(G_OBJECT(frame), kShownKey));
    if (!shown || shown->document != document) return;
    if (!shown->run_callback) {
        JSCContext* context = webkit_frame_get_js_context(frame);
        JSCValue* internals = jsc_context_get_value(context, "__VEKO_INTERNALS__");
        JSCValue* run = jsc_value_is_object(internals) ? jsc_value_object_get_property(internals, "runCallback") : nullptr;
        if (run && jsc_value_is_function(run)) shown->run_callback = run;
        else if (run) g_object_unref(run);
        g_object_unref(internals);
        g_object_unref(context);
        if (!shown->run_callback) return;
    }
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(shown->run_callback), json);
    if (!value) return;
    JSCValue* result = jsc_value_function_call(shown->run_callback, G_TYPE_UINT, callback, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(value);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    if (reply && g_strcmp0(webkit_user_message_get_name(reply), kAnswerMessage) == 0) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kAnswerFormat))) {
            guint32 callback = 0;
            const char* json = nullptr;
            g_variant_get(parameters, "(u&s)", &callback, &json);
            run_in_frame(pending->frame, pending->document, callback, json);
        }
    }
    if (reply) g_object_unref(reply);
    g_object_unref(pending->frame);
    delete pending;
}

// Called by page script: __VEKO_POST__(text).
void post(const char* text, gpointer data) {
    auto* document = static_cast<Document*>(data);
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&document->page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&document->frame));
    if (page && frame) {
        GVariant* parameters =
            g_variant_new(kCallFormat, text ? text : "", document->main_frame, document->origin.c_str(), document->id);
        // The reply carries the answer. (A message sent without expecting one also reaches the web
        // view several times later.)
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(kCallMessage, parameters), nullptr, on_reply,
                                             new Pending{WEBKIT_FRAME(g_object_ref(frame)), document->id});
    }
    if (frame) g_object_unref(frame);
    if (page) g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    auto* document = new Document;
    g_weak_ref_init(&document->page, page);
    g_weak_ref_init(&document->frame, frame);
    document->main_frame = webkit_frame_is_main_frame(frame);
    document->id = next_document_id();
    g_object_set_data_full(G_OBJECT(frame), kShownKey, new Shown{document->id, nullptr}, free_shown);
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    document->origin = origin_of_document(context);
    JSCValue* function = jsc_value_new_function(context, kBinding, G_CALLBACK(post), document, free_document,
                                                G_TYPE_NONE, 1, G_TYPE_STRING);
    JSCValue* global = jsc_context_get_global_object(context);
    // Not writable or enumerable; configurable only so that a window object WebKit keeps for the
    // next document (an iframe's first one) can get that document's function.
    jsc_value_object_define_property_data(global, kBinding, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
    g_object_unref(global);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, GVariant* data) {
    if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING) ||
        g_strcmp0(g_variant_get_string(data, nullptr), kProtocol) != 0) {
        g_warning("the Veko web extension was loaded by a program that speaks another protocol; pages cannot call it");
        return;
    }
    // Only the page's own world: isolated worlds of WebKit's or the inspector's get nothing.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
