// Loading, adopting, saving and replacing the document; the crash-resume
// snapshot.
//
// Everything that reads a new document or touches the file system runs
// before the locks or with the state mutex free; the state mutex is held
// only to copy the live document and to swap in what was prepared.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/durable_file.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/audio_settings.h"
#include "core/document/client_document.h"
#include "core/document/json_depth.h"
#include "core/document/json_read.h"
#include "core/document/media_identity.h"
#include "core/document/media_path.h"
#include "core/document/one_shot_migration.h"
#include "core/document/project_file_kind.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "core/utc_time.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool something_at(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec) && !ec;
}

fs::path weakly_canonical_or_self(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

// "folder/text" as the media rule joins them; an absolute text stands alone.
fs::path join_to_folder(const std::string& folder, const std::string& text) {
    if (folder.empty() || text.front() == '/') return text;
    const char last = folder.back();
    return (last == '/' || last == '\\') ? folder + text : folder + '/' + text;
}

// Visits every audio item of "items" (with group children at any depth) and
// of "cartOnlyItems" (with its groups' children too). Tolerant reads: saving
// never fails on a mistyped member.
template <typename Visit>
void for_each_audio_item(json& document, Visit&& visit) {
    std::vector<json*> stack;
    for (const char* list : {"cartOnlyItems", "items"}) {
        auto it = document.find(list);
        if (it != document.end() && it->is_array()) stack.push_back(&*it);
    }
    while (!stack.empty()) {
        json& list = *stack.back();
        stack.pop_back();
        for (json& element : list) {
            if (!element.is_object()) continue;
            const std::string type = json_get_or(element, "type", "");
            if (type == "audio") {
                visit(element);
            } else if (type == "group") {
                auto children = element.find("children");
                if (children != element.end() && children->is_array()) stack.push_back(&*children);
            }
        }
    }
}

// The file's path relative to the canonical base when it lies inside it.
std::optional<std::string> relative_inside(const fs::path& file, const fs::path& canonical_base) {
    const fs::path relative = weakly_canonical_or_self(file).lexically_relative(canonical_base);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    std::string text = relative.generic_string();
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Media and waveform paths that name an existing file inside the document's
// folder become relative to it. A path whose file is not there now (a drive
// not mounted, say) is left exactly as it is, "mediaServerPath" included, so
// the item still finds its media once the file is back.
void relativize_media_paths(json& document) {
    const std::string base = json_get_or(document, "folderPath", "");
    if (base.empty()) return;
    const fs::path canonical_base = weakly_canonical_or_self(base);
    for_each_audio_item(document, [&](json& item) {
        const fs::path media = resolve_media_path(item, base);
        if (something_at(media)) {
            if (auto relative = relative_inside(media, canonical_base)) {
                item["mediaPath"] = std::move(*relative);
                item.erase("mediaServerPath");
            }
        }
        const std::string waveform = json_get_or(item, "waveformPath", "");
        if (!waveform.empty()) {
            // A relative waveform path names a file in the project folder.
            const fs::path file = join_to_folder(base, waveform);
            if (something_at(file)) {
                if (auto relative = relative_inside(file, canonical_base)) item["waveformPath"] = std::move(*relative);
            }
        }
    });
}

// Before a document moves to another folder: every relative media or
// waveform path whose file exists beside the old folder becomes absolute, so
// it still names the same file against the new one.
void anchor_relative_paths(json& document, const std::string& old_folder) {
    for_each_audio_item(document, [&](json& item) {
        for (const char* key : {"mediaPath", "waveformPath"}) {
            const std::string text = json_get_or(item, key, "");
            if (text.empty() || text.front() == '/') continue;
            const fs::path file = join_to_folder(old_folder, text);
            std::error_code ec;
            const fs::path absolute = fs::absolute(file, ec);
            if (!ec && something_at(file)) item[key] = absolute.lexically_normal().string();
        }
    });
}

// The path fields a save may rewrite, per audio item in walk order.
struct MediaText {
    std::string media_path;
    bool has_server_path = false;
    std::string server_path;
    std::string waveform_path;
    bool operator==(const MediaText&) const = default;
};

MediaText media_text(const json& item) {
    MediaText t;
    t.media_path = json_get_or(item, "mediaPath", "");
    if (auto it = item.find("mediaServerPath"); it != item.end()) {
        t.has_server_path = true;
        t.server_path = json_get_or(item, "mediaServerPath", "");
    }
    t.waveform_path = json_get_or(item, "waveformPath", "");
    return t;
}

std::vector<std::pair<std::string, MediaText>> media_texts(json& document) {
    std::vector<std::pair<std::string, MediaText>> out;
    for_each_audio_item(document, [&](json& item) { out.emplace_back(json_get_or(item, "uuid", ""), media_text(item)); });
    return out;
}

std::string rewrite_key(const std::string& uuid, const MediaText& t) {
    std::string key;
    key.reserve(uuid.size() + t.media_path.size() + t.server_path.size() + t.waveform_path.size() + 4);
    key.append(uuid).push_back('\0');
    key.append(t.media_path).push_back('\0');
    key.push_back(t.has_server_path ? '1' : '0');
    key.append(t.server_path).push_back('\0');
    key.append(t.waveform_path);
    return key;
}

std::string utc_now_text() {
    return project_file::unix_timestamp_to_iso(static_cast<std::int64_t>(std::time(nullptr)));
}

std::string parent_text(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path().string() : std::string();
}

// The whole of a regular file; a FIFO or device under the name cannot block
// the open.
std::optional<std::string> read_project_text(const fs::path& path, std::error_code& ec) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    ec = read_all(fd.get(), text);
    if (ec) return std::nullopt;
    return text;
}

// A value that is no client document, read in full as a server cue model
// (a legacy 1.x document upgraded first, the current media root standing in
// for a missing one). Nothing, logged, for a value nested too deeply; a
// mistyped member raises the JSON type error.
std::optional<CueModelDocument> read_model_document(const json& value, const std::string& current_media_root,
                                                    bool& legacy) {
    if (json_depth_exceeds(value, kMaxDocumentDepth)) {
        Logger::error("ProjectState::load_from_json: project document is nested deeper than {} levels",
                      kMaxDocumentDepth);
        return std::nullopt;
    }
    legacy = is_legacy_cue_document(value);
    if (!legacy) return read_cue_model_document(value);
    Logger::info("ProjectState: detected legacy 1.x document, upgrading.");
    return read_cue_model_document(upgrade_legacy_cue_document(value, current_media_root));
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return weakly_canonical_or_self(a) == weakly_canonical_or_self(b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading

bool ProjectState::load(const fs::path& path) {
    if (!project_file::is_native_project(path)) {
        Logger::error("ProjectState::load: native project path must use .vexor: '{}'", path.string());
        return false;
    }
    try {
        std::error_code ec;
        std::optional<std::string> text = read_project_text(path, ec);
        if (!text) {
            Logger::error("ProjectState::load: cannot open '{}'", path.string());
            return false;
        }
        json value = json::parse(*text);
        text.reset();
        const std::string folder = parent_text(path);
        if (!folder.empty() && value.is_object()) value["folderPath"] = folder;

        if (project_file::is_client_document(value)) {
            // Before adoption, so the mirror starts from the paths that stay.
            relativize_media_paths(value);
            project_file::PreparedDocument prepared;
            std::string error;
            if (!project_file::prepare_client_document(std::move(value), std::nullopt, prepared, error)) {
                Logger::error("ProjectState::load_from_json: {}", error);
                return false;
            }
            adopt_document(&prepared, nullptr, &path, false);
        } else {
            bool legacy = false;
            std::optional<CueModelDocument> model = read_model_document(value, media_root().string(), legacy);
            if (!model) return false;
            // What a save of the client document would destroy; an empty
            // model ({} as a new file) loses nothing.
            const bool foreign = legacy || !model->cues.empty() || !model->mixer_channels.empty() ||
                                 !model->item_routes.empty() || !model->mixer_routes.empty() ||
                                 !model->master_assignments.empty();
            adopt_document(nullptr, &*model, &path, foreign);
        }
        return true;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::load failed: {}", e.what());
        return false;
    }
}

bool ProjectState::load_from_json(const json& document) {
    if (project_file::is_client_document(document)) {
        project_file::PreparedDocument prepared;
        std::string error;
        if (!project_file::prepare_client_document(document, std::nullopt, prepared, error)) {
            Logger::error("ProjectState::load_from_json: {}", error);
            return false;
        }
        adopt_document(&prepared, nullptr, nullptr, false);
        return true;
    }
    bool legacy = false;
    std::optional<CueModelDocument> model = read_model_document(document, media_root().string(), legacy);
    if (!model) return false;
    adopt_document(nullptr, &*model, nullptr, false);
    return true;
}

void ProjectState::adopt_document(project_file::PreparedDocument* client, CueModelDocument* model,
                                  const fs::path* project_file, bool project_file_foreign) {
    std::lock_guard document(doc_mutex_);
    join_background_mirror();
    std::lock_guard transport(transport_mutex_);
    show_.clear();
    release_device_routings();

    if (client != nullptr) {
        if (client->migrated_legacy_cart) Logger::info("ProjectState: migrated legacy Cart data to One Shots.");
        if (client->repair.repaired) {
            Logger::warn("ProjectState::load_from_json: project repaired ({} issue(s)).", client->repair.issues.size());
            for (const std::string& issue : client->repair.issues) Logger::warn("  - {}", issue);
        }
    }

    // Every cue of the previous project goes: those of its items and those
    // of its cue model alike.
    std::vector<audio::CueId> previous;
    {
        StateLock lock(state_mutex_);
        previous = project_cue_ids_locked();
        item_cue_ids_.clear();
        loader_.failures_locked().clear();
        cues_.clear();
        mixer_channels_.clear();
        item_routes_.clear();
        mixer_routes_.clear();
        master_assignments_.clear();
        ++doc_generation_;
        if (client != nullptr) {
            doc_ = std::move(client->document);
            project_name_ = json_get_or(doc_, "name", "Untitled");
            update_media_root_from_folder_locked();
            last_repair_ = std::move(client->repair);
        } else {
            doc_ = core::default_empty_document();
            project_name_ = model->project_name.empty() ? std::string("Untitled") : model->project_name;
            if (auto root = model->effective_media_root()) media_root_ = std::move(*root);
            cues_ = std::move(model->cues);
            mixer_channels_ = std::move(model->mixer_channels);
            item_routes_ = std::move(model->item_routes);
            mixer_routes_ = std::move(model->mixer_routes);
            master_assignments_ = std::move(model->master_assignments);
        }
        if (project_file != nullptr) {
            // Within the same hold: a second load cannot pair its document with this path.
            project_file_path_ = *project_file;
            project_file_foreign_ = project_file_foreign;
            if (const std::string folder = parent_text(*project_file); !folder.empty()) doc_["folderPath"] = folder;
        }
    }
    // Before the new cues load: a cue model read again carries the same ids.
    for (const audio::CueId& id : previous) engine_.unload_cue(id);
    // An arm of the previous show is none in this one.
    disarm_if_gone();

    if (client != nullptr) {
        start_async_mirror();
        arm_first_item_on_open();
        return;
    }
    json settings;
    {
        std::lock_guard lock(state_mutex_);
        settings = settings_of(doc_);
    }
    try {
        apply_audio_settings(engine_, settings);
    } catch (const std::exception& e) {
        Logger::warn("ProjectState: audio settings not applied: {}", e.what());
    }
    StateLock lock(state_mutex_);
    apply_to_engine_locked(lock);
}

void ProjectState::join_background_mirror() {
    std::lock_guard mirror(mirror_mutex_);
    if (mirror_thread_.joinable()) mirror_thread_.join();
}

project_file::DocumentRepair ProjectState::consume_repair_info() {
    std::lock_guard lock(state_mutex_);
    return std::exchange(last_repair_, project_file::DocumentRepair{});
}

project_file::DocumentRepair ProjectState::repair_project() {
    std::lock_guard lock(state_mutex_);
    json copy = doc_;
    project_file::DocumentRepair report = project_file::repair_client_document(copy);
    if (report.repaired) {
        doc_ = std::move(copy);
        Logger::info("ProjectState::repair_project: {} issue(s) repaired.", report.issues.size());
    }
    return report;
}

// ---------------------------------------------------------------------------
// Saving

bool ProjectState::save(const fs::path& path, const json* document, fs::path* saved_path) {
    std::lock_guard save_lock(save_mutex_);
    if (saved_path != nullptr) saved_path->clear();

    const fs::path target = path.empty() ? project_file_path() : path;
    if (!project_file::is_native_project(target)) {
        Logger::error("ProjectState::save: project path must use .vexor: '{}'", target.string());
        return false;
    }
    if (save_needs_new_path(target)) {
        Logger::error("ProjectState::save: '{}' holds a server cue model or legacy document that saving would "
                      "replace by the client document; save to a new .vexor path instead",
                      target.string());
        return false;
    }
    if (document != nullptr && !replace_full_document(*document)) return false;

    const fs::path temporary = target.string() + ".tmp";
    try {
        const std::string folder = parent_text(target);
        json copy;
        {
            std::lock_guard lock(state_mutex_);
            copy = doc_;
        }
        const std::string old_folder = json_get_or(copy, "folderPath", "");
        const bool moves = old_folder != folder;
        std::vector<std::pair<std::string, MediaText>> before;
        if (moves) {
            before = media_texts(copy);
            anchor_relative_paths(copy, old_folder);
        }
        copy["lastModified"] = utc_now_text();
        copy["folderPath"] = folder;
        relativize_media_paths(copy);
        // Invalid UTF-8 throws here, before any file exists.
        const std::string text = copy.dump(2, ' ', false, json::error_handler_t::strict);

        const durable_file::Result replaced =
            durable_file::replace(target, temporary.filename().string(), text);
        if (replaced.failed == durable_file::Step::Create) {
            Logger::error("ProjectState::save: cannot open '{}' for writing", temporary.string());
            return false;
        }
        if (replaced.failed == durable_file::Step::Rename) {
            Logger::error("ProjectState::save: rename '{}' -> '{}' failed: {} \u2014 previous file left untouched",
                          temporary.string(), target.string(), std::strerror(replaced.error));
            return false;
        }
        if (!replaced.ok()) {
            Logger::error("ProjectState::save: failed writing '{}' \u2014 previous file left untouched",
                          temporary.string());
            return false;
        }
        if (replaced.folder_error != 0)
            Logger::warn("ProjectState::save: could not sync the folder of '{}': {}", target.string(),
                         replaced.folder_error_code().message());

        if (!moves) {
            std::lock_guard lock(state_mutex_);
            project_file_path_ = target;
            project_file_foreign_ = false;
            doc_["folderPath"] = folder;
            update_media_root_from_folder_locked();
        } else {
            // The live items take the paths written, which name their files
            // from the new folder. No mirror may compare media fields while
            // they change.
            std::unordered_map<std::string, MediaText> written;
            const auto after = media_texts(copy);
            for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
                written.try_emplace(rewrite_key(before[i].first, before[i].second), after[i].second);
            std::lock_guard doc(doc_mutex_);
            join_background_mirror();
            std::lock_guard transport(transport_mutex_);
            std::lock_guard lock(state_mutex_);
            for_each_audio_item(doc_, [&](json& item) {
                auto it = written.find(rewrite_key(json_get_or(item, "uuid", ""), media_text(item)));
                if (it == written.end()) return;
                const MediaText& t = it->second;
                if (!t.media_path.empty()) item["mediaPath"] = t.media_path;
                if (t.has_server_path) item["mediaServerPath"] = t.server_path;
                else item.erase("mediaServerPath");
                if (!t.waveform_path.empty()) item["waveformPath"] = t.waveform_path;
            });
            project_file_path_ = target;
            project_file_foreign_ = false;
            doc_["folderPath"] = folder;
            update_media_root_from_folder_locked();
        }
        if (saved_path != nullptr) *saved_path = target;
        return true;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::save failed: {}", e.what());
        return false;
    }
}

bool ProjectState::save_needs_new_path(const fs::path& path) const {
    fs::path open_file;
    {
        std::lock_guard lock(state_mutex_);
        if (!project_file_foreign_) return false;
        open_file = project_file_path_;
    }
    // The open file holds what was loaded, not the client document in memory.
    return same_file(path.empty() ? open_file : path, open_file);
}

// ---------------------------------------------------------------------------
// Replacing the document

// By value: a caller that moves its document in keeps one copy of a large
// show in memory, not two.
bool ProjectState::replace_full_document(json copy) {
    if (!copy.is_object()) return false;
    // Copies and prints recurse: a value nested this deep would overflow a stack.
    if (json_depth_exceeds(copy, kMaxDocumentDepth)) {
        Logger::warn("ProjectState::replace_full_document: refused a document nested deeper than {} levels",
                     kMaxDocumentDepth);
        return false;
    }
    if (migrate_legacy_cart_to_one_shots(copy)) Logger::info("ProjectState: migrated legacy Cart data to One Shots.");

    // Resolving a media path asks the file system: both sides are resolved
    // outside the state mutex, the old one from the document swapped out.
    const auto identities = [](const json& d) {
        std::unordered_map<std::string, fs::path> out;
        const std::string folder = json_get_or(d, "folderPath", "");
        ProjectState::for_each_item(d, [&](const json& item, const std::string&) {
            if (json_get_or(item, "type", "") != "audio") return;
            const std::string uuid = json_get_or(item, "uuid", "");
            if (!uuid.empty()) out.try_emplace(uuid, resolve_media_path(item, folder));
        });
        return out;
    };
    const auto new_media = identities(copy);

    std::lock_guard doc(doc_mutex_);
    std::unordered_set<std::string> changed;
    json previous;
    {
        std::unique_lock transport(transport_mutex_);
        {
            std::lock_guard lock(state_mutex_);
            previous = std::exchange(doc_, std::move(copy));
            ++doc_generation_;
            if (!doc_.contains("settings")) doc_["settings"] = default_device_settings();
            if (!doc_.contains("theme")) doc_["theme"] = default_theme();
            project_name_ = json_get_or(doc_, "name", "Untitled");
            update_media_root_from_folder_locked();
        }
        for (const auto& [uuid, media] : identities(previous)) {
            auto now = new_media.find(uuid);
            if (now == new_media.end() || !detail::same_media_identity(media, now->second)) changed.insert(uuid);
        }
        // Their records, fence entries and duck claims go; the others keep theirs.
        for (const std::string& uuid : changed) drop_item_playback(uuid);
        disarm_if_gone();
    }
    start_async_mirror();
    apply_ltc_device_routing();
    return true;
}

// ---------------------------------------------------------------------------
// Crash-resume

ProjectState::PlaybackSnapshot ProjectState::current_playback_snapshot() const {
    std::lock_guard lock(state_mutex_);
    PlaybackSnapshot snapshot;
    snapshot.project_file = project_file_path_.string();
    for (const auto& [uuid, cue_id] : item_cue_ids_) {
        const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
        if (!cue) continue;
        const audio::TransportState state = cue->transport_state();
        if (state != audio::TransportState::Playing && state != audio::TransportState::FadingIn) continue;
        snapshot.item_uuid = uuid;
        snapshot.position_sec = cue->stats().position_seconds;
        break;
    }
    return snapshot;
}

}  // namespace tavrosen::core
