/*
 * Measures the level of single tones in captured audio and steps a simulated clock in time with a
 * test. The recorder's step runs on the clock's thread, appends the newly played frames and blocks
 * while the hold target is reached. The test's thread moves that target and waits for the next
 * hold, both sides sharing one mutex and one condition variable. A recording starts with begin,
 * after which run_for and run_free move the clock on. The samples are then cut into windows, each
 * reduced to one amplitude, and the queries search that list of levels.
 */
#include "support/audio_envelope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/backend/null_backend.h"

namespace tavrosen::test {

double tone_amplitude(std::span<const float> samples, double hz, double rate_hz) {
    if (samples.empty()) return 0.0;
    const double w = 2.0 * M_PI * hz / rate_hz;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (const float x : samples) {
        const double s0 = static_cast<double>(x) + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // A sine of amplitude A over N samples has magnitude A × N / 2, hence the factor 2 / N below:
    // 480 samples at 0.5 give 120, which reads back as 0.5. Rounding can push a near-zero power
    // below 0, which would make the square root NaN.
    const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
    return 2.0 * std::sqrt(power) / static_cast<double>(samples.size());
}

ToneEnvelope::ToneEnvelope(std::span<const float> samples, double hz, double rate_hz, double window_sec,
                           double hop_sec)
    : window_sec_(window_sec), hop_sec_(hop_sec) {
    const auto window = static_cast<std::size_t>(std::llround(window_sec * rate_hz));
    // A hop that rounds to 0 frames becomes 1, or the loop below would never advance.
    const auto hop = std::max<std::size_t>(static_cast<std::size_t>(std::llround(hop_sec * rate_hz)), 1);
    // Only whole windows count: 1000 samples with a window and hop of 480 give windows at 0 and
    // 480, and the last 40 samples are dropped.
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += hop)
        levels_.push_back(tone_amplitude(samples.subspan(start, window), hz, rate_hz));
}

double ToneEnvelope::at(double t) const {
    // With 10 ms windows and hops, t = 0.025 gives (0.025 - 0.005) / 0.010 = 2, the window centred
    // there. The range is checked before the cast, as a negative index would not survive it.
    const double i = std::round((t - window_sec_ / 2.0) / hop_sec_);
    if (i < 0.0 || i >= static_cast<double>(levels_.size())) return 0.0;
    return levels_[static_cast<std::size_t>(i)];
}

double ToneEnvelope::max_between(double t0, double t1) const {
    double out = 0.0;
    for (std::size_t i = 0; i < levels_.size(); ++i)
        if (time_of(i) >= t0 && time_of(i) <= t1) out = std::max(out, levels_[i]);
    return out;
}

double ToneEnvelope::min_between(double t0, double t1) const {
    double out = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < levels_.size(); ++i)
        if (time_of(i) >= t0 && time_of(i) <= t1) out = std::min(out, levels_[i]);
    // Still infinite means that no window lay in the range.
    return std::isinf(out) ? 0.0 : out;
}

std::optional<double> ToneEnvelope::first_at_or_above(double level, double from) const {
    for (std::size_t i = 0; i < levels_.size(); ++i)
        if (time_of(i) >= from && levels_[i] >= level) return time_of(i);
    return std::nullopt;
}

std::optional<double> ToneEnvelope::first_at_or_below(double level, double from) const {
    for (std::size_t i = 0; i < levels_.size(); ++i)
        if (time_of(i) >= from && levels_[i] <= level) return time_of(i);
    return std::nullopt;
}

// Shared with the clock's thread, which may call on after the recorder is gone.
struct CaptureRecorder::Shared {
    const NullEngine* engine = nullptr;  // the clock's settling stops before the engine goes
    std::shared_ptr<audio::NullCapture> capture;
    std::uint32_t channel = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool begin_pending = false;
    bool recording = false;
    bool held = false;
    bool quit = false;
    std::int64_t hold_at = -1;  // recorded frame count to hold at; -1: run free
    std::uint64_t seen = 0;     // capture frames accounted for
    std::vector<float> recorded;

    // The clock's thread, after every callback has settled.
    void step() {
        const std::uint64_t played = capture->frames_played();
        std::unique_lock lock(mutex);
        // What was played up to this step stays out of the recording. The target of 0 is met at
        // once by the loop below, so the clock holds with nothing recorded yet.
        if (begin_pending) {
            begin_pending = false;
            recording = true;
            hold_at = 0;
        } else if (recording && played > seen) {
            const auto fresh = capture->last_frames(static_cast<std::size_t>(played - seen));
            if (channel < fresh.size()) recorded.insert(recorded.end(), fresh[channel].begin(), fresh[channel].end());
        }
        seen = played;
        bool was_held = false;
        // Checked once a step, so the hold falls at the first step at or past the target: 4800
        // frames in steps of 512 hold at 5120. Each wake-up reads the condition anew, since the
        // test may have moved the target or quit.
        while (!quit && hold_at >= 0 && static_cast<std::int64_t>(recorded.size()) >= hold_at) {
            held = true;
            was_held = true;
            cv.notify_all();
            cv.wait(lock);
        }
        held = false;
        if (!was_held || engine == nullptr) return;
        // What the test did meanwhile (a cue started or re-seeked) must be
        // taken up before the clock moves on, as after any callback.
        lock.unlock();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!engine->ready() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }

    bool wait_held(std::unique_lock<std::mutex>& lock) {
        // The flag alone is not enough: it stays true from the last hold until the clock's thread
        // wakes, so the count must have reached the new target too.
        return cv.wait_for(lock, std::chrono::seconds(120), [&] {
            return held && hold_at >= 0 && static_cast<std::int64_t>(recorded.size()) >= hold_at;
        });
    }
};

CaptureRecorder::CaptureRecorder(NullEngine& engine, std::string device, std::uint32_t channel)
    : shared_(std::make_shared<Shared>()), rate_(48000) {
    shared_->engine = &engine;
    shared_->capture = engine.backend->capture(device);
    shared_->channel = channel;
    if (shared_->capture) rate_ = shared_->capture->sample_rate();
    // The callback owns a share of the state, not the recorder itself. Without a capture no step
    // runs, and begin returns false once its wait times out.
    engine.on_step = [shared = shared_] {
        if (shared->capture) shared->step();
    };
}

CaptureRecorder::~CaptureRecorder() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
        shared_->hold_at = -1;
    }
    shared_->cv.notify_all();
}

bool CaptureRecorder::begin() {
    std::unique_lock lock(shared_->mutex);
    shared_->recorded.clear();
    shared_->recording = false;
    shared_->begin_pending = true;
    shared_->cv.notify_all();
    return shared_->wait_held(lock);
}

bool CaptureRecorder::run_for(double seconds) {
    std::unique_lock lock(shared_->mutex);
    // Counts from the frames really recorded, so an earlier overshoot is kept: after a hold at
    // 5120, 0.1 s at 48000 Hz sets the target to 9920.
    shared_->hold_at = static_cast<std::int64_t>(shared_->recorded.size()) +
                       static_cast<std::int64_t>(std::llround(seconds * rate_));
    shared_->cv.notify_all();
    return shared_->wait_held(lock);
}

void CaptureRecorder::run_free() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->hold_at = -1;
    }
    shared_->cv.notify_all();
}

std::uint64_t CaptureRecorder::frames() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recorded.size();
}

std::vector<float> CaptureRecorder::samples() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recorded;
}

ToneEnvelope CaptureRecorder::envelope(double hz, double window_sec, double hop_sec) const {
    // The clock's thread may grow the recording meanwhile, so the analysis works on a copy, which
    // can go afterwards because the envelope keeps only levels.
    const std::vector<float> copy = samples();
    return ToneEnvelope(copy, hz, rate_, window_sec, hop_sec);
}

}  // namespace tavrosen::test
