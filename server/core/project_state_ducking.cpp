// Ducking: the duck table decides the levels under the sequencer lock; the
// cues are looked at before it is taken and told after it is released.
#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/item_playback.h"
#include "core/project_state.h"

namespace tavrosen::core {

namespace {

// The cue id travels with the answer, so the duck table can tell which cue each answer is about. A
// cue the engine cannot find is Gone, and a paused or fading-in one counts as Sounding.
DuckTable::CueSound sound_of(audio::AudioEngine& engine, const audio::CueId& cue_id) {
    const auto cue = engine.find_cue(cue_id);
    if (!cue) return {cue_id, DuckTable::Sound::Gone};
    switch (cue->transport_state()) {
        case audio::TransportState::Stopped: return {cue_id, DuckTable::Sound::Stopped};
        case audio::TransportState::FadingOut: return {cue_id, DuckTable::Sound::FadingOut};
        default: return {cue_id, DuckTable::Sound::Sounding};
    }
}

// Each cue is looked up again here, since it may have gone after the table decided; its ramp is
// then skipped and the others still apply.
void apply_ramps(audio::AudioEngine& engine, const std::vector<DuckTable::Ramp>& ramps) {
    for (const DuckTable::Ramp& ramp : ramps) {
        if (const auto cue = engine.find_cue(ramp.cue_id)) cue->set_duck_gain_linear(ramp.level, ramp.ramp_ms);
    }
}

}  // namespace

void ProjectState::apply_duck_owner(std::uint64_t generation, const audio::CueId& cue_id, float level,
                                    double fade_in_sec, double fade_out_sec) {
    std::optional<DuckTable::Ramp> ramp;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        ramp = ducks_.claim(generation, cue_id, level, whole_ms(fade_in_sec), fade_out_sec);
    }
    if (ramp) apply_ramps(engine_, {*ramp});
}

void ProjectState::move_duck_claims(std::uint64_t from_generation, std::uint64_t to_generation) {
    std::lock_guard sequencer(sequencer_mutex_);
    ducks_.move_claims(from_generation, to_generation);
}

void ProjectState::release_duck_owners(const SequencedItem& record) {
    // A live record whose ducks sequencer_tick handed to a queued action is empty here, so only
    // the queued copy releases them.
    if (record.ducked_cues.empty()) return;
    std::vector<DuckTable::CueSound> sounds;
    sounds.reserve(record.ducked_cues.size());
    for (const DuckedEntry& entry : record.ducked_cues) sounds.push_back(sound_of(engine_, entry.cue_id));
    std::vector<DuckTable::Ramp> ramps;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        ramps = ducks_.release(record.generation, sounds, whole_ms(record.duck_fade_out_sec));
    }
    apply_ramps(engine_, ramps);
}

// The sequencer lock is taken twice, with the engine asked in between. The transport lock spans
// both, so a queued sequencer action cannot run between the question and the decision.
void ProjectState::settle_held_ducks(const audio::CueId* only) {
    std::lock_guard transport(transport_mutex_);
    std::vector<audio::CueId> held;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        held = ducks_.held_cues(only);
    }
    if (held.empty()) return;
    std::vector<DuckTable::CueSound> sounds;
    sounds.reserve(held.size());
    for (const audio::CueId& cue_id : held) sounds.push_back(sound_of(engine_, cue_id));
    std::vector<DuckTable::Ramp> ramps;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        // The flag tells the table whether one cue was asked about or all held ones, as at the end
        // of a sequencer tick.
        ramps = ducks_.settle(sounds, only != nullptr);
    }
    apply_ramps(engine_, ramps);
}

}  // namespace tavrosen::core
