#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend/audio_backend.h"

namespace tavrosen::audio {

// One simulated output device.
struct NullDeviceSpec {
    std::string name;
    std::uint32_t channels = 2;
    double skew_ppm = 0.0;            // device clock runs this much fast (+) or slow (-)
    std::uint32_t burst = 1;          // callbacks back to back per wake-up
    std::uint32_t period_frames = 0;  // frames per callback; 0 = as requested
    bool is_default = false;
    // Each wake-up comes up to this late (uniformly, never early), as a
    // host's thread wakes behind its device; what the device plays keeps
    // its own time.
    double jitter_us = 0.0;
    // Whether the host tells when each callback's first frame is heard
    // (>= 0), and how far that may be off, in us (uniformly either way, as
    // a host's reading of its delay is); < 0: it does not tell.
    double heard_us = -1.0;
    // How far the wake-ups drift behind the frames they play and back, in
    // us: a slow swing (over kNullWanderSeconds) of a host whose buffer
    // grows and shrinks under the stream; what is heard keeps its time.
    double wander_us = 0.0;
};

inline constexpr double kNullWanderSeconds = 300.0;

// Parses a device list: entries separated by ';', each a name followed by
// optional ",key=value" settings: ch, ppm, burst, period, jitter (us),
// heard (us), wander (us), and "default". Example:
// "Main Out,ch=2;Stage,ch=8,ppm=150,burst=4,jitter=2000,heard=500". Empty text gives
// one 2-channel "Null Output". False with error set on a malformed entry.
bool parse_null_devices(std::string_view text, std::vector<NullDeviceSpec>& out, std::string& error);

// What a simulated device has played: counters plus the last seconds of
// every channel. Written by the device thread, read by tests at any time.
class NullCapture {
public:
    NullCapture(std::uint32_t channels, std::uint32_t sample_rate, double seconds);

    std::uint32_t channels() const { return channels_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint64_t frames_played() const { return frames_played_.load(std::memory_order_acquire); }
    // Frames in which every channel was exactly zero.
    std::uint64_t silent_frames() const { return silent_frames_.load(std::memory_order_acquire); }
    std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_acquire); }

    // The most recent frames (at most the kept seconds), one vector per channel.
    std::vector<std::vector<float>> last_frames(std::size_t frames) const;

    // Forgets the first sound, so the next non-silent frame is recorded anew.
    void arm_first_sound();
    // Monotonic time (ns) at which the first non-silent frame since arming
    // was played, or -1.
    std::int64_t first_sound_time_ns() const { return first_sound_ns_.load(std::memory_order_acquire); }
    // The first frame of the latest callback, counted as frames_played()
    // counts, and the device's time when it was played (its deadline, however
    // late the host woke for it).
    std::uint64_t last_callback_frame() const { return last_frame_.load(std::memory_order_acquire); }
    std::int64_t last_callback_time_ns() const { return last_time_ns_.load(std::memory_order_acquire); }

    // Device thread: no allocation, no locks.
    void record(const float* interleaved, std::uint32_t stream_channels, std::uint32_t frames,
                std::int64_t play_time_ns);

private:
    std::uint32_t channels_;
    std::uint32_t sample_rate_;
    std::size_t capacity_;
    std::unique_ptr<std::atomic<float>[]> samples_;  // channel-major, capacity_ per channel
    std::atomic<std::uint64_t> frames_played_{0};
    std::atomic<std::uint64_t> silent_frames_{0};
    std::atomic<std::uint64_t> callbacks_{0};
    std::atomic<std::int64_t> first_sound_ns_{-1};
    std::atomic<std::uint64_t> last_frame_{0};
    std::atomic<std::int64_t> last_time_ns_{0};
};

// Timer-paced output devices for machines without a sound card and for
// tests: one thread per started stream, woken at absolute deadlines on the
// monotonic clock, with faults that tests inject by device name.
//
// On a simulated clock instead, one driver thread plays every started
// stream's callbacks in the order of their simulated deadlines, without
// sleeping: after each callback it waits until the caller's settled()
// holds (the engine has done what the callback asked for), so a simulated
// minute takes as long as the work in it, whatever the machine's load.
class NullBackend final : public AudioBackend {
public:
    explicit NullBackend(std::vector<NullDeviceSpec> devices, double capture_seconds = 10.0);
    ~NullBackend() override;

    // Switches to the simulated clock; before any stream starts. settled()
    // is polled from the driver thread between callbacks; it is given up on
    // after settle_timeout_ms of real time, so a stuck caller slows the
    // simulation down instead of hanging it.
    void use_simulated_clock(std::function<bool()> settled, int settle_timeout_ms = 1000);
    bool simulated() const;
    // Simulated time since the clock started, in ns (0 on the wall clock).
    std::int64_t simulated_time_ns() const;

    std::string_view name() const override { return "null"; }
    bool enumerate(std::vector<BackendDeviceInfo>& out, std::string& error) override;
    std::unique_ptr<BackendStream> open(const BackendStreamConfig& config, BackendResult& result) override;
    std::string result_text(BackendResult result) const override;
    // Simulated time on the simulated clock.
    std::int64_t clock_now_ns() const override;

    // Faults; each returns false when no such device is known.
    bool stall(std::string_view name);   // callbacks stop, the stream still counts as running
    bool resume(std::string_view name);  // callbacks go on after a stall
    bool drop(std::string_view name);    // the stream dies without a notification
    // Unplugged: the stream stops with a "stopped" notification and the device leaves the list.
    bool disconnect(std::string_view name);
    // Plugged back: listed again; with restart_stream a dropped stream restarts and says "started".
    bool reconnect(std::string_view name, bool restart_stream = false);
    bool reroute(std::string_view name);
    bool begin_interruption(std::string_view name);  // callbacks pause
    bool end_interruption(std::string_view name);
    bool fail_next_open(std::string_view name, int count = 1);
    bool fail_next_start(std::string_view name, int count = 1);
    bool remove(std::string_view name);  // leaves the list only
    void add(NullDeviceSpec params);

    // The device's capture tap (kept for the backend's lifetime); null when unknown.
    std::shared_ptr<NullCapture> capture(std::string_view name) const;

    struct Device;
    class Stream;
    class SimulatedClock;

private:
    std::shared_ptr<Device> find_locked(std::string_view name) const;
    template <typename F>
    bool with_streams(std::string_view name, F&& f);

    mutable std::mutex mutex_;
    double capture_seconds_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::unique_ptr<SimulatedClock> clock_;  // set before streams start, kept to the end
};

}  // namespace tavrosen::audio
