#include "entity/im_contact.h"

namespace veko::entity::im_contact {

Result<std::vector<Model>, std::string> list_from_json(const Json& list) {
    if (!list.is_array()) return unexpected(json_read::invalid_type(list, "a sequence"));
    std::vector<Model> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        auto m = from_json<Entity>(item);
        if (!m) return unexpected(std::move(m).error());
        out.push_back(std::move(*m));
    }
    return out;
}

Result<std::vector<Model>, std::string> list_from_json_text(std::string_view text) {
    auto parsed = parse_json_rejecting_duplicate_keys(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    return list_from_json(*parsed);
}

}  // namespace veko::entity::im_contact
