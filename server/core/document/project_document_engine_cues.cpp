// Engine cues addressed by CueId: cues added from files, the A/V-sync
// diagnostic cue, and the setters and listings of the server cue model.
// The tables are read and written under the state mutex; files are
// canonicalised, loaded and read with no lock held.
#include <exception>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "audio/decode/local_media_file.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/client_document.h"
#include "core/document/cue_range.h"
#include "core/document/project_document.h"
#include "core/document/project_document_detail.h"
#include "meta/metadata_reader.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

namespace {

// Length of audio, in seconds, that prime() is asked for before a diagnostic cue is routed. If
// prime() returns false the cue is dropped.
constexpr double kDiagnosticPrerollSec = 2.0;
constexpr const char* kDiagnosticCueName = "AV Sync Diagnostic";

// A file written two ways (relative, absolute, through a link) has one key.
fs::path file_key(const fs::path& file) {
    // The error_code form reports failure through ec instead of throwing. The path then stands as
    // written, so such a file matches only a record with the same spelling.
    std::error_code ec;
    fs::path key = fs::weakly_canonical(file, ec);
    return ec ? file : key;
}

// Fills only what the file and its tags supply; gain, fades and LTC settings keep the defaults of
// CueMeta until a setter changes them.
CueMeta new_cue_record(const audio::CueId& id, std::string display_name, const fs::path& file,
                       const meta::AudioFileMetadata& metadata) {
    CueMeta record;
    record.id = id;
    record.display_name = std::move(display_name);
    record.file_path = file;
    record.artist = metadata.artist;
    record.title = metadata.title;
    // Milliseconds become fractional seconds: 2500 ms is stored as 2.5.
    record.duration_sec = static_cast<double>(metadata.duration_ms) / 1000.0;
    return record;
}

// Deletes a diagnostic cue's file, but only one of the server's own staged
// uploads: a path from anywhere else is kept.
void remove_cleanup_file(const fs::path& path) {
    // An empty path means there is nothing to delete, which is what remove_cue passes for a cue
    // that is not a diagnostic one.
    if (path.empty()) return;
    std::error_code ec;
    const fs::path staging = diagnostics_staging_folder(ec);
    // If the staging folder cannot be determined the file is kept, since its place cannot be
    // checked.
    if (ec || !lies_inside_folder(path, staging)) {
        Logger::warn("ProjectState: kept '{}': it is not in the diagnostics staging folder", path.string());
        return;
    }
    // The result is ignored on purpose: a file that is already gone, or cannot be deleted, does
    // not stop the caller's cleanup.
    fs::remove(path, ec);
}

}  // namespace

// Returns the id of a cue that already has this file, or loads a new one; an empty id means
// failure. The check for duplicates runs twice, before the slow load and again under the write
// lock, because other threads can add cues in between.
audio::CueId ProjectDocument::add_cue_from_file(const fs::path& file, std::string display_name) {
    if (!audio::is_local_media_file(file)) {
        Logger::warn("ProjectState: add_cue_from_file: '{}' is no regular file", file.string());
        return {};
    }
    const fs::path key = file_key(file);
    std::vector<std::pair<std::string, fs::path>> known;
    {
        // Only ids and paths are copied during this hold, so the file system calls of the
        // comparison below do not keep writers waiting.
        const ShowData::Reading show = data_.read();
        const CueMetaMap& cues = show.cue_model().cues;
        known.reserve(cues.size());
        for (const auto& [id, record] : cues) known.emplace_back(id, record.file_path);
    }
    for (const auto& [id, path] : known) {
        if (file_key(path) != key) continue;
        // The copy may be stale by now, so the id is returned only if the cue is still in the
        // model. If it was removed, the search goes on and the file may be loaded afresh.
        if (data_.read().cue_model().cues.count(id) != 0) return audio::CueId(id);
    }

    const audio::CueId id = engine_.load_cue(file);
    if (id.empty()) return {};
    const meta::AudioFileMetadata metadata = meta::read_metadata(file);
    // The caller's name wins, then the title tag, then the file name with its extension, such as
    // "intro.wav".
    if (display_name.empty()) display_name = !metadata.title.empty() ? metadata.title : file.filename().string();

    // Ids already compared above. Skipping them limits the second check to records added since the
    // copy, so few paths are resolved while the write lock is held.
    std::unordered_set<std::string> seen;
    for (const auto& [known_id, path] : known) seen.insert(known_id);
    std::optional<audio::CueId> existing;
    {
        ShowData::Writing show = data_.write();
        CueMetaMap& cues = show.cue_model().cues;
        // A cue of the same file may have been added while this one loaded.
        for (const auto& [other, record] : cues) {
            if (seen.count(other) != 0 || file_key(record.file_path) != key) continue;
            existing = audio::CueId(other);
            break;
        }
        if (!existing) cues.insert_or_assign(id.str(), new_cue_record(id, std::move(display_name), file, metadata));
    }
    if (existing) {
        // The other cue won, so this load is surplus and must be unloaded or it would stay in the
        // engine without a record. The caller's display name is dropped with it.
        engine_.unload_cue(id);
        return *existing;
    }
    return id;
}

// Resolves the output first, then loads, primes and routes the cue, and records it last. The
// transport lock is held throughout. On failure the id is empty and the text says why;
// cleanup_file is then neither recorded nor deleted here.
DiagnosticCueResult ProjectDocument::add_av_sync_diagnostic_cue(const fs::path& file,
                                                             const std::string& output_device_id,
                                                             fs::path cleanup_file) {
    std::lock_guard transport(data_.transport());
    const std::string requested = output_device_id.empty() ? "default" : output_device_id;

    bool default_routing = false;
    std::string route_key;
    std::string device_name;
    std::optional<audio::DeviceId> required_id;
    // Matches by device id among open devices only, and on success fills all three routing values.
    // An open device with id "7" gives the key "opened:7" and a required id of "7".
    const auto open_device_with_id = [&](const std::vector<audio::DeviceInfo>& devices, const std::string& id) {
        for (const audio::DeviceInfo& d : devices) {
            if (!d.is_open || d.id != id) continue;
            route_key = "opened:" + d.id;
            device_name = d.display_name;
            required_id = audio::DeviceId(d.id);
            return true;
        }
        return false;
    };
    if (requested == "default") {
        const std::string setting = settings_string(data_.read().document(), "defaultOutputDevice");
        if (setting.empty()) {
            default_routing = true;
        } else if (!open_device_with_id(engine_.enumerate_devices(), setting)) {
            // A setting that is not the id of an open device is used as both key and name, with no
            // required id.
            route_key = device_name = setting;
        }
    } else {
        const std::vector<audio::DeviceInfo> devices = engine_.enumerate_devices();
        if (!open_device_with_id(devices, requested)) {
            // Several devices can share a name. A closed match sets the plain name as key but the
            // search continues, and the first open match replaces it. With "USB Out" closed and
            // then "USB Out" open as id "5", the key ends as "opened:5".
            for (const audio::DeviceInfo& d : devices) {
                if (d.display_name != requested) continue;
                route_key = device_name = requested;
                if (d.is_open) {
                    route_key = "opened:" + d.id;
                    required_id = audio::DeviceId(d.id);
                    break;
                }
            }
            if (route_key.empty())
                return {{}, "output_device_id must exactly match a known device name or opened device id"};
        }
    }

    // Declared outside the try block so that fail can unload the cue from the catch handlers too;
    // while it is empty there is nothing to unload.
    audio::CueId id;
    const auto fail = [&](std::string error) {
        if (!id.empty()) engine_.unload_cue(id);
        return DiagnosticCueResult{{}, std::move(error)};
    };
    try {
        // A FIFO or a device node would block a decoder for ever.
        if (!audio::is_local_media_file(file)) return fail("file could not be decoded");
        // Loaded without a route because the output is chosen below, either the default routing or
        // a mixer for the resolved device.
        id = engine_.load_cue_no_route(file);
        if (id.empty()) return fail("file could not be decoded");
        const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(id);
        if (!cue) return fail("file could not be decoded");
        set_cue_range(*cue, CueRange{.out_point = 0.0, .loop = true, .loop_start = 0.0});
        if (!cue->prime(kDiagnosticPrerollSec, 0.0)) return fail("file could not be primed");
        if (default_routing) {
            engine_.ensure_default_routing_for_cue(id);
        } else {
            const audio::MixerChannelId mixer = ensure_keyed_device_routing(route_key, device_name, required_id);
            if (mixer.empty()) return fail("output device could not be routed");
            route_cue_to_mixer(id, mixer);
        }
        const meta::AudioFileMetadata metadata = meta::read_metadata(file);
        // Both tables change in one hold, after every step that can fail with a message, so
        // listings do not show a half-prepared cue and clear_diagnostic_cues finds the two entries
        // together.
        ShowData::Writing show = data_.write();
        show.cue_model().cues.insert_or_assign(id.str(), new_cue_record(id, kDiagnosticCueName, file, metadata));
        // The entry is made even when cleanup_file is empty, as its presence is what marks the cue
        // as diagnostic.
        show.cue_model().diagnostic_cues[id.str()] = std::move(cleanup_file);
        return {id, {}};
    } catch (const std::exception& e) {
        // Unwinding has already released any state lock taken in the try block, so the unload in
        // fail runs without it.
        return fail(e.what());
    } catch (...) {
        return fail("diagnostic cue setup failed");
    }
}

void ProjectDocument::clear_diagnostic_cues() {
    std::unordered_map<std::string, fs::path> taken;
    {
        ShowData::Writing show = data_.write();
        // Swapping empties the table in one step, so a second call running at the same time does
        // not take the same cues again.
        taken.swap(show.cue_model().diagnostic_cues);
        for (const auto& [id, path] : taken) show.cue_model().cues.erase(id);
    }
    for (const auto& [id, path] : taken) {
        // Each cue has its own try block: one that fails to stop or unload is logged, and its file
        // and the remaining cues are still handled.
        try {
            engine_.stop(audio::CueId(id));
            engine_.unload_cue(audio::CueId(id));
        } catch (...) {
            Logger::warn("Failed to unload diagnostic cue '{}' during cleanup", id);
        }
        remove_cleanup_file(path);
    }
}

// Drops the diagnostic entry, unloads the cue with the state lock released, then erases the
// record. For an ordinary cue cleanup stays empty, so its audio file remains on disk.
void ProjectDocument::remove_cue(const audio::CueId& cue_id) {
    fs::path cleanup;
    {
        ShowData::Writing show = data_.write();
        // A document item's cue goes only by editing the document.
        for (const auto& [uuid, cue] : show.bindings())
            if (cue == cue_id) return;
        auto& diagnostic = show.cue_model().diagnostic_cues;
        if (auto it = diagnostic.find(cue_id.str()); it != diagnostic.end()) {
            cleanup = std::move(it->second);
            diagnostic.erase(it);
        }
    }
    engine_.unload_cue(cue_id);
    data_.write().cue_model().cues.erase(cue_id.str());
    remove_cleanup_file(cleanup);
}

// The record of the cue in the model, when it has one, changed in one hold.
template <typename Change>
void ProjectDocument::change_cue_record(const audio::CueId& cue_id, Change&& change) {
    // The change runs while the write lock is held, so it should be short and must not go back to
    // data_. An unknown id is ignored silently.
    ShowData::Writing show = data_.write();
    CueMetaMap& cues = show.cue_model().cues;
    if (auto it = cues.find(cue_id.str()); it != cues.end()) change(it->second);
}

void ProjectDocument::rename_cue(const audio::CueId& cue_id, std::string name) {
    // The change runs at most once, so the name can be moved out of the capture.
    change_cue_record(cue_id, [&](CueMeta& record) { record.display_name = std::move(name); });
}

void ProjectDocument::set_cue_gain_db(const audio::CueId& cue_id, float db) {
    // The engine and the model are updated separately, and either half is skipped when it does not
    // know the cue. The record keeps the value as passed, with no range check here; the fade
    // setters follow the same pattern.
    if (const auto cue = engine_.find_cue(cue_id)) cue->set_gain_db(db);
    change_cue_record(cue_id, [&](CueMeta& record) { record.gain_db = db; });
}

void ProjectDocument::set_cue_fade_in(const audio::CueId& cue_id, std::int64_t ms) {
    if (const auto cue = engine_.find_cue(cue_id)) cue->set_fade_in_ms(ms);
    change_cue_record(cue_id, [&](CueMeta& record) { record.fade_in_ms = ms; });
}

void ProjectDocument::set_cue_fade_out(const audio::CueId& cue_id, std::int64_t ms) {
    if (const auto cue = engine_.find_cue(cue_id)) cue->set_fade_out_ms(ms);
    change_cue_record(cue_id, [&](CueMeta& record) { record.fade_out_ms = ms; });
}

void ProjectDocument::set_cue_ltc(const audio::CueId& cue_id, bool enabled, int frame_rate_code, std::int64_t offset_ns) {
    if (const auto cue = engine_.find_cue(cue_id)) {
        cue->set_ltc_enabled(enabled);
        // The playback item gets the converted rate, while the record below keeps the caller's
        // code unchanged.
        cue->set_ltc_frame_rate(detail::ltc_rate_of(frame_rate_code));
        cue->set_ltc_offset(offset_ns);
    }
    change_cue_record(cue_id, [&](CueMeta& record) {
        record.ltc_enabled = enabled;
        record.ltc_fps = frame_rate_code;
        record.ltc_offset_ns = offset_ns;
    });
}

// Returns copies, so the caller can use them after the lock is released; later changes to the
// model do not show in them.
std::vector<CueMeta> ProjectDocument::list_cues() const {
    const ShowData::Reading show = data_.read();
    const CueMetaMap& cues = show.cue_model().cues;
    std::vector<CueMeta> out;
    out.reserve(cues.size());
    for (const auto& [id, record] : cues) out.push_back(record);
    return out;
}

std::optional<CueMeta> ProjectDocument::find_cue(const audio::CueId& cue_id) const {
    const ShowData::Reading show = data_.read();
    const CueMetaMap& cues = show.cue_model().cues;
    // The record is copied out during the hold; an id without a record gives nullopt, even if the
    // engine knows the cue.
    if (auto it = cues.find(cue_id.str()); it != cues.end()) return it->second;
    return std::nullopt;
}

std::vector<MixerChannelMeta> ProjectDocument::list_mixer_channels() const {
    const ShowData::Reading show = data_.read();
    const MixerChannelMetaMap& mixers = show.cue_model().mixer_channels;
    std::vector<MixerChannelMeta> out;
    out.reserve(mixers.size());
    for (const auto& [id, record] : mixers) out.push_back(record);
    return out;
}

}  // namespace tavrosen::core
