#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// What the show is playing, kept by ProjectState under its sequencer lock.
// Plain values: copy and move are member-wise; code that needs a record
// beyond the lock works on a copy.

// One timed custom action of a playing item.
struct ScheduledCustomAction {
    double time_point_sec = 0.0;
    nlohmann::json action;
    bool fired = false;
};

// One cue that a playing item ducks (under the item's generation as owner).
struct DuckedEntry {
    audio::CueId cue_id;
};

// One playing item watched by the sequencer; times are seconds of the media.
struct SequencedItem {
    std::string item_uuid;
    audio::CueId cue_id;
    std::uint64_t generation = 0;
    double cross_fade_sec = 0.0;
    double stop_fade_sec = 0.0;
    double end_sec = 0.0;
    bool crossfade_fired = false;
    bool stopping = false;
    double start_next_sec = 0.0;
    double start_next_fade_out_sec = 0.0;
    bool start_next_fired = false;
    std::string end_action;
    std::string end_target_uuid;
    std::vector<std::int32_t> end_target_index;
    bool early_advance_fired = false;
    bool continue_pending = false;
    std::string continue_target_uuid;
    std::vector<DuckedEntry> ducked_cues;
    double duck_fade_out_sec = 1.0;
    std::vector<ScheduledCustomAction> custom_actions;
};

// A claim on one cue by one start of one item.
struct DuckOwner {
    float level = 1.0f;           // linear, 0..1
    double fade_out_sec = 1.0;    // the ramp back up when the claim goes
};

// Cue id text -> owner generation -> claim.
using DuckOwnerTable = std::unordered_map<std::string, std::unordered_map<std::uint64_t, DuckOwner>>;

// A cue whose last claim went while it faded out: it stays at the level it
// had until it stops or plays again, so a bed ducked under a voice-over does
// not swell while it dies away.
struct HeldDuck {
    float level = 1.0f;          // where the cue was left
    std::int64_t ramp_ms = 0;    // the ramp back up should it play on
};

// Cue id text -> its held duck.
using HeldDuckTable = std::unordered_map<std::string, HeldDuck>;

// One running group.
struct GroupRun {
    std::string group_uuid;
    std::vector<std::string> member_uuids;
    std::string end_action;
    std::string end_target_uuid;
    std::vector<std::int32_t> end_target_index;
    std::uint64_t run_id = 0;
};

namespace detail {

// The playback generation of each item: an action runs only while the item's
// entry still equals the generation it was queued with.
struct PlaybackGenerationFence {
    std::uint64_t counter = 0;
    std::unordered_map<std::string, std::uint64_t> current;
};

}  // namespace detail

}  // namespace tavrosen::core
