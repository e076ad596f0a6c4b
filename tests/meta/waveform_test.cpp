/*
 * Computes waveforms of synthetic WAV files and compares peaks, RMS, loudness and true peak with
 * values that can be worked out by hand. A test describes its signal as a Program, a function of
 * frame index and channel, and the fixture writes it as a float WAV for compute_waveform to read.
 * Further tests cover bucket limits, a loudness window, unreadable input and a comparison with
 * ffmpeg's own meter. The last one checks that rendering a MIDI file does not wait for the lock of
 * the shared SoundFont.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/decode/soundfont.h"
#include "meta/waveform.h"
#include "support/common_temp_dir.h"
#include "support/meta_program_material.h"

namespace tavrosen::meta {
namespace {

namespace fs = std::filesystem;
using test::Program;
using test::tone;

class WaveformAnalysis : public ::testing::Test {
protected:
    // Writing the same name again within a test replaces the earlier file, which the
    // reference-signal loop does for each of its cases.
    fs::path write(const std::string& name, const Program& program) {
        const fs::path path = dir / name;
        test::write_float_wav(path, program);
        return path;
    }

    test::TempDir dir;
};

TEST_F(WaveformAnalysis, BucketCountIsClamped) {
    Program p;
    p.append(48000, [](std::uint64_t n, std::uint32_t) { return tone(1000, -6, 48000, n); });
    const fs::path file = write("a.wav", p);
    struct Case {
        std::uint32_t requested;
        std::uint32_t buckets;
    };
    // Requests are held between 16 and 16384. In between the count is taken as asked and not
    // rounded to a power of two, as 1000 and 5000 show.
    for (const Case c : {Case{10, 16}, Case{16, 16}, Case{1000, 1000}, Case{5000, 5000}, Case{20000, 16384}}) {
        const Waveform w = compute_waveform(file, c.requested);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.bucket_count, c.buckets) << c.requested;
        ASSERT_EQ(w.channels.size(), 2u);
        for (const WaveformChannel& ch : w.channels) {
            EXPECT_EQ(ch.peak.size(), c.buckets);
            EXPECT_EQ(ch.rms.size(), c.buckets);
        }
    }
}

TEST_F(WaveformAnalysis, SineOnTheLeftSilenceOnTheRight) {
    Program p;
    p.append(48000, [](std::uint64_t n, std::uint32_t c) {
        return c == 0 ? std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000.0) : 0.0;
    });
    const Waveform w = compute_waveform(write("left.wav", p), 100);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.duration_ms, 1000);
    EXPECT_EQ(w.sample_rate, 48000u);
    EXPECT_EQ(w.source_channels, 2u);
    EXPECT_EQ(w.analysis_version, 1u);
    // Each bucket holds 480 frames, which is ten whole periods of 48 frames. The crest falls on a
    // sample (frame 12 of each period), so the peak is 1 and the RMS is the square root of one
    // half in each bucket.
    for (std::uint32_t k = 0; k < 100; ++k) {
        EXPECT_FLOAT_EQ(w.channels[0].peak[k], 1.0f) << k;
        EXPECT_NEAR(w.channels[0].rms[k], std::sqrt(0.5), 1e-4) << k;
        EXPECT_EQ(w.channels[1].peak[k], 0.0f) << k;
        EXPECT_EQ(w.channels[1].rms[k], 0.0f) << k;
    }
    ASSERT_TRUE(w.integrated_lufs.has_value());
    // One channel at full scale has a mean square of 0.5, which is -3.01 dB. The silent channel
    // adds nothing to the sum.
    EXPECT_NEAR(*w.integrated_lufs, -3.01, 0.1);
    ASSERT_TRUE(w.true_peak_dbtp.has_value());
    EXPECT_NEAR(*w.true_peak_dbtp, 0.0, 0.3);
}

// Levels that change exactly at bucket boundaries come out exactly, also
// after the fine buckets have merged many times over.
TEST_F(WaveformAnalysis, StairsComeOutExactly) {
    Program p;
    p.channels = 1;
    // 16 steps of 4096 frames are 65536 frames, so with 16 buckets each bucket covers exactly one
    // step.
    const std::uint64_t step = 4096;
    p.append(16 * step, [&](std::uint64_t n, std::uint32_t) {
        const double level = static_cast<double>(n / step + 1) / 32.0;
        // Switching the sign from frame to frame keeps the magnitude constant within a step, so
        // peak and RMS must both equal the level. The first step is 1/32 and the last 16/32.
        return n % 2 ? -level : level;
    });
    const Waveform w = compute_waveform(write("stairs.wav", p), 16);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels.size(), 1u);
    for (std::uint32_t k = 0; k < 16; ++k) {
        const float level = static_cast<float>(k + 1) / 32.0f;
        EXPECT_FLOAT_EQ(w.channels[0].peak[k], level) << k;
        EXPECT_FLOAT_EQ(w.channels[0].rms[k], level) << k;
    }
}

TEST_F(WaveformAnalysis, MoreBucketsThanFramesRepeatEachFrame) {
    Program p;
    p.channels = 1;
    p.append(100, [](std::uint64_t n, std::uint32_t) { return (n % 2 ? -1.0 : 1.0) * static_cast<double>(n) / 128.0; });
    const Waveform w = compute_waveform(write("tiny.wav", p), 1000);
    ASSERT_TRUE(w.ok);
    // 100 frames at 48000 Hz last 2.08 ms, and the fraction is dropped.
    EXPECT_EQ(w.duration_ms, 2);
    for (std::uint32_t k = 0; k < 1000; ++k) {
        // With 1000 buckets for 100 frames each frame fills ten of them: bucket 457 shows frame
        // 45, so 45/128. Dividing by 128 keeps the values exact in a float.
        const float x = static_cast<float>(k / 10) / 128.0f;
        EXPECT_FLOAT_EQ(w.channels[0].peak[k], x) << k;
        EXPECT_FLOAT_EQ(w.channels[0].rms[k], x) << k;
    }
    EXPECT_FALSE(w.integrated_lufs.has_value());  // far shorter than a gating block
}

// Programme material with known loudness (ITU-R BS.1770-4 / EBU Tech 3341).
TEST_F(WaveformAnalysis, IntegratedLoudnessAndTruePeakOfReferenceSignals) {
    // Silence has no finite level in dBFS, so NaN stands for it and the generator turns it into
    // zeros.
    auto sections = [](std::vector<std::pair<double, double>> parts) {  // (seconds, dBFS or NaN for silence)
        Program p;
        for (const auto& [seconds, dbfs] : parts) {
            p.append(static_cast<std::uint64_t>(seconds * 48000), [&](std::uint64_t n, std::uint32_t) {
                return std::isnan(dbfs) ? 0.0 : tone(1000, dbfs, 48000, n);
            });
        }
        return p;
    };
    const double kSilence = std::nan("");
    Program sine997;
    sine997.append(20 * 48000, [](std::uint64_t n, std::uint32_t) { return tone(997, -20, 48000, n); });
    // A quarter of the rate at 45 degrees: every sample sits at 0.707 of the
    // crest, so only the oversampled peak finds the -6 dBFS crest.
    Program intersample;
    // The phase moves a quarter turn per frame, so the samples have a magnitude of 0.5 x 0.707 =
    // 0.354 while the wave between them reaches 0.5, or -6.02 dBFS.
    intersample.append(10 * 48000, [](std::uint64_t n, std::uint32_t) {
        return 0.5 * std::sin(std::numbers::pi / 2 * static_cast<double>(n) + std::numbers::pi / 4);
    });

    struct Case {
        const char* name;
        Program program;
        // Nothing here means that the loudness is not checked. In the window test below, an empty
        // value demands that there is no loudness at all.
        std::optional<double> lufs;
        double dbtp;
        std::optional<float> sample_peak = std::nullopt;
    };
    // In the five-part signal the absolute gate at -70 drops the -72 sections. The remaining 20 s
    // at -36 and 30 s at -23 average about -25.1, which puts the relative gate 10 lower at -35.1.
    // That drops the -36 sections too and leaves -23.
    const std::vector<Case> cases = {
        {"997 Hz at -20 dBFS", sine997, -20.0, -20.0},
        {"-72/-36/-23/-36/-72 dBFS: both gates", sections({{10, -72}, {10, -36}, {30, -23}, {10, -36}, {10, -72}}),
         -23.0, -23.0},
        {"tone, silence, tone", sections({{20, -23}, {20, kSilence}, {20, -23}}), -23.0, -23.0},
        {"inter-sample peak", intersample, std::nullopt, -6.0, 0.5f * std::sqrt(0.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Waveform w = compute_waveform(write("ref.wav", c.program), 1000);
        ASSERT_TRUE(w.ok);
        ASSERT_TRUE(w.true_peak_dbtp.has_value());
        EXPECT_NEAR(*w.true_peak_dbtp, c.dbtp, 0.3);
        if (c.lufs) {
            ASSERT_TRUE(w.integrated_lufs.has_value());
            EXPECT_NEAR(*w.integrated_lufs, *c.lufs, 0.1);
        }
        if (c.sample_peak) {
            // Bucket 500 of 1000 lies in the middle of the file, away from its start and end.
            EXPECT_NEAR(w.channels[0].peak[500], *c.sample_peak, 1e-4);
        }
    }
}

TEST_F(WaveformAnalysis, PinkNoiseAgreesWithAnIndependentMeter) {
    Program p;
    const std::uint64_t frames = 20 * 48000;
    // Different seeds make the two channels differ, so the meter cannot pass by measuring one
    // channel twice.
    const auto left = test::pink_noise(frames, 1);
    const auto right = test::pink_noise(frames, 2);
    p.append(frames, [&](std::uint64_t n, std::uint32_t c) { return 0.1 * (c == 0 ? left[n] : right[n]); });
    const fs::path file = write("pink.wav", p);
    const test::Ebur128Reading reference = test::ffmpeg_ebur128(file);
    // Without both readings there is nothing to compare with, so the test is skipped rather than
    // failed.
    if (!reference.integrated_lufs || !reference.true_peak_dbtp) GTEST_SKIP() << "the ffmpeg program gave no reading";

    const Waveform w = compute_waveform(file, 1000);
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.integrated_lufs && w.true_peak_dbtp);
    // The reference prints one decimal.
    EXPECT_NEAR(*w.integrated_lufs, *reference.integrated_lufs, 0.1);
    EXPECT_NEAR(*w.true_peak_dbtp, *reference.true_peak_dbtp, 0.3);
}

TEST_F(WaveformAnalysis, LfeAloneHasNoLoudness) {
    Program p;
    p.channels = 6;
    // Channel 3 is the low-frequency channel in the usual 5.1 order, which BS.1770 leaves out of
    // the loudness sum. The other five are silent, so no block passes the gate.
    p.append(3 * 48000, [](std::uint64_t n, std::uint32_t c) { return c == 3 ? tone(60, -6, 48000, n) : 0.0; });
    const Waveform w = compute_waveform(write("lfe.wav", p), 50);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels.size(), 6u);
    EXPECT_EQ(w.source_channels, 6u);
    // Compares two truth values: above 0.4 on channel 3 and not above it elsewhere. A level of -6
    // dBFS is about 0.5, and a bucket of 60 ms spans more than three periods of 60 Hz.
    for (std::uint32_t c = 0; c < 6; ++c) EXPECT_EQ(w.channels[c].peak[25] > 0.4f, c == 3) << c;
    EXPECT_FALSE(w.integrated_lufs.has_value());
    // The true peak, unlike the loudness, takes the low-frequency channel into account.
    EXPECT_TRUE(w.true_peak_dbtp.has_value());
}

TEST_F(WaveformAnalysis, WindowLimitsLoudnessButNotTheWaveform) {
    Program p;
    p.append(5 * 48000, [](std::uint64_t n, std::uint32_t) {
        // The third second is at -20 dBFS, amplitude 0.1, and the rest at -40 dBFS, amplitude
        // 0.01. The bucket checks below rely on these two values.
        const bool loud = n >= 2 * 48000 && n < 3 * 48000;
        return tone(1000, loud ? -20 : -40, 48000, n);
    });
    const fs::path file = write("window.wav", p);
    struct Case {
        const char* name;
        std::optional<std::int64_t> start;
        std::optional<std::int64_t> end;
        // There are three states: empty demands no loudness, NaN demands one of any value, and a
        // number demands that value within 0.1.
        std::optional<double> lufs;  // NaN: present, not checked
        bool true_peak;
    };
    const double kAny = std::nan("");
    // A window of 300 ms is shorter than the 400 ms gating block, so it gives a true peak but no
    // loudness. A window that covers no audio gives neither, and a negative start counts as 0.
    const Case cases[] = {
        {"the loud second", 2000, 3000, -20.0, true},
        {"no window", std::nullopt, std::nullopt, kAny, true},
        {"open end from the loud second", 2000, std::nullopt, kAny, true},
        {"shorter than a gating block", 2000, 2300, std::nullopt, true},
        {"past the end", 6000, 7000, std::nullopt, false},
        {"start after end", 3000, 2000, std::nullopt, false},
        {"negative start is the beginning", -5000, 1000, -40.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Waveform w = compute_waveform(file, 100, c.start, c.end);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.duration_ms, 5000);
        // 100 buckets over 5 s are 50 ms each: bucket 50 starts at 2.5 s in the loud second, and
        // bucket 10 at 0.5 s in the quiet part.
        EXPECT_NEAR(w.channels[0].peak[50], 0.1f, 0.001f);  // the waveform always covers the whole file
        EXPECT_NEAR(w.channels[0].peak[10], 0.01f, 0.001f);
        EXPECT_EQ(w.integrated_lufs.has_value(), c.lufs.has_value());
        if (c.lufs && w.integrated_lufs && !std::isnan(*c.lufs)) {
            EXPECT_NEAR(*w.integrated_lufs, *c.lufs, 0.1);
        }
        EXPECT_EQ(w.true_peak_dbtp.has_value(), c.true_peak);
    }
}

TEST_F(WaveformAnalysis, UnreadableAndEmptyFilesAreNotOk) {
    Program empty;
    // A WAV file with a header but no frames is treated like an unreadable one.
    const fs::path silent = write("empty.wav", empty);
    test::write_text_file(dir / "text.wav", "not audio at all");
    for (const fs::path& file : {dir / "missing.wav", dir / "text.wav", silent}) {
        const Waveform w = compute_waveform(file, 100);
        EXPECT_FALSE(w.ok) << file;
        EXPECT_TRUE(w.channels.empty());
        EXPECT_EQ(w.bucket_count, 0u);
        // The version is filled in even on failure, while everything else stays empty.
        EXPECT_EQ(w.analysis_version, 1u);
        EXPECT_FALSE(w.integrated_lufs || w.true_peak_dbtp);
    }
}


TEST_F(WaveformAnalysis, AMidiFileRendersOnAFontOfItsOwn) {
    const std::optional<fs::path> font_path = audio::find_soundfont();
    if (!font_path) GTEST_SKIP() << "no SoundFont";
    // One organ note for 2 s at 120 bpm.
    const std::vector<std::uint8_t> midi = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                            'M', 'T', 'r', 'k', 0, 0, 0, 16, 0x00, 0xC0, 19, 0x00, 0x90, 60, 100,
                                            0x8F, 0x00, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
    // In the bytes above, the division 0x01E0 is 480 ticks per quarter note. The delta 0x8F 0x00
    // decodes to 15 x 128 = 1920 ticks, which is four quarters or 2 s at the default tempo. The
    // track length 16 must be kept in step with the events.
    const fs::path path = dir / "organ.mid";
    // The stream is a temporary and is destroyed at the end of the statement, so the file is
    // flushed and closed before the analysis opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(midi.data()), static_cast<std::streamsize>(midi.size()));

    // The cues' shared font is in use elsewhere the whole time (a seek that
    // renders minutes, say): the analysis neither waits for it nor holds it.
    const std::shared_ptr<audio::SoundFont> shared = audio::shared_soundfont(*font_path);
    ASSERT_NE(shared, nullptr);
    // Held by this thread while the analysis runs in another. An analysis that needed the shared
    // font would block until the unlock below.
    std::unique_lock elsewhere(shared->synth_lock());
    auto analysis = std::async(std::launch::async, [&] { return compute_waveform(path, 100); });
    const bool finished = analysis.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the assertion. The future from std::async waits for its task when
    // destroyed, and it is destroyed before this lock, so returning with the lock held would hang
    // an analysis that is waiting for it.
    elsewhere.unlock();
    ASSERT_TRUE(finished) << "the analysis waited for the shared font";
    const Waveform w = analysis.get();
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.duration_ms, 4000);  // 2 s and the 2 s tail
    EXPECT_GT(*std::max_element(w.channels[0].peak.begin(), w.channels[0].peak.end()), 0.01f);
}

}  // namespace
}  // namespace tavrosen::meta
