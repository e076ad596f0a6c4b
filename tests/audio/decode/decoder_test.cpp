/*
 * Checks Decoder against scripted media: which backend opens a file, how reads, seeks, cursor and
 * length behave, and what rate and channel conversion do to the samples. Apart from the check of
 * the standard chain, a test describes its source in a FakeMedia, registers it under a path, opens
 * that path with a config that includes the fake backend, and compares the output with
 * fake_sample, a computed sine or a spectrum. Cursors and seek targets count output frames, after
 * conversion, while buffers hold interleaved samples, so indexes are multiplied by the channel
 * count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/decode/decoder.h"
#include "support/audio_fake_media.h"
#include "support/audio_spectrum.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using test::FakeMedia;
using test::fake_backend;
using test::fake_sample;

// Counts calls to the backend placed behind one that opens the file. It is a global because the
// backends are plain functions with nowhere to keep state, and it has to be zeroed before each
// case.
int g_after_calls = 0;

// NoBackend means that a backend does not know the file, InvalidFile that it failed on it; the
// chain test depends on the two being told apart.
Result refuse(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::NoBackend; }
Result broken(const std::filesystem::path&, std::unique_ptr<DataSource>&) { return Result::InvalidFile; }
Result counting(const std::filesystem::path&, std::unique_ptr<DataSource>&) {
    ++g_after_calls;
    return Result::NoBackend;
}
constexpr DecodingBackend kRefuse{"refuse", &refuse};
constexpr DecodingBackend kBroken{"broken", &broken};
constexpr DecodingBackend kCounting{"counting", &counting};

// Zero channels or a zero rate keeps the source's own value, so fake_config(0, 48000) converts the
// rate alone.
DecoderConfig fake_config(std::uint32_t channels, std::uint32_t rate) {
    DecoderConfig c;
    c.channels = channels;
    c.sample_rate = rate;
    c.backends = {&fake_backend()};
    return c;
}

// Reads until a result other than Success and keeps the frames delivered with that last call too.
// The result itself is dropped, so a caller sees an error only as a short vector. chunk counts
// frames, not samples.
std::vector<float> read_all(Decoder& d, std::uint64_t chunk = 1000) {
    std::vector<float> all;
    std::vector<float> buf(chunk * d.format().channels);
    for (;;) {
        std::uint64_t got = 0;
        const Result r = d.read(buf.data(), chunk, got);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * d.format().channels));
        if (r != Result::Success) break;
    }
    return all;
}

TEST(DecoderChain, StandardOrderEndsWithFfmpegThenSndfile) {
    std::vector<std::string> names;
    for (const DecodingBackend* b : standard_decoding_backends()) names.emplace_back(b->name);
    EXPECT_EQ(names, (std::vector<std::string>{"cdda", "playlist", "midi", "gme", "vgmstream", "ffmpeg"}));
    EXPECT_STREQ(last_resort_backend().name, "sndfile");
    const DecoderConfig c = decoder_config(2, 48000);
    EXPECT_EQ(c.backends.size(), 6u);
    EXPECT_EQ(c.last_resort, &last_resort_backend());
}

TEST(DecoderChain, TriesBackendsInOrderAndReportsTheMeaningfulFailure) {
    test::TempDir dir;
    const auto path = test::add_fake_media(dir.path(), "a.fake", FakeMedia{});
    struct Case {
        const char* name;
        std::vector<const DecodingBackend*> backends;
        const DecodingBackend* last_resort;
        Result expected;
        const DecodingBackend* opened_by;
    };
    // In the first case kBroken's InvalidFile does not stop the chain, and the fake backend behind
    // it still opens the file. In the third the InvalidFile in the middle must survive the
    // NoBackend after it, so the reported failure is neither simply the first nor the last one
    // returned.
    const Case cases[] = {
        {"first that opens wins", {&kRefuse, &kBroken, &fake_backend(), &kCounting}, nullptr, Result::Success,
         &fake_backend()},
        {"last resort after the chain", {&kRefuse, &kBroken}, &fake_backend(), Result::Success, &fake_backend()},
        {"a real failure beats no backend", {&kRefuse, &kBroken, &kRefuse}, nullptr, Result::InvalidFile, nullptr},
        {"nobody knows the file", {&kRefuse, &kRefuse}, &kRefuse, Result::NoBackend, nullptr},
    };
    for (const Case& c : cases) {
        g_after_calls = 0;
        DecoderConfig config = fake_config(0, 0);
        config.backends = c.backends;
        config.last_resort = c.last_resort;
        Decoder d;
        EXPECT_EQ(d.init_file(path, config), c.expected) << c.name;
        EXPECT_EQ(d.backend(), c.opened_by) << c.name;
        EXPECT_EQ(d.is_open(), c.expected == Result::Success) << c.name;
        EXPECT_EQ(g_after_calls, 0) << c.name << ": a backend after the one that opened was asked";
    }
}

TEST(Decoder, FillsEveryReadUntilTheSourceEnds) {
    test::TempDir dir;
    FakeMedia m;
    m.channels = 2;
    m.frames = 1000;
    // At 7 frames a call the source has to be asked at least 86 times for 600 frames, so the
    // decoder must loop instead of passing a short source read on.
    m.max_frames_per_read = 7;
    const auto path = test::add_fake_media(dir.path(), "dribble.fake", m);
    Decoder d;
    ASSERT_EQ(d.init_file(path, fake_config(0, 0)), Result::Success);
    std::vector<float> buf(600 * 2);
    std::uint64_t got = 0;
    ASSERT_EQ(d.read(buf.data(), 600, got), Result::Success);
    EXPECT_EQ(got, 600u);
    EXPECT_EQ(buf[599 * 2 + 1], fake_sample(599, 1));
    // Only 1000 - 600 = 400 frames are left, yet the short read is still a Success; AtEnd comes
    // with the next call, which delivers nothing.
    ASSERT_EQ(d.read(buf.data(), 600, got), Result::Success);
    EXPECT_EQ(got, 400u) << "the short read at the end";
    EXPECT_EQ(buf[0], fake_sample(600, 0));
    EXPECT_EQ(d.read(buf.data(), 600, got), Result::AtEnd);
    EXPECT_EQ(got, 0u);
    std::uint64_t cursor = 0;
    ASSERT_EQ(d.cursor(cursor), Result::Success);
    EXPECT_EQ(cursor, 1000u);
}

TEST(Decoder, PassesReadErrorsOnWithTheFramesBeforeThem) {
    test::TempDir dir;
    FakeMedia m;
    m.sample_rate = 44100;
    m.frames = 44100;
    m.fail_at_frame = 10000;
    m.read_error = Result::InvalidData;
    const auto path = test::add_fake_media(dir.path(), "bad.fake", m);
    // Rate 0 reads without rate conversion, 48000 goes through the converter; the error must come
    // out unchanged either way.
    for (std::uint32_t rate : {0u, 48000u}) {
        Decoder d;
        ASSERT_EQ(d.init_file(path, fake_config(0, rate)), Result::Success);
        std::vector<float> buf(20000 * 2);
        std::uint64_t got = 0;
        EXPECT_EQ(d.read(buf.data(), 20000, got), Result::InvalidData) << rate;
        // No more may come out than the source gave before it failed: at most 10001 frames
        // unconverted, and 10000 * 48000 / 44100 + 1 = 10885 converted. The added 1 leaves room
        // for rounding up.
        EXPECT_LE(got, 10000u * (rate ? 48000 : 44100) / 44100 + 1) << rate;
    }
}

TEST(DecoderRateConversion, KeepsTimingAndGivesTheExactLength) {
    test::TempDir dir;
    struct Case {
        std::uint32_t in_rate;
        std::uint32_t out_rate;
        std::uint64_t in_frames;
    };
    for (const Case c : {Case{44100, 48000, 44101}, Case{96000, 48000, 96001}, Case{22050, 48000, 22050}}) {
        FakeMedia m;
        m.channels = 1;
        m.sample_rate = c.in_rate;
        m.frames = c.in_frames;
        m.sine_hz = 1000.0;
        const auto path = test::add_fake_media(dir.path(), "sine" + std::to_string(c.in_rate) + ".fake", m);
        Decoder d;
        ASSERT_EQ(d.init_file(path, fake_config(0, c.out_rate)), Result::Success);
        EXPECT_EQ(d.format().sample_rate, c.out_rate);
        EXPECT_EQ(d.source_format().sample_rate, c.in_rate);
        // The division rounds up, so an output frame that starts before the input ends still
        // counts. 44101 frames at 44100 Hz give 48001.09 and so 48002, 96001 at 96000 Hz give
        // 48001, and 22050 at 22050 Hz give exactly 48000.
        const std::uint64_t expected = (c.in_frames * c.out_rate + c.in_rate - 1) / c.in_rate;
        std::uint64_t length = 0;
        ASSERT_EQ(d.length(length), Result::Success);
        EXPECT_EQ(length, expected) << c.in_rate;
        const std::vector<float> all = read_all(d);
        EXPECT_EQ(all.size(), expected) << c.in_rate;
        // Away from the edges the output is the sine at the output rate, in
        // phase: any filter delay would show as a phase error.
        double worst = 0.0;
        for (std::uint64_t j = 1000; j + 1000 < all.size(); ++j) {
            const double want = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(j) / c.out_rate);
            worst = std::max(worst, std::abs(all[j] - want));
        }
        // A 1000 Hz sine moves by up to 0.13 per frame at 48000 Hz, so this limit notices a shift
        // of a small fraction of a frame.
        EXPECT_LT(worst, 2e-3) << c.in_rate << " -> " << c.out_rate;
    }
}

// Material at another rate keeps its band to 95 % of the lower Nyquist
// frequency and gains no image or alias above -100 dB of the tone; what
// lies beyond the output's band is gone. (The converter before kept 80 %:
// 44.1 kHz material was 3 dB down at 17.7 kHz.)
TEST(DecoderRateConversion, KeepsTheBandAndAddsNoImages) {
    test::TempDir dir;
    struct Case {
        std::uint32_t in_rate;
        double tone_hz;
        double min_db, max_db;  // the tone's level after conversion
    };
    // Apart from 1000 and 20000 Hz, the tones below 24000 Hz sit at about 90 % or 95 % of the
    // lower Nyquist frequency: for 44100 Hz that is 22050, hence 19845 and 20947. At 95 % a loss
    // of 3 dB is allowed. The last two tones lie above the output's band, so only their upper
    // limit matters.
    const Case cases[] = {
        {44100, 1000.0, -0.01, 0.01},  {44100, 19845.0, -0.1, 0.1},   {44100, 20947.0, -3.0, 0.1},
        {22050, 9922.0, -0.1, 0.1},    {22050, 10473.0, -3.0, 0.1},   {32000, 14400.0, -0.1, 0.1},
        {32000, 15200.0, -3.0, 0.1},   {88200, 20000.0, -0.1, 0.1},   {96000, 21600.0, -0.1, 0.1},
        {96000, 22800.0, -3.0, 0.1},   {96000, 30000.0, -300.0, -100.0}, {88200, 40000.0, -300.0, -100.0},
    };
    for (const Case& c : cases) {
        FakeMedia m;
        m.channels = 1;
        m.sample_rate = c.in_rate;
        m.frames = c.in_rate * 3 / 2;
        m.sine_hz = c.tone_hz;
        const auto path = test::add_fake_media(dir.path(), "tone" + std::to_string(c.in_rate) + ".fake", m);
        Decoder d;
        ASSERT_EQ(d.init_file(path, fake_config(0, 48000)), Result::Success);
        const std::vector<float> all = read_all(d, 4096);
        // One and a half seconds of input give about 72000 frames. The analysis reads 32768 of
        // them from frame 8192 on, up to frame 40960, so this check also keeps the pointer below
        // inside the vector.
        ASSERT_GT(all.size(), 48000u + 8192u);
        // Away from the start: a whole second of the steady tone.
        const float* steady = all.data() + 8192;
        const std::string what = std::to_string(c.in_rate) + " Hz material, " + std::to_string(c.tone_hz) + " Hz";
        // 24000 Hz is half the output rate. A tone above it has no level of its own to measure in
        // the output, so there the loudest bin of the whole spectrum is held to the limit.
        if (c.tone_hz < 24000.0) {
            const test::ToneAnalysis a = test::analyse_tone(steady, 1 << 15, 1, 48000.0, c.tone_hz);
            EXPECT_GE(a.level_db, c.min_db) << what;
            EXPECT_LE(a.level_db, c.max_db) << what;
            EXPECT_LE(a.worst_spur_db, -100.0) << what << ": image at " << a.spur_hz << " Hz";
        } else {
            // Above the output's band: nothing of it comes through.
            const std::vector<double> db = test::spectrum_db(steady, 1 << 15);
            EXPECT_LE(*std::max_element(db.begin(), db.end()), c.max_db) << what;
        }
    }
}

TEST(DecoderRateConversion, SeeksExactlyToTheOutputFrame) {
    test::TempDir dir;
    FakeMedia m;
    m.channels = 2;
    m.sample_rate = 44100;
    m.frames = 3 * 44100;
    m.sine_hz = 440.0;
    const auto path = test::add_fake_media(dir.path(), "seek.fake", m);
    Decoder whole;
    ASSERT_EQ(whole.init_file(path, fake_config(0, 48000)), Result::Success);
    const std::vector<float> all = read_all(whole, 4096);

    Decoder d;
    ASSERT_EQ(d.init_file(path, fake_config(0, 48000)), Result::Success);
    // 44100 to 48000 is 147 to 160, so output frame 160 falls exactly on input frame 147, while
    // 159 falls between two input frames. 143990 leaves 10 of the 144000 output frames, and that
    // read must come back short.
    for (std::uint64_t target : {0ull, 1ull, 159ull, 160ull, 12345ull, 100000ull, 143990ull}) {
        ASSERT_EQ(d.seek(target), Result::Success) << target;
        std::uint64_t cursor = 0;
        ASSERT_EQ(d.cursor(cursor), Result::Success);
        EXPECT_EQ(cursor, target);
        std::vector<float> buf(256 * 2);
        std::uint64_t got = 0;
        d.read(buf.data(), 256, got);
        const std::uint64_t expect_frames = std::min<std::uint64_t>(256, all.size() / 2 - target);
        ASSERT_EQ(got, expect_frames) << target;
        double worst = 0.0;
        for (std::uint64_t i = 0; i < got * 2; ++i) worst = std::max(worst, double(std::abs(buf[i] - all[target * 2 + i])));
        // The reference is the straight read-through. At 440 Hz being one frame off would differ
        // by up to about 0.058, far over this limit.
        EXPECT_LT(worst, 1e-4) << "seek to " << target;
        ASSERT_EQ(d.cursor(cursor), Result::Success);
        EXPECT_EQ(cursor, target + got);
    }
}

TEST(DecoderChannelConversion, MonoSpreadsAndSurroundFoldsWithoutClipping) {
    test::TempDir dir;
    FakeMedia mono;
    mono.channels = 1;
    mono.frames = 100;
    const auto mono_path = test::add_fake_media(dir.path(), "mono.fake", mono);
    Decoder d;
    ASSERT_EQ(d.init_file(mono_path, fake_config(2, 0)), Result::Success);
    EXPECT_EQ(d.format().channels, 2u);
    std::vector<float> buf(100 * 2);
    std::uint64_t got = 0;
    ASSERT_EQ(d.read(buf.data(), 100, got), Result::Success);
    EXPECT_EQ(buf[2 * 42], fake_sample(42, 0));
    EXPECT_EQ(buf[2 * 42 + 1], fake_sample(42, 0));

    FakeMedia surround;
    surround.channels = 6;
    surround.frames = 100;
    // With all six channels at 1 a folded sample equals the sum of its mixing weights, which
    // therefore must be 1 on each side.
    surround.constant = 1.0f;
    const auto surround_path = test::add_fake_media(dir.path(), "51.fake", surround);
    // The decoder is still open on the mono file, so init_file also has to replace an open source
    // and its conversion.
    ASSERT_EQ(d.init_file(surround_path, fake_config(2, 0)), Result::Success);
    ASSERT_EQ(d.read(buf.data(), 100, got), Result::Success);
    EXPECT_NEAR(buf[0], 1.0f, 1e-6f) << "full scale everywhere folds to full scale, no more";
    EXPECT_NEAR(buf[1], 1.0f, 1e-6f);
}

TEST(Decoder, UnknownLengthStaysUnknownThroughConversion) {
    test::TempDir dir;
    FakeMedia m;
    m.sample_rate = 44100;
    m.length_known = false;
    const auto path = test::add_fake_media(dir.path(), "stream.fake", m);
    Decoder d;
    ASSERT_EQ(d.init_file(path, fake_config(0, 48000)), Result::Success);
    std::uint64_t length = 0;
    // An unknown length is reported as a result of its own and must not turn into a computed
    // number when the rate is converted.
    EXPECT_EQ(d.length(length), Result::NotImplemented);
    Decoder closed;
    EXPECT_EQ(closed.read(nullptr, 10, length), Result::InvalidOperation);
}

}  // namespace
}  // namespace tavrosen::audio
