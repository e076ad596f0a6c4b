// Control threads: mixer channels, routing edits and topology publication.
#include <algorithm>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/dsp/gain.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {

// Called with engine_mutex_ held. Each edit below changes the cue, mixer or route tables first and
// then comes here, where a complete new snapshot is built from them; the published one is not
// edited in place.
void AudioEngine::rebuild_topology_locked() {
    auto next = build_topology(cues_, mixers_, pending_, config_.master_channels, config_.block_frames);
    // The replaced snapshot may still be in the render thread's hands: it is
    // released here or by a later drain, never there.
    retired_.retire(topology_.load());
    // Stored only after retired_ has the old snapshot, so replacing the pointer is not what lets
    // it go.
    topology_.store(std::move(next));
    drain_retired_locked();
}

// Configures the mixer before taking the lock, as nobody else can reach it until it is in mixers_.
// It starts without routes: pending_ is not touched here.
MixerChannelId AudioEngine::create_mixer_channel(const std::string& name) {
    MixerChannelId id(detail::gen_uuid_like());
    auto mixer = std::make_shared<MixerChannel>(id, name);
    mixer->configure(config_.sample_rate, config_.block_frames);
    std::lock_guard lock(engine_mutex_);
    for (auto& meter : mixer->meters) {
        meter.configure(config_.sample_rate, ballistics_.attack_ms, ballistics_.release_ms, ballistics_.rms_window_ms);
        meter.true_peak_enabled.store(true_peak_metering_);
        meter.set_loudness_enabled(loudness_metering_);
    }
    mixers_.emplace(id.str(), std::move(mixer));
    rebuild_topology_locked();
    return id;
}

// Routes live in pending_ apart from the mixers, so both kinds that name this one must go before
// the rebuild. A pointer handed out by find_mixer_channel keeps the object alive after this.
void AudioEngine::remove_mixer_channel(const MixerChannelId& id) {
    std::lock_guard lock(engine_mutex_);
    mixers_.erase(id.str());
    pending_.master_sends.erase(id.str());
    // Only the sends are erased. The per-channel slots stay, because their index is the source
    // channel.
    for (auto& [cue, routes] : pending_.item_routes)
        for (auto& sends : routes)
            std::erase_if(sends, [&](const PendingRoute::ItemMixerSend& s) { return s.mixer == id; });
    rebuild_topology_locked();
}

// The lock covers the lookup alone; the caller shares ownership of the result, or gets null for an
// unknown id.
std::shared_ptr<MixerChannel> AudioEngine::find_mixer_channel(const MixerChannelId& id) const {
    std::lock_guard lock(engine_mutex_);
    auto it = mixers_.find(id.str());
    return it != mixers_.end() ? it->second : nullptr;
}

void AudioEngine::route_item_source_to_mixer(const CueId& cue, std::uint32_t source_channel,
                                             const MixerChannelId& mixer, float gain_db, std::uint32_t lane) {
    // The gain is passed as input and output alike, so the conversion further down uses what this
    // check leaves in it.
    if (!bounded_gain_db(gain_db, gain_db)) return;
    std::lock_guard lock(engine_mutex_);
    auto item = cues_.find(cue.str());
    // Both lookups come before the access to item_routes, whose operator[] would create an entry
    // for an unknown cue.
    if (item == cues_.end() || mixers_.find(mixer.str()) == mixers_.end()) return;
    // The channel slots a cue has: its decoded channels and the LTC channel.
    const std::uint32_t slots = item->second->decoded_channel_count() + 1;
    // A cue with 2 decoded channels has 3 slots: source channels 0 to 2 are accepted and 3 is
    // refused.
    if (source_channel >= slots) {
        Logger::warn("AudioEngine: route refused: cue '{}' has no source channel {} (it has {} with LTC)",
                     cue.str(), source_channel, slots);
        return;
    }
    auto& routes = pending_.item_routes[cue.str()];
    // Grows only as far as needed: with one slot stored, routing channel 3 makes four, and slots 1
    // and 2 stay empty.
    if (routes.size() <= source_channel) routes.resize(source_channel + 1);
    const float gain = gain_db_to_linear(gain_db);
    auto& sends = routes[source_channel];
    auto existing = std::find_if(sends.begin(), sends.end(),
                                 [&](const PendingRoute::ItemMixerSend& s) { return s.mixer == mixer; });
    // Routing the same source channel to the same mixer again replaces its lane and gain instead
    // of adding a second send.
    if (existing != sends.end()) {
        existing->lane = lane;
        existing->gain = gain;
    } else {
        sends.push_back({mixer, lane, gain});
    }
    rebuild_topology_locked();
}

void AudioEngine::unroute_item_source_from_mixer(const CueId& cue, std::uint32_t source_channel,
                                                 const MixerChannelId& mixer) {
    std::lock_guard lock(engine_mutex_);
    auto routes = pending_.item_routes.find(cue.str());
    // The stored slots may be fewer than the cue's channels, so an index past them just means that
    // nothing is routed there.
    if (routes == pending_.item_routes.end() || source_channel >= routes->second.size()) return;
    std::erase_if(routes->second[source_channel],
                  [&](const PendingRoute::ItemMixerSend& s) { return s.mixer == mixer; });
    rebuild_topology_locked();
}

void AudioEngine::unroute_item_from_all_mixers(const CueId& cue) {
    std::lock_guard lock(engine_mutex_);
    auto routes = pending_.item_routes.find(cue.str());
    if (routes == pending_.item_routes.end()) return;
    bool removed = false;
    for (auto& sends : routes->second) {
        // Noted before the clear, so that a cue whose slots are all empty costs no rebuild.
        removed = removed || !sends.empty();
        sends.clear();
    }
    if (removed) rebuild_topology_locked();
}

namespace {

// Slots that one side lacks count as empty, so a list with one routed channel equals the same list
// followed by empty ones. Within a slot the order of sends matters and gains are compared exactly.
bool same_sends(const PendingRoute::ItemSourceRoutes& a, const PendingRoute::ItemSourceRoutes& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t c = 0; c < n; ++c) {
        // The conditional yields a temporary, which the const reference keeps alive for this turn
        // of the loop.
        const auto& x = c < a.size() ? a[c] : std::vector<PendingRoute::ItemMixerSend>{};
        const auto& y = c < b.size() ? b[c] : std::vector<PendingRoute::ItemMixerSend>{};
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].mixer != y[i].mixer || x[i].lane != y[i].lane || x[i].gain != y[i].gain) return false;
    }
    return true;
}

}  // namespace

// Takes the cue's whole set of routes, with linear gains rather than dB. Surplus channels and
// sends to unknown mixers are dropped before the comparison, so they cannot cause a rebuild by
// themselves.
void AudioEngine::replace_item_routes(const CueId& cue, PendingRoute::ItemSourceRoutes routes) {
    std::lock_guard lock(engine_mutex_);
    auto item = cues_.find(cue.str());
    if (item == cues_.end()) return;
    // The channel slots a cue has: its decoded channels and the LTC channel.
    const std::size_t slots = item->second->decoded_channel_count() + 1;
    if (routes.size() > slots) routes.resize(slots);
    for (auto& sends : routes)
        std::erase_if(sends, [&](const PendingRoute::ItemMixerSend& s) { return mixers_.count(s.mixer.str()) == 0; });
    // Creates an empty entry for a cue not routed yet; an empty set then compares equal and
    // nothing is published.
    auto& current = pending_.item_routes[cue.str()];
    if (same_sends(current, routes)) return;
    current = std::move(routes);
    rebuild_topology_locked();
}

void AudioEngine::route_mixer_to_master(const MixerChannelId& mixer, std::uint32_t master, float gain_db,
                                        std::uint32_t lane) {
    if (!bounded_gain_db(gain_db, gain_db)) return;
    std::lock_guard lock(engine_mutex_);
    // Checked before master_sends is indexed, so a refused call leaves no entry behind.
    if (master >= config_.master_channels || mixers_.find(mixer.str()) == mixers_.end()) return;
    auto& sends = pending_.master_sends[mixer.str()];
    const float gain = gain_db_to_linear(gain_db);
    auto existing = std::find_if(sends.begin(), sends.end(),
                                 [&](const PendingRoute::MasterSend& s) { return s.master == master; });
    // A mixer has one send per master here: a second call for the pair overwrites lane and gain.
    if (existing != sends.end()) {
        existing->lane = lane;
        existing->gain = gain;
    } else {
        sends.push_back({master, lane, gain});
    }
    rebuild_topology_locked();
}

void AudioEngine::unroute_mixer_from_master(const MixerChannelId& mixer, std::uint32_t master) {
    std::lock_guard lock(engine_mutex_);
    auto sends = pending_.master_sends.find(mixer.str());
    if (sends == pending_.master_sends.end()) return;
    std::erase_if(sends->second, [&](const PendingRoute::MasterSend& s) { return s.master == master; });
    rebuild_topology_locked();
}

void AudioEngine::assign_master_to_device(std::uint32_t master, const DeviceId& device, std::uint32_t channel) {
    std::lock_guard lock(engine_mutex_);
    if (master >= config_.master_channels) return;
    // Only a device in devices_ can be assigned; for another id the earlier assignment stays as it
    // was.
    const bool open = std::any_of(devices_.begin(), devices_.end(),
                                  [&](const std::shared_ptr<Device>& d) { return d->id == device; });
    if (!open) return;
    pending_.destinations[master] = MasterDestination{device, channel};
    rebuild_topology_locked();
}

// Asks for no open device, unlike the assignment, so a master can be released after its device has
// gone.
void AudioEngine::clear_master_assignment(std::uint32_t master) {
    std::lock_guard lock(engine_mutex_);
    if (master >= config_.master_channels) return;
    pending_.destinations[master].reset();
    rebuild_topology_locked();
}

std::optional<MasterDestination> AudioEngine::master_destination(std::uint32_t master) const {
    std::lock_guard lock(engine_mutex_);
    // An index out of range and a master without a destination both give nullopt; callers cannot
    // tell them apart.
    if (master >= pending_.destinations.size()) return std::nullopt;
    return pending_.destinations[master];
}

}  // namespace tavrosen::audio
