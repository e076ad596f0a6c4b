// Loading, adopting, saving and replacing the document; the crash-resume
// snapshot.
//
// Everything that reads a new document or touches the file system runs
// before the locks or with the state mutex free; the state mutex is held
// only to swap in what was prepared. A save prints the live document itself
// with the state mutex free while it holds a pin, which the edits wait for.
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
#include "base/regular_file.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/audio_settings.h"
#include "core/document/client_document.h"
#include "core/document/document_text.h"
#include "core/document/item_uuid_index.h"
#include "core/document/json_depth.h"
#include "core/document/json_read.h"
#include "core/document/media_identity.h"
#include "core/document/media_path.h"
#include "core/document/one_shot_migration.h"
#include "core/document/show_size_scan.h"
#include "core/document/project_file_kind.h"
#include "core/document/project_document.h"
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

// The file's path relative to the canonical base when it lies inside it;
// the file by its canonical path.
std::optional<std::string> relative_inside(const fs::path& canonical_file, const fs::path& canonical_base) {
    std::string text;
    // Both canonical: a file inside the base is the base's text, a slash and
    // the rest, which is its relative path as it stands.
    const std::string& file = canonical_file.native();
    const std::string& base = canonical_base.native();
    if (!base.empty() && base.back() != '/' && file.size() > base.size() + 1 && file.compare(0, base.size(), base) == 0 &&
        file[base.size()] == '/') {
        text.assign(file, base.size() + 1);
    }
    // A path the file system could not make canonical may hold dots or
    // doubled slashes, which the lexical rule resolves.
    if (text.empty() || text.front() == '.' || text.find("/.") != std::string::npos ||
        text.find("//") != std::string::npos) {
        text.clear();
        const fs::path relative = canonical_file.lexically_relative(canonical_base);
        if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
        text = relative.generic_string();
    }
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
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

// Media and waveform paths that name an existing file inside the document's
// folder become relative to it. A path whose file is not there now (a drive
// not mounted, say) is left exactly as it is, "mediaServerPath" included, so
// the item still finds its media once the file is back.
//
// A save moving the document to another folder first makes every relative
// media or waveform path whose file exists beside the old folder absolute,
// so that it still names the same file against the new one.
// What a rewrite asks of the file system, one lstat a file in the common
// case: whether something is there (as fs::exists: through a link) and its
// canonical path (as weakly_canonical), that of a file that is no link being
// its folder's, found once a folder, with its name.
class FileLookups {
public:
    bool exists(const std::string& path) {
        const Probe& probe = probe_of(path);
        return probe.exists;
    }
    // Of a path exists() found.
    fs::path canonical(const std::string& path) {
        const Probe& probe = probe_of(path);
        const std::size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
        // A link, a name of dots, or no folder to the name: asked whole.
        if (probe.link || slash == std::string::npos || slash == 0 || name.empty() || name == "." || name == ".." ||
            path[slash - 1] == '/')
            return weakly_canonical_or_self(path);
        const std::string_view folder_text = std::string_view(path).substr(0, slash);
        auto folder = folders_.find(folder_text);
        if (folder == folders_.end())
            folder = folders_.emplace(std::string(folder_text), weakly_canonical_or_self(fs::path(folder_text))).first;
        fs::path out = folder->second;
        out /= name;
        return out;
    }

private:
    struct Probe {
        bool exists = false;
        bool link = false;
    };
    // A path is probed once for both questions: the last one is kept.
    const Probe& probe_of(const std::string& path) {
        if (path == last_path_) return last_;
        last_path_ = path;
        last_ = Probe{};
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            last_.link = S_ISLNK(st.st_mode);
            last_.exists = !last_.link || something_at(path);
        }
        return last_;
    }

    std::string last_path_;
    Probe last_;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, fs::path, Hash, std::equal_to<>> folders_;
};

struct PathRewrite {
    std::string old_folder;  // the folder the paths were written against
    bool anchor = false;     // the document moves away from it
    std::string base;        // the folder they are made relative to; "" for none
    fs::path canonical_base;

    FileLookups files;

    PathRewrite(std::string from, std::string to) : old_folder(std::move(from)), base(std::move(to)) {
        anchor = old_folder != base;
        if (!base.empty()) canonical_base = weakly_canonical_or_self(base);
    }

    // The item's path fields after the rewrite; nothing when they stay.
    std::optional<MediaText> apply(const json& item) {
        const MediaText before = media_text(item);
        MediaText after = before;
        bool media_set = false, waveform_set = false, server_erased = false;
        if (anchor) {
            const auto anchored = [&](std::string& text, bool& set) {
                if (text.empty() || text.front() == '/') return;
                const fs::path file = join_to_folder(old_folder, text);
                std::error_code ec;
                const fs::path absolute = fs::absolute(file, ec);
                if (ec || !files.exists(file.native())) return;
                text = absolute.lexically_normal().string();
                set = true;
            };
            anchored(after.media_path, media_set);
            anchored(after.waveform_path, waveform_set);
        }
        if (!base.empty()) {
            const auto exists = [this](const std::string& path) { return files.exists(path); };
            const std::string media = resolve_media_text(after.media_path, after.server_path, base, exists).native();
            if (!media.empty() && files.exists(media)) {
                if (auto relative = relative_inside(files.canonical(media), canonical_base)) {
                    after.media_path = std::move(*relative);
                    media_set = server_erased = true;
                }
            }
            if (!after.waveform_path.empty()) {
                // A relative waveform path names a file in the project folder.
                const std::string file = join_to_folder(base, after.waveform_path).native();
                if (files.exists(file)) {
                    if (auto relative = relative_inside(files.canonical(file), canonical_base)) {
                        after.waveform_path = std::move(*relative);
                        waveform_set = true;
                    }
                }
            }
        }
        const bool changed = (media_set && !holds_string(item, "mediaPath", after.media_path)) ||
                             (server_erased && item.contains("mediaServerPath")) ||
                             (waveform_set && !holds_string(item, "waveformPath", after.waveform_path));
        if (!changed) return std::nullopt;
        if (server_erased) {
            after.has_server_path = false;
            after.server_path.clear();
        }
        // What the fields read once written: a field not set keeps its text.
        return after;
    }

    static bool holds_string(const json& item, const char* key, const std::string& text) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == text;
    }
};

void write_media_text(json& item, const MediaText& before, const MediaText& after) {
    if (after.media_path != before.media_path) item["mediaPath"] = after.media_path;
    if (!after.has_server_path && before.has_server_path) item.erase("mediaServerPath");
    if (after.waveform_path != before.waveform_path) item["waveformPath"] = after.waveform_path;
}

// The rewrite in place, for a document read from its file.
void relativize_media_paths(json& document) {
    const std::string base = json_get_or(document, "folderPath", "");
    if (base.empty()) return;
    PathRewrite rewrite(base, base);
    for_each_audio_item(document, [&](json& item) {
        if (auto after = rewrite.apply(item)) write_media_text(item, media_text(item), *after);
    });
}

// The rewrite as a print of the document shows it, which stays as it is:
// every audio item it changes (of "items" and "cartOnlyItems", with group
// children at any depth) is printed rewritten. For a document that moves,
// written receives what each changed item's fields read before (keyed by
// rewrite_key) and after.
void collect_path_edits(const json& document, PathRewrite& rewrite, DocumentTextEdits& edits,
                        std::unordered_map<std::string, MediaText>* written);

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

void collect_path_edits(const json& document, PathRewrite& rewrite, DocumentTextEdits& edits,
                        std::unordered_map<std::string, MediaText>* written) {
    for (const char* list : {"items", "cartOnlyItems"}) {
        auto it = document.find(list);
        if (it == document.end() || !it->is_array()) continue;
        // The frames are the path from the document down to the list being
        // walked: each list with the group that holds it (none at the top).
        walk_item_arrays(*it, [&](const json& element, const std::vector<ItemFrame<const json>>& frames) {
            const std::string type = json_get_or(element, "type", "");
            if (type == "group") {
                auto children = element.find("children");
                return WalkOn<const json>::into(children != element.end() ? &*children : nullptr);
            }
            if (type != "audio") return WalkOn<const json>::next();
            std::optional<MediaText> after = rewrite.apply(element);
            if (!after) return WalkOn<const json>::next();
            const MediaText before = media_text(element);
            json printed = element;
            write_media_text(printed, before, *after);
            edits.replaced.emplace(&element, std::move(printed));
            for (const ItemFrame<const json>& frame : frames) {
                edits.holders.insert(frame.list);
                if (frame.group != nullptr) edits.holders.insert(frame.group);
            }
            if (written != nullptr)
                written->try_emplace(rewrite_key(json_get_or(element, "uuid", ""), before), std::move(*after));
            return WalkOn<const json>::next();
        });
    }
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
    std::string text;
    ec = util::read_regular_file(path, text);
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

// ---------------------------------------------------------------------------
// Loading

// The engine would open a media path only up to a NUL: such a show is
// refused whole, before anything changes.
void refuse_unnameable_media(const json& document, const char* where) {
    std::optional<std::string> refused = document_media_path_refusal(document);
    if (!refused) return;
    Logger::error("{}: refused: {}", where, *refused);
    throw MediaPathRefused(*refused);
}

// Whether a prepared show is larger than the server takes: then it is
// logged and refused, its media untouched.
bool refused_for_size(const ShowSize& size, const char* where, std::string* refusal) {
    std::optional<std::string> reason = show_size_refusal(size);
    if (!reason) return false;
    Logger::warn("{}: refused: {}", where, *reason);
    if (refusal != nullptr) *refusal = std::move(*reason);
    return true;
}

}  // namespace

bool ProjectDocument::load(const fs::path& path, std::string* refusal) {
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
        // A file of far more items than the server takes is refused from
        // its text: its value would take gigabytes.
        if (refused_for_size(show_size_of_text(*text), "ProjectState::load", refusal)) return false;
        json value = json::parse(*text);
        text.reset();
        const std::string folder = parent_text(path);
        if (!folder.empty() && value.is_object()) value["folderPath"] = folder;

        if (project_file::is_client_document(value)) {
            refuse_unnameable_media(value, "ProjectState::load");
            // Before adoption, so the mirror starts from the paths that stay.
            relativize_media_paths(value);
            project_file::PreparedDocument prepared;
            std::string error;
            if (!project_file::prepare_client_document(std::move(value), std::nullopt, prepared, error)) {
                Logger::error("ProjectState::load_from_json: {}", error);
                return false;
            }
            if (refused_for_size(core::show_size(prepared.document), "ProjectState::load", refusal)) return false;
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
    } catch (const MediaPathRefused&) {
        throw;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::load failed: {}", e.what());
        return false;
    }
}

bool ProjectDocument::load_from_json(const json& document, std::string* refusal) {
    if (project_file::is_client_document(document)) {
        refuse_unnameable_media(document, "ProjectState::load_from_json");
        project_file::PreparedDocument prepared;
        std::string error;
        if (!project_file::prepare_client_document(document, std::nullopt, prepared, error)) {
            Logger::error("ProjectState::load_from_json: {}", error);
            return false;
        }
        if (refused_for_size(core::show_size(prepared.document), "ProjectState::load_from_json", refusal)) return false;
        adopt_document(&prepared, nullptr, nullptr, false);
        return true;
    }
    bool legacy = false;
    std::optional<CueModelDocument> model = read_model_document(document, media_root().string(), legacy);
    if (!model) return false;
    adopt_document(nullptr, &*model, nullptr, false);
    return true;
}

void ProjectDocument::adopt_document(project_file::PreparedDocument* client, CueModelDocument* model,
                                  const fs::path* project_file, bool project_file_foreign) {
    // Not while a save prints the show it replaces into that show's file.
    std::lock_guard save_lock(save_mutex_);
    std::lock_guard document(doc_mutex_);
    join_background_mirror();
    std::lock_guard transport(host_.transport());
    host_.clear_show();
    release_device_routings();

    if (client != nullptr) {
        if (client->migrated_legacy_cart) Logger::info("ProjectState: migrated legacy Cart data to One Shots.");
        if (client->repair.repaired) {
            Logger::warn("ProjectState::load_from_json: project repaired ({} issue(s)).", client->repair.issues.size());
            for (const std::string& issue : client->repair.issues) Logger::warn("  - {}", issue);
        }
    }

    // Every cue of the previous project goes: those of its items and those
    // of its cue model alike. What the previous project held is freed after
    // the state mutex is released.
    ItemUuidIndex uuids = client != nullptr ? ItemUuidIndex::of_document(client->document) : ItemUuidIndex{};
    std::vector<audio::CueId> previous;
    json previous_document;
    CueMetaMap previous_cues;
    std::unordered_map<std::string, audio::CueId> previous_bindings;
    LoadFailureMap previous_failures;
    Host::OperatorReset operator_before;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        // The new show starts with an operator state of its own, as after a
        // close: a copy of the same show must not go on from where the old
        // one's arm stood.
        operator_before = host_.reset_operator_locked();
        previous = project_cue_ids_locked();
        previous_bindings.swap(item_cue_ids_);
        previous_failures = host_.replace_load_failures_locked({});
        previous_cues.swap(cues_);
        mixer_channels_.clear();
        item_routes_.clear();
        mixer_routes_.clear();
        master_assignments_.clear();
        ++doc_generation_;
        previous_document = std::exchange(doc_, json());
        item_uuids_ = std::move(uuids);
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
    engine_.unload_cues(previous);
    host_.announce_fresh_operator_state(operator_before);
    if (client != nullptr) {
        start_async_mirror();
        host_.arm_first_item_on_open();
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

void ProjectDocument::await_unpinned_document_locked(StateLock& lock) {
    document_unpinned_.wait(lock, [this] { return document_pins_ == 0; });
    ++document_changes_;
}

void ProjectDocument::read_pinned_document(StateLock& lock, const std::function<void(const json&)>& read) {
    ++document_pins_;
    lock.unlock();
    const auto unpin = [&] {
        lock.lock();
        if (--document_pins_ == 0) document_unpinned_.notify_all();
    };
    try {
        read(doc_);
    } catch (...) {
        unpin();
        throw;
    }
    unpin();
}

void ProjectDocument::join_background_mirror() {
    std::lock_guard mirror(mirror_mutex_);
    if (mirror_thread_.joinable()) mirror_thread_.join();
}

project_file::DocumentRepair ProjectDocument::consume_repair_info() {
    std::lock_guard lock(state_mutex_);
    return std::exchange(last_repair_, project_file::DocumentRepair{});
}

project_file::DocumentRepair ProjectDocument::repair_project() {
    StateLock lock(state_mutex_);
    await_unpinned_document_locked(lock);
    json copy = doc_;
    project_file::DocumentRepair report = project_file::repair_client_document(copy);
    if (report.repaired) {
        doc_ = std::move(copy);
        item_uuids_ = ItemUuidIndex::of_document(doc_);
        Logger::info("ProjectState::repair_project: {} issue(s) repaired.", report.issues.size());
    }
    return report;
}

// ---------------------------------------------------------------------------
// Saving

ProjectDocument::SaveResult ProjectDocument::save(const fs::path& path, const json* document, fs::path* saved_path,
                                                  std::string* refusal) {
    std::lock_guard save_lock(save_mutex_);
    if (saved_path != nullptr) saved_path->clear();

    const fs::path target = path.empty() ? project_file_path() : path;
    if (target.empty()) {
        Logger::warn("ProjectState::save: no project file path set");
        return SaveResult::NoProjectFile;
    }
    if (!project_file::is_native_project(target)) {
        Logger::error("ProjectState::save: project path must use .vexor: '{}'", target.string());
        return SaveResult::Failed;
    }
    if (save_needs_new_path(target)) {
        Logger::error("ProjectState::save: '{}' holds a server cue model or legacy document that saving would "
                      "replace by the client document; save to a new .vexor path instead",
                      target.string());
        return SaveResult::Failed;
    }
    if (document != nullptr && !replace_full_document(*document, refusal)) return SaveResult::Failed;

    const fs::path temporary = target.string() + ".tmp";
    try {
        const std::string folder = parent_text(target);
        // The live document is printed as it stands, pinned: edits wait for
        // the pin to go, readers read along.
        std::string old_folder;
        {
            std::lock_guard lock(state_mutex_);
            ++document_pins_;
            old_folder = json_get_or(doc_, "folderPath", "");
        }
        const bool moves = old_folder != folder;
        std::unordered_map<std::string, MediaText> written;
        std::string text;
        {
            const auto unpin = [this] {
                {
                    std::lock_guard lock(state_mutex_);
                    --document_pins_;
                }
                document_unpinned_.notify_all();
            };
            struct Unpin {
                const decltype(unpin)& run;
                ~Unpin() { run(); }
            } pinned{unpin};
            DocumentTextEdits edits;
            edits.members.emplace("lastModified", utc_now_text());
            edits.members.emplace("folderPath", folder);
            PathRewrite rewrite(old_folder, folder);
            collect_path_edits(doc_, rewrite, edits, moves ? &written : nullptr);
            text.reserve(save_size_hint_);
            // Invalid UTF-8 throws here, before any file exists.
            append_document_text(doc_, edits, text);
        }
        // Room for the next save of a document that grows a little.
        save_size_hint_ = text.size() + text.size() / 8;

        const durable_file::Result replaced =
            durable_file::replace(target, temporary.filename().string(), text);
        if (replaced.failed == durable_file::Step::Create) {
            Logger::error("ProjectState::save: cannot open '{}' for writing", temporary.string());
            return SaveResult::Failed;
        }
        if (replaced.failed == durable_file::Step::Rename) {
            Logger::error("ProjectState::save: rename '{}' -> '{}' failed: {} \u2014 previous file left untouched",
                          temporary.string(), target.string(), std::strerror(replaced.error));
            return SaveResult::Failed;
        }
        if (!replaced.ok()) {
            Logger::error("ProjectState::save: failed writing '{}' \u2014 previous file left untouched",
                          temporary.string());
            return SaveResult::Failed;
        }
        if (replaced.folder_error != 0)
            Logger::warn("ProjectState::save: could not sync the folder of '{}': {}", target.string(),
                         replaced.folder_error_code().message());

        if (!moves) {
            StateLock lock(state_mutex_);
            await_unpinned_document_locked(lock);
            project_file_path_ = target;
            project_file_foreign_ = false;
            doc_["folderPath"] = folder;
            update_media_root_from_folder_locked();
        } else {
            // The live items take the paths written, which name their files
            // from the new folder. No mirror may compare media fields while
            // they change.
            std::lock_guard doc(doc_mutex_);
            join_background_mirror();
            std::lock_guard transport(host_.transport());
            StateLock lock(state_mutex_);
            await_unpinned_document_locked(lock);
            if (!written.empty()) {
                for_each_audio_item(doc_, [&](json& item) {
                    const MediaText before = media_text(item);
                    auto it = written.find(rewrite_key(json_get_or(item, "uuid", ""), before));
                    if (it != written.end()) write_media_text(item, before, it->second);
                });
            }
            project_file_path_ = target;
            project_file_foreign_ = false;
            doc_["folderPath"] = folder;
            update_media_root_from_folder_locked();
        }
        if (saved_path != nullptr) *saved_path = target;
        return SaveResult::Saved;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::save failed: {}", e.what());
        return SaveResult::Failed;
    }
}

bool ProjectDocument::save_needs_new_path(const fs::path& path) const {
    fs::path open_file;
    {
        ReadingHold lock(state_mutex_);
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
bool ProjectDocument::replace_full_document(json copy, std::string* refusal) {
    if (!copy.is_object()) return false;
    // Copies and prints recurse: a value nested this deep would overflow a stack.
    if (json_depth_exceeds(copy, kMaxDocumentDepth)) {
        Logger::warn("ProjectState::replace_full_document: refused a document nested deeper than {} levels",
                     kMaxDocumentDepth);
        return false;
    }
    if (migrate_legacy_cart_to_one_shots(copy)) Logger::info("ProjectState: migrated legacy Cart data to One Shots.");
    if (refused_for_size(core::show_size(copy), "ProjectState::replace_full_document", refusal)) return false;

    // Resolving a media path asks the file system: both sides are resolved
    // outside the state mutex, the old one from the document swapped out.
    const auto identities = [](const json& d) {
        std::unordered_map<std::string, fs::path> out;
        const std::string folder = json_get_or(d, "folderPath", "");
        for_each_item(d, [&](const json& item, const std::string&) {
            if (json_get_or(item, "type", "") != "audio") return;
            const std::string uuid = json_get_or(item, "uuid", "");
            if (!uuid.empty()) out.try_emplace(uuid, resolve_media_path(item, folder));
        });
        return out;
    };
    const auto new_media = identities(copy);
    ItemUuidIndex uuids = ItemUuidIndex::of_document(copy);

    std::lock_guard doc(doc_mutex_);
    std::unordered_set<std::string> changed;
    json previous;
    {
        std::unique_lock transport(host_.transport());
        {
            StateLock lock(state_mutex_);
            await_unpinned_document_locked(lock);
            previous = std::exchange(doc_, std::move(copy));
            item_uuids_ = std::move(uuids);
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
        for (const std::string& uuid : changed) host_.drop_item_playback(uuid);
        host_.disarm_if_gone();
    }
    start_async_mirror();
    apply_ltc_device_routing();
    return true;
}

ShowSize ProjectDocument::show_size() const {
    ReadingHold lock(state_mutex_);
    return core::show_size(doc_);
}

// ---------------------------------------------------------------------------
// Crash-resume

ProjectDocument::PlaybackSnapshot ProjectDocument::current_playback_snapshot() const {
    ReadingHold lock(state_mutex_);
    PlaybackSnapshot snapshot;
    snapshot.project_file = project_file_path_.string();
    for (const auto& [uuid, cue_id] : item_cue_ids_) {
        const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
        if (!cue) continue;
        const audio::TransportState state = cue->transport_state();
        const bool paused = state == audio::TransportState::Paused;
        if (state != audio::TransportState::Playing && state != audio::TransportState::FadingIn && !paused) continue;
        // A playing item wins over a paused one found first.
        if (paused && !snapshot.item_uuid.empty()) continue;
        snapshot.item_uuid = uuid;
        snapshot.position_sec = cue->stats().position_seconds;
        snapshot.paused = paused;
        if (!paused) break;
    }
    return snapshot;
}

}  // namespace tavrosen::core
