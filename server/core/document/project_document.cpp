// Construction, the paths, the cue model document and the show-order walkers.
#include "core/document/project_document.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "core/document/client_document.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path initial_media_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path("media") : cwd / "media";
}

}  // namespace

ProjectDocument::ProjectDocument(audio::AudioEngine& engine, Host& host)
    : engine_(engine), host_(host), media_root_(initial_media_root()), doc_(core::default_empty_document()) {}

ProjectDocument::~ProjectDocument() { join_background_mirror(); }

fs::path ProjectDocument::media_root() const {
    ReadingHold lock(state_mutex_);
    return media_root_;
}

fs::path ProjectDocument::project_file_path() const {
    ReadingHold lock(state_mutex_);
    return project_file_path_;
}

void ProjectDocument::set_media_root(fs::path path) {
    std::lock_guard lock(state_mutex_);
    media_root_ = std::move(path);
}

void ProjectDocument::set_project_file_path(fs::path path) {
    std::lock_guard lock(state_mutex_);
    project_file_path_ = std::move(path);
}

void ProjectDocument::update_media_root_from_folder_locked() {
    if (auto root = media_root_for_folder(doc_)) media_root_ = std::move(*root);
}

std::optional<fs::path> ProjectDocument::resolve_item_path(const std::string& uuid) const {
    ReadingHold lock(state_mutex_);
    return find_item_media_path(doc_, uuid);
}

std::string ProjectDocument::resolve_index_path_locked(const std::vector<int>& index_path) const {
    return resolve_index_path(doc_, index_path);
}

std::string ProjectDocument::item_uuid_by_index(const std::vector<int>& index_path) const {
    ReadingHold lock(state_mutex_);
    return resolve_index_path_locked(index_path);
}

PreviewSource ProjectDocument::preview_source(const std::string& item_uuid) const {
    PreviewSource source;
    std::lock_guard lock(state_mutex_);
    const std::string folder = json_get_or(doc_, "folderPath", "");
    for_each_item(doc_, [&](const json& item, const std::string&) {
        if (json_string_or_empty(item, "uuid") != item_uuid) return true;
        fs::path path = resolve_media_path(item, folder);
        if (path.empty()) return true;  // a later item of that uuid may have one
        source.media = std::move(path);
        source.in_sec = json_get_or(item, "inPoint", 0.0);
        source.out_sec = json_get_or(item, "outPoint", 0.0);
        if (auto behaviour = item.find("endBehavior"); behaviour != item.end() && behaviour->is_object())
            source.loop = json_get_or(*behaviour, "action", "") == "loop";
        return false;
    });
    source.device = settings_string(doc_, "previewDevice");
    return source;
}

std::string ProjectDocument::first_playable_item_uuid_locked() const {
    return first_playable_item_uuid(doc_);
}

std::vector<std::string> ProjectDocument::flat_item_uuids_locked() const {
    return flat_item_uuids(doc_);
}

json ProjectDocument::to_json() const {
    ReadingHold lock(state_mutex_);
    return cue_model_to_json(project_name_, media_root_, cues_, mixer_channels_, item_routes_, mixer_routes_,
                             master_assignments_);
}

bool ProjectDocument::is_legacy_document(const json& document) const {
    return is_legacy_cue_document(document);
}

json ProjectDocument::upgrade_legacy_document(const json& document) const {
    return upgrade_legacy_cue_document(document, media_root().native());
}

}  // namespace tavrosen::core
