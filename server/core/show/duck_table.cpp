/*
 * Works out how far each cue is ducked and turns level changes into ramps for the caller. Claims
 * and holds live in two maps under the same cue id string. A claim is compared with the level the
 * cue really has, which is its held level if there is one and otherwise its lowest claim. release
 * may turn a rise into a hold, and a later lower claim, release or settle ends it.
 */
#include "core/show/duck_table.h"

#include <algorithm>

namespace tavrosen::core {

namespace {

// Starting at 1 gives an unclaimed cue full level and keeps a claim above 1 from raising it.
// Claims of 0.5 and 0.2 give 0.2.
float lowest_claim(const std::unordered_map<std::uint64_t, DuckOwner>& owners) {
    float level = 1.0f;
    for (const auto& [owner, claim] : owners) level = std::min(level, claim.level);
    return level;
}

}  // namespace

float DuckTable::claimed_level(const std::string& key) const {
    auto it = claims_.find(key);
    return it == claims_.end() ? 1.0f : lowest_claim(it->second);
}

std::optional<DuckTable::Ramp> DuckTable::claim(std::uint64_t owner, const audio::CueId& cue_id, float level,
                                                std::int64_t fade_in_ms, double fade_out_sec) {
    const std::string key = cue_id.str();
    auto& owners = claims_[key];
    // A held cue sits below what its claims say until it settles.
    auto held = held_.find(key);
    // Read before the new claim is stored, or there would be nothing to compare. For a cue held at
    // 0.2 with no claims left, a claim of 0.5 is recorded but gives no ramp and the hold stays; a
    // claim of 0.1 ramps down and ends it.
    const float before = held != held_.end() ? held->second.level : lowest_claim(owners);
    owners[owner] = DuckOwner{level, fade_out_sec};
    const float after = lowest_claim(owners);
    if (!(before > after)) return std::nullopt;
    if (held != held_.end()) held_.erase(held);
    return Ramp{cue_id, after, fade_in_ms};
}

std::vector<DuckTable::Ramp> DuckTable::release(std::uint64_t owner, const std::vector<CueSound>& cues,
                                                std::int64_t ramp_ms) {
    std::vector<Ramp> ramps;
    for (const CueSound& cue : cues) {
        const std::string key = cue.cue_id.str();
        auto it = claims_.find(key);
        if (it == claims_.end()) continue;
        auto held = held_.find(key);
        const float before = held != held_.end() ? held->second.level : lowest_claim(it->second);
        // An owner without a claim on this cue leaves its level and any hold untouched.
        if (it->second.erase(owner) == 0) continue;
        const float after = lowest_claim(it->second);
        if (it->second.empty()) claims_.erase(it);
        // Another claim may still keep the cue down: with claims of 0.2 and 0.5, releasing the 0.5
        // changes nothing, while releasing the 0.2 raises the level to 0.5.
        if (!(after > before)) continue;
        if (cue.sound == Sound::FadingOut) {
            // Rising now would swell a cue that is dying away.
            held_[key] = HeldDuck{before, ramp_ms};
            continue;
        }
        // The cue is no longer fading, so the new ramp replaces an earlier hold. A cue that is
        // gone loses its hold as well.
        held_.erase(key);
        if (cue.sound == Sound::Gone) continue;
        // A stopped cue makes no sound: its next start begins at its level.
        ramps.push_back(Ramp{cue.cue_id, after, cue.sound == Sound::Stopped ? 0 : ramp_ms});
    }
    return ramps;
}

void DuckTable::move_claims(std::uint64_t from_owner, std::uint64_t to_owner) {
    for (auto& [key, owners] : claims_) {
        auto claim = owners.find(from_owner);
        if (claim == owners.end()) continue;
        // Copied first, because the erase destroys the entry. Only the inner map changes, so the
        // loop over the cues stays valid. A claim the new owner already had on the cue is
        // replaced.
        const DuckOwner moved = claim->second;
        owners.erase(claim);
        owners[to_owner] = moved;
    }
}

std::vector<audio::CueId> DuckTable::held_cues(const audio::CueId* only) const {
    std::vector<audio::CueId> cues;
    if (only != nullptr) {
        if (held_.count(only->str()) != 0) cues.push_back(*only);
        return cues;
    }
    cues.reserve(held_.size());
    for (const auto& [key, duck] : held_) cues.emplace_back(key);
    return cues;
}

std::vector<DuckTable::Ramp> DuckTable::settle(const std::vector<CueSound>& cues, bool forced) {
    std::vector<Ramp> ramps;
    for (const CueSound& cue : cues) {
        const std::string key = cue.cue_id.str();
        auto held = held_.find(key);
        if (held == held_.end()) continue;
        if (!forced && cue.sound == Sound::FadingOut) continue;
        // Saved before the erase that destroys it. A cue held at 0.2 with 1500 ms and no claims
        // left gets a ramp to 1 over 1500 ms when sounding, or over 0 ms when stopped.
        const std::int64_t ramp_ms = held->second.ramp_ms;
        held_.erase(held);
        if (cue.sound == Sound::Gone) continue;
        ramps.push_back(Ramp{cue.cue_id, claimed_level(key), cue.sound == Sound::Stopped ? 0 : ramp_ms});
    }
    return ramps;
}

void DuckTable::clear() {
    claims_.clear();
    held_.clear();
}

}  // namespace tavrosen::core
