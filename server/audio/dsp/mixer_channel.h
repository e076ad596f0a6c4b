#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/dsp/engine_ids.h"
#include "audio/dsp/level_meter.h"
#include "audio/lockfree/seqlock_record.h"

namespace tavrosen::audio {

// A stereo bus between cues and master channels: gain with a raised-cosine
// fade, mute, solo and one meter per lane (0 left, 1 right). Shared between
// the engine's table, published topologies and callers.
class MixerChannel {
public:
    MixerChannel(MixerChannelId id, std::string name);
    MixerChannel(const MixerChannel&) = delete;
    MixerChannel& operator=(const MixerChannel&) = delete;

    // Rate and block length, and both meters at 1 / 300 / 300 ms. Before the
    // channel is reachable from the render thread.
    void configure(std::uint32_t rate_hz, std::uint64_t block_frames);

    // Control threads; gains in dB are taken within -120..+24 and NaN or
    // infinite ones are ignored. set_gain_db applies at once (no floor:
    // -120 dB gives 1e-6) and cancels a running fade; begin_fade starts from the gain in
    // effect when the render thread takes it (a target at or below -120 dB is
    // silence; a fade shorter than one frame applies the target at once).
    void set_gain_db(float gain_db) noexcept;
    void set_mute(bool on) noexcept { mute.store(on, std::memory_order_relaxed); }
    void set_solo(bool on) noexcept { solo.store(on, std::memory_order_relaxed); }
    void begin_fade(float target_db, float duration_ms) noexcept;

    // The gain to apply now. Render thread: no allocation, no locks.
    float peek_gain_linear() noexcept;
    // Moves a running fade on. Render thread: no allocation, no locks.
    void advance(std::uint64_t frames) noexcept;
    // Feeds lane 0 or 1's meter; other lanes are ignored.
    // Render thread: no allocation, no locks.
    void update_meter(std::uint32_t lane, const float* samples, std::uint64_t count) noexcept;
    // The same through the render's batch: the lane's meter takes the block
    // at the batch's next flush.
    void update_meter(std::uint32_t lane, const float* samples, std::uint64_t count, MeterBatch& batch) noexcept;

    // One lane's snapshot (the floor record for any other lane).
    MeterSnapshot meter_snapshot(std::uint32_t lane) const noexcept;
    // Both lanes: the larger level of each field, the summed mean squares.
    MeterSnapshot meter_snapshot() const noexcept;
    // As the stereo snapshot, from the consuming reads of both lanes.
    MeterSnapshot meter_snapshot_consume() noexcept;

    const MixerChannelId id;
    const std::string name;
    std::atomic<bool> mute{false};
    std::atomic<bool> solo{false};
    std::atomic<std::uint32_t> sample_rate{48000};
    std::atomic<std::uint64_t> block_frames{256};
    // Lane meters; the engine configures them and sets their switches.
    Meter meters[2];

private:
    // A fade start as published by a control thread.
    struct FadeRequest {
        std::uint32_t generation = 0;     // the control operation that published it
        std::uint32_t last_set = 0;       // generation of the last direct gain change
        float to = 1.0f;                  // linear end gain
        std::int64_t frames = 0;          // length
    };

    static std::uint64_t pack(float gain, std::uint32_t generation) noexcept;
    static float gain_of(std::uint64_t word) noexcept;
    static std::uint32_t generation_of(std::uint64_t word) noexcept;

    void lock_writers() noexcept;
    void unlock_writers() noexcept;
    void store_gain_locked(float gain) noexcept;
    void take_control_changes() noexcept;
    float fade_value() const noexcept;

    // The resting gain and the count of control operations, in one word, so
    // that the render thread's end-of-fade write cannot overwrite a gain set
    // after the fade began. Every access is sequentially consistent, so that
    // a change is seen by each block the render thread begins after the call
    // that made it has returned.
    std::atomic<std::uint64_t> gain_word_;
    detail::SeqlockRecord<FadeRequest> fade_request_;
    std::atomic_flag writer_busy_ = ATOMIC_FLAG_INIT;
    std::uint32_t last_set_generation_ = 0;  // guarded by writer_busy_

    // Render thread state.
    std::uint64_t seen_word_ = 0;           // gain_word_ as last taken or written
    float resting_gain_ = 1.0f;             // the gain in effect while no fade runs
    float fade_from_ = 1.0f;
    float fade_to_ = 1.0f;
    std::int64_t fade_frames_ = 0;
    std::int64_t fade_pos_ = 0;
    bool fading_ = false;
};

}  // namespace tavrosen::audio
