// Engine mirroring: the background pass over an adopted document, the bulk
// mirror of item edits, item properties, the server cue model, and reset.
//
// Files are opened, decoded and their metadata read with no lock held. The
// background pass reads the document while it is pinned, not under the
// state mutex, and bookkeeps its results a batch of items per hold. Work
// that ran without the lock is checked again under it: a result counts only
// while the document generation and the item's media fields are the ones
// the work started from, read again whenever the document has changed.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "base/shutdown_flag.h"
#include "base/util.h"
#include "audio/decode/local_media_file.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/audio_settings.h"
#include "core/document/client_document.h"
#include "core/document/cue_model_engine.h"
#include "core/document/json_read.h"
#include "core/document/load_gate.h"
#include "core/document/media_identity.h"
#include "core/document/media_path.h"
#include "core/document/project_document.h"
#include "core/document/project_document_detail.h"
#include "core/smpte_timecode.h"
#include "core/document/task_window.h"
#include "meta/metadata_reader.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kOneShotPrerollSec = 2.0;
constexpr auto kResetLoadWait = std::chrono::seconds(20);

// The item fields that decide its media file, with the document's folder.
// Equal fields name the same file, so a result made from them is still
// current without resolving the path again.
struct MediaFields {
    std::string folder;
    std::string media_path;
    std::string media_server_path;
    bool operator==(const MediaFields&) const = default;
    bool empty() const { return media_path.empty() && media_server_path.empty(); }
    // File-system access: only with no lock held.
    fs::path resolve() const {
        json item = json::object();
        if (!media_path.empty()) item["mediaPath"] = media_path;
        if (!media_server_path.empty()) item["mediaServerPath"] = media_server_path;
        return resolve_media_path(item, folder);
    }
};

struct LtcItemSnap {
    bool enabled = false;
    std::string start_timecode = "00:00:00:00";
    int frame_rate = 4;
};

// One mirrored audio item with media, first of its uuid in walk order.
struct WantedItem {
    std::string uuid;
    MediaFields fields;
    fs::path path;  // resolved outside the lock
};

// What a pass reads of the document under the state mutex.
struct DocumentSnapshot {
    std::vector<WantedItem> wanted;
    std::unordered_set<std::string> audio_uuids;
    std::vector<std::string> missing;  // one per audio item without media
    std::set<std::string> one_shots;
    // Where items that start past their beginning or loop start: primed
    // there by their load, before they can play (the last item of each uuid).
    std::unordered_map<std::string, detail::StartPoint> starts;
    std::unordered_map<std::string, LtcItemSnap> ltc;  // the last item of each uuid
    std::string ltc_device;
};

int int_or(const json& item, std::string_view key, int fallback) {
    if (!detail::number_at(item, key)) return fallback;
    return keyed_number<int>(item, key, fallback);
}

// "type" "audio" with a non-empty "uuid".
const std::string* mirrored_uuid(const json& item) {
    if (json_get_or(item, "type", "") != "audio") return nullptr;
    auto it = item.find("uuid");
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
    return &it->get_ref<const std::string&>();
}

MediaFields media_fields(const json& item, const std::string& folder) {
    return MediaFields{folder, json_get_or(item, "mediaPath", ""), json_get_or(item, "mediaServerPath", "")};
}

DocumentSnapshot snapshot_document(const json& doc) {
    DocumentSnapshot snap;
    const std::string folder = json_get_or(doc, "folderPath", "");
    std::unordered_set<std::string> seen;
    for_each_item(doc, [&](const json& item, const std::string&) {
        const std::string* uuid = mirrored_uuid(item);
        if (uuid == nullptr) return;
        snap.audio_uuids.insert(*uuid);
        if (auto one_shot = item.find("oneShot"); one_shot != item.end() && one_shot->is_object())
            snap.one_shots.insert(*uuid);
        if (const detail::StartPoint at = detail::start_point_of(item); at.in_point > 0.0 || at.loop) snap.starts[*uuid] = at;
        else snap.starts.erase(*uuid);
        snap.ltc[*uuid] = LtcItemSnap{json_get_or(item, "ltcEnabled", false),
                                      json_get_or(item, "ltcStartTimecode", "00:00:00:00"),
                                      int_or(item, "ltcFrameRate", 4)};
        MediaFields fields = media_fields(item, folder);
        if (fields.empty()) {
            snap.missing.push_back(*uuid);
            return;
        }
        if (seen.insert(*uuid).second) snap.wanted.push_back(WantedItem{*uuid, std::move(fields), {}});
    });
    if (auto cart = doc.find("cartItems"); cart != doc.end() && cart->is_array()) {
        for (const json& entry : *cart) {
            if (!entry.is_object()) continue;
            const std::string uuid = json_get_or(entry, "itemUuid", "");
            if (!uuid.empty()) snap.one_shots.insert(uuid);
        }
    }
    snap.ltc_device = settings_string(doc, "ltcDevice");
    return snap;
}

// The media fields of every mirrored audio item with media, first of each uuid.
std::unordered_map<std::string, MediaFields> current_media(const json& doc) {
    std::unordered_map<std::string, MediaFields> out;
    const std::string folder = json_get_or(doc, "folderPath", "");
    for_each_item(doc, [&](const json& item, const std::string&) {
        const std::string* uuid = mirrored_uuid(item);
        if (uuid == nullptr) return;
        MediaFields fields = media_fields(item, folder);
        if (!fields.empty()) out.try_emplace(*uuid, std::move(fields));
    });
    return out;
}

// One load of a mirror, run with no lock held.
struct LoadResult {
    std::size_t order = 0;  // the job's place: results are applied in job order
    std::string item_uuid;
    MediaFields fields;
    fs::path media_path;
    audio::CueId cue_id;  // empty: the engine gave no cue
    meta::AudioFileMetadata metadata;
    bool started = true;  // false: no thread could be started for it
};

LoadResult run_mirror_load(audio::AudioEngine& engine, std::size_t order, std::string uuid, MediaFields fields,
                           fs::path path, bool gated, std::optional<detail::StartPoint> start) noexcept {
    LoadResult r{order, std::move(uuid), std::move(fields), std::move(path), {}, {}, true};
    try {
        if (gated) load_gate::pass_if_set(r.item_uuid);
        if (r.media_path.empty()) r.media_path = r.fields.resolve();
        // A FIFO or a device node would block a decoder for ever.
        if (audio::is_local_media_file(r.media_path)) {
            r.cue_id = engine.load_cue_no_route(r.media_path);
            if (!r.cue_id.empty()) r.metadata = meta::read_metadata(r.media_path);
            if (const auto cue = start && !r.cue_id.empty() ? engine.find_cue(r.cue_id) : nullptr)
                detail::prime_at_start_point(*cue, *start, kOneShotPrerollSec);
        }
    } catch (const std::exception& e) {
        Logger::error("ProjectState: mirror load of uuid='{}' threw: {}", r.item_uuid, e.what());
        if (!r.cue_id.empty()) engine.unload_cue(r.cue_id);
        r.cue_id = {};
    } catch (...) {
        Logger::error("ProjectState: mirror load of uuid='{}' threw (unknown).", r.item_uuid);
        if (!r.cue_id.empty()) engine.unload_cue(r.cue_id);
        r.cue_id = {};
    }
    return r;
}

CueMeta cue_record(const audio::CueId& id, const fs::path& path, const meta::AudioFileMetadata& metadata) {
    CueMeta record;
    record.id = id;
    record.file_path = path;
    record.display_name = !metadata.title.empty() ? metadata.title : path.filename().string();
    record.artist = metadata.artist;
    record.title = metadata.title;
    record.duration_sec = static_cast<double>(metadata.duration_ms) / 1000.0;
    return record;
}

// What one finished load of a mirror does to the tables (state mutex held):
// a load the live document no longer wants, or that an existing binding to
// another cue makes needless, leaves its cue for the caller to unload; a
// failed one is recorded; the others are bound and their failure goes.
enum class LoadApplied { Unwanted, Failed, Bound };

LoadApplied apply_load_result(const LoadResult& r, const std::unordered_map<std::string, MediaFields>& current,
                              ProjectDocument::Host& host, std::unordered_map<std::string, audio::CueId>& bindings,
                              CueMetaMap& cues) {
    auto now = current.find(r.item_uuid);
    if (now == current.end() || !(now->second == r.fields)) return LoadApplied::Unwanted;
    if (r.cue_id.empty()) {
        host.record_load_failure_locked(
            r.item_uuid,
            AudioLoadFailure{std::string(r.started ? kDecoderInitFailed : kLoadException), r.media_path.string()});
        return LoadApplied::Failed;
    }
    if (auto binding = bindings.find(r.item_uuid); binding != bindings.end() && binding->second != r.cue_id)
        return LoadApplied::Unwanted;
    host.clear_load_failure_locked(r.item_uuid);
    bindings[r.item_uuid] = r.cue_id;
    cues.insert_or_assign(r.cue_id.str(), cue_record(r.cue_id, r.media_path, r.metadata));
    return LoadApplied::Bound;
}

void unload_all(audio::AudioEngine& engine, const std::vector<audio::CueId>& cues) {
    engine.unload_cues(cues);
}

// A cue to prime where its start from the top begins.
struct PrimeAt {
    audio::CueId cue;
    detail::StartPoint at;
};

std::optional<detail::StartPoint> start_of(const DocumentSnapshot& snap, const std::string& uuid) {
    auto start = snap.starts.find(uuid);
    if (start == snap.starts.end()) return std::nullopt;
    return start->second;
}

// A bound one-shot's cue, primed where its start begins.
void add_prime(const DocumentSnapshot& snap, const std::unordered_map<std::string, audio::CueId>& bindings,
               const std::string& uuid, std::vector<PrimeAt>& to_prime) {
    auto binding = bindings.find(uuid);
    if (binding == bindings.end()) return;
    to_prime.push_back(PrimeAt{binding->second, start_of(snap, uuid).value_or(detail::StartPoint{})});
}

// Primes each cue with the one-shot pre-roll on as many threads as the
// loads use (a cart wall of thousands must not start a thread a slot) and
// waits; a stop of the process ends it early.
void prime_all(audio::AudioEngine& engine, const std::vector<PrimeAt>& cues) {
    if (cues.empty()) return;
    TaskWindow<bool> tasks(mirror_worker_window());
    const auto ignore = [](bool) {};
    for (const PrimeAt& entry : cues) {
        if (shutdown_requested()) break;
        tasks.start(
            [&engine, entry]() noexcept {
                try {
                    // Closed here once its head is read, as the decode
                    // thread would: a cart of thousands of slots is not yet
                    // in its topology, and would hold a file a slot meanwhile.
                    if (const auto item = engine.find_cue(entry.cue)) {
                        detail::prime_at_start_point(*item, entry.at, kOneShotPrerollSec);
                        return true;
                    }
                } catch (...) {
                }
                return false;
            },
            ignore);
    }
    tasks.finish(ignore);
}


// Items a pass meets in one hold of the state mutex: some tens of
// microseconds of work, so that GO, the views and the edits never queue
// behind a whole show.
constexpr std::size_t kItemsPerHold = 64;

using StateLock = std::unique_lock<StateMutex>;

// Unbinds every item that kept() refuses: its cue goes to to_unload, its
// record out of cues.
template <typename Kept>
void drop_bindings(std::unordered_map<std::string, audio::CueId>& bindings, CueMetaMap& cues, Kept&& kept,
                   std::vector<audio::CueId>& to_unload) {
    for (auto binding = bindings.begin(); binding != bindings.end();) {
        if (kept(binding->first)) {
            ++binding;
            continue;
        }
        to_unload.push_back(binding->second);
        cues.erase(binding->second.str());
        binding = bindings.erase(binding);
    }
}

// Unlocks between two holds of a run, letting a waiter in first, and gives
// the processor up where the run holds nothing: on a busy machine the
// scheduler then takes it off between two holds rather than inside one.
void hand_over(StateLock& lock) {
    StateMutex* mutex = lock.release();
    mutex->unlock_and_hand_over();
    std::this_thread::yield();
    lock = StateLock(*mutex, std::defer_lock);
}

// Runs step(i) for every i in [0, n) under the state mutex, at most
// kItemsPerHold steps in one hold, and released() with the mutex released
// between two holds. Entered and left with lock held. Before each batch
// renew() (lock held; it may let go of the lock and take it again) brings
// what the steps read up to date, or ends the run with false. The number of
// steps run.
template <typename Renew, typename Step, typename Released>
std::size_t in_short_holds(StateLock& lock, std::size_t n, Renew&& renew, Step&& step, Released&& released) {
    std::size_t next = 0;
    while (next < n) {
        if (!renew()) break;
        const std::size_t end = std::min(n, next + kItemsPerHold);
        for (; next < end; ++next) step(next);
        if (next == n) break;
        hand_over(lock);
        released();
        lock.lock();
    }
    return next;
}

// The numbers the background pass pushes into an item's cue.
struct ItemProperties {
    std::string uuid;
    std::optional<double> volume;
    std::optional<double> play_fade;
    std::optional<double> fade_out;
    std::optional<double> out_point;
};

// Of every mirrored audio item, first of each uuid in walk order: a later
// item of the uuid adds the numbers it has, as if its cue had been set once
// for each item in turn.
std::vector<ItemProperties> item_properties(const json& doc) {
    std::vector<ItemProperties> out;
    std::unordered_map<std::string, std::size_t> at;
    for_each_item(doc, [&](const json& item, const std::string&) {
        const std::string* uuid = mirrored_uuid(item);
        if (uuid == nullptr) return;
        ItemProperties p{*uuid, detail::number_at(item, "volume"), detail::number_at(item, "playFade"),
                         detail::number_at(item, "fadeOutDuration"), detail::number_at(item, "outPoint")};
        auto [place, fresh] = at.try_emplace(*uuid, out.size());
        if (fresh) {
            out.push_back(std::move(p));
            return;
        }
        ItemProperties& first = out[place->second];
        for (auto [to, from] : {std::pair{&first.volume, &p.volume}, std::pair{&first.play_fade, &p.play_fade},
                                std::pair{&first.fade_out, &p.fade_out}, std::pair{&first.out_point, &p.out_point}})
            if (*from) *to = *from;
    });
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Background mirror

void ProjectDocument::start_async_mirror() {
    std::lock_guard mirror(mirror_mutex_);
    if (mirror_thread_.joinable()) mirror_thread_.join();
    json settings;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_mutex_);
        settings = settings_of(doc_);
        generation = doc_generation_;
        // From here the pass owns the progress counters.
        ++progress_epoch_;
        audio_loading_.store(true, std::memory_order_release);
        audio_loaded_count_.store(0, std::memory_order_relaxed);
        audio_total_count_.store(0, std::memory_order_relaxed);
    }
    try {
        apply_audio_settings(engine_, settings);
    } catch (const std::exception& e) {
        Logger::warn("ProjectState: audio settings not applied: {}", e.what());
    }
    try {
        mirror_thread_ = std::thread([this, generation] {
            util::install_thread_signal_stack();
            background_mirror_pass(generation);
        });
    } catch (...) {
        audio_loading_.store(false, std::memory_order_release);
        throw;
    }
}

void ProjectDocument::background_mirror_pass(std::uint64_t generation) noexcept {
    try {
        const std::size_t workers = mirror_worker_window();
        StateLock lock(state_mutex_, std::defer_lock);
        DocumentSnapshot snap;
        // The media of the live document as of revision `seen`: a result
        // counts only while its item still has the fields it was made from.
        std::unordered_map<std::string, MediaFields> current;
        std::uint64_t seen = 0;
        const auto renew_media = [&] {
            if (doc_generation_ != generation) return false;
            if (document_changes_ != seen) {
                read_pinned_document(lock, [&](const json& doc) { current = current_media(doc); });
                seen = document_changes_;
            }
            return true;
        };
        std::vector<audio::CueId> to_unload;

        // Phase 1: what the document wants, read while it is pinned; the
        // failure records change in the hold that ends the pin, so that no
        // edit falls between. The media paths are resolved after.
        {
            LoadFailureMap missing, previous;
            lock.lock();
            read_pinned_document(lock, [&](const json& doc) {
                snap = snapshot_document(doc);
                for (const std::string& uuid : snap.missing)
                    missing[uuid] = AudioLoadFailure{std::string(kMissingMediaPath), {}};
            });
            seen = document_changes_;
            previous = host_.replace_load_failures_locked(std::move(missing));
            lock.unlock();
        }
        for (const WantedItem& item : snap.wanted) current.try_emplace(item.uuid, item.fields);
        for (WantedItem& item : snap.wanted) item.path = item.fields.resolve();

        // What is bound to media the document no longer names goes; the
        // wanted items without a cue of their media become jobs.
        std::vector<const WantedItem*> jobs;
        lock.lock();
        if (renew_media())
            drop_bindings(item_cue_ids_, cues_, [&](const std::string& uuid) { return current.count(uuid) != 0; },
                          to_unload);
        in_short_holds(
            lock, snap.wanted.size(), renew_media,
            [&](std::size_t i) {
                const WantedItem& item = snap.wanted[i];
                // Media changed since the snapshot: whoever changed it queued its load.
                auto now = current.find(item.uuid);
                if (now == current.end() || !(now->second == item.fields)) return;
                auto binding = item_cue_ids_.find(item.uuid);
                if (binding != item_cue_ids_.end()) {
                    auto record = cues_.find(binding->second.str());
                    if (record != cues_.end() && detail::same_media_identity(record->second.file_path, item.path))
                        return;
                    to_unload.push_back(binding->second);
                    cues_.erase(binding->second.str());
                    item_cue_ids_.erase(binding);
                }
                jobs.push_back(&item);
            },
            [] {});
        // A document adopted meanwhile has a pass of its own coming.
        if (doc_generation_ != generation) jobs.clear();
        audio_total_count_.store(snap.missing.size() + jobs.size(), std::memory_order_relaxed);
        audio_loaded_count_.store(0, std::memory_order_relaxed);
        lock.unlock();
        unload_all(engine_, to_unload);
        to_unload.clear();

        // Phase 2: the loads, no lock held, at most `workers` outstanding.
        Logger::info("ProjectState: async-mirroring {} items ({} workers).", jobs.size(), workers);
        std::vector<LoadResult> results;
        results.reserve(jobs.size());
        {
            TaskWindow<LoadResult> window(workers);
            const auto collect = [&](LoadResult r) {
                if (!r.cue_id.empty()) audio_loaded_count_.fetch_add(1, std::memory_order_relaxed);
                results.push_back(std::move(r));
            };
            std::size_t started = 0;
            try {
                for (; started < jobs.size() && !shutdown_requested(); ++started) {
                    const WantedItem& job = *jobs[started];
                    window.start(
                        [this, order = started, uuid = job.uuid, fields = job.fields, path = job.path,
                         start = start_of(snap, job.uuid)]() mutable {
                            return run_mirror_load(engine_, order, std::move(uuid), std::move(fields), std::move(path),
                                                   true, start);
                        },
                        collect);
                }
            } catch (const std::exception& e) {
                Logger::error("ProjectState: async mirror could not start a load: {}", e.what());
            }
            window.finish(collect);
            for (std::size_t i = started; i < jobs.size(); ++i)
                results.push_back(LoadResult{i, jobs[i]->uuid, jobs[i]->fields, jobs[i]->path, {}, {}, false});
        }
        std::sort(results.begin(), results.end(),
                  [](const LoadResult& a, const LoadResult& b) { return a.order < b.order; });

        bool ltc_wanted = false;
        for (const auto& [uuid, ltc] : snap.ltc) ltc_wanted = ltc_wanted || ltc.enabled;
        if (ltc_wanted && !snap.ltc_device.empty())
            ensure_keyed_device_routing(snap.ltc_device, snap.ltc_device, std::nullopt);

        // Phase 3: the results, the item properties and the LTC sends, a
        // batch of items per hold. Warnings and unloads wait for the lock
        // to be released.
        struct LtcSend {
            audio::CueId cue;
            std::uint32_t channel;
            audio::MixerChannelId mixer;
        };
        std::vector<LtcSend> ltc_sends;
        std::vector<PrimeAt> to_prime;
        std::vector<std::string> failed;
        const auto released = [&] {
            for (const std::string& uuid : failed) Logger::warn("ProjectState: load failed uuid='{}'", uuid);
            failed.clear();
            unload_all(engine_, to_unload);
            to_unload.clear();
        };
        lock.lock();
        const std::size_t applied = in_short_holds(
            lock, results.size(), renew_media,
            [&](std::size_t i) {
                const LoadResult& r = results[i];
                switch (apply_load_result(r, current, host_, item_cue_ids_, cues_)) {
                    case LoadApplied::Unwanted:
                        if (!r.cue_id.empty()) to_unload.push_back(r.cue_id);
                        break;
                    case LoadApplied::Failed: failed.push_back(r.item_uuid); break;
                    case LoadApplied::Bound: break;
                }
            },
            released);
        // No longer wanted once another document came in.
        for (std::size_t i = applied; i < results.size(); ++i)
            if (!results[i].cue_id.empty()) to_unload.push_back(results[i].cue_id);

        audio::MixerChannelId ltc_mixer;
        if (!snap.ltc_device.empty()) {
            if (auto routing = device_routings_.find(snap.ltc_device); routing != device_routings_.end())
                ltc_mixer = routing->second.mixer_id;
        }
        // The properties as the live document has them, whichever document
        // that is now: read again after any change, without the items
        // already set.
        std::vector<ItemProperties> properties;
        std::unordered_set<std::string> set_already;
        std::uint64_t properties_seen = 0;
        std::size_t next = 0;
        bool read = false;
        const auto renew_properties = [&] {
            if (read && document_changes_ == properties_seen) return true;
            read_pinned_document(lock, [&](const json& doc) {
                for (std::size_t i = 0; i < next; ++i) set_already.insert(std::move(properties[i].uuid));
                properties = item_properties(doc);
                std::erase_if(properties, [&](const ItemProperties& p) { return set_already.count(p.uuid) != 0; });
                next = 0;
            });
            properties_seen = document_changes_;
            read = true;
            return true;
        };
        const auto set_properties = [&](const ItemProperties& p) {
            auto binding = item_cue_ids_.find(p.uuid);
            if (binding == item_cue_ids_.end()) return;
            const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(binding->second);
            if (!cue) return;
            if (p.volume) cue->set_gain_db(detail::volume_to_db(*p.volume));
            if (p.play_fade) cue->set_fade_in_ms(static_cast<std::int64_t>(*p.play_fade * 1000.0));
            if (p.fade_out) cue->set_fade_out_ms(static_cast<std::int64_t>(*p.fade_out * 1000.0));
            if (p.out_point) cue->set_out_point_seconds(*p.out_point);
            auto snap_ltc = snap.ltc.find(p.uuid);
            const LtcItemSnap ltc = snap_ltc != snap.ltc.end() ? snap_ltc->second : LtcItemSnap{};
            if (!ltc.enabled) {
                // A timecode switched off in the document goes off on the cue it keeps.
                cue->set_ltc_enabled(false);
                return;
            }
            const auto offset = parse_smpte_timecode_to_ns(ltc.start_timecode, ltc.frame_rate);
            cue->set_ltc_enabled(true);
            cue->set_ltc_frame_rate(detail::ltc_rate_of(ltc.frame_rate));
            cue->set_ltc_offset(offset.count());
            if (auto record = cues_.find(binding->second.str()); record != cues_.end()) {
                record->second.ltc_enabled = true;
                record->second.ltc_fps = ltc.frame_rate;
                record->second.ltc_offset_ns = offset.count();
                record->second.ltc_start_timecode = ltc.start_timecode;
            }
            if (!ltc_mixer.empty() && cue->ltc_enabled())
                ltc_sends.push_back(LtcSend{binding->second, cue->decoded_channel_count(), ltc_mixer});
        };
        while (renew_properties() && next < properties.size()) {
            const std::size_t end = std::min(properties.size(), next + kItemsPerHold);
            for (; next < end; ++next) set_properties(properties[next]);
            if (next == properties.size()) break;
            hand_over(lock);
            released();
            lock.lock();
        }

        const std::vector<std::string> one_shots(snap.one_shots.begin(), snap.one_shots.end());
        in_short_holds(
            lock, one_shots.size(), [] { return true; },
            [&](std::size_t i) { add_prime(snap, item_cue_ids_, one_shots[i], to_prime); }, released);
        lock.unlock();
        released();
        for (const LtcSend& send : ltc_sends)
            engine_.route_item_source_to_mixer(send.cue, send.channel, send.mixer, 0.0f, audio::kAllMixerLanes);
        engine_.ensure_default_routing();

        // Phase 4: one-shot and cart cues get their pre-roll now.
        prime_all(engine_, to_prime);
        if (!snap.one_shots.empty())
            Logger::info("ProjectState: primed {} one-shot cue(s).", snap.one_shots.size());
        apply_default_device_routing();
    } catch (const std::exception& e) {
        Logger::error("ProjectState: background mirror failed: {}", e.what());
    } catch (...) {
        Logger::error("ProjectState: background mirror failed (unknown).");
    }
    audio_loading_.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Bulk mirror

void ProjectDocument::mirror_items_to_engine_locked(StateLock& lock) {
    const std::uint64_t generation = doc_generation_;
    DocumentSnapshot snap = snapshot_document(doc_);
    std::vector<audio::CueId> to_unload;

    host_.keep_load_failures_locked([&](const std::string& uuid) { return snap.audio_uuids.count(uuid) != 0; });
    for (const std::string& uuid : snap.missing)
        host_.record_load_failure_locked(uuid, AudioLoadFailure{std::string(kMissingMediaPath), {}});
    std::unordered_set<std::string> wanted;
    for (const WantedItem& item : snap.wanted) wanted.insert(item.uuid);
    drop_bindings(item_cue_ids_, cues_, [&](const std::string& uuid) { return wanted.count(uuid) != 0; }, to_unload);
    std::vector<const WantedItem*> jobs;
    for (const WantedItem& item : snap.wanted) {
        if (item_cue_ids_.count(item.uuid) != 0) {
            host_.clear_load_failure_locked(item.uuid);
            continue;
        }
        jobs.push_back(&item);
    }
    // A background pass owns the progress counters while it runs.
    const bool owns_progress = !audio_loading_.load(std::memory_order_acquire);
    const std::uint64_t epoch = owns_progress ? ++progress_epoch_ : 0;
    if (owns_progress) {
        audio_total_count_.store(snap.missing.size() + jobs.size(), std::memory_order_relaxed);
        audio_loaded_count_.store(0, std::memory_order_relaxed);
    }

    if (!jobs.empty() || !to_unload.empty()) {
        lock.unlock();
        unload_all(engine_, to_unload);
        to_unload.clear();
        std::vector<LoadResult> results;
        if (!jobs.empty()) {
            const std::size_t workers = mirror_worker_window();
            Logger::info("ProjectState: bulk-loading {} audio items ({} parallel workers).", jobs.size(), workers);
            TaskWindow<LoadResult> window(workers);
            const auto collect = [&](LoadResult r) {
                if (!r.cue_id.empty() && owns_progress) {
                    std::lock_guard relock(state_mutex_);
                    if (progress_epoch_ == epoch && !audio_loading_.load(std::memory_order_acquire))
                        audio_loaded_count_.fetch_add(1, std::memory_order_relaxed);
                }
                results.push_back(std::move(r));
            };
            std::size_t started = 0;
            try {
                for (; started < jobs.size() && !shutdown_requested(); ++started) {
                    const WantedItem& job = *jobs[started];
                    window.start(
                        [this, order = started, uuid = job.uuid, fields = job.fields,
                         start = start_of(snap, job.uuid)]() mutable {
                            return run_mirror_load(engine_, order, std::move(uuid), std::move(fields), {}, false,
                                                   start);
                        },
                        collect);
                }
            } catch (const std::exception& e) {
                Logger::error("ProjectState: bulk mirror could not start a load: {}", e.what());
            }
            window.finish(collect);
            for (std::size_t i = started; i < jobs.size(); ++i)
                results.push_back(LoadResult{i, jobs[i]->uuid, jobs[i]->fields, {}, {}, {}, false});
            std::sort(results.begin(), results.end(),
                      [](const LoadResult& a, const LoadResult& b) { return a.order < b.order; });
        }
        lock.lock();

        std::unordered_map<std::string, MediaFields> current;
        if (doc_generation_ == generation) current = current_media(doc_);
        for (const LoadResult& r : results) {
            switch (apply_load_result(r, current, host_, item_cue_ids_, cues_)) {
                case LoadApplied::Unwanted:
                    if (!r.cue_id.empty()) to_unload.push_back(r.cue_id);
                    break;
                case LoadApplied::Failed: Logger::warn("ProjectState: failed to load item uuid='{}'", r.item_uuid); break;
                case LoadApplied::Bound: break;
            }
        }
        std::vector<PrimeAt> to_prime;
        if (!jobs.empty())
            for (const std::string& uuid : snap.one_shots) add_prime(snap, item_cue_ids_, uuid, to_prime);
        if (!to_unload.empty() || !to_prime.empty()) {
            lock.unlock();
            unload_all(engine_, to_unload);
            prime_all(engine_, to_prime);
            lock.lock();
        }
        if (!jobs.empty() && !snap.one_shots.empty())
            Logger::info("ProjectState: primed {} one-shot cue(s).", snap.one_shots.size());
    }

    for_each_item(doc_, [&](const json& item, const std::string&) {
        const std::string* uuid = mirrored_uuid(item);
        if (uuid == nullptr) return;
        if (auto binding = item_cue_ids_.find(*uuid); binding != item_cue_ids_.end())
            apply_item_properties_locked(item, binding->second);
    });
    engine_.ensure_default_routing();
}

// ---------------------------------------------------------------------------
// Properties and the server cue model

void ProjectDocument::apply_item_properties_locked(const json& item, const audio::CueId& cue_id) {
    const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
    if (!cue) return;
    if (auto v = detail::number_at(item, "volume")) cue->set_gain_db(detail::volume_to_db(*v));
    if (auto v = detail::number_at(item, "playFade")) cue->set_fade_in_ms(static_cast<std::int64_t>(*v * 1000.0));
    const double fade_out = std::max(detail::number_at(item, "fadeOutDuration").value_or(0.0),
                                     detail::number_at(item, "stopFade").value_or(0.0));
    cue->set_fade_out_ms(static_cast<std::int64_t>(fade_out * 1000.0));
    cue->set_out_point_seconds(detail::number_at(item, "outPoint").value_or(0.0));
    apply_item_ltc_locked(item, cue_id, *cue, false);
}

void ProjectDocument::apply_item_ltc_locked(const json& item, const audio::CueId& cue_id, audio::PlaybackItem& cue,
                                         bool clear_record_when_off) {
    // Keyed reads with defaults: a value of another kind raises the type error.
    const bool enabled = item.is_object() ? item.value("ltcEnabled", false) : false;
    cue.set_ltc_enabled(enabled);
    auto record = cues_.find(cue_id.str());
    // The mirror leaves a switched-off record as it was; an item patch
    // clears it (it states the change).
    if (!enabled) {
        if (clear_record_when_off && record != cues_.end()) record->second.ltc_enabled = false;
        return;
    }
    const std::string timecode = item.value("ltcStartTimecode", std::string("00:00:00:00"));
    const int rate = keyed_number<int>(item, "ltcFrameRate", 4);
    const auto offset = parse_smpte_timecode_to_ns(timecode, rate);
    cue.set_ltc_frame_rate(detail::ltc_rate_of(rate));
    cue.set_ltc_offset(offset.count());
    if (record != cues_.end()) {
        record->second.ltc_enabled = true;
        record->second.ltc_fps = rate;
        record->second.ltc_offset_ns = offset.count();
        record->second.ltc_start_timecode = timecode;
    }
}

void ProjectDocument::apply_to_engine_locked(StateLock& lock) {
    if (cues_.empty() && mixer_channels_.empty() && item_routes_.empty() && mixer_routes_.empty() &&
        master_assignments_.empty())
        return;
    const std::uint64_t generation = doc_generation_;
    CueMetaMap cues = cues_;
    MixerChannelMetaMap mixers = mixer_channels_;
    const std::vector<RouteSendV2> item_routes = item_routes_;
    const std::vector<MixerToMasterV2> mixer_routes = mixer_routes_;
    const std::vector<MasterAssignment> assignments = master_assignments_;
    lock.unlock();
    // A FIFO or a device node would block a decoder for ever.
    for (auto cue = cues.begin(); cue != cues.end();) {
        if (audio::is_local_media_file(cue->second.file_path)) {
            ++cue;
            continue;
        }
        Logger::warn("ProjectState: cue '{}' skipped: '{}' is no regular file", cue->first,
                     cue->second.file_path.string());
        cue = cues.erase(cue);
    }
    apply_cue_model_to_engine(engine_, cues, mixers, item_routes, mixer_routes, assignments);
    lock.lock();
    // The mixer records take the ids the engine gave them.
    if (doc_generation_ != generation) return;
    for (auto& [key, mixer] : mixers)
        if (auto it = mixer_channels_.find(key); it != mixer_channels_.end()) it->second.id = mixer.id;
}

std::vector<audio::CueId> ProjectDocument::project_cue_ids_locked() const {
    std::set<std::string> seen;
    std::vector<audio::CueId> ids;
    for (const auto& [uuid, cue] : item_cue_ids_)
        if (seen.insert(cue.str()).second) ids.push_back(cue);
    for (const auto& [key, record] : cues_)
        if (seen.insert(key).second) ids.push_back(audio::CueId(key));
    return ids;
}

// ---------------------------------------------------------------------------
// Closing the project

void ProjectDocument::reset() {
    // Not while a save prints the show into its file: it would print the
    // empty document over it.
    std::lock_guard save_lock(save_mutex_);
    std::lock_guard document(doc_mutex_);
    // Queued loads are dropped; a running one is waited for.
    if (!host_.drop_loads_and_wait(std::chrono::steady_clock::now() + kResetLoadWait))
        Logger::warn("ProjectState::reset: a load is still running after 20 s; closing anyway.");
    {
        std::lock_guard mirror(mirror_mutex_);
        if (mirror_thread_.joinable()) mirror_thread_.join();
    }
    {
        std::lock_guard lock(state_mutex_);
        ++progress_epoch_;
        audio_loading_.store(false, std::memory_order_release);
        audio_loaded_count_.store(0, std::memory_order_relaxed);
        audio_total_count_.store(0, std::memory_order_relaxed);
    }

    std::lock_guard transport(host_.transport());
    host_.clear_show();
    clear_diagnostic_cues();
    release_device_routings();

    std::vector<audio::CueId> to_unload;
    audio::CueId preview;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        host_.reset_operator_locked();
        engine_.stop_all(0, false);
        // Every cue the project loaded goes, bound or not: item cues, the cue
        // model's and those added through the engine-cue operations.
        to_unload = project_cue_ids_locked();
        preview = host_.take_preview_cue();
        cues_.clear();
        mixer_channels_.clear();
        item_routes_.clear();
        mixer_routes_.clear();
        master_assignments_.clear();
        item_cue_ids_.clear();
        host_.replace_load_failures_locked({});
        project_name_ = "Untitled";
        project_file_path_.clear();
        doc_ = core::default_empty_document();
        item_uuids_ = {};
        ++doc_generation_;
        try {
            apply_audio_settings(engine_, settings_of(doc_));
        } catch (const std::exception& e) {
            Logger::warn("ProjectState::reset: audio settings not applied: {}", e.what());
        }
        apply_to_engine_locked(lock);
    }
    if (!preview.empty()) {
        engine_.stop(preview);
        engine_.unload_cue(preview);
    }
    unload_all(engine_, to_unload);
    to_unload = {};
    // What a large show held is free now, in many small pieces the heap
    // would otherwise keep: it goes back to the system.
    ::malloc_trim(0);
}

}  // namespace tavrosen::core
