/*
 * Passes a cue's out point, its loop or both to the playback item, leaving out the setter not
 * asked for.
 */
#include "core/document/cue_range.h"

#include "audio/engine/playback_item.h"

namespace tavrosen::core {

void set_cue_range(audio::PlaybackItem& cue, const CueRange& range, CueRangePart part) {
    if (part != CueRangePart::Loop) cue.set_out_point_seconds(range.out_point);
    if (part != CueRangePart::OutPoint) cue.set_loop(range.loop, range.loop_start);
}

}  // namespace tavrosen::core
