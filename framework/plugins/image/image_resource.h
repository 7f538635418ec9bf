#pragma once
// Images of pages (the image module, the clipboard, menu icons): their conversion to and from
// GdkPixbuf and the image arguments of commands. GTK backend only.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "bridge/invocation.h"
#include "core/app_handle.h"
#include "plugins/resources/page_resources.h"

namespace veko::fw {

// Straight RGBA, 8 bits per channel; a picture without alpha becomes opaque.
Image image_from_pixbuf(GdkPixbuf* pixbuf);
// A new reference; null for an empty image.
GdkPixbuf* pixbuf_from_image(const Image& image);

// Decodes an image file's bytes (PNG, JPEG, GIF, WebP, BMP, ICO, ...); throws PluginArgError.
Image decode_image(const std::vector<std::uint8_t>& bytes);

// An image argument: the number of an image resource of the caller, an image file's bytes
// (Base64 text or a list of numbers), or {rgba, width, height}. Throws PluginArgError.
Image image_value(const ResourceTable& table, const Invocation& caller, const Json& value, const char* key);
inline Image image_arg(const ResourceTable& table, const Invocation& call, const char* key) {
    return image_value(table, call, plugin_args::require(call.args(), key), key);
}

}  // namespace veko::fw
