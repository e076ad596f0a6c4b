#pragma once

namespace tavrosen::audio {
class PlaybackItem;
}

namespace tavrosen::core {

// What part of its file a cue plays: up to its out point (0 or less: to the
// end of the file), looping back to its loop start (an item's in point)
// while it loops.
struct CueRange {
    double out_point = 0.0;
    bool loop = false;
    double loop_start = 0.0;
};

enum class CueRangePart { OutPoint, Loop, Both };

// Every setting of a cue's out point and loop goes through here, the out
// point first (the loop start is kept before it). Each throws away what the
// cue has read ahead, which a playing cue on a real device hears as a gap:
// a cue that plays on is given only the part that moved.
void set_cue_range(audio::PlaybackItem& cue, const CueRange& range, CueRangePart part = CueRangePart::Both);

}  // namespace tavrosen::core
