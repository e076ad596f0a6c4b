#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrosen::audio {

// PI controller that turns a ring's fill into a resampling ratio: above 1
// drains a ring fuller than its target, below 1 lets it fill up.
struct DeviceClockController {
    std::uint32_t capacity = 1;  // ring frames
    std::uint32_t target = 1;    // fill the controller steers to
    double integral = 0.0;
    double smoothed = 1.0;
    bool saturated = false;

    // capacity at least 1; target capacity - block - headroom (capacity when
    // that does not leave a frame).
    void configure(std::uint32_t capacity_frames, std::uint32_t block_frames, std::uint32_t headroom_frames = 0);
    void reset();
    // Device callback: no allocation, no locks.
    double update(std::uint32_t readable_frames);
};

// The ratio's deviation from 1 as whole parts per million (nearest integer).
std::int32_t ratio_to_ppm(double ratio);

// The adapter applies a new correction only when it differs from the one in
// force by more than this, so the resampler is not retuned every callback.
inline constexpr std::int32_t kClockCorrectionHysteresisPpm = 9;

// Drift-following resampler between a device's ring and its callback
// buffer: linear interpolation (libsamplerate's SRC_LINEAR), a ratio set in
// integer ppm. Every call after construction is allocation-free.
class ClockAdapter {
public:
    explicit ClockAdapter(std::uint32_t channels);
    ~ClockAdapter();
    ClockAdapter(const ClockAdapter&) = delete;
    ClockAdapter& operator=(const ClockAdapter&) = delete;

    // False when the resampler could not be created.
    bool ready() const { return state_ != nullptr; }
    std::uint32_t channels() const { return channels_; }

    // Clears the interpolation history and sets the correction back to 0.
    bool reset();

    // Consumes input 1e6 + ppm frames for every 1e6 frames produced.
    bool set_correction_ppm(std::int32_t ppm);
    std::int32_t applied_ppm() const { return applied_ppm_; }
    // Applies ppm only when it differs from the applied one by more than the
    // hysteresis; true when the ratio changed.
    bool follow(std::int32_t ppm);

    struct Result {
        std::size_t input_used = 0;
        std::size_t output_generated = 0;
        bool ok = false;
    };
    // Device callback: no allocation, no locks.
    Result process(const float* input, std::size_t input_frames, float* output,
                   std::size_t output_frames);

private:
    std::uint32_t channels_;
    void* state_ = nullptr;  // SRC_STATE
    double ratio_ = 1.0;     // output / input
    std::int32_t applied_ppm_ = 0;
};

}  // namespace tavrosen::audio
