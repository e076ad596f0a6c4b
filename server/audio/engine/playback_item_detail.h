#pragma once

// Shared by the PlaybackItem source files only.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <limits>

#include "audio/decode/background_work.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {

namespace detail {

inline constexpr float kLtcAmplitude = 0.5f;

// Positions beyond a week are taken as a week: far past any cue, and far
// from the range where a frame count could overflow.
inline constexpr double kMaxPositionSeconds = 7.0 * 24.0 * 3600.0;
// Fades and ramps beyond a day are taken as a day.
inline constexpr std::int64_t kMaxRampMs = 24LL * 3600 * 1000;

// Frames of a time in seconds at rate, truncated; 0 for anything not above 0
// (NaN included), at most kMaxPositionSeconds.
inline std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate) {
    if (!(seconds > 0.0)) return 0;
    const double frames = std::min(seconds, kMaxPositionSeconds) * rate;
    return static_cast<std::uint64_t>(frames);
}

// Frames of a duration in milliseconds (signed arithmetic, at least 0).
inline std::int64_t ms_to_frames(std::int64_t ms, std::uint32_t rate) {
    if (ms <= 0) return 0;
    return std::min(ms, kMaxRampMs) * static_cast<std::int64_t>(rate) / 1000;
}

}  // namespace detail

// A closed decoder's file being opened again by a background job.
struct PlaybackItem::Reopen {
    Reopen(std::uint64_t at, bool timed) : target(at), decode_side(timed) {}
    const std::uint64_t target;
    const bool decode_side;
    CancelFlag cancel = make_cancel_flag();
    std::mutex mutex;  // the fields below; never held for long
    // Bumped once ready is set (a futex word: the decode thread may set it,
    // and must not wait for the woken waiter to run).
    std::atomic<std::uint32_t> done{0};
    bool ready = false;
    Result result = Result::Success;
    std::int64_t took_ns = 0;
    std::unique_ptr<Decoder> decoder;  // at target when ready and result is Success
};

// Keeps the render thread out of the item for a scope.
class PlaybackItem::RenderExclusion {
public:
    explicit RenderExclusion(PlaybackItem& item) : item_(item) { item_.begin_render_exclusion(); }
    ~RenderExclusion() { item_.end_render_exclusion(); }
    RenderExclusion(const RenderExclusion&) = delete;
    RenderExclusion& operator=(const RenderExclusion&) = delete;

private:
    PlaybackItem& item_;
};

}  // namespace tavrosen::audio
