#pragma once
// What a window holds besides its web view: a menu bar above it and child web views over it. A
// window starts with its web view alone; the first of these wraps the view (GTK backend).

#include <gtk/gtk.h>

#include "window/web_window.h"

namespace veko::fw::plugins {

struct WindowLayout {
    GtkWidget* box = nullptr;      // vertical: the menu bar (when set), then the overlay
    GtkWidget* overlay = nullptr;  // the window's web view, with child web views above it
    GtkWidget* menubar = nullptr;
};

// Null when the window is gone.
WindowLayout* layout_of(gtk::WebWindow& window);

}  // namespace veko::fw::plugins
