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

ProjectDocument::ProjectDocument(audio::AudioEngine& engine, ShowData& data, Host& host)
    : engine_(engine), data_(data), host_(host) {}

// Destroying a std::thread that is still joinable ends the process, so the pass is joined before
// the members go.
ProjectDocument::~ProjectDocument() { join_background_mirror(); }

// Returns a copy, so the result does not refer into the show data once the reading ends with this
// statement.
fs::path ProjectDocument::media_root() const { return data_.read().project().media_root; }

fs::path ProjectDocument::project_file_path() const { return data_.read().project().file; }

void ProjectDocument::set_media_root(fs::path path) { data_.write().project().media_root = std::move(path); }

void ProjectDocument::set_project_file_path(fs::path path) { data_.write().project().file = std::move(path); }

// Works through the caller's Writing, so the new root and the document it comes from belong to the
// same write. When the document yields no root, the present one stays.
void ProjectDocument::update_media_root_from_folder(Writing& show) {
    if (auto root = media_root_for_folder(show.document())) show.project().media_root = std::move(*root);
}

std::optional<fs::path> ProjectDocument::resolve_item_path(const std::string& uuid) const {
    return find_item_media_path(data_.read().document(), uuid);
}

std::string ProjectDocument::item_uuid_by_index(const std::vector<int>& index_path) const {
    return resolve_index_path(data_.read().document(), index_path);
}

PreviewSource ProjectDocument::preview_source(const std::string& item_uuid) const {
    PreviewSource source;
    // Kept to the end of the method, so that the media path, the points and the device setting
    // come from one reading.
    const ShowData::Reading show = data_.read();
    const json& document = show.document();
    const std::string folder = json_get_or(document, "folderPath", "");
    // Returning true goes on to the next item, false ends the walk. If no item matches, the media
    // stays empty and the points 0, but the device is still filled in below.
    for_each_item(document, [&](const json& item, const std::string&) {
        if (json_string_or_empty(item, "uuid") != item_uuid) return true;
        fs::path path = resolve_media_path(item, folder);
        if (path.empty()) return true;  // a later item of that uuid may have one
        source.media = std::move(path);
        // Points and loop are read only once a file was found, so they belong to the item that
        // supplied it, not to an earlier one of the same uuid.
        source.in_sec = json_get_or(item, "inPoint", 0.0);
        source.out_sec = json_get_or(item, "outPoint", 0.0);
        if (auto behaviour = item.find("endBehavior"); behaviour != item.end() && behaviour->is_object())
            source.loop = json_get_or(*behaviour, "action", "") == "loop";
        return false;
    });
    source.device = settings_string(document, "previewDevice");
    return source;
}

json ProjectDocument::to_json() const {
    // One reading covers name, media root and cue model, so the result does not mix two states of
    // the show.
    const ShowData::Reading show = data_.read();
    const ShowData::CueModel& model = show.cue_model();
    return cue_model_to_json(show.project().name, show.project().media_root, model.cues, model.mixer_channels,
                             model.item_routes, model.mixer_routes, model.master_assignments);
}

bool ProjectDocument::is_legacy_document(const json& document) const {
    return is_legacy_cue_document(document);
}

json ProjectDocument::upgrade_legacy_document(const json& document) const {
    // The media root is a temporary copy that native() refers into; it lasts until the call has
    // returned.
    return upgrade_legacy_cue_document(document, media_root().native());
}

}  // namespace tavrosen::core
