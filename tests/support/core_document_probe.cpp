/*
 * Drives internal steps of a project document directly. Each method takes its hold on the show's
 * data itself, so a caller must not already have one; where the transport lock is needed, it is
 * taken before that hold.
 */
#include "support/core_document_probe.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/document/item_walk.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"

namespace tavrosen::test {

using nlohmann::json;

void DocumentProbe::adopt_document(json document) {
    std::lock_guard doc_lock(document_.doc_mutex_);
    {
        std::lock_guard transport(document_.data_.transport());
        core::ShowData::Writing show = document_.data_.edit();
        show.edit_document() = std::move(document);
        // The index is rebuilt from the new document within the same hold, so the two change
        // together.
        show.edit_uuids() = core::ItemUuidIndex::of_document(show.document());
        ++show.project().generation;
    }
    // Started after the transport lock and the edit hold are released, but with the document lock
    // still held.
    document_.start_async_mirror();
}

audio::CueId DocumentProbe::queue_item_load(const std::string& item_uuid) {
    core::ShowData::Writing show = document_.data_.write();
    const std::string folder = core::json_get_or(show.document(), "folderPath", "");
    const json* found = nullptr;
    core::for_each_item(show.document(), [&](const json& item, const std::string&) {
        // With duplicate uuids the first item in walk order wins.
        if (found == nullptr && core::json_get_or(item, "uuid", "") == item_uuid) found = &item;
    });
    // An unknown uuid gives an empty object, and the load is begun all the same.
    const json item = found != nullptr ? *found : json::object();
    return document_.begin_item_load(show, item_uuid, core::resolve_media_path(item, folder), item);
}

void DocumentProbe::queue_all_item_loads() {
    core::ShowData::Writing show = document_.data_.write();
    const std::string folder = core::json_get_or(show.document(), "folderPath", "");
    core::for_each_item(show.document(), [&](const json& item, const std::string&) {
        const std::string uuid = core::json_get_or(item, "uuid", "");
        // Items already bound to a cue are passed over, so a second call does not load them again.
        if (core::json_get_or(item, "type", "") != "audio" || uuid.empty() || show.bindings().count(uuid) != 0)
            return;
        document_.begin_item_load(show, uuid, core::resolve_media_path(item, folder), item);
    });
}

void DocumentProbe::mirror_now() {
    std::lock_guard transport(document_.data_.transport());
    core::ShowData::Writing show = document_.data_.write();
    document_.mirror_items_to_engine(show);
}

}  // namespace tavrosen::test
