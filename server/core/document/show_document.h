#pragma once

#include <optional>
#include <string>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// What the show asks of the part that owns the document beside reading it
// (which it does in ShowData, through a hold): an item's readiness, which
// asks the loader too, and the routing of a cue to its device. Every call
// takes what it needs itself and is made with the state mutex free (the
// transport lock may be held).
class ShowDocument {
public:
    // No load of the item is queued or running and the engine holds its cue.
    virtual bool item_ready_to_play(const std::string& item_uuid) const = 0;
    // The routing kept under key for the device of that name (opened and
    // routed when there is none); empty when it cannot be had.
    virtual audio::MixerChannelId ensure_keyed_device_routing(const std::string& key, const std::string& device_name,
                                                              std::optional<audio::DeviceId> required_id) = 0;
    virtual void route_cue_to_mixer(const audio::CueId& cue_id, const audio::MixerChannelId& mixer) = 0;
    virtual void route_cue_to_main_mixer(const audio::CueId& cue_id) = 0;
    // Routing a cue drops its timecode send; this puts the sends back.
    virtual void apply_ltc_device_routing() = 0;

protected:
    ~ShowDocument() = default;
};

// What an edit of an item did to its cue, for the show's record of it to
// follow.
struct ItemEdit {
    audio::CueId cue_id;        // the item's cue after the edit; empty when none
    double cue_duration = 0.0;  // its length, for an item without an out point
    // The out point the patch moved the loaded cue's to (the cue kept).
    std::optional<double> out_point;
    bool loop_changed = false;  // "endBehavior" or "inPoint" changed
    // The patch set "endBehavior", which takes a cued continuation back
    // when it loops again.
    bool end_patched = false;
};

}  // namespace tavrosen::core
