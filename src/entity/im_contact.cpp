#include "entity/im_contact.h"

namespace veko::entity::im_contact {

Result<std::vector<Model>, std::string> list_from_json(const Json& list, const json_dup::DuplicateKeys& duplicates) {
    return json_dup::read_list<Model>(list, duplicates, "", from_json<Entity>);
}

Result<std::vector<Model>, std::string> list_from_json_text(std::string_view text) {
    json_dup::DuplicateKeys duplicates;
    // The list, then its records: deeper objects are not the records' own.
    auto parsed = json_dup::parse(text, duplicates, 2);
    if (!parsed) return unexpected(std::move(parsed).error());
    return list_from_json(*parsed, duplicates);
}

}  // namespace veko::entity::im_contact
