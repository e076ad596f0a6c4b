// Ducking: the claims that playing items hold on other cues, the level each
// cue sits at (the lowest claim), and the ramps between levels. The table is
// touched under the sequencer lock alone; the cues are told after it is
// released.
#include <algorithm>
#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/item_playback.h"
#include "core/project_state.h"

namespace tavrosen::core {

namespace {

using Owners = std::unordered_map<std::uint64_t, DuckOwner>;

float effective_level(const Owners& owners) {
    float level = 1.0f;
    for (const auto& [generation, owner] : owners) level = std::min(level, owner.level);
    return level;
}

float effective_level(const DuckOwnerTable& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? 1.0f : effective_level(it->second);
}

}  // namespace

void ProjectState::apply_duck_owner(std::uint64_t generation, const audio::CueId& cue_id, float level,
                                    double fade_in_sec, double fade_out_sec) {
    const std::string key = cue_id.str();
    float after = 1.0f;
    bool lower = false;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        Owners& owners = duck_owners_[key];
        // A held cue sits below what its claims say until it settles.
        auto held = held_ducks_.find(key);
        const float before = held != held_ducks_.end() ? held->second.level : effective_level(owners);
        owners[generation] = DuckOwner{level, fade_out_sec};
        after = effective_level(owners);
        lower = before > after;
        if (lower && held != held_ducks_.end()) held_ducks_.erase(held);
    }
    if (!lower) return;
    if (const auto cue = engine_.find_cue(cue_id)) cue->set_duck_gain_linear(after, whole_ms(fade_in_sec));
}

void ProjectState::move_duck_claims(std::uint64_t from_generation, std::uint64_t to_generation) {
    std::lock_guard sequencer(sequencer_mutex_);
    for (auto& [key, owners] : duck_owners_) {
        auto claim = owners.find(from_generation);
        if (claim == owners.end()) continue;
        const DuckOwner owner = claim->second;
        owners.erase(claim);
        owners[to_generation] = owner;
    }
}

void ProjectState::release_duck_owners(const SequencedItem& record) {
    for (const DuckedEntry& entry : record.ducked_cues) {
        const std::string key = entry.cue_id.str();
        float before = 1.0f;
        float after = 1.0f;
        {
            std::lock_guard sequencer(sequencer_mutex_);
            auto it = duck_owners_.find(key);
            if (it == duck_owners_.end()) continue;
            auto held = held_ducks_.find(key);
            before = held != held_ducks_.end() ? held->second.level : effective_level(it->second);
            if (it->second.erase(record.generation) == 0) continue;
            after = effective_level(it->second);
            if (it->second.empty()) duck_owners_.erase(it);
        }
        if (!(after > before)) continue;
        const auto cue = engine_.find_cue(entry.cue_id);
        const audio::TransportState state = cue ? cue->transport_state() : audio::TransportState::Stopped;
        const std::int64_t ramp_ms = whole_ms(record.duck_fade_out_sec);
        {
            std::lock_guard sequencer(sequencer_mutex_);
            if (cue && state == audio::TransportState::FadingOut) {
                // Rising now would swell a cue that is dying away.
                held_ducks_[key] = HeldDuck{before, ramp_ms};
                continue;
            }
            held_ducks_.erase(key);
        }
        if (!cue) continue;
        // A stopped cue makes no sound: its next start begins at its level.
        cue->set_duck_gain_linear(after, state == audio::TransportState::Stopped ? 0 : ramp_ms);
    }
}

void ProjectState::settle_held_ducks(const audio::CueId* only) {
    std::lock_guard transport(transport_mutex_);
    std::vector<std::pair<std::string, HeldDuck>> held;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        if (only != nullptr) {
            if (auto it = held_ducks_.find(only->str()); it != held_ducks_.end()) held.emplace_back(*it);
        } else {
            held.assign(held_ducks_.begin(), held_ducks_.end());
        }
    }
    for (const auto& [key, duck] : held) {
        const auto cue = engine_.find_cue(audio::CueId(key));
        const audio::TransportState state = cue ? cue->transport_state() : audio::TransportState::Stopped;
        if (cue && only == nullptr && state == audio::TransportState::FadingOut) continue;
        float level = 1.0f;
        {
            std::lock_guard sequencer(sequencer_mutex_);
            held_ducks_.erase(key);
            level = effective_level(duck_owners_, key);
        }
        if (cue) cue->set_duck_gain_linear(level, state == audio::TransportState::Stopped ? 0 : duck.ramp_ms);
    }
}

}  // namespace tavrosen::core
