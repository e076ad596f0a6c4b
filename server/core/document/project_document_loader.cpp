// The item loader thread: queued loads of single items, their failure
// records, readiness and the item/cue bindings.
#include <exception>
#include <utility>

#include "base/logger.h"
#include "audio/decode/local_media_file.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/json_read.h"
#include "core/document/load_gate.h"
#include "core/document/project_document.h"
#include "core/document/project_document_detail.h"
#include "meta/metadata_reader.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The mirror passes prime with an equal constant of their own; changing only this one would make
// an item's pre-roll depend on which path loaded it.
constexpr double kOneShotPrerollSec = 2.0;

}  // namespace

// Binds the item to a new cue id before its file is opened, then queues the load; run_load_request
// later compares that id with the binding to see whether its request still counts. The caller
// holds the state mutex. An empty id means nothing was queued.
audio::CueId ProjectDocument::begin_item_load_locked(const std::string& item_uuid, const fs::path& media_path,
                                                  const json& item) {
    if (item_uuid.empty()) return {};
    if (media_path.empty()) {
        host_.record_load_failure_locked(item_uuid, AudioLoadFailure{std::string(kMissingMediaPath), {}});
        return {};
    }
    host_.clear_load_failure_locked(item_uuid);
    const audio::CueId id = engine_.new_cue_id();

    CueMeta record;
    record.id = id;
    record.display_name = json_get_or(item, "displayName", "");
    if (record.display_name.empty()) record.display_name = media_path.filename().string();
    record.file_path = media_path;
    // Provisional, like the display name: run_load_request replaces both when the file's metadata
    // has better values.
    record.duration_sec = json_get_or(item, "duration", 0.0);
    cues_.try_emplace(id.str(), std::move(record));
    // Replacing the binding is what makes an earlier load stale: if the item was queued as cue A
    // and is now bound to B, the request for A no longer matches and gives its cue up.
    item_cue_ids_[item_uuid] = id;

    host_.queue_load(LoadRequest{item_uuid, id, media_path});
    return id;
}

// Decodes with no lock held, then checks and binds under the state mutex, then routes and primes
// with it released again. A loaded cue that does not end up bound is unloaded on the way out.
void ProjectDocument::run_load_request(const LoadRequest& request) {
    audio::CueId loaded;
    // A failure while the request is current leaves the item unbound with
    // a "load_exception" record; the cue the engine may hold goes too.
    const auto record_exception = [&] {
        {
            std::lock_guard lock(state_mutex_);
            auto binding = item_cue_ids_.find(request.item_uuid);
            // If the item was queued again meanwhile, the newer request's binding and failure
            // record must stay untouched.
            if (binding != item_cue_ids_.end() && binding->second == request.cue_id) {
                cues_.erase(request.cue_id.str());
                item_cue_ids_.erase(binding);
                host_.record_load_failure_locked(request.item_uuid, AudioLoadFailure{std::string(kLoadException), request.media_path.string()});
            }
        }
        // Also reached after a successful bind, since routing and priming run inside the same try;
        // the engine is called only once the mutex is released.
        if (!loaded.empty()) engine_.unload_cue(loaded);
    };
    try {
        load_gate::pass_if_set(request.item_uuid);
        meta::AudioFileMetadata metadata;
        // A FIFO or a device node would block a decoder for ever.
        if (audio::is_local_media_file(request.media_path)) {
            loaded = engine_.load_cue_no_route(request.media_path, request.cue_id);
            if (!loaded.empty()) metadata = meta::read_metadata(request.media_path);
        }

        bool bound = false;
        bool one_shot = false;
        detail::StartPoint start;
        {
            std::lock_guard lock(state_mutex_);
            auto binding = item_cue_ids_.find(request.item_uuid);
            // The item may have been removed or queued again while the file was being decoded, so
            // the binding is looked up afresh.
            const bool current = binding != item_cue_ids_.end() && binding->second == request.cue_id;
            if (current && !loaded.empty()) {
                bound = true;
                host_.clear_load_failure_locked(request.item_uuid);
                if (auto record = cues_.find(request.cue_id.str()); record != cues_.end()) {
                    if (!metadata.title.empty()) record->second.display_name = metadata.title;
                    record->second.artist = metadata.artist;
                    record->second.title = metadata.title;
                    // A length of 215500 ms becomes 215.5 s; without a positive one the document's
                    // duration stays.
                    if (metadata.duration_ms > 0)
                        record->second.duration_sec = static_cast<double>(metadata.duration_ms) / 1000.0;
                }
                // The last item of that uuid, as the walk visits them.
                const json* item = nullptr;
                for_each_item(doc_, [&](const json& candidate, const std::string&) {
                    if (json_string_or_empty(candidate, "uuid") == request.item_uuid) item = &candidate;
                });
                // The pointer leads into the document and holds only under this lock, so what
                // priming needs later is copied into one_shot and start.
                if (item != nullptr) {
                    apply_item_properties_locked(*item, request.cue_id);
                    one_shot = detail::is_one_shot(*item, request.item_uuid, doc_);
                    start = detail::start_point_of(*item);
                }
            } else {
                // Only this request's own provisional record goes; a stale request leaves the
                // item's present binding alone.
                cues_.erase(request.cue_id.str());
                if (current) {
                    item_cue_ids_.erase(binding);
                    host_.record_load_failure_locked(request.item_uuid, AudioLoadFailure{std::string(kDecoderInitFailed), request.media_path.string()});
                    Logger::warn("ProjectState: failed to load item uuid='{}' ('{}')", request.item_uuid,
                                 request.media_path.string());
                } else {
                    Logger::info("ProjectState: dropped stale load for uuid='{}'", request.item_uuid);
                }
            }
        }
        if (!bound) {
            if (!loaded.empty()) engine_.unload_cue(loaded);
            return;
        }
        engine_.ensure_default_routing();
        apply_ltc_device_routing();
        // An item with an in point of 12.5 s is primed even if it is no one-shot; a plain item
        // starting at 0 without a loop is not.
        if (one_shot || start.in_point > 0.0 || start.loop) {
            // Closed here once its head is read: a cue not yet in the
            // decode thread's topology would hold its file until the loads end.
            if (const auto cue = engine_.find_cue(loaded))
                detail::prime_at_start_point(*cue, start, kOneShotPrerollSec);
        }
        Logger::info("ProjectState: loaded item uuid='{}' cue='{}'", request.item_uuid, loaded.str());
    } catch (const std::exception& e) {
        record_exception();
        Logger::error("ProjectState loader: uuid='{}' threw: {}", request.item_uuid, e.what());
    } catch (...) {
        record_exception();
        Logger::error("ProjectState loader: uuid='{}' threw (unknown).", request.item_uuid);
    }
}

// A binding exists from the moment a load is queued, so it proves nothing by itself: the load must
// no longer be pending and the engine must hold the cue.
bool ProjectDocument::item_ready_to_play(const std::string& item_uuid) const {
    if (host_.load_pending(item_uuid)) return false;
    audio::CueId cue;
    {
        ReadingHold lock(state_mutex_);
        auto binding = item_cue_ids_.find(item_uuid);
        if (binding == item_cue_ids_.end()) return false;
        cue = binding->second;
    }
    return engine_.find_cue(cue) != nullptr;
}

json ProjectDocument::audio_readiness() const {
    ReadingHold lock(state_mutex_);
    return audio_readiness_locked();
}

// The caller holds the state mutex for the failure records. A background pass raises the loaded
// count without it, so the counters are a momentary reading.
json ProjectDocument::audio_readiness_locked() const {
    const std::uint64_t pending = host_.pending_loads();
    return load_readiness_json(LoadReadinessInputs{host_.load_failures_locked(), pending,
                                                   audio_loading_.load(std::memory_order_acquire),
                                                   audio_loaded_count_.load(std::memory_order_acquire),
                                                   audio_total_count_.load(std::memory_order_acquire)});
}

// The id is returned even while its load is still queued; use item_ready_to_play to learn whether
// it can play.
std::optional<audio::CueId> ProjectDocument::item_to_cue_id(const std::string& item_uuid) const {
    ReadingHold lock(state_mutex_);
    auto binding = item_cue_ids_.find(item_uuid);
    if (binding == item_cue_ids_.end()) return std::nullopt;
    return binding->second;
}

// The bindings are keyed by item, so this walks them all in the worst case; a cue bound to no item
// gives nullopt.
std::optional<std::string> ProjectDocument::cue_to_item_uuid(const audio::CueId& cue_id) const {
    ReadingHold lock(state_mutex_);
    for (const auto& [uuid, cue] : item_cue_ids_)
        if (cue == cue_id) return uuid;
    return std::nullopt;
}

}  // namespace tavrosen::core
