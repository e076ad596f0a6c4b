#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrosen::meta {

// One source channel's buckets, each value in [0, 1].
struct WaveformChannel {
    std::vector<float> peak;
    std::vector<float> rms;
};

struct Waveform {
    std::vector<WaveformChannel> channels;  // in the file's channel order
    std::uint32_t bucket_count = 0;
    std::int64_t duration_ms = 0;  // decoded frames × 1000 / sample_rate
    std::uint32_t sample_rate = 0;
    std::uint32_t source_channels = 0;
    std::uint32_t analysis_version = 1;
    std::optional<double> integrated_lufs;  // absent when no block passes the gates
    std::optional<double> true_peak_dbtp;   // absent when nothing was metered
    bool ok = false;
};

// Decodes the whole file once: peak and RMS per bucket (the count clamped to
// 16..16384) over the whole file, integrated loudness (BS.1770-4 gating) and
// true peak over the window [start_ms, end_ms). Never throws on a bad file:
// logs and returns ok false. Worker threads only.
Waveform compute_waveform(const std::filesystem::path& path, std::uint32_t requested_buckets,
                          std::optional<std::int64_t> window_start_ms = std::nullopt,
                          std::optional<std::int64_t> window_end_ms = std::nullopt);

}  // namespace tavrosen::meta
