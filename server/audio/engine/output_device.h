#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/futex.h"
#include "audio/backend/audio_backend.h"
#include "audio/dsp/clock_adapter.h"
#include "audio/dsp/engine_ids.h"
#include "audio/lockfree/float_ring.h"

namespace tavrosen::audio {

// Wake-ups shared by the engine's threads and the device callbacks.
struct OutputDevice;

struct EngineSignals {
    // The engine's renderer, called by the clock master's callback: renders
    // one block into every ring, the caller's included; false when it did
    // not (the engine stopped, or with hold_for_followers a follower's ring
    // has no room for it). Set before any stream opens.
    using MasterRender = bool (*)(void* engine, OutputDevice& caller, bool hold_for_followers);
    MasterRender master_render = nullptr;
    void* render_engine = nullptr;
    // Held by the one renderer of blocks (the master's callback, or the
    // render thread while the master is stalled). No lock: a try and a
    // short spin.
    std::atomic<bool> render_token{false};
    // Device callback or render thread: true with the token taken, within
    // spin_ns of trying (0: one try).
    bool take_render_token(std::int64_t spin_ns);
    void give_render_token() { render_token.store(false, std::memory_order_release); }
    // Frames of the mix rendered so far: the index in the mix of the next
    // block. Written by the one renderer (it holds the render token).
    std::atomic<std::uint64_t> mix_frames{0};

    // Where the clock master stood at its latest wake-up, for the followers
    // to measure their offset against.
    struct MasterMark {
        std::int64_t line_ns = 0;       // the wake-up on its host's line (or as it came, without one)
        std::uint64_t position = 0;     // the mix frame it was to play next
        double ns_per_frame = 0.0;      // what its frames last
        std::uint32_t wake_frames = 0;  // frames of the wake-up before
        std::uintptr_t device = 0;      // who leads
        std::uint64_t breaks = 0;       // its timeline's breaks so far: a reset, an xrun, a stall
        bool lined = false;             // line_ns is on its host's line
        // When the frame at position is heard, as its host tells (when heard).
        double heard_ns = 0.0;
        bool heard = false;
    };
    // The master's callback at each of its wake-ups: no allocation, no locks.
    void publish_master(const MasterMark& mark);
    // Any device callback: the latest mark; false before the first or when
    // it was being written twice over.
    bool read_master(MasterMark& mark) const;
    // Bumped by device callbacks and device events; the render thread waits on it.
    std::atomic<std::uint32_t> wake_counter{0};
    // kRenderParked | the counter value the render thread waits on, 0 while it works.
    static constexpr std::uint64_t kRenderParked = 1ULL << 32;
    std::atomic<std::uint64_t> render_parked{0};
    // The watchdog thread waits on it (a futex word: a device callback may
    // wake it, and must not wait for it to run).
    std::atomic<std::uint32_t> watchdog_wake{0};

    // Device callback: no allocation, no locks. The system is asked to wake
    // the render thread only while it is parked.
    void bump_one() {
        wake_counter.fetch_add(1);
        if (render_parked.load() != 0) wake_render();
    }
    void bump_all() { bump_one(); }
    // Render thread: waits until the counter differs from seen, for at most
    // timeout_ns (a futex wait: no lock). False on timeout.
    bool wait_for_bump(std::uint32_t seen, std::int64_t timeout_ns);
    void wake_render();
    void wake_watchdog() { util::futex_bump(watchdog_wake); }

private:
    // A sequence lock: odd while the master writes.
    std::atomic<std::uint32_t> mark_sequence_{0};
    std::atomic<std::int64_t> mark_line_ns_{0};
    std::atomic<std::uint64_t> mark_position_{0};
    std::atomic<double> mark_ns_per_frame_{0.0};
    std::atomic<std::uint32_t> mark_wake_frames_{0};
    std::atomic<std::uintptr_t> mark_device_{0};
    std::atomic<std::uint64_t> mark_breaks_{0};
    std::atomic<bool> mark_lined_{false};
    std::atomic<double> mark_heard_ns_{0.0};
    std::atomic<bool> mark_heard_{false};
};

enum class DeviceState : std::uint8_t {
    Available = 0,
    Starting = 1,
    Running = 2,
    Stalled = 3,
    Interrupted = 4,
    Disconnected = 5,
    Closing = 6,
};
// "available" ... "closing"; any other value reads "disconnected".
std::string_view device_state_text(std::uint8_t state);

enum class RecoveryStatus : std::uint8_t {
    Idle = 0,
    Pending = 1,
    Succeeded = 2,
    Failed = 3,
};
// "idle", "pending", "succeeded", "failed"; any other value reads "failed".
std::string_view recovery_status_text(std::uint8_t status);

// Where the watchdog stands with a device's callbacks since its baseline.
enum class StallPhase : std::uint8_t {
    None,         // no callback seen yet
    Progressing,  // callbacks seen
    Stalled,      // no callback for the stall threshold
};

// Wall-clock ms since the Unix epoch. Any thread, callbacks included (a
// vDSO read: no lock, no allocation).
std::int64_t unix_now_ms();

inline std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Control and watchdog threads: yields until a busy flag of the render
// thread or a callback clears (they hold one for a block at most).
inline void wait_while_set(const std::atomic<bool>& flag) {
    while (flag.load()) std::this_thread::yield();
}
// The same for a count of users.
inline void wait_while_set(const std::atomic<std::uint32_t>& users) {
    while (users.load() != 0) std::this_thread::yield();
}
// Renderer side: counts itself a user of a device for its scope.
class RenderUse {
public:
    explicit RenderUse(std::atomic<std::uint32_t>& users) : users_(users) { users_.fetch_add(1); }
    ~RenderUse() { users_.fetch_sub(1); }
    RenderUse(const RenderUse&) = delete;
    RenderUse& operator=(const RenderUse&) = delete;

private:
    std::atomic<std::uint32_t>& users_;
};

// Device-open log texts. They keep the wording of the engine this server
// replaces, because launchers and operator clients match them in the log.
namespace device_log {
inline constexpr char kInitFailed[] = "ma_device_init failed for '{}'";
inline constexpr char kStartFailed[] = "ma_device_start failed for '{}'";
inline constexpr char kNotFound[] = "Device matching '{}' not found.";
inline constexpr char kRingFailed[] = "Failed to allocate ring buffer for device '{}'";
inline constexpr char kAdapterFailed[] = "Failed to initialize clock adapter for device '{}'";
inline constexpr char kOpened[] = "Opened audio device '{}' ({} ch @ {} Hz) \u2192 DeviceId {}";
inline constexpr char kClosed[] = "Closed audio device '{}'";
}  // namespace device_log

// The device latency a device asks its audio system for, in ms: that of
// the first entry of by_device whose name is any part of the device's name
// (in any letter case), else all_ms; 0 is the backend's default, the lowest
// figure that keeps a busy machine free of underruns.
struct DeviceLatencySettings {
    double all_ms = 0.0;
    std::vector<std::pair<std::string, double>> by_device;
    double for_device(const std::string& name) const;
    bool operator==(const DeviceLatencySettings&) const = default;
};
// The figures a device latency may take, in ms.
inline constexpr double kMinDeviceLatencyMs = 1.0;
inline constexpr double kMaxDeviceLatencyMs = 1000.0;

// One listed output device, as the control API writes it.
struct DeviceInfo {
    std::string id;  // DeviceId of an open device, else the system device's name
    std::string display_name;
    std::uint32_t channel_count = 0;
    std::uint32_t sample_rate = 0;
    bool is_default = false;
    bool is_open = false;
    bool is_available = false;
    bool is_clock_master = false;
    std::string runtime_state = "available";
    std::uint64_t recovery_request_id = 0;
    std::string recovery_status = "idle";
    std::uint64_t underrun_count = 0;
    std::uint64_t underrun_frames = 0;
    std::uint64_t overrun_count = 0;
    std::uint64_t hard_resync_count = 0;
    std::uint64_t device_loss_count = 0;
    std::uint64_t device_recovery_count = 0;
    std::uint64_t callback_entry_count = 0;
    std::uint64_t stream_recovery_count = 0;
    std::uint64_t reroute_count = 0;
    std::uint64_t interruption_count = 0;
    std::uint64_t correction_limit_count = 0;
    std::uint32_t ring_occupancy_frames = 0;
    std::int32_t clock_correction_ppm = 0;
    // Buffers the audio system itself ran out of (its xruns, as it reports
    // them), and the wall-clock times of the last underrun and the last
    // xrun in ms since the Unix epoch (0: none yet).
    std::uint64_t xrun_count = 0;
    std::int64_t last_underrun_unix_ms = 0;
    std::int64_t last_xrun_unix_ms = 0;
    // The output latency the open stream reports, in ms (0 when closed or
    // when the system says nothing), and the figure asked for (0: the default).
    double device_latency_ms = 0.0;
    double requested_latency_ms = 0.0;
};

// Blocks a ring keeps free above its target fill at least, for callbacks
// that come late or in bursts (a busy machine, a host that pulls several
// periods).
inline constexpr std::uint32_t kRingHeadroomBlocks = 2;
// The headroom of a device's ring: two of its host's periods, at least
// those blocks. A sound server on a busy machine wakes a stream a period or
// two late now and then, while the render thread goes on at the clock
// master's pace.
std::uint32_t device_ring_headroom_frames(std::uint32_t host_period_frames, std::uint32_t block_frames);
// Ring size for a device whose host takes host_period_frames per wake-up:
// a target of at least 3 blocks (and a whole host period plus 2 blocks when
// the host pulls more), one block to write into and the headroom above.
std::uint32_t device_ring_frames(std::uint32_t host_period_frames, std::uint32_t block_frames);

// Who renders. The clock master's own callback renders the blocks it is
// about to play, as a JACK client does: each callback renders, into every
// device's ring, as many blocks as its own ring lacks for the frames asked,
// then plays them at once. A GO so sounds on the master's next callback,
// behind nothing but the limiter's look-ahead, as a tone started on the bare
// stream would; what the master's ring holds between callbacks is the part
// of a block its host did not take yet (less than a block). Followers play
// through their rings and clock adapters, which absorb the master's bursts
// and hold each follower's output where it was against the master's: at
// each wake-up the master publishes which frame of the mix it plays next
// and when its host hears that frame (what the host tells, or else where
// the line of its earliest wake-ups puts the wake-up), and each follower
// measures from the same of its own how far the master is ahead, for its
// clock controller's loop to steer the adapter's step by (see
// DeviceClockController). While the master's host refills its whole buffer after
// an xrun, a block that a follower's ring cannot take is not rendered (the
// master plays silence for it instead): the refill must not run the show
// ahead of the followers. Otherwise a follower that stopped taking its
// blocks overruns and resyncs alone, as before: its host's pause must not
// silence the master. The render thread renders only while the master has stopped
// calling back (paced by another device), and otherwise polls the devices
// and picks the master. One renderer at a time: it holds the render token.
//
// How full the render side keeps a ring: a follower's clock controller
// target, the clock master's one block (it renders on demand).
// One open output device: the system stream, the ring the render thread
// fills and the callback drains, the clock adapter, runtime state and
// counters. Every field the callbacks read is an atomic or is fixed while
// a stream runs; the exclusion flags say who may touch the ring.
struct OutputDevice {
    OutputDevice() = default;
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;
    // The stream goes first: no callback may outlive the ring it reads.
    ~OutputDevice() { stream.reset(); }

    DeviceId id;
    std::string name;
    std::string key;  // system identity of the device
    std::uint32_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint32_t block_frames = 256;
    std::uint32_t host_period_frames = 256;
    double latency_ms = 0.0;  // asked of the system (device mutex); 0: the backend's default
    std::atomic<double> reported_latency_ms{0.0};  // what the open stream reports
    std::atomic<bool> reopen_pending{false};       // a new latency waits for the watchdog

    std::unique_ptr<BackendStream> stream;  // replaced only while the render thread is kept out
    FloatRing ring;
    std::unique_ptr<ClockAdapter> adapter;
    std::atomic<bool> adapter_ready{false};
    // Channels that LTC alone feeds (bit c: channel c), written by the render
    // thread with each block: the adapter takes their samples as they are.
    std::atomic<std::uint64_t> held_channels{0};
    std::vector<float> interleave;  // render thread: channels x block_frames
    // The index in the mix of the ring's first frame: the mix index of a
    // block written, less the ring's write position then. Renderer side;
    // the callbacks read it to place their ring's read position in the mix.
    std::atomic<std::uint64_t> mix_offset{0};

    std::uint64_t open_count = 1;  // device mutex
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> recovering{false};
    std::atomic<bool> recovery_pending{false};
    // Renderers touching this device now: the render thread's poll, and the
    // renderer of a block (the master's callback or the render thread).
    std::atomic<std::uint32_t> render_users{0};
    std::atomic<bool> callback_busy{false};
    std::atomic<bool> reset_requested{true};
    std::atomic<bool> refilling{false};
    std::atomic<bool> is_clock_master{false};
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(DeviceState::Starting)};
    std::atomic<std::uint64_t> callback_entry_count{0};
    // Callback only: the system said its buffer ran empty (an xrun), and the
    // current wake-up refills the whole of it.
    bool xrun_flagged = false;
    bool host_refills = false;

    // Watchdog (device mutex).
    std::uint64_t stall_threshold_ns = 1000000000;
    std::int64_t progress_time_ns = 0;  // by the backend's device clock
    std::uint64_t progress_callbacks = 0;
    StallPhase stall_phase = StallPhase::None;
    std::atomic<std::uint64_t> stream_generation{0};
    std::uint64_t generation_seen = 0;
    std::atomic<bool> revived_by_event{false};
    std::atomic<std::uint64_t> recovery_request_id{0};
    std::atomic<std::uint8_t> recovery_status{static_cast<std::uint8_t>(RecoveryStatus::Idle)};
    std::uint64_t inflight_recovery_id = 0;

    // Callback only: the rate of this device's callbacks.
    DeviceRateEstimator rate;
    bool rate_restarted = false;     // a restart of the rate's timeline not yet seen by the clock path
    bool xrun_seen = false;          // an xrun of this host not yet seen by the clock path
    // When the host said the next callback's first frame is heard (-1: it
    // did not), and what its readings make of it.
    std::int64_t heard_told_ns = -1;
    HeardClock heard;
    // For the trace: this callback's reading less its start (0: none); as
    // follower, the master's heard time less its wake-up on its line.
    double heard_reading_ns = 0.0;
    double master_heard_delay_ns = 0.0;
    std::uint64_t silence_owed = 0;  // frames of silence a fill resync still has to play
    // As clock master: its timeline's breaks (a reset, an xrun, a stall, a
    // short callback), published with its marks.
    std::uint64_t timeline_breaks = 0;
    // As follower: the master and its breaks the loop measures against.
    std::uintptr_t master_seen = 0;
    std::uint64_t master_breaks_seen = 0;
    // Callback side (and the render thread's ring reset while it holds callback_busy).
    DeviceClockController clock;
    bool clock_fresh = true;    // no adapted callback since the last reset
    bool fill_unplaced = true;  // no wake-up on the adapter path since the last reset
    bool last_saturated = false;
    std::atomic<std::int32_t> applied_ppm{0};
    std::atomic<std::int32_t> clock_correction_ppm{0};
    std::atomic<std::uint32_t> ring_occupancy_frames{0};

    std::atomic<std::uint64_t> underrun_count{0}, underrun_frames{0}, overrun_count{0}, hard_resync_count{0},
        device_loss_count{0}, device_recovery_count{0}, stream_recovery_count{0}, reroute_count{0},
        interruption_count{0}, correction_limit_count{0};
    std::atomic<std::uint64_t> xrun_count{0};
    std::atomic<std::int64_t> last_underrun_unix_ms{0}, last_xrun_unix_ms{0};
    // What the watchdog last wrote to the log of them (device mutex).
    std::uint64_t logged_underruns = 0, logged_xruns = 0;
    std::int64_t logged_at_ns = 0;
    // Offsets a follower put back at once (frames skipped or played as
    // silence) after a stall, an xrun or a break of the master's timeline
    // (not listed: hard_resync_count keeps its meaning), and their frames.
    std::atomic<std::uint64_t> fill_resync_count{0};
    std::atomic<std::uint64_t> fill_resync_frames{0};
    std::uint64_t logged_fill_resyncs = 0;  // watchdog (device mutex)
    // Set by tests and diagnosis before the stream plays; outlives it.
    std::atomic<ClockTrace*> clock_trace{nullptr};

    EngineSignals* signals = nullptr;
    // The clock the device callbacks are timed by (the backend's).
    const AudioBackend* clock_source = nullptr;

    DeviceState current_state() const { return static_cast<DeviceState>(state.load()); }
    void set_state(DeviceState s) { state.store(static_cast<std::uint8_t>(s)); }
    bool exchange_state(DeviceState from, DeviceState to) {
        auto expected = static_cast<std::uint8_t>(from);
        return state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
    }
    // A new stall baseline: the callbacks counted now, at now_ns by the
    // backend's device clock (device mutex).
    void set_progress_baseline(StallPhase phase, std::int64_t now_ns) {
        progress_callbacks = callback_entry_count.load();
        progress_time_ns = now_ns;
        stall_phase = phase;
    }
    // The fill the render side keeps this ring at: the controller's target,
    // or a block for the clock master. Any thread.
    std::uint32_t fill_target() const;
    // Sets reset_requested; counts a hard resync when it was clear.
    void request_resync();
    // Clock controller, adapter and occupancy back to their fresh values.
    void reset_clock_path();
    // Renderer: writes a block whose first frame is the mix's frame mix;
    // the frames written.
    std::size_t write_block(const float* frames, std::size_t count, std::uint64_t mix) {
        mix_offset.store(mix - ring.write_position(), std::memory_order_relaxed);
        return ring.write(frames, count);
    }
};

// The data callback installed on every stream (user data: the device).
// Device callback: no allocation, no locks.
void output_device_data_callback(void* user, float* out, std::uint32_t frames);
// The xrun sink of every stream. Device callback: no allocation, no locks.
void output_device_xrun_callback(void* user);
// Installed with it: when the next callback's first frame is heard.
void output_device_heard_callback(void* user, std::int64_t heard_ns);
// The notification sink of every stream. Any system thread; no locks.
void output_device_notification_callback(void* user, BackendNotification event);
// Render thread: resynchronises the ring when the callback asked for it.
// False: skip this device for this block.
bool reset_device_if_requested(OutputDevice& device);

}  // namespace tavrosen::audio
