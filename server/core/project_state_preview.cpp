// The facade's side of the preview: what a start needs of the document,
// read under the state mutex; the Preview does the rest under its own lock.
#include <utility>

#include "core/document/client_document.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"
#include "core/project_state.h"

namespace tavrosen::core {

using nlohmann::json;

bool ProjectState::start_preview(const std::string& item_uuid) {
    return preview_.start(item_uuid, [&] {
        Preview::Source source;
        std::lock_guard lock(state_mutex_);
        const std::string folder = json_get_or(doc_, "folderPath", "");
        for_each_item(doc_, [&](const json& item, const std::string&) {
            if (json_get_or(item, "uuid", "") != item_uuid) return true;
            std::filesystem::path path = resolve_media_path(item, folder);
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
    });
}

bool ProjectState::stop_preview() { return preview_.stop(); }

audio::CueId ProjectState::current_preview_cue_id() const { return preview_.cue(); }

std::string ProjectState::current_preview_item_uuid() const { return preview_.item_uuid(); }

}  // namespace tavrosen::core
