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

core::ProjectDocument::StateLock ProjectStateProbe::lock_state_mutex() {
    return core::ProjectDocument::StateLock(state_.document_.state_mutex_);
}

std::uint64_t ProjectStateProbe::state_mutex_holds() const { return state_.document_.state_mutex_.holds(); }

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

void ProjectStateProbe::join_mirror() {
    std::lock_guard mirror(state_.document_.mirror_mutex_);
    if (state_.document_.mirror_thread_.joinable()) state_.document_.mirror_thread_.join();
}

void ProjectStateProbe::stop_loaders() { state_.loader_.stop(); }

bool ProjectStateProbe::loader_stop_requested() const { return state_.loader_.stop_requested(); }

std::uint64_t ProjectStateProbe::generation() const {
    std::lock_guard lock(state_.document_.state_mutex_);
    return state_.document_.doc_generation_;
}

std::unordered_map<std::string, core::AudioLoadFailure> ProjectStateProbe::failures() const {
    std::lock_guard lock(state_.document_.state_mutex_);
    return state_.loader_.failures_locked();
}

audio::MixerChannelId ProjectStateProbe::ensure_routing(const std::string& key, const std::string& device_name,
                                                        std::optional<audio::DeviceId> required_id) {
    return state_.document_.ensure_keyed_device_routing(key, device_name, std::move(required_id));
}

void ProjectStateProbe::route_cue_to_mixer(const audio::CueId& cue, const audio::MixerChannelId& mixer) {
    state_.document_.route_cue_to_mixer(cue, mixer);
}

void ProjectStateProbe::apply_default_device_routing() { state_.document_.apply_default_device_routing(); }

void ProjectStateProbe::apply_ltc_device_routing() { state_.document_.apply_ltc_device_routing(); }

void ProjectStateProbe::release_device_routings() { state_.document_.release_device_routings(); }

std::unordered_map<std::string, core::DeviceRouting> ProjectStateProbe::routings() const {
    std::lock_guard lock(state_.document_.state_mutex_);
    return state_.document_.device_routings_;
}

void ProjectStateProbe::add_sequenced_item(core::SequencedItem item) { state_.show_control_.show_.record(std::move(item)); }

void ProjectStateProbe::lock_loader_then_state() {
    // The loader's own lock is out of reach: one of its rank stands in.
    core::RankedMutex<core::LockRank::Loader> loader_rank;
    std::lock_guard loader(loader_rank);
    std::lock_guard lock(state_.document_.state_mutex_);
}

}  // namespace tavrosen::test
