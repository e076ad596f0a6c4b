/*
 * Simulates playback devices inside the process. A text list is parsed into device specs, and
 * open() turns a listed device into a stream that calls the data callback period by period and
 * records the output in that device's capture ring. Pacing comes from one thread per stream on the
 * monotonic clock, or from a single simulated clock that plays the streams of the backend in
 * deadline order; that choice has to be made before the first stream starts. Fault methods find a
 * device by name and act on it and its open streams under the backend mutex, which is taken before
 * a stream's own lock.
 */
#include "audio/backend/null_backend.h"

#include "base/util.h"
#include "audio/lockfree/realtime_scope.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <thread>

#include <fmt/format.h>

namespace tavrosen::audio {
namespace {

// Reads the same clock that sleep_until_ns() sleeps on, so deadlines worked out from it can be
// passed there directly.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The deadline is absolute: a sleep broken by a signal resumes with the same target and does not
// drift, and a deadline already past returns at once.
void sleep_until_ns(std::int64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// from_chars accepts no leading plus, so one is cut off first. The whole text has to be consumed:
// "+50" gives 50, while "50x" and an empty text fail.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Codes of this backend alone, kept clear of the common values 0 to -6; NullBackend::result_text()
// words them.
constexpr auto kInjectedOpenFailure = static_cast<BackendResult>(-100);
constexpr auto kInjectedStartFailure = static_cast<BackendResult>(-101);
constexpr auto kTooManyChannels = static_cast<BackendResult>(-102);

}  // namespace

// Devices are split by semicolons and their settings by commas. "A,ch=4,ppm=50;B" gives A with
// four channels and a 50 ppm skew, and B with the spec's defaults; A also becomes the default
// device, as neither entry asks for it. On failure, out may still hold the entries read before the
// bad one.
bool parse_null_devices(std::string_view text, std::vector<NullDeviceSpec>& out, std::string& error) {
    out.clear();
    text = trim(text);
    if (text.empty()) {
        out.push_back(NullDeviceSpec{"Null Output", 2, 0.0, 1, 0, true, 0.0});
        return true;
    }
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        // Without a semicolon, find() gives npos and substr takes all that is left.
        std::string_view entry = trim(text.substr(0, semi));
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        // Blank entries are skipped, so "A;;B" and a trailing semicolon are accepted.
        if (entry.empty()) continue;
        NullDeviceSpec params;
        const std::size_t comma = entry.find(',');
        params.name = std::string(trim(entry.substr(0, comma)));
        if (params.name.empty()) {
            error = fmt::format("null device entry without a name: '{}'", entry);
            return false;
        }
        std::string_view rest = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        while (!rest.empty()) {
            const std::size_t next = rest.find(',');
            const std::string_view item = trim(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
            if (item.empty()) continue;
            if (item == "default") {
                params.is_default = true;
                continue;
            }
            const std::size_t eq = item.find('=');
            const std::string_view key = trim(item.substr(0, eq));
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1));
            // Stays false for an unknown key, so a misspelt setting is an error. A key without a
            // value fails as well, because an empty text is no number.
            bool ok = false;
            // Each range check also refuses NaN, since comparisons with it are false. The ppm
            // bound keeps the rate factor 1 + ppm / 1e6 between 0.9 and 1.1, so a period length
            // divided by it stays positive.
            if (key == "ch") ok = parse_number(value, params.channels) && params.channels > 0 && params.channels <= 64;
            else if (key == "ppm") ok = parse_number(value, params.skew_ppm) && std::abs(params.skew_ppm) < 100000.0;
            else if (key == "burst") ok = parse_number(value, params.burst) && params.burst > 0 && params.burst <= 64;
            else if (key == "period") ok = parse_number(value, params.period_frames) && params.period_frames <= 65536;
            else if (key == "jitter") ok = parse_number(value, params.jitter_us) && params.jitter_us >= 0.0 && params.jitter_us <= 1e6;
            else if (key == "wander") ok = parse_number(value, params.wander_us) && params.wander_us >= 0.0 && params.wander_us <= 1e6;
            else if (key == "heard") ok = parse_number(value, params.heard_us) && params.heard_us >= 0.0 && params.heard_us <= 1e6;
            if (!ok) {
                error = fmt::format("null device '{}': bad setting '{}'", params.name, item);
                return false;
            }
        }
        out.push_back(std::move(params));
    }
    // Reached with a list made of separators only, such as ";"; a blank list has already returned
    // the built-in device.
    if (out.empty()) {
        error = "null device list names no device";
        return false;
    }
    // An empty stream key needs a default to select. Several entries may claim to be it; open()
    // then takes the first one listed.
    if (std::none_of(out.begin(), out.end(), [](const NullDeviceSpec& d) { return d.is_default; }))
        out.front().is_default = true;
    return true;
}

// The ring is planar, one lane of capacity_ samples per channel: 2 channels at 48000 Hz for 10 s
// make lanes of 480000 and 960000 samples in all. samples_ is sized from capacity_ and channels_,
// so both have to be declared ahead of it. The samples are atomics because the device thread
// writes while others read without a lock.
NullCapture::NullCapture(std::uint32_t channels, std::uint32_t sample_rate, double seconds)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      sample_rate_(sample_rate),
      capacity_(std::max<std::size_t>(1, static_cast<std::size_t>(seconds * sample_rate))),
      samples_(std::make_unique<std::atomic<float>[]>(capacity_ * channels_)) {}

// Returns one vector per channel, oldest frame first, cut to what was played and what the ring
// holds. With a capacity of 100, 250 frames played and 30 asked for, begin is 220 and slots 20 to
// 49 are read.
std::vector<std::vector<float>> NullCapture::last_frames(std::size_t frames) const {
    const std::uint64_t end = frames_played();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({frames, end, capacity_}));
    std::vector<std::vector<float>> out(channels_, std::vector<float>(n));
    const std::uint64_t begin = end - n;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        const std::atomic<float>* lane = samples_.get() + static_cast<std::size_t>(c) * capacity_;
        for (std::size_t i = 0; i < n; ++i)
            out[c][i] = lane[(begin + i) % capacity_].load(std::memory_order_relaxed);
    }
    return out;
}

// -1 means no sound yet. record() fills in a time once and then leaves it alone until this is
// called again.
void NullCapture::arm_first_sound() { first_sound_ns_.store(-1, std::memory_order_release); }

// Device thread: no allocation, no locks.
void NullCapture::record(const float* interleaved, std::uint32_t stream_channels, std::uint32_t frames,
                         std::int64_t play_time_ns) {
    const std::uint64_t start = frames_played_.load(std::memory_order_relaxed);
    // Stream channels beyond the capture's lanes are dropped, and lanes the stream does not feed
    // are written as zero, so no old samples show through.
    const std::uint32_t kept = std::min(stream_channels, channels_);
    std::uint64_t silent = 0;
    std::int64_t first_sound_frame = -1;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* frame = interleaved + static_cast<std::size_t>(f) * stream_channels;
        bool quiet = true;
        // Silence means exactly zero on every stream channel, including those the capture does not
        // keep.
        for (std::uint32_t c = 0; c < stream_channels; ++c) quiet = quiet && frame[c] == 0.0f;
        if (quiet) ++silent;
        else if (first_sound_frame < 0) first_sound_frame = f;
        const std::size_t slot = static_cast<std::size_t>((start + f) % capacity_);
        for (std::uint32_t c = 0; c < channels_; ++c)
            samples_[static_cast<std::size_t>(c) * capacity_ + slot].store(c < kept ? frame[c] : 0.0f,
                                                                          std::memory_order_relaxed);
    }
    if (first_sound_frame >= 0 && first_sound_ns_.load(std::memory_order_relaxed) < 0) {
        std::int64_t expected = -1;
        // The sound's place within the block counts: at 48000 Hz, a first loud frame 48 adds
        // 1,000,000 ns to the block's play time.
        const std::int64_t when =
            play_time_ns + first_sound_frame * 1000000000LL / std::max<std::uint32_t>(sample_rate_, 1);
        // Stores only while the value is still -1, so a time set in the meantime is not
        // overwritten.
        first_sound_ns_.compare_exchange_strong(expected, when, std::memory_order_acq_rel);
    }
    silent_frames_.fetch_add(silent, std::memory_order_relaxed);
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    last_frame_.store(start, std::memory_order_relaxed);
    last_time_ns_.store(play_time_ns, std::memory_order_relaxed);
    // Published last, with release order: a reader that acquires this count also sees the samples
    // stored before it.
    frames_played_.store(start + frames, std::memory_order_release);
}

// One driver thread plays all streams in order of their simulated wake-ups, so time moves as fast
// as the callbacks and the settling allow. It holds mutex_ through both, which is why add() and
// remove() get in only between two callbacks.
class NullBackend::SimulatedClock {
public:
    SimulatedClock(std::function<bool()> settled, int settle_timeout_ms)
        : settled_(std::move(settled)), settle_timeout_(std::chrono::milliseconds(std::max(settle_timeout_ms, 1))) {
        // Started in the body, once the members the driver reads are constructed.
        thread_ = std::thread([this] { run(); });
    }
    ~SimulatedClock() {
        quit_.store(true, std::memory_order_release);
        // quit_ is set without the mutex, so an idle driver can miss this wake-up; its 2 ms wait
        // bounds the delay.
        cv_.notify_all();
        thread_.join();
    }
    // The stream's deadlines start now; returns only between callbacks.
    void add(Stream* stream);
    // Returns once the stream's callback (and the settling after it) is over.
    void remove(Stream* stream);
    std::int64_t now() const { return now_.load(std::memory_order_acquire); }

private:
    void run();

    // May be empty: time then runs on without waiting for anyone.
    std::function<bool()> settled_;
    std::chrono::milliseconds settle_timeout_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Stream*> streams_;
    // Number of threads that want mutex_; the driver stays off the lock while it is above zero.
    std::atomic<int> waiting_{0};
    std::atomic<std::int64_t> now_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// Shared by the backend's list and the streams opened on it. The mutable fields are guarded by the
// backend mutex, while params stays unchanged once the device is in the list, so streams read it
// without a lock.
struct NullBackend::Device {
    NullDeviceSpec params;
    // False hides the device from enumerate() and open(); streams already open keep their hold on
    // it.
    bool listed = true;
    // Opens still to be refused, counted down by one per refusal; fail_start does the same for
    // starts.
    int fail_open = 0;
    int fail_start = 0;
    std::shared_ptr<NullCapture> capture;  // backend mutex; a stream keeps the one it opened with
    // Not owned: open() adds a stream and its destructor takes it out.
    std::vector<Stream*> streams;
};

// A stream can be started and halted repeatedly, and each launch begins a new timeline. Stall and
// interruption are flags that the pacing side checks at each wake-up, so setting them never waits
// for a callback.
class NullBackend::Stream final : public BackendStream {
public:
    // A period set on the device wins over the requested one. Skew shortens or stretches its real
    // length: 480 frames at 48000 Hz last 10 ms, and with 100 ppm about 9,999,000 ns. The sample
    // buffer is allocated here so that the callbacks need not allocate. The generators are seeded
    // from the device name, which gives differently named devices their own sequences.
    Stream(NullBackend& owner, std::shared_ptr<Device> device, std::shared_ptr<NullCapture> capture,
           const BackendStreamConfig& config)
        : owner_(owner),
          device_(std::move(device)),
          capture_(std::move(capture)),
          config_(config),
          period_(device_->params.period_frames != 0 ? device_->params.period_frames
                                                   : std::max<std::uint32_t>(config.period_frames, 1)),
          burst_(std::max<std::uint32_t>(device_->params.burst, 1)),
          skew_ppm_(device_->params.skew_ppm),
          buffer_(static_cast<std::size_t>(period_) * std::max<std::uint32_t>(config.channels, 1)),
          period_ns_(static_cast<double>(period_) * 1e9 /
                     (static_cast<double>(std::max<std::uint32_t>(config.sample_rate, 1)) * (1.0 + skew_ppm_ * 1e-6))),
          jitter_ns_(device_->params.jitter_us * 1e3),
          heard_ns_(device_->params.heard_us * 1e3),
          wander_us_(device_->params.wander_us),
          lcg_(static_cast<std::uint32_t>(std::hash<std::string>{}(device_->params.name))),
          heard_lcg_(lcg_ ^ 0x9e3779b9u) {
        // Drawn now so that sim_next() has a lateness for the very first wake-up.
        lateness_ns_ = next_lateness();
    }

    ~Stream() override {
        {
            // Leaving the list first keeps fault methods from reaching a dying stream. The lock is
            // released before halt(), which may wait for a callback that itself needs the backend.
            std::lock_guard lock(owner_.mutex_);
            auto& list = device_->streams;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        halt();
    }

    BackendResult start() override {
        {
            std::lock_guard lock(owner_.mutex_);
            // Each failed attempt uses up one injected failure. The backend mutex is released
            // before the launch and the notification.
            if (device_->fail_start > 0) {
                --device_->fail_start;
                return kInjectedStartFailure;
            }
        }
        launch();
        notify(BackendNotification::Started);
        return BackendResult::Ok;
    }
    // Sends no Stopped event; that one comes from disconnect().
    BackendResult stop() override {
        halt();
        return BackendResult::Ok;
    }
    // Stays true through a stall or an interruption: launch() and halt() alone change it.
    bool is_running() const override { return running_.load(std::memory_order_acquire); }
    std::string device_name() const override { return device_->params.name; }
    std::uint32_t host_period_frames() const override { return period_ * burst_; }
    // A simulated device has the latency it is asked for.
    double output_latency_s() const override { return config_.latency_s; }

    // Fault side (backend mutex held).
    void set_stalled(bool on) { stalled_.store(on, std::memory_order_release); }
    void set_interrupted(bool on) { interrupted_.store(on, std::memory_order_release); }
    // May be called again on a stream already halted. It must not run on the thread that plays the
    // stream, as it waits for that thread's callback to end; running_ is cleared only after that.
    void halt() {
        std::lock_guard lock(control_);
        if (owner_.clock_ != nullptr) {
            owner_.clock_->remove(this);
        } else {
            quit_.store(true, std::memory_order_release);
            if (thread_.joinable()) thread_.join();
        }
        running_.store(false, std::memory_order_release);
    }
    // running_ is set before pacing begins, so the first callback already finds the stream
    // running.
    void launch() {
        std::lock_guard lock(control_);
        if (owner_.clock_ != nullptr) {
            // Starting twice must not list the stream twice, or it would be played twice per
            // wake-up.
            owner_.clock_->remove(this);
            running_.store(true, std::memory_order_release);
            owner_.clock_->add(this);
            return;
        }
        // The old thread is joined before quit_ is cleared; otherwise it could miss the request
        // and play on. Assigning over a joinable std::thread would also end the process.
        if (thread_.joinable()) {
            quit_.store(true, std::memory_order_release);
            thread_.join();
        }
        quit_.store(false, std::memory_order_release);
        running_.store(true, std::memory_order_release);
        thread_ = std::thread([this] { run(); });
    }
    // Runs on the caller's thread. Fault methods call it with the backend mutex held, so a handler
    // must not call back into backend methods that take that mutex.
    void notify(BackendNotification event) {
        if (config_.notify != nullptr) config_.notify(config_.user, event);
    }

    // Simulated clock (its mutex held): deadlines from t0 on.
    void sim_begin(std::int64_t t0) {
        sim_t0_ = t0;
        sim_k_ = 0;
    }
    // When the next wake-up comes: its deadline, and as late as the host's jitter makes it.
    std::int64_t sim_next() const {
        const std::int64_t deadline = sim_deadline(sim_k_);
        // The lateness was drawn beforehand, not here, because the driver compares streams by this
        // value and may ask several times per wake-up.
        return deadline + lateness_ns_ + wander_ns(deadline - sim_t0_);
    }
    // Plays the wake-up due now (or skips it while stalled or interrupted).
    void sim_play() {
        if (!stalled_.load(std::memory_order_acquire) && !interrupted_.load(std::memory_order_acquire))
            for (std::uint32_t b = 0; b < burst_; ++b) play_period(sim_deadline(sim_k_ + b));
        // Counts on even when nothing was played, so a stalled stream resumes on its old timeline.
        // With a burst of 3, a wake-up at period 6 covers 6, 7 and 8 and leaves 9.
        sim_k_ += burst_;
        lateness_ns_ = next_lateness();
    }

private:
    std::int64_t sim_deadline(std::uint64_t n) const {
        // Multiplying from the start keeps rounding from adding up: 256 frames at 48000 Hz last
        // 5,333,333.3 ns, and period 3 falls at exactly 16,000,000.
        return sim_t0_ + static_cast<std::int64_t>(std::llround(static_cast<long double>(n) * period_ns_));
    }
    // How far the host's buffer has swung the wake-ups behind at ns into
    // its timeline.
    std::int64_t wander_ns(std::int64_t ns) const {
        if (wander_us_ <= 0.0) return 0;
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(ns) * 1e-9 / kNullWanderSeconds;
        // Swings smoothly from 0 to wander_us_ and back once per kNullWanderSeconds: a setting of
        // 1000 is 0 at the start and 1 ms late half-way.
        return static_cast<std::int64_t>(wander_us_ * 1e3 * 0.5 * (1.0 - std::cos(phase)));
    }
    // How late the next wake-up comes: uniform in [0, jitter], from a
    // generator of the device's own, so a run repeats.
    std::int64_t next_lateness() {
        if (jitter_ns_ <= 0.0) return 0;
        lcg_ = lcg_ * 1664525u + 1013904223u;
        // The upper 24 bits over 2^24 give a fraction from 0 to just under 1; the low bits of such
        // a generator are its weakest.
        return static_cast<std::int64_t>(jitter_ns_ * static_cast<double>(lcg_ >> 8) / static_cast<double>(1u << 24));
    }

    // Device thread: one callback and its capture.
    void play_period(std::int64_t play_time_ns) {
        const realtime::RealtimeScope rt;
        if (config_.heard != nullptr && heard_ns_ >= 0.0) {
            // A separate generator, so reporting heard times does not change the lateness
            // sequence. A setting of 200 us shifts the reported time by -100 to just under +100
            // us; 0 reports it exactly.
            heard_lcg_ = heard_lcg_ * 1664525u + 1013904223u;
            const double off = heard_ns_ * (static_cast<double>(heard_lcg_ >> 8) / static_cast<double>(1u << 24) - 0.5);
            config_.heard(config_.user, play_time_ns + static_cast<std::int64_t>(off));
        }
        // The buffer is not cleared between periods: a callback that leaves it untouched has the
        // previous period recorded again.
        config_.data(config_.user, buffer_.data(), period_);
        capture_->record(buffer_.data(), config_.channels, period_, play_time_ns);
    }

    // Device thread: paces the callbacks; allocation-free after start.
    void run() {
    util::install_thread_signal_stack();
        const double period_ns = period_ns_;
        std::int64_t t0 = monotonic_ns();
        std::uint64_t k = 0;
        // Captures t0 by reference, so resetting it moves all later deadlines.
        auto deadline = [&](std::uint64_t n) {
            return t0 + static_cast<std::int64_t>(std::llround(static_cast<long double>(n) * period_ns));
        };
        // The lag allowed is eight wake-ups, but at least 100 ms: 256 frames at 48000 Hz give 42.7
        // ms and so 100 ms, with a burst of 4 about 170.7 ms.
        const auto max_lag_ns = static_cast<std::int64_t>(std::max(100e6, 8.0 * period_ns * burst_));
        while (!quit_.load(std::memory_order_acquire)) {
            if (stalled_.load(std::memory_order_acquire) || interrupted_.load(std::memory_order_acquire)) {
                sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(period_ns));
                // The timeline restarts on each idle pass, so a resumed stream does not rush
                // through the periods it missed.
                t0 = monotonic_ns();
                k = 0;
                continue;
            }
            for (std::uint32_t b = 0; b < burst_; ++b) play_period(deadline(k + b));
            k += burst_;
            const std::int64_t next = deadline(k);
            const std::int64_t now = monotonic_ns();
            if (now - next > max_lag_ns) {
                // Far behind (a loaded machine): start a new timeline instead of a catch-up burst.
                t0 = now;
                k = 0;
                continue;
            }
            // Jitter and wander delay this sleep only; the next deadline still counts from t0, so
            // they do not accumulate.
            sleep_until_ns(next + next_lateness() + wander_ns(next - t0));
        }
    }

    // The backend has to outlive its streams, whose destructors lock its mutex.
    NullBackend& owner_;
    std::shared_ptr<Device> device_;
    std::shared_ptr<NullCapture> capture_;
    BackendStreamConfig config_;
    std::uint32_t period_;
    std::uint32_t burst_;
    double skew_ppm_;
    std::vector<float> buffer_;
    double period_ns_;
    double jitter_ns_;
    double heard_ns_;  // < 0: the host tells nothing
    double wander_us_;
    std::uint32_t lcg_;
    std::uint32_t heard_lcg_;
    std::int64_t lateness_ns_ = 0;  // of the next simulated wake-up
    std::int64_t sim_t0_ = 0;
    std::uint64_t sim_k_ = 0;
    // Serialises launch() and halt(). Lock order: backend mutex, control_, then the simulated
    // clock's mutex.
    std::mutex control_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> interrupted_{false};
};

void NullBackend::SimulatedClock::add(Stream* stream) {
    // Raised before locking: the driver retakes the mutex right after releasing it and could
    // otherwise keep this thread out for long.
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(mutex_);
        // A new stream starts at the present simulated time, so it owes no periods from before.
        stream->sim_begin(now_.load(std::memory_order_relaxed));
        streams_.push_back(stream);
    }
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    cv_.notify_all();
}

void NullBackend::SimulatedClock::remove(Stream* stream) {
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(mutex_);
        // Does nothing for a stream that is not listed, which launch() and repeated halts rely on.
        streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
    }
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

// Driver thread: the earliest deadline of all streams is played, then the
// caller's side settles before simulated time moves on.
void NullBackend::SimulatedClock::run() {
    util::install_thread_signal_stack();
    while (!quit_.load(std::memory_order_acquire)) {
        // Opening and closing streams come in between two callbacks.
        while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
        // Held to the end of the pass, settling included. A data callback or settled_ must
        // therefore not start, stop or destroy a stream, as that needs this same mutex.
        std::unique_lock lock(mutex_);
        if (streams_.empty()) {
            cv_.wait_for(lock, std::chrono::milliseconds(2));
            continue;
        }
        // Among equal wake-ups, the stream added first is played first, which keeps the order
        // repeatable.
        Stream* next = *std::min_element(streams_.begin(), streams_.end(), [](const Stream* a, const Stream* b) {
            return a->sim_next() < b->sim_next();
        });
        // Time must not step back. With a 2 ms period, a first wake-up 4 ms late sets 4 ms; if the
        // next is due at 2 ms, the clock stays at 4.
        now_.store(std::max(now_.load(std::memory_order_relaxed), next->sim_next()), std::memory_order_release);
        next->sim_play();
        if (!settled_) continue;
        // The limit is in real time, so a caller that never settles slows simulated time down but
        // cannot stop it.
        const auto give_up = std::chrono::steady_clock::now() + settle_timeout_;
        while (!settled_() && !quit_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    }
}

// launch() and halt() read clock_ without a lock to tell how a stream is paced. A stream already
// running on its own thread would be looked for in the new clock, and its thread would not be
// joined.
void NullBackend::use_simulated_clock(std::function<bool()> settled, int settle_timeout_ms) {
    clock_ = std::make_unique<SimulatedClock>(std::move(settled), settle_timeout_ms);
}

bool NullBackend::simulated() const { return clock_ != nullptr; }

std::int64_t NullBackend::simulated_time_ns() const { return clock_ != nullptr ? clock_->now() : 0; }

// Has to match the scale of the play times given to the heard callback.
std::int64_t NullBackend::clock_now_ns() const {
    return clock_ != nullptr ? clock_->now() : AudioBackend::clock_now_ns();
}

NullBackend::NullBackend(std::vector<NullDeviceSpec> devices, double capture_seconds)
    : capture_seconds_(capture_seconds) {
    for (auto& params : devices) add(std::move(params));
}

// Defaulted here, where SimulatedClock is a complete type, as deleting it through its smart
// pointer requires.
NullBackend::~NullBackend() = default;

void NullBackend::add(NullDeviceSpec params) {
    auto device = std::make_shared<Device>();
    // Made before params is moved from. The 48000 Hz is a starting value; open() replaces the
    // capture when a stream asks for another rate.
    device->capture = std::make_shared<NullCapture>(params.channels, 48000, capture_seconds_);
    device->params = std::move(params);
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

// The caller holds mutex_. Unlisted devices are found too, which lets reconnect() reach a
// disconnected one; of two equal names, the first wins.
std::shared_ptr<NullBackend::Device> NullBackend::find_locked(std::string_view name) const {
    for (const auto& d : devices_)
        if (d->params.name == name) return d;
    return nullptr;
}

bool NullBackend::enumerate(std::vector<BackendDeviceInfo>& out, std::string&) {
    std::lock_guard lock(mutex_);
    out.clear();
    for (const auto& d : devices_) {
        if (!d->listed) continue;
        out.push_back(BackendDeviceInfo{d->params.name, d->params.name, d->params.channels, 48000, d->params.is_default});
    }
    return true;
}

// An injected failure is used up only by an open that found its device and brings a data callback.
// With the default device unlisted, an empty key fails with DeviceNotFound unless another listed
// device is marked default.
std::unique_ptr<BackendStream> NullBackend::open(const BackendStreamConfig& config, BackendResult& result) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Device> device;
    for (const auto& d : devices_) {
        if (!d->listed) continue;
        if (config.key.empty() ? d->params.is_default : d->params.name == config.key) {
            device = d;
            break;
        }
    }
    if (device == nullptr || config.data == nullptr) {
        result = device == nullptr ? BackendResult::DeviceNotFound : BackendResult::InvalidArgs;
        return nullptr;
    }
    if (device->fail_open > 0) {
        --device->fail_open;
        result = kInjectedOpenFailure;
        return nullptr;
    }
    if (config.channels == 0 || config.channels > device->params.channels) {
        result = kTooManyChannels;
        return nullptr;
    }
    // The new ring starts empty. Streams already open go on recording into the old one, which
    // capture() no longer returns.
    if (device->capture->sample_rate() != config.sample_rate)
        device->capture = std::make_shared<NullCapture>(device->params.channels, config.sample_rate, capture_seconds_);
    auto stream = std::make_unique<Stream>(*this, device, device->capture, config);
    device->streams.push_back(stream.get());
    result = BackendResult::Ok;
    return stream;
}

// Own codes come first, because the common text would call them unknown errors.
std::string NullBackend::result_text(BackendResult result) const {
    if (result == kInjectedOpenFailure) return "null device: open failure injected";
    if (result == kInjectedStartFailure) return "null device: start failure injected";
    if (result == kTooManyChannels) return "null device: channel count not supported";
    return std::string(backend_result_text(result));
}

// The mutex is held while f runs, and a stream's destructor needs it to leave the list, so the
// pointers f sees stay valid. True means that the name was found, even if the device has no
// streams.
template <typename F>
bool NullBackend::with_streams(std::string_view name, F&& f) {
    std::lock_guard lock(mutex_);
    auto device = find_locked(name);
    if (device == nullptr) return false;
    f(*device);
    return true;
}

// Affects the streams open now, not ones opened later. No event is sent and is_running() stays
// true, so a stall shows only by the missing callbacks.
bool NullBackend::stall(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->set_stalled(true); });
}
bool NullBackend::resume(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->set_stalled(false); });
}
// Ends the streams without an event and leaves the device listed; is_running() turning false is
// the sign of it.
bool NullBackend::drop(std::string_view name) {
    return with_streams(name, [](Device& d) { for (Stream* s : d.streams) s->halt(); });
}
bool NullBackend::disconnect(std::string_view name) {
    return with_streams(name, [](Device& d) {
        d.listed = false;
        for (Stream* s : d.streams) {
            // Read before halt() clears it, so a stream that was already stopped gets no Stopped
            // event.
            const bool was_running = s->is_running();
            s->halt();
            if (was_running) s->notify(BackendNotification::Stopped);
        }
    });
}
// With restart_stream, each stream not running is launched, even one never started before, and
// injected start failures are not consulted.
bool NullBackend::reconnect(std::string_view name, bool restart_stream) {
    return with_streams(name, [restart_stream](Device& d) {
        d.listed = true;
        if (!restart_stream) return;
        for (Stream* s : d.streams) {
            if (s->is_running()) continue;
            s->launch();
            s->notify(BackendNotification::Started);
        }
    });
}
bool NullBackend::reroute(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) s->notify(BackendNotification::Rerouted);
    });
}
bool NullBackend::begin_interruption(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) {
            // Set before the event goes out, so wake-ups that begin after the handler returns are
            // already skipped.
            s->set_interrupted(true);
            s->notify(BackendNotification::InterruptionBegan);
        }
    });
}
bool NullBackend::end_interruption(std::string_view name) {
    return with_streams(name, [](Device& d) {
        for (Stream* s : d.streams) {
            s->set_interrupted(false);
            s->notify(BackendNotification::InterruptionEnded);
        }
    });
}
// Counts add up: two calls with 1 make the next two opens fail.
bool NullBackend::fail_next_open(std::string_view name, int count) {
    return with_streams(name, [count](Device& d) { d.fail_open += count; });
}
bool NullBackend::fail_next_start(std::string_view name, int count) {
    return with_streams(name, [count](Device& d) { d.fail_start += count; });
}
// Unlike disconnect(), open streams play on; reconnect() lists the device again.
bool NullBackend::remove(std::string_view name) {
    return with_streams(name, [](Device& d) { d.listed = false; });
}

// The caller shares ownership, so the ring stays readable after the device has moved on to a new
// one.
std::shared_ptr<NullCapture> NullBackend::capture(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto device = find_locked(name);
    return device != nullptr ? device->capture : nullptr;
}

}  // namespace tavrosen::audio
