// The document side: paths, the cue model document and the show-order walkers.
#include "core/project_state.h"

#include <utility>

#include "core/document/client_document.h"
#include "core/document/media_path.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

json ProjectState::default_empty_document() {
    return core::default_empty_document();
}

fs::path ProjectState::media_root() const {
    ReadingHold lock(state_mutex_);
    // Returned as a copy, since a reference would be read after the hold ends.
    return media_root_;
}

fs::path ProjectState::project_file_path() const {
    ReadingHold lock(state_mutex_);
    return project_file_path_;
}

void ProjectState::set_media_root(fs::path path) {
    // Exclusive, where the getters share: no reader sees the path half moved.
    std::lock_guard lock(state_mutex_);
    media_root_ = std::move(path);
}

void ProjectState::set_project_file_path(fs::path path) {
    std::lock_guard lock(state_mutex_);
    project_file_path_ = std::move(path);
}

// Writes media_root_, so the caller holds the state mutex exclusively. A document that yields no
// root leaves the old one standing.
void ProjectState::update_media_root_from_folder_locked() {
    if (auto root = media_root_for_folder(doc_)) media_root_ = std::move(*root);
}

std::optional<fs::path> ProjectState::resolve_item_path(const std::string& uuid) const {
    ReadingHold lock(state_mutex_);
    return find_item_media_path(doc_, uuid);
}

// For callers that hold the state mutex already; item_uuid_by_index takes it and comes here.
std::string ProjectState::resolve_index_path_locked(const std::vector<int>& index_path) const {
    return resolve_index_path(doc_, index_path);
}

std::string ProjectState::item_uuid_by_index(const std::vector<int>& index_path) const {
    ReadingHold lock(state_mutex_);
    return resolve_index_path_locked(index_path);
}

std::string ProjectState::first_playable_item_uuid_locked() const {
    return first_playable_item_uuid(doc_);
}

std::vector<std::string> ProjectState::flat_item_uuids_locked() const {
    return flat_item_uuids(doc_);
}

json ProjectState::to_json() const {
    ReadingHold lock(state_mutex_);
    // One hold covers all seven members, so the JSON shows a single moment; with a hold for each,
    // routes could name cues already removed.
    return cue_model_to_json(project_name_, media_root_, cues_, mixer_channels_, item_routes_, mixer_routes_,
                             master_assignments_);
}

bool ProjectState::is_legacy_document(const json& document) const {
    return is_legacy_cue_document(document);
}

json ProjectState::upgrade_legacy_document(const json& document) const {
    // media_root() takes and releases the state mutex itself, so call this without holding it. The
    // upgrade then runs unlocked on a copy of the root, a temporary that lives until the call
    // returns.
    return upgrade_legacy_cue_document(document, media_root().native());
}

}  // namespace tavrosen::core
