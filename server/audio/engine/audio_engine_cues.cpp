// Control threads: the cue table and default routing.
#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {

// Only makes an id: nothing is registered until a load is given it.
CueId AudioEngine::new_cue_id() const { return CueId(detail::gen_uuid_like()); }

CueId AudioEngine::load_cue(const std::filesystem::path& path, std::optional<CueId> id) {
    return load_cue_impl(path, std::move(id), true);
}

CueId AudioEngine::load_cue_no_route(const std::filesystem::path& path, std::optional<CueId> id) {
    return load_cue_impl(path, std::move(id), false);
}

// The item is built and loaded outside the engine mutex and enters the table only once it is
// ready. An empty result means the load failed. It says nothing about routing, whose failure still
// returns the id.
CueId AudioEngine::load_cue_impl(const std::filesystem::path& path, std::optional<CueId> id, bool route) {
    PlaybackItemDesc desc;
    // An id that is present but empty counts as none given, so no cue is ever stored under an
    // empty key.
    desc.id = id.has_value() && !id->empty() ? *id : CueId(detail::gen_uuid_like());
    desc.path = path;
    desc.sample_rate = config_.sample_rate;
    desc.block_frames = config_.block_frames;
    desc.fallback_channels = 2;
    desc.fade_in_ms = 0;
    desc.fade_out_ms = 0;
    desc.ltc_enabled = false;
    desc.ltc_rate = LTCFrameRate::Fps30;
    desc.ltc_offset_ns = 0;
    desc.close_decoder_when_idle = true;
    // Copied now because desc is moved into the item below, while the id is still needed as table
    // key and result.
    const CueId cue_id = desc.id;
    // Opening and the first decoding may take long: no engine lock here.
    auto item = std::make_shared<PlaybackItem>(std::move(desc));
    // Returning before the table is touched leaves a cue already loaded under this id in place and
    // playable.
    if (!item->load()) return CueId{};
    std::shared_ptr<PlaybackItem> replaced;
    {
        std::lock_guard lock(engine_mutex_);
        // Set before the item enters the table, so no other thread can find it with meter settings
        // that differ from the engine's.
        item->set_meter_ballistics(ballistics_);
        item->set_true_peak_metering(true_peak_metering_);
        item->set_loudness_metering(loudness_metering_);
        // For a new id operator[] inserts a null slot, so replaced stays null; for a known id it
        // takes over the old item.
        auto& slot = cues_[cue_id.str()];
        replaced = std::move(slot);
        slot = item;
        // Hints may name cues that are not loaded yet; set_decoder_hints keeps such ids, and they
        // take effect here.
        if (decoder_hints_.contains(cue_id.str())) item->keep_decoder_open(true);
        // Reloading under the same id keeps the sends of channels both files have: going from 2 to
        // 6 channels keeps the first two and adds four empty slots, while going from 6 to 2 drops
        // the last four.
        pending_.item_routes[cue_id.str()].resize(item->source_channel_count());
        if (route) rebuild_topology_locked();
    }
    // A replaced cue may still sit in a published topology; retired
    // topologies keep it until no real-time thread can reach it.
    replaced.reset();
    // Must run after the engine mutex is released: default routing takes its own lock and possibly
    // the device mutex first, and then this same non-recursive mutex.
    if (route) ensure_default_routing();
    return cue_id;
}

// Item operations wait on the item's mutex (a slow seek may hold it): they
// run after the engine mutex is released, so no other engine call queues
// behind them.
void AudioEngine::unload_cue(const CueId& id) {
    std::shared_ptr<PlaybackItem> item;
    {
        std::lock_guard lock(engine_mutex_);
        auto it = cues_.find(id.str());
        if (it == cues_.end()) return;
        item = it->second;
        cues_.erase(it);
        pending_.item_routes.erase(id.str());
        // The topology is rebuilt without the cue before unload() runs on the item, which the
        // local pointer keeps alive.
        rebuild_topology_locked();
    }
    item->unload();
}

void AudioEngine::unload_cues(const std::vector<CueId>& ids) {
    if (ids.empty()) return;
    std::vector<std::shared_ptr<PlaybackItem>> items;
    items.reserve(ids.size());
    {
        std::lock_guard lock(engine_mutex_);
        for (const CueId& id : ids) {
            auto it = cues_.find(id.str());
            // Also covers an id listed twice: the first pass erased it, so it is unloaded once.
            if (it == cues_.end()) continue;
            items.push_back(std::move(it->second));
            cues_.erase(it);
            pending_.item_routes.erase(id.str());
        }
        if (items.empty()) return;
        rebuild_topology_locked();
    }
    for (const std::shared_ptr<PlaybackItem>& item : items) item->unload();
}

// The returned pointer shares ownership, so the item stays valid for the caller even if another
// thread unloads the cue meanwhile.
std::shared_ptr<PlaybackItem> AudioEngine::find_cue(const CueId& id) const {
    std::lock_guard lock(engine_mutex_);
    auto it = cues_.find(id.str());
    return it != cues_.end() ? it->second : nullptr;
}

void AudioEngine::play(const CueId& id) {
    auto item = find_cue(id);
    if (item == nullptr) {
        Logger::warn("play() ignored \u2014 no cue with id '{}'", id.str());
        return;
    }
    Logger::info("play() cue='{}'", id.str());
    item->play();
}

void AudioEngine::stop(const CueId& id) {
    auto item = find_cue(id);
    if (item == nullptr) return;
    Logger::info("stop() cue='{}'", id.str());
    item->stop();
}

void AudioEngine::stop_all(std::int64_t fade_ms, bool force) {
    std::vector<std::shared_ptr<PlaybackItem>> items;
    {
        std::lock_guard lock(engine_mutex_);
        items.reserve(cues_.size());
        // Pointers are copied so that the stops below run without the engine mutex.
        for (const auto& [id, item] : cues_) items.push_back(item);
    }
    for (const auto& item : items) {
        // With fade_ms 500, force gives every cue stop(500). Without force, a cue whose own
        // fade-out is 0 gets stop(500), and one with 2000 gets the plain stop(). A negative
        // fade_ms under force becomes 0.
        if (force) item->stop(fade_ms > 0 ? fade_ms : 0);
        else if (fade_ms > 0 && item->fade_out_ms() <= 0) item->stop(fade_ms);
        else item->stop();
    }
}

void AudioEngine::set_decoder_hints(const std::vector<CueId>& ids) {
    std::unordered_set<std::string> next;
    for (const CueId& id : ids)
        if (!id.empty()) next.insert(id.str());
    std::lock_guard lock(engine_mutex_);
    // Only an atomic store each: the decode thread opens or closes.
    for (const std::string& id : decoder_hints_) {
        // If the last call hinted A and B and this one B and C, A is released here, B is skipped,
        // and the loop below marks B and C.
        if (next.contains(id)) continue;
        if (auto it = cues_.find(id); it != cues_.end()) it->second->keep_decoder_open(false);
    }
    for (const std::string& id : next)
        if (auto it = cues_.find(id); it != cues_.end()) it->second->keep_decoder_open(true);
    // Ids without a loaded cue are stored too, for a later load. The old set ends up in next,
    // declared before the lock and so freed after the mutex is released.
    decoder_hints_.swap(next);
}

void AudioEngine::ensure_default_routing() { default_routing(nullptr); }

MixerChannelId AudioEngine::main_mixer_id() const {
    std::lock_guard lock(engine_mutex_);
    // The stored id can outlast its mixer, so it counts only while the table still holds that
    // mixer.
    return (!main_mixer_.empty() && mixers_.count(main_mixer_.str()) != 0) ? main_mixer_ : MixerChannelId();
}

void AudioEngine::ensure_default_routing_for_cue(const CueId& id) { default_routing(&id); }

// Finds or opens a device, finds or creates Main, then fills the gaps in the pending routes and
// rebuilds once. A null only means every cue; otherwise just that cue gets sends, though masters
// and Main are set up either way. The engine mutex is dropped between steps because opening a
// device takes the device mutex, which comes before it in the lock order.
void AudioEngine::default_routing(const CueId* only) {
    // Serialised: two runs must never both find no main mixer and make two.
    std::lock_guard routing_lock(default_routing_mutex_);
    DeviceId device;
    {
        std::lock_guard lock(engine_mutex_);
        // The first of masters 0 and 1 with a destination supplies the device for both: if only
        // master 1 is assigned, master 0 joins it on that device.
        for (std::uint32_t m = 0; m < 2 && m < pending_.destinations.size() && device.empty(); ++m)
            if (pending_.destinations[m]) device = pending_.destinations[m]->device;
    }
    if (device.empty()) {
        device = open_default_device(2);
        // Nothing has been changed yet, so a later call starts over from the same state.
        if (device.empty()) {
            Logger::warn("ensure_default_routing: could not open default device \u2014 playback will be silent.");
            return;
        }
    }
    MixerChannelId main;
    {
        std::lock_guard lock(engine_mutex_);
        // Only the mixer this routing made is Main: any other mixer may be a
        // preview or per-device bus that must not carry program audio.
        if (!main_mixer_.empty() && mixers_.count(main_mixer_.str()) != 0) main = main_mixer_;
    }
    if (main.empty()) {
        main = create_mixer_channel("Main");
        Logger::info("ensure_default_routing: created Main mixer '{}'", main.str());
        std::lock_guard lock(engine_mutex_);
        main_mixer_ = main;
    }
    {
        std::lock_guard lock(engine_mutex_);
        if (pending_.destinations.size() < 2) pending_.destinations.resize(2);
        // Tested again because the mutex was released since the first look: an assignment made in
        // between is kept.
        if (!pending_.destinations[0]) pending_.destinations[0] = MasterDestination{device, 0};
        if (!pending_.destinations[1]) pending_.destinations[1] = MasterDestination{device, 1};
        auto& sends = pending_.master_sends[main.str()];
        for (std::uint32_t m = 0; m < 2; ++m) {
            // A send Main already has to this master stays as it is, which also makes repeated
            // runs add no duplicates.
            const bool has = std::any_of(sends.begin(), sends.end(),
                                         [m](const PendingRoute::MasterSend& s) { return s.master == m; });
            if (!has) sends.push_back({m, m, 1.0f});
        }
        for (auto& [id, item] : cues_) {
            if (only != nullptr && id != only->str()) continue;
            auto& routes = pending_.item_routes[id];
            const std::uint32_t n = item->source_channel_count();
            // Only grows, so sends already stored are never cut off; the loops below index routes
            // by decoded channel and need a slot for each.
            if (routes.size() < n) routes.resize(n);
            const std::uint32_t decoded = item->decoded_channel_count();
            if (decoded == 0) continue;
            bool routed = false;
            // One send on any decoded channel, to whichever mixer, marks the cue as routed, and it
            // is then left wholly alone, its silent channels included.
            for (std::uint32_t c = 0; c < decoded; ++c) routed = routed || !routes[c].empty();
            if (routed) continue;
            // A mono cue feeds all lanes. Otherwise channels alternate: with six, 0, 2 and 4 go to
            // lane 0 and 1, 3 and 5 to lane 1.
            for (std::uint32_t c = 0; c < decoded; ++c)
                routes[c].push_back({main, decoded == 1 ? kAllMixerLanes : c % 2, 1.0f});
        }
        // Runs even if no send was added, since cues loaded without routing still wait for a
        // rebuild to enter the topology.
        rebuild_topology_locked();
    }
    Logger::info("ensure_default_routing: ready (device='{}', main_mixer='{}')", device.str(), main.str());
}

}  // namespace tavrosen::audio
