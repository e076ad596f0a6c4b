#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/decode/decoding_backend.h"
#include "audio/decode/result.h"

namespace tavrosen::test {

using audio::DecodingBackend;
using audio::Result;
using audio::DataFormat;
using audio::DataSource;

// Holds a source's seek until the test opens it: a slow seek on demand.
class FakeGate {
public:
    // Called by the source: announces itself and waits until opened.
    void pass();
    // Waits until a seek is waiting at the gate.
    void wait_until_entered();
    void open();
    // Shut again: the next seek waits at the gate (and counts as entered).
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// A synthetic source for tests: exact, instant and able to fail on demand.
struct FakeMedia {
    std::uint32_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint64_t frames = 48000;
    bool length_known = true;
    // The length is only estimated (as for a VBR stream without a header),
    // and the estimate is half the real one.
    bool length_estimated = false;
    // The read that would deliver this frame fails with read_error instead
    // (the frames before it in the same read are delivered).
    std::optional<std::uint64_t> fail_at_frame;
    Result read_error = Result::InvalidData;
    // How many times the failing read fails before it succeeds (0: always).
    std::uint32_t fail_times = 0;
    bool seek_fails = false;
    // Every seek passes this gate first (null: none).
    std::shared_ptr<FakeGate> seek_gate;
    // Each read delivers at most this many frames (0: no limit).
    std::uint64_t max_frames_per_read = 0;
    // On the decode thread (inside a ReadDeferral) a read that would deliver
    // this frame stops before it with Busy, busy_times times (as a source
    // whose synth another thread holds).
    std::optional<std::uint64_t> busy_at_frame;
    std::uint32_t busy_times = 1;
    // 0: every sample encodes its position (fake_sample); else this value.
    float constant = 0.0f;
    // Above 0: a full-scale sine of this frequency on every channel instead.
    double sine_hz = 0.0;
    // Every open of the file takes at least this long (a slow disk, a busy
    // machine).
    std::chrono::milliseconds open_delay{0};
    // Every open passes this gate first (null: none): a share that stalls.
    std::shared_ptr<FakeGate> open_gate;
};

// The value a FakeMedia without a constant holds at frame, channel: the frame
// index plus a quarter per channel (exact below 2^22 frames).
inline float fake_sample(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<float>(frame) + 0.25f * static_cast<float>(channel);
}

// Opens files registered with add_fake_media; NoBackend for every other file.
const DecodingBackend& fake_backend();
// As fake_backend, of a kind that is slow to open by nature.
const DecodingBackend& fake_slow_kind_backend();

// Creates an empty file dir/name (so existence checks pass), registers media
// for it and returns its path.
std::filesystem::path add_fake_media(const std::filesystem::path& dir, const std::string& name, const FakeMedia& media);

// Opens and seeks that fake_backend and its sources have seen, all together.
struct FakeMediaCounters {
    std::uint64_t opens = 0;
    std::uint64_t seeks = 0;
};
FakeMediaCounters fake_media_counters();

}  // namespace tavrosen::test
