#pragma once

#include <vector>

#include "core/document/cue_model.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// Loads a server cue model into the engine: every cue under its own id
// (routed by default) with its gain, fades and LTC; every mixer channel anew
// with its gain, mute and solo, its record taking the engine's new id (the
// map keeps the id it was read with); the item routes; the mixer routes,
// whose mixer names a model mixer by the id it was read with; the master
// assignments that name a device. What the engine refuses is skipped.
void apply_cue_model_to_engine(audio::AudioEngine& engine, const CueMetaMap& cues,
                               MixerChannelMetaMap& mixer_channels, const std::vector<RouteSendV2>& item_routes,
                               const std::vector<MixerToMasterV2>& mixer_routes,
                               const std::vector<MasterAssignment>& master_assignments);

}  // namespace tavrosen::core
