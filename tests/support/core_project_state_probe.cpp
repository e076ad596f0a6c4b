#include "support/core_project_state_probe.h"

#include <mutex>
#include <utility>

#include "core/document/json_read.h"
#include "core/document/media_path.h"

namespace tavrosen::test {

using nlohmann::json;

void ProjectStateProbe::adopt_document(json document) {
    std::lock_guard doc(state_.document_.doc_mutex_);
    {
        std::lock_guard transport(state_.show_control_.transport());
        core::ProjectDocument::StateLock lock(state_.document_.state_mutex_);
        state_.document_.await_unpinned_document_locked(lock);
        state_.document_.doc_ = std::move(document);
        state_.document_.item_uuids_ = core::ItemUuidIndex::of_document(state_.document_.doc_);
        ++state_.document_.doc_generation_;
    }
    state_.document_.start_async_mirror();
}

void ProjectStateProbe::edit_document(const std::function<void(json&)>& edit) {
    core::ProjectDocument::StateLock lock(state_.document_.state_mutex_);
    state_.document_.await_unpinned_document_locked(lock);
    edit(state_.document_.doc_);
    state_.document_.item_uuids_ = core::ItemUuidIndex::of_document(state_.document_.doc_);
}

audio::CueId ProjectStateProbe::queue_item_load(const std::string& item_uuid) {
    std::lock_guard lock(state_.document_.state_mutex_);
    const std::string folder = core::json_get_or(state_.document_.doc_, "folderPath", "");
    const json* found = nullptr;
    core::ProjectState::for_each_item(state_.document_.doc_, [&](const json& item, const std::string&) {
        if (found == nullptr && core::json_get_or(item, "uuid", "") == item_uuid) found = &item;
    });
    const json item = found != nullptr ? *found : json::object();
    return state_.document_.begin_item_load_locked(item_uuid, core::resolve_media_path(item, folder), item);
}

void ProjectStateProbe::queue_all_item_loads() {
    std::lock_guard lock(state_.document_.state_mutex_);
    const std::string folder = core::json_get_or(state_.document_.doc_, "folderPath", "");
    core::ProjectState::for_each_item(state_.document_.doc_, [&](const json& item, const std::string&) {
        const std::string uuid = core::json_get_or(item, "uuid", "");
        if (core::json_get_or(item, "type", "") != "audio" || uuid.empty() || state_.document_.item_cue_ids_.count(uuid) != 0)
            return;
        state_.document_.begin_item_load_locked(uuid, core::resolve_media_path(item, folder), item);
    });
}

void ProjectStateProbe::mirror_now() {
    std::lock_guard transport(state_.show_control_.transport());
    core::ProjectDocument::StateLock lock(state_.document_.state_mutex_);
    state_.document_.mirror_items_to_engine_locked(lock);
}

void ProjectStateProbe::join_mirror() { state_.document_.join_background_mirror(); }

std::uint64_t ProjectStateProbe::generation() const {
    std::lock_guard lock(state_.document_.state_mutex_);
    return state_.document_.doc_generation_;
}

std::unordered_map<std::string, core::DeviceRouting> ProjectStateProbe::routings() const {
    std::lock_guard lock(state_.document_.state_mutex_);
    return state_.document_.device_routings_;
}

core::ItemLoader& ProjectStateProbe::loader() { return state_.loader_; }

void ProjectStateProbe::add_sequenced_item(core::SequencedItem item) { state_.show_control_.show_.record(std::move(item)); }

}  // namespace tavrosen::test
