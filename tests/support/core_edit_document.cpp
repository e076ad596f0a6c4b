/*
 * Runs the caller's edit, then rebuilds the uuid index before the hold ends, so document and index
 * change together.
 */
#include "support/core_edit_document.h"

#include "core/document/item_uuid_index.h"

namespace tavrosen::test {

void edit_document(core::ShowData& data, const std::function<void(nlohmann::json&)>& edit) {
    core::ShowData::Writing show = data.edit();
    edit(show.edit_document());
    show.edit_uuids() = core::ItemUuidIndex::of_document(show.document());
}

}  // namespace tavrosen::test
