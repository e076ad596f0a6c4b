#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/dsp/engine_ids.h"
#include "core/show/playback_records.h"

namespace tavrosen::core {

// The duck claims that playing items hold on other cues, and the cues held
// down after their last claim went. It decides every level change and
// returns it as a ramp; the caller applies the ramps to the cues.
//
// Thread: none of its own, no lock, no engine. The project keeps it under
// the sequencer lock and applies the ramps after releasing it. Each call
// costs a hash lookup per cue it names; release and settle walk only the
// cues given, clear and the copies walk the whole table.
class DuckTable {
public:
    // One level change to apply to a cue's duck gain.
    struct Ramp {
        audio::CueId cue_id;
        float level = 1.0f;         // linear, 0..1
        std::int64_t ramp_ms = 0;   // 0: at once
    };
    // What a cue was doing when the caller looked (Gone: no such cue).
    enum class Sound { Gone, Stopped, FadingOut, Sounding };
    struct CueSound {
        audio::CueId cue_id;
        Sound sound = Sound::Gone;
    };

    // Records (or replaces) the owner's claim on the cue. A ramp down to the
    // new lowest claim over fade_in_ms when the cue's level falls (a held
    // cue then stops being held); none otherwise.
    std::optional<Ramp> claim(std::uint64_t owner, const audio::CueId& cue_id, float level,
                              std::int64_t fade_in_ms, double fade_out_sec);

    // Removes the owner's claims on the cues given. Where the level rises,
    // the one rule of holds applies: a cue fading out is held where it was
    // (no ramp), so it never swells while it dies away; a stopped cue goes
    // to its new level at once; a sounding one ramps there over ramp_ms; a
    // cue the engine lacks gets no ramp.
    std::vector<Ramp> release(std::uint64_t owner, const std::vector<CueSound>& cues, std::int64_t ramp_ms);

    // Moves every claim of one owner to another; the levels stay.
    void move_claims(std::uint64_t from_owner, std::uint64_t to_owner);

    // The held cues, or only that one when it is held.
    std::vector<audio::CueId> held_cues(const audio::CueId* only = nullptr) const;
    bool any_held() const { return !held_.empty(); }

    // Lets held cues go back to the level their claims say: a stopped one
    // at once, one that plays again over its held ramp. A cue still fading
    // out stays held unless forced (it is about to start).
    std::vector<Ramp> settle(const std::vector<CueSound>& cues, bool forced);

    // Forgets every claim and hold.
    void clear();

    const DuckOwnerTable& claims() const { return claims_; }
    const HeldDuckTable& held() const { return held_; }

private:
    // The level the cue's claims say: the lowest, 1 with none.
    float claimed_level(const std::string& key) const;

    DuckOwnerTable claims_;
    HeldDuckTable held_;
};

}  // namespace tavrosen::core
