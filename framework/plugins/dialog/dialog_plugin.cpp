// "dialog": the desktop's file chooser and message dialogs, modal to the calling window. A file
// or folder the user picks is added to the file-system scope. Texts and names from the page may
// come from other people: they are shown without bidirectional controls.

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

#include "core/text.h"
#include "plugins/desktop.h"
#include "plugins/fs/fs_scope.h"
#include "window/gtk_app.h"
#include "window/web_window.h"

namespace veko::fw::plugins {
namespace {

namespace fs = std::filesystem;

// Looks the window up by the label of the calling page. Null comes back when there is no running
// app, no such window or one that is no longer alive; GTK accepts a null parent and shows the
// dialog on its own.
GtkWindow* parent_of(const Invocation& call) {
    App::Impl* app = current_app();
    auto window = app ? app->window(call.window_label()) : nullptr;
    return window && window->alive() ? window->gtk_window() : nullptr;
}

// Accepts the options nested under "options" or directly in the arguments: {"options":
// {"multiple": true}} and {"multiple": true} mean the same. The result refers into `args` or to
// the static empty object, so `args` must outlive its use.
const Json& options_of(const Json& args) {
    static const Json empty = Json::object();
    auto it = args.find("options");
    if (it == args.end() || it->is_null()) return args.is_object() ? args : empty;
    if (!it->is_object()) throw PluginArgError("invalid args `options`: expected an object");
    return *it;
}

// Absent and null both count as false. Other types are refused rather than converted, so the text
// "true" is an error.
bool flag(const Json& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw PluginArgError(std::string("invalid args `") + key + "`: expected a boolean");
    return it->get<bool>();
}

// "png" -> "*.[pP][nN][gG]": file names match whatever their case.
std::string any_case_pattern(const std::string& extension) {
    std::string out = "*.";
    // Read as unsigned char because isalpha, tolower and toupper are undefined for negative
    // values, which bytes of non-ASCII text would give where char is signed.
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A wildcard character inside brackets stands for itself: "a?" becomes "*.[aA][?]" and
            // matches only a name that ends in a real question mark.
            out += '[';
            out += static_cast<char>(c);
            out += ']';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Absent or null filters leave the chooser unfiltered. A malformed list throws, possibly after
// some filters were added, and file_dialog then drops the whole dialog.
void add_filters(GtkFileChooser* chooser, const Json& options) {
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return;
    if (!it->is_array()) throw PluginArgError("invalid args `filters`: expected a list of {name, extensions}");
    for (const auto& f : *it) {
        if (!f.is_object()) throw PluginArgError("invalid args `filters`: expected a list of {name, extensions}");
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, display_text(f.value("name", std::string())).c_str());
        for (const auto& ext : f.value("extensions", Json::array())) {
            if (!ext.is_string()) continue;
            auto e = ext.get<std::string>();
            // "*" is passed on as the pattern for all files. Sent through any_case_pattern it
            // would become "*.[*]" and match only names that end in ".*".
            gtk_file_filter_add_pattern(filter, e == "*" ? "*" : any_case_pattern(e).c_str());
        }
        // The chooser takes over the new filter's floating reference, so nothing is released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Starts the chooser at a path from the page. An existing folder is opened; otherwise an existing
// parent is opened and the last part is proposed as the name or selected. Saving to "/tmp/a.txt"
// thus opens "/tmp" and proposes "a.txt". The error_code overloads turn an unreadable path into
// "no" instead of an exception.
void apply_default_path(GtkFileChooser* chooser, const Json& options, bool saving) {
    auto text = options.value("defaultPath", Json());
    if (!text.is_string() || text.get<std::string>().empty()) return;
    fs::path path = text.get<std::string>();
    std::error_code ec;
    if (path.is_absolute() && fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (path.is_absolute() && fs::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
    // A save name needs no existing file and no absolute path: "report.txt" alone only fills in
    // the name. For opening, a path that is relative or doesn't exist selects nothing.
    if (saving) {
        gtk_file_chooser_set_current_name(chooser, display_text(path.filename().string()).c_str());
    } else if (path.is_absolute() && fs::exists(path, ec)) {
        gtk_file_chooser_select_filename(chooser, path.c_str());
    }
}

// What the answer needs once file_dialog has returned. It is allocated when the dialog is shown
// and freed by on_file_response, which therefore must run only once for each dialog.
struct Pending {
    Invocation call;
    GtkFileChooserNative* dialog;
    bool multiple;
    bool directory;
    std::shared_ptr<FsScope> scope;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Json picked = Json::array();
    // Cancelling or closing the dialog skips this block, so `picked` stays empty and the page gets
    // null.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            std::string path = static_cast<char*>(f->data);
            // GTK hands over both the names and the list: each name is freed as soon as it is
            // copied, and g_slist_free below releases just the nodes.
            g_free(f->data);
            if (pending->scope) {
                std::error_code ec;
                pending->scope->allow(path);
                if (fs::is_directory(path, ec)) pending->scope->allow(path + "/**");
            }
            picked.push_back(path);
        }
        g_slist_free(files);
    }
    // Releases the reference that file_dialog got on creation. The chosen names have to be read
    // before this.
    g_object_unref(dialog);
    // The shape of the answer follows the request, not the number of picks: with `multiple`, a
    // single file still comes as a list of one; without it, the path comes as plain text.
    if (picked.empty()) pending->call.resolve(nullptr);
    else if (pending->multiple) pending->call.resolve(picked);
    else pending->call.resolve(picked.front());
}

// Builds and shows the native chooser, then returns without waiting; on_file_response answers the
// call. Saving ignores "directory" and "multiple", even when they are malformed, since `flag`
// isn't evaluated then.
void file_dialog(const Invocation& call, bool saving, std::shared_ptr<FsScope> scope) {
    const Json& options = options_of(call.args());
    // Both flags are read before the dialog exists, so a bad value can throw without anything to
    // release.
    bool directory = !saving && flag(options, "directory");
    bool multiple = !saving && flag(options, "multiple");
    auto action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                         : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto title = options.value("title", Json());
    std::string fallback = saving ? "Save File" : directory ? "Select Folder" : "Open File";
    std::string shown = title.is_string() ? display_text(title.get_ref<const std::string&>()) : fallback;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(shown.c_str(), parent_of(call), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    try {
        add_filters(chooser, options);
        apply_default_path(chooser, options, saving);
    } catch (...) {
        // The native dialog isn't owned by a parent or a container, so a refused filter or path
        // has to release it here before the error goes on to the caller.
        g_object_unref(dialog);
        throw;
    }
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // Makes the chooser ask before an existing file is picked as the save target.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
    gtk_file_chooser_set_create_folders(chooser, options.value("canCreateDirectories", true) != false);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the response handler owns `pending`. The copied call inside it keeps the answer
    // possible after the caller's reference is gone.
    auto* pending = new Pending{call, dialog, multiple, directory, std::move(scope)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Absent and null both give the info icon; an unknown word is an error, not a silent fallback.
GtkMessageType message_type(const Json& args) {
    auto kind = args.value("kind", Json("info"));
    if (kind.is_null()) return GTK_MESSAGE_INFO;
    if (!kind.is_string()) throw PluginArgError("invalid args `kind`: expected \"info\", \"warning\" or \"error\"");
    auto k = kind.get<std::string>();
    if (k == "info") return GTK_MESSAGE_INFO;
    if (k == "warning") return GTK_MESSAGE_WARNING;
    if (k == "error") return GTK_MESSAGE_ERROR;
    throw PluginArgError("invalid args `kind`: expected \"info\", \"warning\" or \"error\"");
}

// Text that is missing, empty or of another type gives the fallback. The underscore in fallbacks
// such as "_OK" marks the next letter as the button's keyboard mnemonic.
std::string label_or(const Json& args, const char* key, const char* fallback) {
    auto v = args.value(key, Json());
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : std::string(fallback);
}

// A message dialog with buttons (label, answer); the answer of the clicked button answers the
// call, `dismissed` when the dialog is closed otherwise.
void message_dialog(const Invocation& call, const std::vector<std::pair<std::string, Json>>& buttons, Json dismissed) {
    const Json& args = call.args();
    auto message = args.value("message", Json());
    if (!message.is_string()) throw PluginArgError("invalid args `message`: expected text");
    // Checked before the dialog is created, so a bad kind leaves no widget behind.
    auto type = message_type(args);
    // The text goes through "%s" because GTK reads this argument as a printf format; a message
    // such as "100% sure" would otherwise be taken for a conversion.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(call), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", display_text(message.get<std::string>()).c_str());
    if (auto title = args.value("title", Json()); title.is_string()) {
        gtk_window_set_title(GTK_WINDOW(dialog), display_text(title.get<std::string>()).c_str());
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // The button's index is its response id. GTK's own ids are negative, for example when the
        // window is closed, so the two can't be confused.
        gtk_dialog_add_button(GTK_DIALOG(dialog), display_text(buttons[i].first).c_str(), static_cast<int>(i));
    }
    // Enter chooses the first button, so callers put the affirmative one first.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    struct Answer {
        Invocation call;
        std::vector<Json> answers;
        Json dismissed;
    };
    auto* answer = new Answer{call, {}, std::move(dismissed)};
    // Kept in the order of the buttons, so that a response id is also the index of its answer.
    for (const auto& b : buttons) answer->answers.push_back(b.second);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         // Takes over the heap object, which stays valid after the dialog is
                         // destroyed on the next line and is freed once the call is answered.
                         std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         // For "YesNo", response 1 gives "No", while the negative id of a closed
                         // window falls through to `dismissed`. The sign is tested first because a
                         // cast would turn a negative id into a huge index.
                         if (response >= 0 && static_cast<std::size_t>(response) < a->answers.size()) {
                             a->call.resolve(a->answers[static_cast<std::size_t>(response)]);
                         } else {
                             a->call.resolve(a->dismissed);
                         }
                     }),
                     answer);
    gtk_widget_show(dialog);
}

// Each command turns its arguments into one of the two builders above, file_dialog or
// message_dialog, whose signal handlers answer the call later.
class DialogPlugin : public CommandPlugin {
public:
    DialogPlugin() {
        command("open", [this](const Invocation& call, const CommandScope&) { file_dialog(call, false, scope()); });
        command("save", [this](const Invocation& call, const CommandScope&) { file_dialog(call, true, scope()); });
        command("message", [](const Invocation& call, const CommandScope&) {
            const Json& args = call.args();
            auto buttons = args.value("buttons", Json());
            std::vector<std::pair<std::string, Json>> list;
            if (buttons.is_object()) {
                // Custom labels: {ok, cancel?, no?}; the clicked label is the answer.
                for (const char* key : {"ok", "yes", "no", "cancel"}) {
                    if (auto v = buttons.value(key, Json()); v.is_string()) list.emplace_back(v.get<std::string>(), v);
                }
            } else if (buttons == "OkCancel") {
                list = {{"_OK", "Ok"}, {"_Cancel", "Cancel"}};
            } else if (buttons == "YesNo") {
                list = {{"_Yes", "Yes"}, {"_No", "No"}};
            } else if (buttons == "YesNoCancel") {
                // The order matters: the first entry is the default button, and the last also
                // answers a dialog that is closed without a click, here "Cancel".
                list = {{"_Yes", "Yes"}, {"_No", "No"}, {"_Cancel", "Cancel"}};
            } else if (buttons.is_null() || buttons == "Ok") {
                auto ok = label_or(args, "okButtonLabel", "_OK");
                // A custom label is its own answer: "Got it" answers "Got it". Without one the
                // button shows "_OK" but answers "Ok", so the mnemonic mark doesn't reach the
                // page.
                list = {{ok, args.value("okButtonLabel", Json()).is_string() ? Json(ok) : Json("Ok")}};
            } else {
                throw PluginArgError("invalid args `buttons`: expected \"Ok\", \"OkCancel\", \"YesNo\", \"YesNoCancel\" or labels");
            }
            message_dialog(call, list, list.size() > 1 ? list.back().second : list.front().second);
        });
        // Answers true or false whatever the labels say; closing the dialog counts as no.
        command("ask", [](const Invocation& call, const CommandScope&) {
            message_dialog(call,
                           {{label_or(call.args(), "yesButtonLabel", "_Yes"), true},
                            {label_or(call.args(), "noButtonLabel", "_No"), false}},
                           false);
        });
        // Works like "ask" with OK and Cancel labels, and closing the dialog counts as cancelling.
        command("confirm", [](const Invocation& call, const CommandScope&) {
            message_dialog(call,
                           {{label_or(call.args(), "okButtonLabel", "_OK"), true},
                            {label_or(call.args(), "cancelButtonLabel", "_Cancel"), false}},
                           false);
        });
    }

    std::string name() const override { return "dialog"; }

    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        // Only the handle is kept here. The scope is looked up again for each file dialog, so this
        // plugin may be set up before the one that provides it. The handle has to outlive the
        // plugin.
        app_ = &app;
        return std::nullopt;
    }

    std::string init_script() const override {
        // A plain string in place of the options is taken as the title. The page's okLabel and
        // cancelLabel are renamed to the keys each command reads: for "ask", okLabel is sent as
        // yesButtonLabel and cancelLabel as noButtonLabel.
        return R"JS(if (window.__VEKO__) { const i = window.__VEKO__.core.invoke;
  const text = (message, options) => (typeof options === "string" ? { title: options } : options || {});
  window.__VEKO__.dialog = {
    open: (options = {}) => i("plugin:dialog|open", { options }), save: (options = {}) => i("plugin:dialog|save", { options }),
    message: (message, options) => { const o = text(message, options); return i("plugin:dialog|message", { message: String(message),
      title: o.title, kind: o.kind, okButtonLabel: o.okLabel, buttons: o.buttons }); },
    ask: (message, options) => { const o = text(message, options); return i("plugin:dialog|ask", { message: String(message),
      title: o.title, kind: o.kind, yesButtonLabel: o.okLabel, noButtonLabel: o.cancelLabel }); },
    confirm: (message, options) => { const o = text(message, options); return i("plugin:dialog|confirm", { message: String(message),
      title: o.title, kind: o.kind, okButtonLabel: o.okLabel, cancelButtonLabel: o.cancelLabel }); } }; })JS";
    }

private:
    // The run-time file-system scope, when the fs integration is registered.
    std::shared_ptr<FsScope> scope() const { return app_ ? app_->state().try_get<FsScope>() : nullptr; }

    // Null until setup runs; scope() then gives null, and picked paths are answered without being
    // added to a scope.
    AppHandle* app_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> dialog() { return std::make_shared<DialogPlugin>(); }

}  // namespace veko::fw::plugins
