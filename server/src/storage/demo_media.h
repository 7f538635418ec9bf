#pragma once
// The pictures, files and avatars that the demo messages and accounts point at, drawn and written
// here on first use (the same bytes every time), each as large as the demo data says it is.

#include <optional>
#include <string>

namespace veko::devserver::storage {

struct DemoObject {
    std::string bytes;
    std::string content_type;
};

// `key` below "demo/": "images/<name>", "files/<any number>/<name>", "avatars/<account>.png",
// "avatars/group-<room>.png". nullopt for any other key.
std::optional<DemoObject> demo_object(const std::string& key);

}  // namespace veko::devserver::storage
