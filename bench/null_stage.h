#pragma once

// What the start-to-sound benchmarks share: an engine on the null backend
// whose "Main Out" capture tells when the first non-silent frame was played
// (timer-paced device, wall clock), a tone file, and percentiles.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/backend/null_backend.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/output_device.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kBlock = 256;

inline std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A 440 Hz mono tone of that many seconds, 16-bit, as dir/tone.wav.
inline fs::path write_tone(const fs::path& dir, std::uint32_t seconds = 1) {
    const fs::path path = dir / "tone.wav";
    const std::uint32_t frames = kRate * seconds;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + frames * 2);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate));
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
    return path;
}

struct Percentiles {
    double p50 = 0.0;
    double p99 = 0.0;
};

inline Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.50), at(0.99)};
}

// The clock master's ring fill in blocks, which every start waits behind:
// its callback renders what it plays, so the ring carries at most the part
// of a block its host has not taken yet.
inline double ring_blocks() { return 1.0; }

class Stage {
public:
    Stage() {
        std::vector<tavrosen::audio::NullDeviceSpec> devices;
        std::string error;
        tavrosen::audio::parse_null_devices("Main Out,default", devices, error);
        auto backend = std::make_unique<tavrosen::audio::NullBackend>(std::move(devices));
        backend_ = backend.get();
        engine_ = std::make_unique<tavrosen::audio::AudioEngine>(tavrosen::audio::EngineConfig{}, std::move(backend));
        engine_->start();
        capture_ = backend_->capture("Main Out");
    }
    ~Stage() { engine_->stop(); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    tavrosen::audio::AudioEngine& engine() { return *engine_; }
    const std::shared_ptr<tavrosen::audio::NullCapture>& capture() const { return capture_; }

    // Everything stops at once; returns when the device has played silence
    // for longer than its ring holds.
    bool quiet() {
        engine_->stop_all(0, true);
        const std::uint64_t silent = capture_->silent_frames();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (capture_->silent_frames() < silent + 12 * kBlock) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return true;
    }
    // Blocks from the call of start to the first non-silent frame after it;
    // -1 when none came.
    template <typename Start>
    double time_to_sound(Start start) {
        capture_->arm_first_sound();
        const std::int64_t t0 = monotonic_ns();
        start();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (capture_->first_sound_time_ns() < 0) {
            if (std::chrono::steady_clock::now() > give_up) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return static_cast<double>(capture_->first_sound_time_ns() - t0) * kRate / 1e9 / kBlock;
    }

private:
    tavrosen::audio::NullBackend* backend_ = nullptr;
    std::unique_ptr<tavrosen::audio::AudioEngine> engine_;
    std::shared_ptr<tavrosen::audio::NullCapture> capture_;
};

}  // namespace bench
