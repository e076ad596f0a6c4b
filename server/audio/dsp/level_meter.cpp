#include "audio/dsp/level_meter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "audio/dsp/gain.h"
#include "audio/dsp/vector_unit.h"
#include "audio/lockfree/realtime_scope.h"

namespace tavrosen::audio {

namespace {

float one_pole_coeff(std::uint32_t rate_hz, float time_ms) {
    if (time_ms <= 0.0f) return 0.0f;
    return std::exp(-1.0f / (static_cast<float>(rate_hz) * time_ms * 0.001f));
}

std::uint64_t window_length(double seconds, std::uint32_t rate_hz) {
    return static_cast<std::uint64_t>(std::floor(seconds * rate_hz + 0.5));
}

// Raises a held maximum; retries only while the new value is still higher.
void raise_max(std::atomic<float>& held, float value) noexcept {
    float seen = held.load(std::memory_order_relaxed);
    while (value > seen && !held.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

constexpr std::size_t kPast = TruePeakDetector::kHistoryLength - 1;

}  // namespace

// ---- LoudnessWindow --------------------------------------------------------

// Render thread: no allocation, no locks.
void Meter::LoudnessWindow::push(float block_sum, std::uint32_t frames) noexcept {
    if (frames == 0) return;
    if (count == kCapacity) {
        sum -= block_sums[head];
        total_frames -= block_lengths[head];
    } else {
        ++count;
    }
    block_sums[head] = block_sum;
    block_lengths[head] = frames;
    head = (head + 1) % kCapacity;
    sum += block_sum;
    total_frames += frames;
    // Keep the fewest newest blocks that still cover the window.
    while (count >= 2 && total_frames > window_frames) {
        const std::uint64_t oldest = (head + kCapacity - count) % kCapacity;
        if (total_frames - block_lengths[oldest] < window_frames) break;
        sum -= block_sums[oldest];
        total_frames -= block_lengths[oldest];
        --count;
    }
}

float Meter::LoudnessWindow::mean() const noexcept {
    if (total_frames == 0) return 0.0f;
    return static_cast<float>(std::max(sum, 0.0) / static_cast<double>(total_frames));
}

void Meter::LoudnessWindow::clear() noexcept {
    head = 0;
    count = 0;
    sum = 0.0;
    total_frames = 0;
}

// ---- Meter: control side ---------------------------------------------------

Meter::Meter()
    : attack_coeff_(one_pole_coeff(48000, 1.0f)),
      release_coeff_(one_pole_coeff(48000, 300.0f)),
      rms_alpha_(1.0f - one_pole_coeff(48000, 300.0f)),
      kw_setup_(KWeightingSetup{k_weighting_coefficients(48000), window_length(0.4, 48000),
                                window_length(3.0, 48000)}),
      k_coefficients_(k_weighting_coefficients(48000)) {}

Meter::~Meter() { delete windows_.load(std::memory_order_acquire); }

void Meter::set_loudness_enabled(bool on) {
    if (on && windows_.load(std::memory_order_acquire) == nullptr) {
        auto* windows = new LoudnessWindows;
        // The feeder takes the rate's lengths from the setup it has seen.
        const std::uint32_t rate = kw_rate_.load(std::memory_order_relaxed);
        windows->momentary.window_frames = window_length(0.4, rate);
        windows->short_term.window_frames = window_length(3.0, rate);
        windows_.store(windows, std::memory_order_release);
    }
    loudness_enabled_.store(on, std::memory_order_release);
}

void Meter::configure(std::uint32_t rate_hz, float attack_ms, float release_ms,
                      float rms_window_ms) {
    attack_coeff_.store(one_pole_coeff(rate_hz, attack_ms), std::memory_order_relaxed);
    release_coeff_.store(one_pole_coeff(rate_hz, release_ms), std::memory_order_relaxed);
    rms_alpha_.store(1.0f - one_pole_coeff(rate_hz, rms_window_ms), std::memory_order_relaxed);
    if (rate_hz == kw_rate_.load(std::memory_order_relaxed)) return;
    kw_rate_.store(rate_hz, std::memory_order_relaxed);
    kw_setup_.write(KWeightingSetup{k_weighting_coefficients(rate_hz), window_length(0.4, rate_hz),
                                    window_length(3.0, rate_hz)});
}

MeterSnapshot Meter::snapshot() const noexcept {
    MeterSnapshot s;
    s.peak_db = meter_level_db(peak_.load(std::memory_order_relaxed));
    s.rms_db = meter_level_db(std::sqrt(mean_square_out_.load(std::memory_order_relaxed)));
    s.peak_max_db = meter_level_db(peak_max_.load(std::memory_order_relaxed));
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_db = meter_level_db(true_peak_.load(std::memory_order_relaxed));
        s.true_peak_max_db = meter_level_db(true_peak_max_.load(std::memory_order_relaxed));
    } else {
        s.true_peak_db = s.peak_db;
        s.true_peak_max_db = s.peak_max_db;
    }
    if (loudness_enabled_.load(std::memory_order_relaxed)) {
        s.kw_ms = kw_ms_.load(std::memory_order_relaxed);
        s.kw_ms_s = kw_ms_s_.load(std::memory_order_relaxed);
    }
    return s;
}

MeterSnapshot Meter::snapshot_consume_max() noexcept {
    MeterSnapshot s = snapshot();
    s.peak_max_db = meter_level_db(peak_max_.exchange(0.0f, std::memory_order_relaxed));
    if (true_peak_enabled.load(std::memory_order_relaxed)) {
        s.true_peak_max_db = meter_level_db(true_peak_max_.exchange(0.0f, std::memory_order_relaxed));
    } else {
        s.true_peak_max_db = s.peak_max_db;
    }
    return s;
}

void Meter::reset() noexcept {
    peak_env_ = 0.0f;
    mean_square_ = 0.0f;
    std::fill(std::begin(true_peak_past_), std::end(true_peak_past_), 0.0f);
    true_peak_env_ = 0.0f;
    std::fill(std::begin(k_states_), std::end(k_states_), 0.0f);
    if (LoudnessWindows* windows = windows_.load(std::memory_order_acquire)) {
        windows->momentary.clear();
        windows->short_term.clear();
    }
    peak_.store(0.0f, std::memory_order_relaxed);
    mean_square_out_.store(0.0f, std::memory_order_relaxed);
    peak_max_.store(0.0f, std::memory_order_relaxed);
    true_peak_.store(0.0f, std::memory_order_relaxed);
    true_peak_max_.store(0.0f, std::memory_order_relaxed);
    kw_ms_.store(0.0f, std::memory_order_relaxed);
    kw_ms_s_.store(0.0f, std::memory_order_relaxed);
}

// ---- The lanes: several channels side by side ------------------------------

namespace detail {

// Coefficients, state and block sums of up to L meters, one per lane.
template <std::size_t L>
struct MeterLanes {
    alignas(32) float attack[L];
    alignas(32) float attack_in[L];
    alignas(32) float release[L];
    alignas(32) float release_in[L];
    alignas(32) float slope[5][L];        // attack^j release^(4-j)
    alignas(32) std::int32_t slower_attack[L];  // all ones where attack > release
    alignas(32) float keep[L];
    alignas(32) float keep4[L];
    alignas(32) float alpha[L];
    alignas(32) float shelf[5][L];     // b0, b1, b2, a1, a2
    alignas(32) float highpass[5][L];  // b0, b1, b2, a1, a2
    alignas(32) float peak_env[L];
    alignas(32) float mean_square[L];
    alignas(32) float true_peak_env[L];
    alignas(32) float k_states[4][L];
    alignas(32) float past[kPast][L];
    alignas(32) float block_peak[L];
    alignas(32) float block_true_peak[L];
    alignas(32) float block_sum[L];
};

}  // namespace detail

namespace {
namespace lanes {

using detail::MeterLanes;

constexpr std::size_t kChunk = 64;  // samples per pass, as the meter has always gathered them
constexpr std::size_t kGroups = kChunk / 4;

// The helpers below pass eight-lane vectors by value. Every one is always
// inlined into the kernel that uses it, even unoptimised: a call from the
// wider clone to code built for the baseline would pass them differently.
#pragma GCC diagnostic ignored "-Wpsabi"

// Vectors of L lanes. (GCC drops a vector_size that depends on a template
// parameter, so each width is spelt out.)
template <std::size_t L>
struct LaneTypes;
template <>
struct LaneTypes<4> {
    typedef float Vec __attribute__((vector_size(16)));
    typedef std::int32_t Mask __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<8> {
    typedef float Vec __attribute__((vector_size(32)));
    typedef std::int32_t Mask __attribute__((vector_size(32)));
};
template <std::size_t L>
using Vec = typename LaneTypes<L>::Vec;
template <std::size_t L>
using Mask = typename LaneTypes<L>::Mask;
static_assert(sizeof(Vec<8>) == 8 * sizeof(float) && sizeof(Mask<8>) == sizeof(Vec<8>));

template <std::size_t L>
[[gnu::always_inline]] inline Vec<L> load(const float* p) noexcept {
    Vec<L> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <std::size_t L>
[[gnu::always_inline]] inline Mask<L> load_mask(const std::int32_t* p) noexcept {
    Mask<L> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <std::size_t L>
[[gnu::always_inline]] inline void store(float* p, const Vec<L>& v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

template <std::size_t L>
[[gnu::always_inline]] inline Vec<L> splat(float x) noexcept {
    Vec<L> v = {};
    v += x;
    return v;
}

template <std::size_t L>
[[gnu::always_inline]] inline Vec<L> magnitude(const Vec<L>& value) noexcept {
    Mask<L> bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    bits &= 0x7fffffff;
    Vec<L> out;
    __builtin_memcpy(&out, &bits, sizeof out);
    return out;
}

template <std::size_t L>
[[gnu::always_inline]] inline Vec<L> larger(const Vec<L>& x, const Vec<L>& y) noexcept {
    return x > y ? x : y;
}

// How an envelope picks between its attack and release steps: the larger
// in every lane (every lane's attack is at most as slow as its release,
// the engine's presets), or per lane.
enum class Pick { Larger, PerLane };

// One-pole envelope steps towards v: attack coefficient a while v is above
// env, release r otherwise. Both candidates are computed and the right one
// picked by max (or min, when the attack is the slower): with a <= r the
// attack step is the larger exactly when v > env, so no branch is needed.
//
// Multiplying by a non-negative coefficient distributes over max and min,
// so four steps compose into the pick of five lines in env, slope
// a^j r^(4-j) for j attack steps, whose offsets depend only on the four
// values. The offsets of a whole chunk are computed side by side; the
// chain through env is then one multiply-add and three picks per four
// samples instead of four multiply-adds and four picks. The arithmetic is
// the meter's of old, lane by lane, so the readings are the same to the bit.
template <std::size_t L, Pick P>
struct Envelope {
    using V = Vec<L>;
    V a, a_in, r, r_in;
    V slope[5];
    Mask<L> slower_attack;

    explicit Envelope(const MeterLanes<L>& s) noexcept
        : a(load<L>(s.attack)),
          a_in(load<L>(s.attack_in)),
          r(load<L>(s.release)),
          r_in(load<L>(s.release_in)),
          slower_attack(load_mask<L>(s.slower_attack)) {
        for (std::size_t j = 0; j <= 4; ++j) slope[j] = load<L>(s.slope[j]);
    }

    [[gnu::always_inline]] V pick(const V& x, const V& y) const noexcept {
        if constexpr (P == Pick::Larger) return x > y ? x : y;
        return ((x > y) ^ slower_attack) ? x : y;
    }

    [[gnu::always_inline]] V step(const V& env, const V& v) const noexcept {
        return pick(a * env + a_in * v, r * env + r_in * v);
    }

    // Offsets of the five lines for the group of four values from v.
    [[gnu::always_inline]] void offsets(const V* v, V (&d)[5]) const noexcept {
        const V v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
        // After one step: lines with 0 and 1 attack steps.
        const V b0 = r_in * v0, b1 = a_in * v0;
        // Two steps.
        const V c0 = r * b0 + r_in * v1;
        const V c1 = pick(a * b0 + a_in * v1, r * b1 + r_in * v1);
        const V c2 = a * b1 + a_in * v1;
        // Three steps.
        const V e0 = r * c0 + r_in * v2;
        const V e1 = pick(a * c0 + a_in * v2, r * c1 + r_in * v2);
        const V e2 = pick(a * c1 + a_in * v2, r * c2 + r_in * v2);
        const V e3 = a * c2 + a_in * v2;
        // Four steps.
        d[0] = r * e0 + r_in * v3;
        d[1] = pick(a * e0 + a_in * v3, r * e1 + r_in * v3);
        d[2] = pick(a * e1 + a_in * v3, r * e2 + r_in * v3);
        d[3] = pick(a * e2 + a_in * v3, r * e3 + r_in * v3);
        d[4] = a * e3 + a_in * v3;
    }

    [[gnu::always_inline]] V step4(const V& env, const V (&d)[5]) const noexcept {
        const V l0 = slope[0] * env + d[0];
        const V l1 = slope[1] * env + d[1];
        const V l2 = slope[2] * env + d[2];
        const V l3 = slope[3] * env + d[3];
        const V l4 = slope[4] * env + d[4];
        return pick(pick(pick(l0, l1), pick(l2, l3)), l4);
    }
};

// The true peak of the sample at row (rows before it are its past): the
// largest magnitude of the four interpolated phases. The interpolator's
// phases come in mirrored pairs (phase 3 is phase 0 reversed, phase 2
// phase 1), so with half sums and half differences of the pair's taps,
// A = (y0 + y3) / 2 and B = (y0 - y3) / 2 take six taps each, over the sums
// and differences of the samples k and 11 - k back, and max(|y0|, |y3|) is
// |A| + |B| (the same for y1, y2). The taps are sixteen-bit fractions, so
// their half sums are exact.
template <std::size_t L>
struct TruePeak {
    using V = Vec<L>;
    V sum_taps[2][6], difference_taps[2][6];

    TruePeak() noexcept {
        for (std::size_t k = 0; k < 6; ++k) {
            const float* t = detail::kTruePeakTaps[k];
            sum_taps[0][k] = splat<L>((t[0] + t[3]) * 0.5f);
            difference_taps[0][k] = splat<L>((t[0] - t[3]) * 0.5f);
            sum_taps[1][k] = splat<L>((t[1] + t[2]) * 0.5f);
            difference_taps[1][k] = splat<L>((t[1] - t[2]) * 0.5f);
        }
    }

    [[gnu::always_inline]] V at(const float* row) const noexcept {
        V outer_sum = {}, outer_difference = {}, inner_sum = {}, inner_difference = {};
        for (std::size_t k = 0; k < 6; ++k) {
            const V newer = load<L>(row - k * L);
            const V older = load<L>(row - (kPast - k) * L);
            const V sum = newer + older, difference = newer - older;
            outer_sum += sum_taps[0][k] * sum;
            outer_difference += difference_taps[0][k] * difference;
            inner_sum += sum_taps[1][k] * sum;
            inner_difference += difference_taps[1][k] * difference;
        }
        return larger<L>(magnitude<L>(outer_sum) + magnitude<L>(outer_difference),
                         magnitude<L>(inner_sum) + magnitude<L>(inner_difference));
    }
};

// Meters n samples of every lane: rows holds kPast rows for the true-peak
// history (filled here from the lanes' state), then the n rows of samples,
// row i the lanes' sample i. Per lane, the steps of push_block: a corrupt
// sample (NaN or infinity) counts as silence, so one bad block cannot leave
// an envelope stuck for the rest of the run; the true peak and the
// K-weighted block sum when switched on; the peak envelope and the mean
// square. Chunk by chunk: the values of the chunk side by side first, then
// the short serial chains over its groups of four.
template <std::size_t L, bool WithTruePeak, bool Loudness, Pick P>
[[gnu::always_inline]] inline void meter_rows(MeterLanes<L>& s, float* rows, std::size_t n) noexcept {
    using V = Vec<L>;
    float* samples = rows + kPast * L;
    const V zero = splat<L>(0.0f);
    const V largest = splat<L>(FLT_MAX);
    for (std::size_t i = 0; i < n; ++i) {
        const V x = load<L>(samples + i * L);
        store<L>(samples + i * L, magnitude<L>(x) <= largest ? x : zero);
    }
    if constexpr (WithTruePeak) std::memcpy(rows, s.past, sizeof s.past);

    const Envelope<L, P> env(s);
    const TruePeak<L> detector;
    const V keep = load<L>(s.keep), keep4 = load<L>(s.keep4), alpha = load<L>(s.alpha);
    V peak_env = load<L>(s.peak_env), mean_square = load<L>(s.mean_square);
    V true_peak_env = load<L>(s.true_peak_env);
    V block_peak = load<L>(s.block_peak), block_true_peak = load<L>(s.block_true_peak);
    V block_sum = load<L>(s.block_sum);
    V z0 = load<L>(s.k_states[0]), z1 = load<L>(s.k_states[1]);
    V z2 = load<L>(s.k_states[2]), z3 = load<L>(s.k_states[3]);
    V shelf[5], highpass[5];
    for (std::size_t k = 0; k < 5; ++k) {
        shelf[k] = load<L>(s.shelf[k]);
        highpass[k] = load<L>(s.highpass[k]);
    }

    V magnitudes[kChunk], peaks[kChunk], squares[kGroups];
    V peak_offsets[kGroups][5], true_peak_offsets[kGroups][5];
    for (std::size_t base = 0; base < n; base += kChunk) {
        const std::size_t m = std::min(kChunk, n - base);
        const std::size_t groups = m / 4;
        const float* chunk = samples + base * L;
        for (std::size_t i = 0; i < m; ++i) {
            magnitudes[i] = magnitude<L>(load<L>(chunk + i * L));
            block_peak = larger<L>(block_peak, magnitudes[i]);
        }
        for (std::size_t g = 0; g < groups; ++g) {
            env.offsets(magnitudes + 4 * g, peak_offsets[g]);
            const V x0 = load<L>(chunk + (4 * g) * L), x1 = load<L>(chunk + (4 * g + 1) * L);
            const V x2 = load<L>(chunk + (4 * g + 2) * L), x3 = load<L>(chunk + (4 * g + 3) * L);
            squares[g] = alpha * (((keep * (x0 * x0) + x1 * x1) * keep + x2 * x2) * keep + x3 * x3);
        }
        if constexpr (WithTruePeak) {
            for (std::size_t i = 0; i < m; ++i) {
                peaks[i] = detector.at(chunk + i * L);
                block_true_peak = larger<L>(block_true_peak, peaks[i]);
            }
            for (std::size_t g = 0; g < groups; ++g) env.offsets(peaks + 4 * g, true_peak_offsets[g]);
        }
        if constexpr (Loudness) {
            // Both stages in transposed direct form II, as KWeightingFilter.
            for (std::size_t i = 0; i < m; ++i) {
                const V x = load<L>(chunk + i * L);
                const V shelved = shelf[0] * x + z0;
                z0 = shelf[1] * x - shelf[3] * shelved + z1;
                z1 = shelf[2] * x - shelf[4] * shelved;
                const V y = highpass[0] * shelved + z2;
                z2 = highpass[1] * shelved - highpass[3] * y + z3;
                z3 = highpass[2] * shelved - highpass[4] * y;
                block_sum += y * y;
            }
        }
        for (std::size_t g = 0; g < groups; ++g) {
            peak_env = env.step4(peak_env, peak_offsets[g]);
            mean_square = keep4 * mean_square + squares[g];
            if constexpr (WithTruePeak) true_peak_env = env.step4(true_peak_env, true_peak_offsets[g]);
        }
        for (std::size_t i = 4 * groups; i < m; ++i) {
            const V x = load<L>(chunk + i * L);
            peak_env = env.step(peak_env, magnitudes[i]);
            mean_square = keep * mean_square + alpha * (x * x);
            if constexpr (WithTruePeak) true_peak_env = env.step(true_peak_env, peaks[i]);
        }
    }

    store<L>(s.peak_env, peak_env);
    store<L>(s.mean_square, mean_square);
    store<L>(s.block_peak, block_peak);
    if constexpr (WithTruePeak) {
        store<L>(s.true_peak_env, true_peak_env);
        store<L>(s.block_true_peak, block_true_peak);
        std::memcpy(s.past, rows + n * L, sizeof s.past);
    }
    if constexpr (Loudness) {
        store<L>(s.block_sum, block_sum);
        store<L>(s.k_states[0], z0);
        store<L>(s.k_states[1], z1);
        store<L>(s.k_states[2], z2);
        store<L>(s.k_states[3], z3);
    }
}

template <std::size_t L, Pick P>
[[gnu::always_inline]] inline void meter_rows(MeterLanes<L>& s, float* rows, std::size_t n, bool true_peak,
                                              bool loudness) noexcept {
    if (true_peak) {
        if (loudness) meter_rows<L, true, true, P>(s, rows, n);
        else meter_rows<L, true, false, P>(s, rows, n);
    } else {
        if (loudness) meter_rows<L, false, true, P>(s, rows, n);
        else meter_rows<L, false, false, P>(s, rows, n);
    }
}

template <std::size_t L>
[[gnu::always_inline]] inline void meter_rows(MeterLanes<L>& s, float* rows, std::size_t n, bool true_peak,
                                              bool loudness, bool per_lane_pick) noexcept {
    if (per_lane_pick) meter_rows<L, Pick::PerLane>(s, rows, n, true_peak, loudness);
    else meter_rows<L, Pick::Larger>(s, rows, n, true_peak, loudness);
}

// Each kernel twice: for the x86-64 baseline and for the wider vector unit,
// picked once at start. (No contraction into fused multiply-adds: both
// compute what the baseline computes, bit for bit.)
template <std::size_t L>
using Kernel = void (*)(MeterLanes<L>&, float*, std::size_t, bool, bool, bool) noexcept;

template <std::size_t L>
void baseline_rows(MeterLanes<L>& s, float* rows, std::size_t n, bool true_peak, bool loudness,
                   bool per_lane_pick) noexcept {
    meter_rows<L>(s, rows, n, true_peak, loudness, per_lane_pick);
}

template <std::size_t L>
VEXOR_WIDE_VECTOR_TARGET void wide_rows(MeterLanes<L>& s, float* rows, std::size_t n, bool true_peak, bool loudness,
                                        bool per_lane_pick) noexcept {
    meter_rows<L>(s, rows, n, true_peak, loudness, per_lane_pick);
}

// Render thread: no allocation, no locks (both are set before main).
const Kernel<4> meter_rows_4 = wide_vector_unit() ? wide_rows<4> : baseline_rows<4>;
const Kernel<8> meter_rows_8 = wide_vector_unit() ? wide_rows<8> : baseline_rows<8>;

}  // namespace lanes
}  // namespace

// ---- Meter: feeder side ----------------------------------------------------

// Render thread: no allocation, no locks.
void Meter::sync_k_weighting() noexcept {
    if (kw_setup_.sequence() == kw_setup_seen_) return;
    KWeightingSetup setup;
    std::uint64_t seq = 0;
    // A configure caught mid-write is taken at a later block.
    if (!kw_setup_.try_read(setup, seq)) return;
    k_coefficients_ = setup.coefficients;
    LoudnessWindows* windows = windows_.load(std::memory_order_acquire);
    windows->momentary.window_frames = setup.momentary_frames;
    windows->short_term.window_frames = setup.short_term_frames;
    kw_setup_seen_ = seq;
}

// Render thread: no allocation, no locks.
Meter::Switches Meter::take_switches() noexcept {
    Switches on;
    on.true_peak = true_peak_enabled.load(std::memory_order_relaxed);
    // Acquire: the windows were made before the switch first read true.
    on.loudness = loudness_enabled_.load(std::memory_order_acquire);
    if (on.loudness) sync_k_weighting();
    return on;
}

// Render thread: no allocation, no locks.
template <std::size_t L>
void Meter::load_lane(detail::MeterLanes<L>& lanes, std::size_t lane) const noexcept {
    const float attack = attack_coeff_.load(std::memory_order_relaxed);
    const float release = release_coeff_.load(std::memory_order_relaxed);
    const float alpha = rms_alpha_.load(std::memory_order_relaxed);
    lanes.attack[lane] = attack;
    lanes.attack_in[lane] = 1.0f - attack;
    lanes.release[lane] = release;
    lanes.release_in[lane] = 1.0f - release;
    for (std::size_t j = 0; j <= 4; ++j) {
        float slope = 1.0f;
        for (std::size_t k = 0; k < j; ++k) slope *= attack;
        for (std::size_t k = j; k < 4; ++k) slope *= release;
        lanes.slope[j][lane] = slope;
    }
    lanes.slower_attack[lane] = attack <= release ? 0 : -1;
    const float keep = 1.0f - alpha;
    lanes.keep[lane] = keep;
    lanes.keep4[lane] = keep * keep * keep * keep;
    lanes.alpha[lane] = alpha;
    const BiquadCoefficients* stages[2] = {&k_coefficients_.shelf, &k_coefficients_.highpass};
    float(*const rows[2])[L] = {lanes.shelf, lanes.highpass};
    for (std::size_t stage = 0; stage < 2; ++stage) {
        const BiquadCoefficients& c = *stages[stage];
        rows[stage][0][lane] = c.b0;
        rows[stage][1][lane] = c.b1;
        rows[stage][2][lane] = c.b2;
        rows[stage][3][lane] = c.a1;
        rows[stage][4][lane] = c.a2;
    }
    lanes.peak_env[lane] = peak_env_;
    lanes.mean_square[lane] = mean_square_;
    lanes.true_peak_env[lane] = true_peak_env_;
    for (std::size_t k = 0; k < 4; ++k) lanes.k_states[k][lane] = k_states_[k];
    for (std::size_t k = 0; k < kPast; ++k) lanes.past[k][lane] = true_peak_past_[k];
    lanes.block_peak[lane] = 0.0f;
    lanes.block_true_peak[lane] = 0.0f;
    lanes.block_sum[lane] = 0.0f;
}

// Render thread: no allocation, no locks.
template <std::size_t L>
void Meter::finish_lane(const detail::MeterLanes<L>& lanes, std::size_t lane, Switches on,
                        std::uint64_t frames) noexcept {
    peak_env_ = lanes.peak_env[lane];
    mean_square_ = lanes.mean_square[lane];
    peak_.store(peak_env_, std::memory_order_relaxed);
    mean_square_out_.store(mean_square_, std::memory_order_relaxed);
    raise_max(peak_max_, lanes.block_peak[lane]);
    if (on.true_peak) {
        true_peak_env_ = lanes.true_peak_env[lane];
        for (std::size_t k = 0; k < kPast; ++k) true_peak_past_[k] = lanes.past[k][lane];
        true_peak_.store(true_peak_env_, std::memory_order_relaxed);
        raise_max(true_peak_max_, lanes.block_true_peak[lane]);
    }
    if (on.loudness) {
        for (std::size_t k = 0; k < 4; ++k) k_states_[k] = lanes.k_states[k][lane];
        // Window entries hold u32 lengths; blocks are a few thousand frames.
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
        LoudnessWindows& windows = *windows_.load(std::memory_order_relaxed);
        windows.momentary.push(lanes.block_sum[lane], length);
        windows.short_term.push(lanes.block_sum[lane], length);
        kw_ms_.store(windows.momentary.mean(), std::memory_order_relaxed);
        kw_ms_s_.store(windows.short_term.mean(), std::memory_order_relaxed);
    }
}

// A show's meters and their windows are far more than the cache holds: what
// a block of a meter touches is asked for ahead, in two steps, so that no
// load waits for memory. Render thread: no allocation, no locks.
void Meter::prefetch_state() const noexcept {
    const char* self = reinterpret_cast<const char*>(this);
    for (std::size_t offset = 0; offset < sizeof(Meter); offset += 64) __builtin_prefetch(self + offset, 1);
    if (const LoudnessWindows* windows = windows_.load(std::memory_order_relaxed)) {
        __builtin_prefetch(&windows->momentary.head, 1);
        __builtin_prefetch(&windows->short_term.head, 1);
    }
}

// Render thread: no allocation, no locks.
void Meter::prefetch_windows() const noexcept {
    // Acquire: the rings are read whether or not loudness is on.
    const LoudnessWindows* windows = windows_.load(std::memory_order_acquire);
    if (windows == nullptr) return;
    // The slot written next and the oldest one the trim looks at, of both rings.
    for (const LoudnessWindow* w : {&windows->momentary, &windows->short_term}) {
        const std::uint64_t oldest = (w->head + LoudnessWindow::kCapacity - w->count) % LoudnessWindow::kCapacity;
        __builtin_prefetch(&w->block_sums[w->head], 1);
        __builtin_prefetch(&w->block_lengths[w->head], 1);
        __builtin_prefetch(&w->block_sums[oldest]);
        __builtin_prefetch(&w->block_lengths[oldest]);
    }
}

// Render thread: no allocation, no locks.
void Meter::push_block(const float* samples, std::uint64_t count) noexcept {
    push_interleaved(samples, count, 1, 0);
}

// Render thread: no allocation, no locks.
void Meter::push_interleaved(const float* samples, std::uint64_t count, std::uint32_t step,
                             std::uint32_t index) noexcept {
    const realtime::RealtimeScope rt;
    if (samples == nullptr || count == 0 || step == 0) return;
    const float* first = samples + index;
    const Switches on = take_switches();
    // On its own, the meter takes lane 0 of four; the other lanes meter
    // silence with zero coefficients, and are dropped.
    detail::MeterLanes<4> lanes{};
    load_lane(lanes, 0);
    constexpr std::uint64_t chunk = lanes::kChunk;
    alignas(32) float rows[(kPast + chunk) * 4] = {};
    for (std::uint64_t base = 0; base < count; base += chunk) {
        const std::uint64_t n = std::min(chunk, count - base);
        for (std::uint64_t i = 0; i < n; ++i) rows[(kPast + i) * 4] = first[(base + i) * step];
        lanes::meter_rows_4(lanes, rows, n, on.true_peak, on.loudness, lanes.slower_attack[0] != 0);
    }
    finish_lane(lanes, 0, on, count);
}

// ---- MeterBatch ------------------------------------------------------------

MeterBatch::MeterBatch(std::uint64_t max_frames)
    : max_frames_(std::max<std::uint64_t>(max_frames, 1)),
      rows_(new float[(kPast + max_frames_) * kLanes]()) {}

MeterBatch::~MeterBatch() = default;

// Render thread: no allocation, no locks.
void MeterBatch::add(Meter& meter, const float* samples, std::uint64_t count, std::uint32_t step,
                     std::uint32_t index) noexcept {
    if (samples == nullptr || count == 0 || step == 0) return;
    const bool again = std::find(meters_, meters_ + used_, &meter) != meters_ + used_;
    if (used_ > 0 && (again || count != frames_)) flush();
    if (count > max_frames_) {
        meter.push_interleaved(samples, count, step, index);
        return;
    }
    const float* first = samples + index;
    float* lane = rows_.get() + kPast * kLanes + used_;
    meter.prefetch_state();
    for (std::uint64_t i = 0; i < count; ++i) lane[i * kLanes] = first[i * step];
    meters_[used_++] = &meter;
    frames_ = count;
    if (used_ == kLanes) flush();
}

// Render thread: no allocation, no locks.
void MeterBatch::release_after_flush(std::atomic<bool>& exclusion) noexcept {
    // Each exclusion's blocks were added before it: with every slot taken,
    // those are metered now and the exclusions can go.
    if (held_ == kLanes) flush();
    exclusions_[held_++] = &exclusion;
}

// Render thread: no allocation, no locks.
void MeterBatch::flush() noexcept {
    meter_pending();
    // Every handed-over exclusion came after its meters' blocks, which are
    // all metered now.
    for (std::size_t i = 0; i < held_; ++i) exclusions_[i]->store(false, std::memory_order_release);
    held_ = 0;
}

// Render thread: no allocation, no locks.
void MeterBatch::meter_pending() noexcept {
    if (used_ == 0) return;
    const realtime::RealtimeScope rt;
    detail::MeterLanes<kLanes> lanes{};
    Meter::Switches on[kLanes];
    bool true_peak = false, loudness = false, per_lane_pick = false;
    for (std::size_t lane = 0; lane < used_; ++lane) meters_[lane]->prefetch_windows();
    for (std::size_t lane = 0; lane < used_; ++lane) {
        on[lane] = meters_[lane]->take_switches();
        true_peak = true_peak || on[lane].true_peak;
        loudness = loudness || on[lane].loudness;
        meters_[lane]->load_lane(lanes, lane);
        per_lane_pick = per_lane_pick || lanes.slower_attack[lane] != 0;
    }
    // The lanes left over meter silence, not an earlier batch's samples.
    float* samples = rows_.get() + kPast * kLanes;
    for (std::uint64_t i = 0; used_ < kLanes && i < frames_; ++i)
        std::fill(samples + i * kLanes + used_, samples + (i + 1) * kLanes, 0.0f);
    lanes::meter_rows_8(lanes, rows_.get(), frames_, true_peak, loudness, per_lane_pick);
    for (std::size_t lane = 0; lane < used_; ++lane) meters_[lane]->finish_lane(lanes, lane, on[lane], frames_);
    used_ = 0;
}

}  // namespace tavrosen::audio
