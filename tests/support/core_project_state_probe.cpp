/*
 * Performs a project's internal document steps one at a time and hands out copies of what they
 * leave behind. Methods that change the document or begin loads take their own hold on the show's
 * data, so they must not be called from inside one. Background work started by adopt_document can
 * be waited for with join_mirror.
 */
#include "support/core_project_state_probe.h"

#include <mutex>
#include <utility>

#include "core/document/json_read.h"
#include "core/document/media_path.h"

namespace tavrosen::test {

using nlohmann::json;

void ProjectStateProbe::adopt_document(json document) {
    core::ProjectDocument& doc = state_.document_;
    // Held to the end of the method, so the swap and the start of the mirror happen under one
    // document lock.
    std::lock_guard doc_lock(doc.doc_mutex_);
    {
        std::lock_guard transport(state_.data().transport());
        core::ShowData::Writing show = state_.data().edit();
        show.edit_document() = std::move(document);
        show.edit_uuids() = core::ItemUuidIndex::of_document(show.document());
        // The generation rises in the same hold as the swap, so the new number belongs to the new
        // document.
        ++show.project().generation;
    }
    doc.start_async_mirror();
}

void ProjectStateProbe::edit_document(const std::function<void(json&)>& edit) {
    core::ShowData::Writing show = state_.data().edit();
    edit(show.edit_document());
    // Needed because the edit may add, remove or rename items, which would leave the old index out
    // of step.
    show.edit_uuids() = core::ItemUuidIndex::of_document(show.document());
}

audio::CueId ProjectStateProbe::queue_item_load(const std::string& item_uuid) {
    core::ShowData::Writing show = state_.data().write();
    const std::string folder = core::json_get_or(show.document(), "folderPath", "");
    const json* found = nullptr;
    core::ProjectState::for_each_item(show.document(), [&](const json& item, const std::string&) {
        if (found == nullptr && core::json_get_or(item, "uuid", "") == item_uuid) found = &item;
    });
    // A copy, so the load does not depend on a pointer into the document. An unknown uuid gives an
    // empty object.
    const json item = found != nullptr ? *found : json::object();
    return state_.document_.begin_item_load(show, item_uuid, core::resolve_media_path(item, folder), item);
}

void ProjectStateProbe::queue_all_item_loads() {
    core::ShowData::Writing show = state_.data().write();
    const std::string folder = core::json_get_or(show.document(), "folderPath", "");
    // Items are copied out first, so that no load begins while the document is being walked.
    std::vector<std::pair<std::string, json>> unbound;
    core::ProjectState::for_each_item(show.document(), [&](const json& item, const std::string&) {
        const std::string uuid = core::json_get_or(item, "uuid", "");
        if (core::json_get_or(item, "type", "") != "audio" || uuid.empty() || show.bindings().count(uuid) != 0)
            return;
        unbound.emplace_back(uuid, item);
    });
    // The binding is checked again because two items may share a uuid: both are collected as
    // unbound, the first load binds the uuid, and the second is skipped.
    for (const auto& [uuid, item] : unbound)
        if (show.bindings().count(uuid) == 0)
            state_.document_.begin_item_load(show, uuid, core::resolve_media_path(item, folder), item);
}

void ProjectStateProbe::mirror_now() {
    // Transport lock before the data hold, the same order as in adopt_document.
    std::lock_guard transport(state_.data().transport());
    core::ShowData::Writing show = state_.data().write();
    state_.document_.mirror_items_to_engine(show);
}

void ProjectStateProbe::join_mirror() { state_.document_.join_background_mirror(); }

// The temporary hold lasts until the value has been copied into the result.
std::uint64_t ProjectStateProbe::generation() const { return state_.data().read().project().generation; }

std::unordered_map<std::string, core::DeviceRouting> ProjectStateProbe::routings() const {
    return state_.document().device_routings();
}

core::LoadFailureMap ProjectStateProbe::load_failures() const { return state_.data().read().loads().failures; }

core::ItemLoader& ProjectStateProbe::loader() { return state_.loader_; }

// Goes straight to the record of playing items; no cue is started here.
void ProjectStateProbe::add_sequenced_item(core::SequencedItem item) { state_.show_control_.show_.record(std::move(item)); }

}  // namespace tavrosen::test
