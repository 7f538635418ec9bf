#include "entity/im_contact.h"

namespace veko::entity::im_contact {

Result<std::vector<Model>, std::string> list_from_json(const Json& list, const json_dup::DuplicateKeys& duplicates) {
    if (!list.is_array()) return unexpected(json_read::invalid_type(list, "a sequence"));
    std::vector<Model> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!duplicates.empty()) {
            if (auto dup = json_dup::find(duplicates, "/" + std::to_string(out.size())))
                return unexpected(json_dup::duplicate_text(*dup));
        }
        auto m = from_json<Entity>(item);
        if (!m) return unexpected(std::move(m).error());
        out.push_back(std::move(*m));
    }
    return out;
}

Result<std::vector<Model>, std::string> list_from_json_text(std::string_view text) {
    json_dup::DuplicateKeys duplicates;
    // The list, then its records: deeper objects are not the records' own.
    auto parsed = json_dup::parse(text, duplicates, 2);
    if (!parsed) return unexpected(std::move(parsed).error());
    return list_from_json(*parsed, duplicates);
}

}  // namespace veko::entity::im_contact
