#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/decode/decoder.h"
#include "base/descriptor_budget.h"
#include "audio/dsp/engine_ids.h"
#include "audio/dsp/level_meter.h"
#include "audio/dsp/ltc_generator.h"
#include "audio/dsp/meter_ballistics.h"
#include "audio/lockfree/seqlock_record.h"

namespace tavrosen::audio {

enum class TransportState : std::uint8_t {
    Stopped = 0,
    Playing = 1,
    FadingIn = 2,
    FadingOut = 3,
    Paused = 4,
};

// What a cue is made from; the engine fills it from its configuration.
struct PlaybackItemDesc {
    CueId id;
    std::filesystem::path path;
    std::uint32_t sample_rate = 48000;  // mix rate, Hz
    std::uint64_t block_frames = 256;   // frames per render block
    std::uint32_t fallback_channels = 2;  // used when the decoder reports no channels
    std::int64_t fade_in_ms = 0;        // used by play (0 or less: none)
    std::int64_t fade_out_ms = 0;       // used by stop and at the natural end (0 or less: none)
    bool ltc_enabled = false;
    LTCFrameRate ltc_rate = LTCFrameRate::Fps30;
    std::int64_t ltc_offset_ns = 0;
    // While stopped with its head read ahead, the item closes its decoder
    // and gives back its descriptor; load reads that head from the start.
    bool close_decoder_when_idle = false;
    // Backends to open the file with; empty means the standard chain.
    std::vector<const DecodingBackend*> decoding_backends;
};

// A lock-free snapshot of an item (stats()).
struct PlaybackStats {
    TransportState state = TransportState::Stopped;
    std::uint64_t position_frames = 0;
    double position_seconds = 0.0;
    std::uint32_t source_channels = 0;  // decoded channels, plus one while LTC is on
    bool loaded = false;
    bool drained = false;  // read-ahead empty and nothing more will come
    bool decode_error = false;
    std::int32_t decode_error_code = 0;
    std::uint64_t underruns = 0;
    std::uint32_t buffered_blocks = 0;  // 0 to 16
};

// One loaded cue: a media file decoded ahead into 16 blocks at the mix rate
// by the decode side, rendered one block per cycle by the render thread with
// transport, fades, gain, ducking, LTC and metering. Shared by std::shared_ptr;
// the last reference must never be released on the render thread.
//
// Threads: control operations from any thread; service_read_ahead from the
// decode thread; render_block from the render thread only. Lock order: the
// item mutex, then the render exclusion, then the meters mutex.
class PlaybackItem {
public:
    static constexpr std::size_t kReadAheadBlocks = 16;

    explicit PlaybackItem(PlaybackItemDesc desc);
    ~PlaybackItem();
    PlaybackItem(const PlaybackItem&) = delete;
    PlaybackItem& operator=(const PlaybackItem&) = delete;

    // --- Loading and read-ahead ---

    // Opens the file and sizes the read-ahead and the meters; a second call
    // reopens it. False (after a log line) when it cannot be opened.
    bool load();
    // Stops at once and closes the decoder.
    void unload();
    // How long a control thread waits for the item's own file to open:
    // Bounded waits up to kFileWait without holding any lock of the item
    // (a slow share then costs this caller, never another); Never leaves it
    // to open in the background, the decode side reading the head once it
    // is open (for callers that hold a lock others need).
    enum class FileWait { Bounded, Never };
    static constexpr std::chrono::milliseconds kFileWait{2000};

    // For a stopped, loaded item: positions it at start_seconds and decodes
    // up to 16 blocks of pre-roll on this thread (nothing to do when its
    // head is read ahead there already). A closed decoder is opened again
    // by a background job (see FileWait). True when ready, when not
    // stopped, or when the open is still on its way; false when stopped
    // without a decoder or when the file no longer opens as it did
    // (last_open_failure says why).
    bool prime(double preroll_seconds, double start_seconds, FileWait wait = FileWait::Bounded);
    // Waits (as FileWait::Bounded) for the file of a closed decoder that a
    // play started to open again behind its head: Success once open (or
    // nothing to open), Busy while it still opens, or the failure.
    Result open_outcome();
    // Why the last prime, play or reopen failed (Success when none did).
    Result last_open_failure() const { return static_cast<Result>(last_open_failure_.load(std::memory_order_relaxed)); }
    // Decodes up to max_blocks blocks; true when one was added. Never waits
    // for a control operation that holds the item, nor for work done
    // elsewhere (a synth another thread renders on, a loop start or playlist
    // entry still being prepared): the item is skipped for this turn.
    bool service_read_ahead(std::uint64_t max_blocks);
    // The longest time between two blocks that service_read_ahead added
    // while the item sounded, since the previous call (ns; 0 without two
    // such blocks). The measure of a stalled decode thread; costs the render
    // thread nothing.
    std::int64_t take_longest_fill_gap_ns();
    // The decoder is closed while the item sits idle with its head read
    // ahead; the decode side opens it again once the head is playing.
    bool decoder_parked() const { return parked_.load(std::memory_order_acquire); }
    // A loaded item that holds a decoder (sounding, paused, kept open, or
    // one that cannot close while idle), or has one being opened again.
    bool decoder_open() const {
        return loaded_.load(std::memory_order_acquire) &&
               (!parked_.load(std::memory_order_acquire) || reopening_.load(std::memory_order_acquire));
    }
    // An item about to be played (armed, next in line) keeps its decoder
    // open while idle; a parked one is opened again by the decode side.
    void keep_decoder_open(bool on) { keep_open_.store(on, std::memory_order_release); }
    bool decoder_kept_open() const { return keep_open_.load(std::memory_order_acquire); }
    // Its file cannot be opened again within what its head allows: by its
    // kind (a render, a playlist, a CUE sheet), or as a reopen on the decode
    // side proved. From then on it keeps its decoder while idle, as far as
    // the bound of open decoders allows.
    bool reopens_slowly() const { return reopens_slowly_.load(std::memory_order_acquire); }
    // Decode thread (or the thread that primed a cue that waits), for a
    // stopped item: reads its head on from where it
    // stands, up to one block, and closes the decoder once the head is
    // full; one kept open (for its GO) is opened again where its head ends
    // instead, and one that reopens slowly keeps the decoder it has.
    // may_hold false (the open decoders are at their bound) closes either
    // too. True when a block was added.
    bool close_when_idle(bool may_hold = true);
    // How long opening the file took at load (ns).
    std::int64_t open_time_ns() const { return open_ns_.load(std::memory_order_relaxed); }
    // The longest reopen the decode side has timed (ns; 0 before the first).
    std::int64_t slowest_reopen_ns() const { return slowest_reopen_ns_.load(std::memory_order_relaxed); }
    // The longest reopen on the decode side that still lets an idle item
    // close its decoder: a quarter of what its head plays, the rest being
    // the decode thread's for every other cue.
    std::int64_t reopen_budget_ns() const;

    PlaybackStats stats() const;
    TransportState transport_state() const { return transport_.load(std::memory_order_acquire); }
    // The output channels the item renders: decoded channels plus the LTC one.
    std::uint32_t source_channel_count() const;
    // The decoded channels alone (the fallback count for a source without any).
    std::uint32_t decoded_channel_count() const { return channels_.load(std::memory_order_acquire); }
    // The source has nothing more to give: the read-ahead holds the rest.
    bool source_ended() const { return source_drained_.load(std::memory_order_acquire); }
    // One-shot events; each returns true once per occurrence.
    bool take_natural_end();
    bool take_decode_error();
    std::int32_t decode_error_code() const;

    // --- Transport (any thread) ---

    // False when it did not start: not loaded, or a restart whose decoder
    // could not be positioned (last_open_failure says why). Never opens a
    // file on this thread: a closed decoder opens again in the background
    // while the head plays.
    bool play();
    // As play, with this fade-in for this one start; the item's own fade-in
    // setting is unchanged.
    bool play(std::int64_t fade_in_ms);
    // As play, but a stopped item is left paused where it starts, in the
    // same step, so no block of it is rendered before a resume (a crash
    // resume of a paused item). Any other item is played, then paused.
    bool play_paused();
    bool play_paused(std::int64_t fade_in_ms);
    void pause();
    void resume();
    // Fades out over the item's fade-out, or stops at once (also when fading
    // out already).
    void stop();
    // As stop, with this fade-out for this one stop.
    void stop(std::int64_t fade_out_ms);
    // Fades out over duration_ms (at once when 0 or less); stopped or fading
    // items are left alone.
    void stop_with_fade(std::int64_t duration_ms);
    // Stops at once and rewinds to frame 0.
    void stop_now();
    // Moves the play position (negative, NaN: 0; beyond the end: the end).
    void seek_seconds(double seconds);
    // 0 or less removes the out point. Given the frame it has, nothing
    // happens; a new one decodes again from the play position (on this
    // thread for a sounding item).
    void set_out_point_seconds(double seconds);
    // Given what it has, nothing happens. A sounding or paused item keeps
    // what it has read ahead when its loop is released (the pass now playing
    // is the last: a wrap already read ahead becomes its end) or set before
    // its end is read ahead; otherwise it decodes again as for an out point.
    void set_loop(bool on, double loop_start_seconds);

    // --- Gain, fades, ducking ---

    void set_gain_db(float db);
    float gain_db() const;
    // A duck level (clamped to 0..1) reached linearly over duration_ms; it
    // caps the item's gain.
    void set_duck_gain_linear(float level, std::int64_t duration_ms);
    void set_fade_in_ms(std::int64_t ms) { fade_in_ms_.store(ms, std::memory_order_relaxed); }
    void set_fade_out_ms(std::int64_t ms) { fade_out_ms_.store(ms, std::memory_order_relaxed); }
    std::int64_t fade_in_ms() const { return fade_in_ms_.load(std::memory_order_relaxed); }
    std::int64_t fade_out_ms() const { return fade_out_ms_.load(std::memory_order_relaxed); }

    // --- LTC ---

    void set_ltc_enabled(bool on);
    void set_ltc_frame_rate(LTCFrameRate rate);
    void set_ltc_offset(std::int64_t offset_ns);
    bool ltc_enabled() const { return ltc_enabled_.load(std::memory_order_acquire); }

    // --- Meters ---

    void set_meter_ballistics(const MeterBallistics& ballistics);
    void set_true_peak_metering(bool on);
    void set_loudness_metering(bool on);
    // The meter of output channel i after the item's gain; the floor record
    // for a channel without a meter.
    MeterSnapshot source_meter(std::uint32_t channel) const;
    // As source_meter, and the held maxima start again.
    MeterSnapshot source_meter_consume(std::uint32_t channel);

    // --- Rendering (render thread only) ---

    // Writes frames samples of the item into each of the output_count buffers
    // (silence where it does not sound) and returns the source frames used.
    // Called by the one renderer of the mix: the clock master's callback, or
    // the render thread while the master stalls.
    // With a batch, the source meters are fed through it, and the item keeps
    // control operations out until the batch has metered them.
    // No allocation, no locks.
    std::uint64_t render_block(float* const* outputs, std::uint32_t output_count, std::uint64_t frames,
                               MeterBatch* meters = nullptr);
    // Asks for the read-ahead block the next render_block reads first, as the
    // last one left it, without reading it: the render calls it a cue ahead.
    // Render thread: no allocation, no locks.
    void prefetch_next_block() const noexcept;

    // The construction record with the current fades and LTC settings.
    PlaybackItemDesc desc() const;
    const CueId& id() const { return desc_.id; }

private:
    struct ReadAheadBlock {
        std::vector<float> samples;  // channels × block_frames, interleaved
        std::uint32_t frames = 0;
        std::uint64_t end_frame = 0;  // the play position once this block was rendered
        bool end = false;             // the item ends with this block
        std::int32_t error = 0;       // decoder result of a failed read or seek
        // Where a loop first wrapped inside the block: the frames before the
        // wrap, and the play position there (the loop's end).
        bool wrapped = false;
        std::uint32_t wrap_frames = 0;
        std::uint64_t wrap_end_frame = 0;
    };

    // A fade start (or a jump to the target gain) that a control thread hands
    // to the render thread for an item that is sounding; applied once the
    // transport reads the state it belongs to.
    struct FadeRequest {
        float end_gain = 0.0f;
        std::uint32_t state = 0;
        std::int64_t frames = 0;
        std::uint32_t jump = 0;
        std::uint32_t pad = 0;
    };

    struct DuckRecord {
        float target = 1.0f;
        std::uint32_t pad = 0;
        std::int64_t ramp_frames = 0;
    };

    class RenderExclusion;
    struct LoopStart;
    struct Reopen;

    enum class Fill { Published, Nothing, Deferred };
    Fill fill_read_ahead_block_locked();
    void reset_read_ahead_locked(std::uint64_t start_frame);
    // Closes the decoder of a stopped item whose head is read ahead (and
    // gives back its descriptor); see decoder_parked().
    void park_if_idle_locked();
    bool closable_locked() const;
    // The item is to keep its decoder while idle: kept open for its GO, or
    // slow to reopen while descriptors are not scarce. may_hold false: the
    // open decoders are at their bound.
    bool holds_decoder_while_idle(bool may_hold) const;
    // A closed decoder's file opened again at frame `at` by a background
    // job (the open may wait on a slow disk or share: never on the decode
    // thread, never under the item mutex). Busy once posted; the failure
    // when its descriptor cannot be counted. decode_side: its time says
    // what a GO costs (see reopens_slowly).
    Result start_reopen_locked(std::uint64_t at, bool decode_side);
    // The reopen once done: Success with decoder_ installed (positioned at
    // decode_cursor_), Busy while it runs, or its failure (logged).
    Result take_reopen_locked();
    void drop_reopen_locked();
    // Waits (up to kFileWait) for the reopen to finish, without the item
    // mutex: unlocked meanwhile.
    static void wait_for_reopen(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Reopen>& pending);
    // Positions an open decoder and resets the read-ahead at start.
    void reset_at_locked(std::uint64_t start);
    void record_failure(Result r) { last_open_failure_.store(static_cast<std::int32_t>(r), std::memory_order_relaxed); }
    // The read-ahead holds the head of a play from start, filled and not
    // yet played (whether the decoder is open or closed).
    bool head_primed_at_locked(std::uint64_t start) const;
    DecoderConfig item_decoder_config() const;
    // Where a loop resumes under the current out point.
    std::uint64_t loop_target_locked() const;
    // Positions the decoder at the loop start: on the decode thread by
    // swapping in the prepared one (Busy while it is not ready), elsewhere
    // by seeking.
    Result wrap_to_loop_start_locked(std::uint64_t target);
    // Prepares (or drops) the loop-start decoder for the current loop
    // settings, in a background job; only a sounding cue keeps one, and it
    // counts against the descriptor budget like any decoder.
    void refresh_loop_start_locked();
    void drop_loop_start_locked();
    void begin_render_exclusion();
    void end_render_exclusion();
    using MeterList = std::vector<std::unique_ptr<Meter>>;
    // Meters for count channels in two steps, so that nothing is allocated
    // or freed while the render thread is kept out: prepare_meters makes the
    // new ones, install_meters (render thread kept out) moves the current
    // ones in and swaps the lists; the caller frees what next holds after.
    MeterList prepare_meters(std::uint32_t count) const;
    void install_meters(MeterList& next);
    // A start from Stopped (the item mutex held): from the first one on,
    // the meters carry their loudness windows while loudness metering is on.
    void mark_sounded();
    bool play_with_fade(std::int64_t fade_in_ms, bool paused = false);
    void stop_with(std::int64_t fade_out_ms, bool stop_when_fading);
    std::int64_t ms_to_frames(std::int64_t ms) const;
    std::uint64_t seconds_to_frames(double seconds) const;
    // To the length when it is exact: an estimated one (a VBR MP3 without a
    // header) must not cut a valid seek or resume position.
    std::uint64_t clamp_to_length_locked(std::uint64_t frame) const;
    void reseek_and_reset_locked();
    // After a reset of a sounding item: the read-ahead filled on this thread,
    // so the render thread need not wait for the decode side.
    void refill_if_sounding_locked();
    // A block still to be played ends the item (the item mutex held).
    bool end_read_ahead_locked() const;
    // A released loop: the first wrap still to be played becomes the item's
    // end, everything read ahead before it stays (the item mutex held).
    void end_at_first_wrap_locked();
    // stop_now without rewinding the decoder (the item mutex held).
    void stop_now_locked();
    void publish_fade_request(const FadeRequest& request);
    // The fade record, written while the render thread is kept out.
    void start_fade_excluded(float from, float to, std::int64_t ms);

    // Render thread: no allocation, no locks.
    void stop_for_decode_error(std::int32_t code);
    void handle_natural_end();
    // False while a newer request is being written: hold the gain this block.
    bool take_fade_request(TransportState state);
    void finish_fade(TransportState state);

    const PlaybackItemDesc desc_;

    std::unique_ptr<Decoder> decoder_;
    // The descriptor decoder_ holds, counted against the media files' part.
    descriptors::MediaFileSlot media_file_;
    std::mutex mutex_;  // decoder, decode side of the ring, ring resets
    std::atomic<bool> loaded_{false};
    std::atomic<std::uint32_t> channels_{0};
    std::uint32_t decoder_channels_ = 0;  // what the decoder writes per frame (0: nothing)
    std::uint64_t length_frames_ = 0;     // at the mix rate; 0 when unknown or estimated
    std::vector<ReadAheadBlock> read_ahead_;
    std::atomic<std::uint64_t> read_index_{0};
    std::atomic<std::uint64_t> write_index_{0};
    std::uint64_t decode_cursor_ = 0;
    std::uint64_t ring_start_frame_ = 0;  // where the last reset put the read-ahead
    std::atomic<bool> parked_{false};
    std::atomic<bool> keep_open_{false};
    // The decoder could seek where the head ends when it was loaded: one
    // that cannot is never closed, as it could not go on from there.
    bool reopenable_ = false;
    // A block of the read-ahead holds a failure: the retry goes on from the
    // decoder that failed.
    bool fill_failed_ = false;
    std::atomic<std::int64_t> open_ns_{0};
    std::atomic<bool> reopens_slowly_{false};
    std::atomic<std::int64_t> slowest_reopen_ns_{0};
    // A fill that had to wait for work done elsewhere left the slot at
    // write_index_ half-filled and goes on from there (at the loop wrap when
    // fill_wrap_pending_ is set).
    bool fill_resuming_ = false;
    bool fill_wrap_pending_ = false;
    int fill_empty_passes_ = 0;
    // The decoder stands at the loop start and has delivered nothing since.
    bool at_loop_start_ = false;
    std::shared_ptr<LoopStart> loop_start_;
    // A closed decoder being opened again (null when none is).
    std::shared_ptr<Reopen> reopen_;
    std::atomic<std::int32_t> last_open_failure_{0};
    // A loop start or a reopen may be left to drop once the item is idle.
    std::atomic<bool> idle_work_{false};
    // reopen_ is set (its descriptor counted already).
    std::atomic<bool> reopening_{false};
    // Steady-clock time of the decode thread's last block while sounding.
    std::int64_t last_fill_ns_ = 0;
    std::atomic<std::int64_t> longest_fill_gap_ns_{0};
    bool out_point_reached_ = false;
    std::atomic<bool> source_drained_{false};
    // A block marked end was rendered since the last reset: the next play
    // from Stopped starts again from frame 0.
    std::atomic<bool> end_rendered_{false};
    std::atomic<std::uint64_t> underruns_{0};
    std::atomic<bool> render_exclusion_{false};
    // Where the next block's read-ahead slot and samples lie (render thread;
    // a hint only, never read through).
    std::atomic<const void*> next_slot_hint_{nullptr};
    std::atomic<const void*> next_samples_hint_{nullptr};
    std::atomic<std::uint32_t> next_samples_bytes_{0};

    std::atomic<TransportState> transport_{TransportState::Stopped};
    std::atomic<float> target_gain_{1.0f};
    std::atomic<float> current_gain_{1.0f};

    // Duck: written by control threads one at a time, read by the render thread.
    std::atomic<bool> duck_write_flag_{false};
    detail::SeqlockRecord<DuckRecord> duck_record_;
    float duck_gain_ = 1.0f;
    std::uint64_t duck_seen_seq_ = 0;
    float duck_from_ = 1.0f;
    float duck_to_ = 1.0f;
    std::int64_t duck_ramp_len_ = 0;
    std::int64_t duck_ramp_pos_ = 0;

    // Fade being run; the render thread's while the item sounds.
    float fade_from_ = 0.0f;
    float fade_to_ = 1.0f;
    std::int64_t fade_len_ = 0;
    std::int64_t fade_pos_ = 0;
    std::atomic<bool> fade_write_flag_{false};
    detail::SeqlockRecord<FadeRequest> fade_request_;
    std::uint64_t fade_seen_seq_ = 0;

    std::atomic<std::int64_t> fade_in_ms_;
    std::atomic<std::int64_t> fade_out_ms_;
    std::atomic<bool> decode_error_{false};
    std::atomic<std::int32_t> decode_error_code_{0};
    std::atomic<bool> decode_error_pending_{false};
    std::atomic<std::uint64_t> position_frames_{0};
    std::uint64_t out_point_frames_ = 0;
    bool loop_enabled_ = false;
    std::uint64_t loop_start_frames_ = 0;
    std::atomic<bool> natural_end_pending_{false};
    std::atomic<bool> natural_end_{false};
    // The loop of this play was released while it sounded: it ends where a
    // pass ends, as a file does, without the end fade-out, which would play
    // on past it. Cleared by a start from Stopped and by a loop set again.
    std::atomic<bool> loop_released_{false};

    std::unique_ptr<LTCGenerator> ltc_;
    std::atomic<bool> ltc_enabled_;
    std::atomic<LTCFrameRate> ltc_rate_;
    std::atomic<std::int64_t> ltc_offset_ns_;

    mutable std::mutex meters_mutex_;
    std::vector<std::unique_ptr<Meter>> meters_;
    MeterBallistics ballistics_;
    bool true_peak_metering_ = false;
    bool loudness_metering_ = false;
    // Played at least once since it was made. Until then its meters have no
    // loudness windows (16 KiB a channel): a cue of a large show that never
    // sounds has nothing for them to measure.
    bool sounded_ = false;
};

}  // namespace tavrosen::audio
