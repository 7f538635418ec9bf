/*
 * Turns the merged settings tree into typed Settings, or into the text of the first error met.
 * read_settings looks up the sections and passes them through read_into to a read_section
 * overload; both overloads open a SectionView and let its read_all drive a callback that stores
 * one field at a time. Text sections are described by tables of keys and member pointers, while
 * the ICE server section has its own reader because one of its fields is a list. Wrong values are
 * reported ahead of missing keys, within a section and across the whole tree.
 */
#include "configuration/settings_record.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <utility>

namespace veko::settings_record {

using settings_tree::describe;
using settings_tree::Node;

namespace {

// The fields of one section, whether it was written as a map or as a list of its values in
// declaration order.
class SectionView {
public:
    static Result<SectionView, std::string> open(const Node& node, const std::string& path, std::string_view type,
                                                 std::span<const char* const> keys) {
        if (node.kind == Node::Kind::Map) return SectionView(node, path, keys);
        if (node.kind == Node::Kind::List) {
            // Too few items fail here, which keeps the indexing in field() in range; surplus items
            // are accepted and never read. A backend list of three gives "invalid length 3,
            // expected struct BackendSettings with 4 elements for key `backend`".
            if (node.items.size() < keys.size())
                return unexpected(fmt::format("invalid length {}, expected struct {} with {} element{} for key `{}`",
                                              node.items.size(), type, keys.size(), keys.size() == 1 ? "" : "s",
                                              path));
            return SectionView(node, path, keys);
        }
        return unexpected(fmt::format("invalid type: {}, expected struct {} for key `{}`", describe(node), type, path));
    }

    std::size_t size() const { return keys_.size(); }
    // nullptr when the section's map does not hold the key.
    const Node* field(std::size_t i) const {
        // A list item always has an address, so a null result, and with it a missing-field error,
        // can come only from a map.
        return node_->kind == Node::Kind::List ? &node_->items[i] : node_->find(keys_[i]);
    }
    std::string field_path(std::size_t i) const { return path_ + "." + keys_[i]; }

    // Reads the present fields first (a wrong value ends the read), then reports the first missing.
    template <typename ReadField>
    Result<void, std::string> read_all(ReadField&& read_field) const {
        // With base_url absent and client_id holding a map, the error is about the type of
        // backend.client_id, not about the missing backend.base_url.
        for (std::size_t i = 0; i < size(); ++i) {
            if (const Node* value = field(i)) {
                auto r = read_field(i, *value, field_path(i));
                if (!r) return r;
            }
        }
        for (std::size_t i = 0; i < size(); ++i)
            if (!field(i)) return unexpected(missing_field(field_path(i)));
        return {};
    }

private:
    // The node and the key array are referenced, not copied, so both must outlive the view. The
    // key arrays used here are namespace-scope constants.
    SectionView(const Node& node, std::string path, std::span<const char* const> keys)
        : node_(&node), path_(std::move(path)), keys_(keys) {}

    const Node* node_;
    std::string path_;
    std::span<const char* const> keys_;
};

// Describes a section made up of strings: keys[i] is stored in members[i], so the two arrays must
// stay in step. The key order is also the order in which a section written as a list is read, so
// reordering keys changes the meaning of such files.
template <typename S, std::size_t N>
struct TextSection {
    std::string_view type;
    std::array<const char*, N> keys;
    std::array<std::string S::*, N> members;
};

template <typename S, std::size_t N>
Result<S, std::string> read_text_section(const Node& node, const std::string& path, const TextSection<S, N>& desc) {
    auto view = SectionView::open(node, path, desc.type, desc.keys);
    if (!view) return unexpected(std::move(view).error());
    S section;
    auto done = view->read_all([&](std::size_t i, const Node& value, const std::string& key_path) -> Result<void, std::string> {
        auto text = text_value(value, key_path);
        if (!text) return unexpected(std::move(text).error());
        // The index picks the member pointer first, then .* applies it to the section: for
        // kBackend, i = 1 writes section.ws_url.
        section.*desc.members[i] = std::move(*text);
        return {};
    });
    if (!done) return unexpected(std::move(done).error());
    return section;
}

const TextSection<DatabaseSettings, 1> kDatabase{"DatabaseSettings", {"sqlite_file"}, {&DatabaseSettings::sqlite_file}};
const TextSection<BackendSettings, 4> kBackend{
    "BackendSettings",
    {"base_url", "ws_url", "client_id", "client_secret"},
    {&BackendSettings::base_url, &BackendSettings::ws_url, &BackendSettings::client_id, &BackendSettings::client_secret}};
const TextSection<Youdao, 2> kYoudao{"Youdao", {"app_key", "app_secret"}, {&Youdao::app_key, &Youdao::app_secret}};
const TextSection<Tencent, 3> kTencent{
    "Tencent", {"api_key", "secret_id", "map_key"}, {&Tencent::api_key, &Tencent::secret_id, &Tencent::map_key}};
const TextSection<MinioSettings, 6> kMinio{
    "MinioSettings",
    {"endpoint", "bucket", "access_key", "secret_key", "region", "download_domain"},
    {&MinioSettings::endpoint, &MinioSettings::bucket, &MinioSettings::access_key, &MinioSettings::secret_key,
     &MinioSettings::region, &MinioSettings::download_domain}};
const TextSection<UpdaterSettings, 1> kUpdater{"UpdaterSettings", {"access_key"}, {&UpdaterSettings::access_key}};
const TextSection<ReleaseNotesSettings, 2> kReleaseNotes{
    "ReleaseNotesSettings", {"host", "token"}, {&ReleaseNotesSettings::host, &ReleaseNotesSettings::token}};
// read_ice_server tells the fields apart by their position here: 0 is the list, 1 the username, 2
// the credential.
constexpr std::array<const char*, 3> kIceServerKeys{"urls", "username", "credential"};

Result<IceServer, std::string> read_ice_server(const Node& node, const std::string& path) {
    auto view = SectionView::open(node, path, "IceServer", kIceServerKeys);
    if (!view) return unexpected(std::move(view).error());
    IceServer ice;
    auto done = view->read_all([&](std::size_t i, const Node& value, const std::string& key_path) -> Result<void, std::string> {
        if (i == 0) {
            // A single URL written as plain text is refused, not taken as a list of one. An empty
            // list passes and leaves urls empty.
            if (value.kind != Node::Kind::List)
                return unexpected(fmt::format("invalid type: {}, expected a sequence for key `{}`", describe(value), key_path));
            for (std::size_t k = 0; k < value.items.size(); ++k) {
                // The index goes into the path, so a bad second entry is reported as
                // ice_server.urls[1].
                auto url = text_value(value.items[k], fmt::format("{}[{}]", key_path, k));
                if (!url) return unexpected(std::move(url).error());
                ice.urls.push_back(std::move(*url));
            }
            return {};
        }
        auto text = text_value(value, key_path);
        if (!text) return unexpected(std::move(text).error());
        (i == 1 ? ice.username : ice.credential) = std::move(*text);
        return {};
    });
    if (!done) return unexpected(std::move(done).error());
    return ice;
}

// An empty tag whose type selects the read_section overload for the ICE server, so read_into can
// treat it like the table-driven sections.
struct IceServerSection {};
constexpr IceServerSection kIceServer;

Result<IceServer, std::string> read_section(const Node& node, const std::string& path, IceServerSection) {
    return read_ice_server(node, path);
}
template <typename S, std::size_t N>
Result<S, std::string> read_section(const Node& node, const std::string& path, const TextSection<S, N>& desc) {
    return read_text_section(node, path, desc);
}

// Reads the section into `target` when `node` is given; the error text otherwise.
template <typename Target, typename Desc>
std::optional<std::string> read_into(const Node* node, const char* key, const Desc& desc, Target& target) {
    // No node is not an error at this point: an optional section stays unset, and read_settings
    // checks the two required ones itself at the end.
    if (!node) return std::nullopt;
    auto section = read_section(*node, key, desc);
    if (!section) return std::move(section).error();
    // Works for a plain section and for a std::optional of one, which becomes engaged by the
    // assignment. On failure the target is left as it was.
    target = std::move(*section);
    return std::nullopt;
}

}  // namespace

std::string missing_field(std::string_view key_path) {
    return "missing configuration field " + settings_tree::quoted(key_path);
}

Result<std::string, std::string> text_value(const Node& node, const std::string& key_path) {
    // A scalar is handed over as its text with no conversion; other nodes fail with an error that
    // also names the node's origin.
    if (node.is_scalar()) return node.text;
    return unexpected(fmt::format("invalid type: {}, expected a string for key `{}` in {}", describe(node), key_path,
                                  node.origin));
}

Result<Settings, std::string> read_settings(const Node& tree) {
    Settings settings;
    const Node* database = tree.find("database");
    const Node* backend = tree.find("backend");
    // An optional section is absent when its key is missing or null.
    auto optional = [&](const char* key) -> const Node* {
        // Null counts as absent for optional sections only. A null database or backend goes on to
        // SectionView::open and fails there as an invalid type.
        const Node* node = tree.find(key);
        return node && node->kind != Node::Kind::Null ? node : nullptr;
    };
    std::optional<std::string> failure;
    // Each read yields an error text or nullopt, and || stops at the first text, so the order of
    // these lines decides which of several errors is reported.
    if ((failure = read_into(database, "database", kDatabase, settings.database)) ||
        (failure = read_into(backend, "backend", kBackend, settings.backend)) ||
        (failure = read_into(optional("youdao"), "youdao", kYoudao, settings.youdao)) ||
        (failure = read_into(optional("tencent"), "tencent", kTencent, settings.tencent)) ||
        (failure = read_into(optional("minio"), "minio", kMinio, settings.minio)) ||
        (failure = read_into(optional("ice_server"), "ice_server", kIceServer, settings.ice_server)) ||
        (failure = read_into(optional("updater"), "updater", kUpdater, settings.updater)) ||
        (failure = read_into(optional("release_notes"), "release_notes", kReleaseNotes, settings.release_notes)))
        return unexpected(std::move(*failure));

    // Checked after the reads, so a bad value in youdao is reported even when the database section
    // is missing altogether.
    if (!database) return unexpected(missing_field("database"));
    if (!backend) return unexpected(missing_field("backend"));
    return settings;
}

}  // namespace veko::settings_record
