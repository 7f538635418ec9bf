/*
 * Wraps a window's web view, on first request, in an overlay inside a vertical box, and stores the
 * layout on the GTK window so that later calls return the same one.
 */
#include "plugins/window/layout.h"

namespace veko::fw::plugins {

WindowLayout* layout_of(gtk::WebWindow& window) {
    if (!window.alive()) return nullptr;
    GObject* key = G_OBJECT(window.gtk_window());
    if (auto* layout = static_cast<WindowLayout*>(g_object_get_data(key, "veko-layout"))) return layout;
    auto* layout = new WindowLayout;
    GtkWidget* view = GTK_WIDGET(window.view());
    // Removing the view drops its container's reference; this one keeps it alive until the overlay
    // holds it.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(window.gtk_window()), view);
    layout->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    layout->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layout->overlay), view);
    g_object_unref(view);
    gtk_box_pack_end(GTK_BOX(layout->box), layout->overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window.gtk_window()), layout->box);
    gtk_widget_show(layout->overlay);
    gtk_widget_show(layout->box);
    g_object_set_data_full(key, "veko-layout", layout, +[](gpointer p) { delete static_cast<WindowLayout*>(p); });
    return layout;
}

}  // namespace veko::fw::plugins
