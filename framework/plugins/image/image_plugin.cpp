// The image module: images made from RGBA, from an image file's bytes or from a path, held by
// pages as resources.

#include <fstream>
#include <iterator>

#include "plugins/common/plugin_util.h"
#include "plugins/image/image_resource.h"
#include "plugins/window/window_plugin.h"

namespace veko::fw {

// A null pixbuf gives an image left at its defaults, which decode_image recognises by its zero
// width.
Image image_from_pixbuf(GdkPixbuf* pixbuf) {
    Image image;
    if (!pixbuf) return image;
    // Both branches leave this function owning one reference: a picture with alpha is only
    // referenced again, one without is copied into a new pixbuf. The single unref at the end
    // therefore fits either case.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    // Widening the width before multiplying keeps the product out of 32-bit arithmetic, where a
    // large picture would wrap around.
    image.rgba.resize(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Rows are copied one by one because a pixbuf may pad them, while the result has no gaps.
        // With a width of 3 and a stride of 16, row 2 is read from offset 32 and written at offset
        // 24, 12 bytes long.
        std::copy_n(pixels + std::size_t(y) * stride, std::size_t{image.width} * 4, image.rgba.data() + std::size_t{y} * image.width * 4);
    }
    g_object_unref(rgba);
    return image;
}

GdkPixbuf* pixbuf_from_image(const Image& image) {
    // GdkPixbuf will read height rows of width x 4 bytes, so a buffer of another size must be
    // refused here.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf can outlive the image. The pixbuf takes its own
    // reference to the bytes, hence the unref below.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

Image decode_image(const std::vector<std::uint8_t>& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing is part of decoding: a truncated file may be reported only then. A failed write
    // skips this close.
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        // The message is copied before its error is freed, and a failure that set no error gets a
        // general text.
        std::string why = error && error->message ? error->message : "unknown format";
        if (error) g_error_free(error);
        // A loader has to be closed before its last reference goes; closing it a second time does
        // nothing.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        throw PluginArgError("failed to read the image: " + why);
    }
    // The loader owns this pixbuf, so its pixels are copied out before the loader is released.
    Image image = image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
    if (image.width == 0) throw PluginArgError("failed to read the image: it holds no picture");
    return image;
}

Image image_value(const ResourceTable& table, const Invocation& caller, const Json& value, const char* key) {
    // The type of the value decides: an integer is a resource number, an object is raw pixels, and
    // whatever remains is taken as the bytes of an image file.
    if (value.is_number_integer()) return caller_resource<ImageResource>(table, caller, value)->image;
    if (value.is_object()) {
        Image image;
        image.width = static_cast<std::uint32_t>(plugin_args::integer(value, "width", 1, 1 << 15));
        image.height = static_cast<std::uint32_t>(plugin_args::integer(value, "height", 1, 1 << 15));
        image.rgba = plugins::bytes_arg(value, "rgba");
        if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
            throw PluginArgError(std::string("invalid args `") + key + "`: the RGBA data does not match width x height x 4");
        }
        return image;
    }
    // bytes_arg looks a key up in an object, so the bare value is wrapped in one under the same
    // key.
    return decode_image(plugins::bytes_arg(Json{{key, value}}, key));
}

namespace plugins {
namespace {

class ImagePlugin : public CommandPlugin {
public:
    ImagePlugin() {
        auto add = [this](const Invocation& call, Image image) {
            // table_ is read when a command runs, not here: it is still null during construction
            // and is filled in by setup.
            call.resolve(add_resource(*table_, call, std::make_shared<ImageResource>(std::move(image))));
        };
        command("new", [this, add](const Invocation& call, const CommandScope&) {
            Image image;
            image.width = static_cast<std::uint32_t>(plugin_args::integer(call.args(), "width", 1, 1 << 15));
            image.height = static_cast<std::uint32_t>(plugin_args::integer(call.args(), "height", 1, 1 << 15));
            image.rgba = bytes_arg(call.args(), "rgba");
            // A 2 x 3 image needs exactly 24 bytes; shorter and longer data are both refused, so
            // stored images agree with their size.
            if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
                throw PluginArgError("invalid args `rgba`: expected width x height x 4 bytes");
            }
            add(call, std::move(image));
        });
        command("from_bytes", [add](const Invocation& call, const CommandScope&) {
            add(call, decode_image(bytes_arg(call.args(), "bytes")));
        });
        // This handler returns its answer to on_worker instead of resolving the call itself.
        command("from_path", on_worker([this](const Invocation& call, const CommandScope&) {
            std::string path = plugin_args::string(call.args(), "path");
            std::ifstream in(path, std::ios::binary);
            if (!in) throw PluginArgError("failed to read `" + path + "`: cannot open the file");
            // The extra parentheses keep this from being parsed as a function declaration.
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return OrderedJson(add_resource(*table_, call, std::make_shared<ImageResource>(decode_image(bytes))));
        }));
        command("rgba", [this](const Invocation& call, const CommandScope&) {
            const auto& image = resource_arg<ImageResource>(*table_, call)->image;
            call.resolve(bytes_answer(image.rgba.data(), image.rgba.size()));
        });
        command("size", [this](const Invocation& call, const CommandScope&) {
            const auto& image = resource_arg<ImageResource>(*table_, call)->image;
            call.resolve(Json{{"width", image.width}, {"height", image.height}});
        });
    }
    std::string name() const override { return "image"; }
    std::optional<std::string> setup(AppHandle& app, const AppContext&) override {
        table_ = &app.resources();
        return std::nullopt;
    }

private:
    ResourceTable* table_ = nullptr;
};

}  // namespace

std::shared_ptr<Plugin> make_image_plugin() { return std::make_shared<ImagePlugin>(); }

}  // namespace plugins
}  // namespace veko::fw
