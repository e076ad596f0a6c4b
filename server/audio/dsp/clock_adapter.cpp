#include "audio/dsp/clock_adapter.h"
#include "audio/lockfree/realtime_scope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <samplerate.h>

namespace tavrosen::audio {

void DeviceClockController::configure(std::uint32_t capacity_frames, std::uint32_t block_frames,
                                      std::uint32_t headroom_frames) {
    capacity = std::max<std::uint32_t>(capacity_frames, 1);
    const std::uint64_t below = static_cast<std::uint64_t>(block_frames) + headroom_frames;
    target = capacity > below ? capacity - static_cast<std::uint32_t>(below) : capacity;
    reset();
}

void DeviceClockController::reset() {
    integral = 0.0;
    smoothed = 1.0;
    saturated = false;
}

// Device callback: no allocation, no locks.
double DeviceClockController::update(std::uint32_t readable_frames) {
    const double err = (static_cast<double>(readable_frames) - static_cast<double>(target)) /
                       static_cast<double>(capacity);
    integral = std::clamp(integral + 0.0001 * err, -0.005, 0.005);
    const double raw = 1.0 + 0.01 * err + integral;
    const double ratio = std::clamp(raw, 0.995, 1.005);
    saturated = raw != ratio;
    smoothed += 0.2 * (ratio - smoothed);
    return smoothed;
}

std::int32_t ratio_to_ppm(double ratio) {
    return static_cast<std::int32_t>(std::lround((ratio - 1.0) * 1000000.0));
}

ClockAdapter::ClockAdapter(std::uint32_t channels) : channels_(std::max<std::uint32_t>(channels, 1)) {
    int error = 0;
    state_ = src_new(SRC_LINEAR, static_cast<int>(channels_), &error);
    if (error != 0 && state_ != nullptr) {
        src_delete(static_cast<SRC_STATE*>(state_));
        state_ = nullptr;
    }
}

ClockAdapter::~ClockAdapter() {
    if (state_ != nullptr) src_delete(static_cast<SRC_STATE*>(state_));
}

bool ClockAdapter::reset() {
    if (state_ == nullptr) return false;
    if (src_reset(static_cast<SRC_STATE*>(state_)) != 0) return false;
    return set_correction_ppm(0);
}

bool ClockAdapter::set_correction_ppm(std::int32_t ppm) {
    if (state_ == nullptr) return false;
    const double ratio = 1000000.0 / (1000000.0 + static_cast<double>(ppm));
    if (src_set_ratio(static_cast<SRC_STATE*>(state_), ratio) != 0) return false;
    ratio_ = ratio;
    applied_ppm_ = ppm;
    return true;
}

bool ClockAdapter::follow(std::int32_t ppm) {
    if (std::abs(ppm - applied_ppm_) <= kClockCorrectionHysteresisPpm) return false;
    return set_correction_ppm(ppm);
}

// Device callback: no allocation, no locks.
ClockAdapter::Result ClockAdapter::process(const float* input, std::size_t input_frames,
                                           float* output, std::size_t output_frames) {
    const realtime::RealtimeScope rt;
    Result result;
    if (state_ == nullptr) return result;
    SRC_DATA data{};
    data.data_in = input;
    data.data_out = output;
    data.input_frames = static_cast<long>(input_frames);
    data.output_frames = static_cast<long>(output_frames);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(static_cast<SRC_STATE*>(state_), &data) != 0) return result;
    result.input_used = static_cast<std::size_t>(data.input_frames_used);
    result.output_generated = static_cast<std::size_t>(data.output_frames_gen);
    result.ok = true;
    return result;
}

}  // namespace tavrosen::audio
