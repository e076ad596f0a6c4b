#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/decode/decoder.h"
#include "audio/decode/midi_file.h"
#include "audio/decode/midi_source.h"
#include "audio/decode/read_deferral.h"
#include "audio/decode/soundfont.h"
#include "audio/decode/whole_media_file.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Smallest Standard MIDI Files that show each case.
struct Event {
    std::uint32_t delta;
    Bytes bytes;
};

Bytes vlq(std::uint32_t v) {
    Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
    while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    return out;
}

void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

void be(Bytes& to, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    be(out, static_cast<std::uint32_t>(body.size()), 4);
    append(out, body);
    return out;
}

Bytes track(const std::vector<Event>& events) {
    Bytes body;
    for (const Event& e : events) {
        append(body, vlq(e.delta));
        append(body, e.bytes);
    }
    return chunk("MTrk", body);
}

Bytes smf(std::uint16_t format, std::uint16_t division, const std::vector<Bytes>& chunks) {
    Bytes header;
    be(header, format, 2);
    be(header, static_cast<std::uint32_t>(chunks.size()), 2);
    be(header, division, 2);
    Bytes out = chunk("MThd", header);
    for (const Bytes& c : chunks) append(out, c);
    return out;
}

Bytes tempo(std::uint32_t usec) {
    return {0xFF, 0x51, 0x03, std::uint8_t(usec >> 16), std::uint8_t(usec >> 8), std::uint8_t(usec)};
}
const Bytes kEnd{0xFF, 0x2F, 0x00};
Bytes note_on(int key) { return {0x90, std::uint8_t(key), 100}; }
Bytes note_off(int key) { return {0x80, std::uint8_t(key), 0}; }

constexpr std::uint64_t kTail = 96000;

TEST(MidiLength, FollowsTheTempoMap) {
    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t frames;
    };
    const std::vector<Case> cases = {
        {"type 1, 120 bpm default, last event at tick 96000",
         smf(1, 480, {track({{0, tempo(0)}, {0, kEnd}}), track({{0, note_on(60)}, {96000, note_off(60)}, {0, kEnd}})}),
         4800000 + kTail},
        {"Set Tempo 1000000 at tick 48000",
         smf(1, 480,
             {track({{48000, tempo(1000000)}, {0, kEnd}}),
              track({{0, note_on(60)}, {96000, note_off(60)}, {0, kEnd}})}),
         7200000 + kTail},
        {"tempo changes in several tracks, equal ticks",
         smf(1, 480,
             {track({{480, tempo(250000)}, {0, kEnd}}), track({{480, tempo(250000)}, {480, tempo(1000000)}, {0, kEnd}}),
              track({{1920, {0xC0, 5}}, {0, kEnd}})}),
         static_cast<std::uint64_t>((0.5 + 0.25 + 1.0 + 1.0) * 48000) + kTail},
        {"tempo after the end is ignored",
         smf(0, 480, {track({{480, note_on(60)}, {0, note_off(60)}, {0, kEnd}, {9999, tempo(100)}})}),
         24000 + kTail},
        {"SMPTE 25 fps, 40 ticks per frame, last event at 60000",
         smf(0, 0xE728, {track({{0, note_on(60)}, {60000, note_off(60)}, {0, kEnd}})}), 2880000 + kTail},
        {"running status, sysex, program change and system messages",
         smf(0, 96,
             {track({{0, {0x90, 60, 100}},
                     {48, {62, 100}},
                     {0, {0xF0, 0x03, 0x7E, 0x09, 0xF7}},
                     {48, {64, 100}},
                     {0, {0xC0, 0x05}},
                     {0, {0xF2, 0x00, 0x00}},
                     {0, {0xF3, 0x01}},
                     {96, {0x80, 60, 0}},
                     {0, kEnd}})}),
         48000 + kTail},
        {"empty file of one silent track", smf(0, 96, {track({{0, kEnd}})}), kTail},
    };
    for (const Case& c : cases) EXPECT_EQ(midi_length_frames(c.file), c.frames) << c.name;
}

TEST(MidiLength, UnknownForMalformedFiles) {
    Bytes good = smf(0, 480, {track({{480, note_on(60)}, {0, kEnd}})});
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes zero_division = smf(0, 0, {track({{0, kEnd}})});
    Bytes foreign_chunk = smf(1, 480, {track({{0, kEnd}}), chunk("XFIH", {1, 2, 3}), track({{0, kEnd}})});
    Bytes five_byte_delta = smf(0, 480, {chunk("MTrk", {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1})});
    Bytes no_running_status = smf(0, 480, {chunk("MTrk", {0x00, 60, 100})});
    Bytes meta_past_end = smf(0, 480, {chunk("MTrk", {0x00, 0xFF, 0x01, 0x10, 'a'})});
    Bytes short_header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0};
    Bytes smpte_zero_ticks = smf(0, 0xE700, {track({{10, note_on(1)}, {0, kEnd}})});
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"truncated track", truncated},       {"division 0", zero_division},
        {"foreign chunk between tracks", foreign_chunk},
        {"five-byte delta", five_byte_delta}, {"data byte without status", no_running_status},
        {"meta event past the chunk", meta_past_end}, {"13-byte header", short_header},
        {"SMPTE with 0 ticks per frame", smpte_zero_ticks}, {"not MIDI", Bytes(64, 'x')},
    };
    for (const auto& [name, file] : cases) EXPECT_EQ(midi_length_frames(file), 0u) << name;
}

Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body{'R', 'M', 'I', 'D'};
    for (const Bytes& c : chunks) append(body, c);
    Bytes out{'R', 'I', 'F', 'F'};
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(body.size() >> (8 * i)));
    append(out, body);
    return out;
}

Bytes le_chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(body.size() >> (8 * i)));
    append(out, body);
    if (body.size() & 1) out.push_back(0);
    return out;
}

TEST(RmiWrapper, YieldsTheInnerFile) {
    const Bytes inner = smf(0, 480, {track({{480, note_on(60)}, {0, kEnd}})});
    EXPECT_EQ(unwrap_rmi(riff({le_chunk("LIST", {1, 2, 3}), le_chunk("data", {}), le_chunk("data", inner)})), inner);

    Bytes chunk_past_end = riff({le_chunk("data", inner)});
    chunk_past_end[16] += 8;  // the data chunk's size
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"plain SMF", inner},
        {"chunk past the end", chunk_past_end},
        {"no data chunk", riff({le_chunk("LIST", {1, 2, 3, 4, 5, 6, 7, 8})})},
        {"only an empty data chunk", riff({le_chunk("data", {}), le_chunk("INFO", {1, 2, 3, 4})})},
    };
    for (const auto& [name, file] : refused) EXPECT_FALSE(unwrap_rmi(file).has_value()) << name;
}


void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Mean square of the next `frames` frames.
double energy(Decoder& d, std::uint64_t frames) {
    std::vector<float> buf(frames * 2);
    std::uint64_t got = 0;
    d.read(buf.data(), frames, got);
    double sum = 0.0;
    for (std::uint64_t i = 0; i < got * 2; ++i) sum += double{buf[i]} * buf[i];
    return got ? sum / static_cast<double>(got * 2) : 0.0;
}

std::uint64_t read_to_end(Decoder& d) {
    std::vector<float> buf(8192 * 2);
    std::uint64_t total = 0;
    for (;;) {
        std::uint64_t got = 0;
        const Result r = d.read(buf.data(), 8192, got);
        total += got;
        if (r != Result::Success) return total;
    }
}

class MidiSource : public ::testing::Test {
protected:
    void SetUp() override {
        if (!find_soundfont()) GTEST_SKIP() << "no SoundFont on this machine";
    }

    test::TempDir dir;
    Decoder decoder;
};

// An organ chord (it sustains) for 2 s at 120 bpm.
Bytes organ(int format) {
    const std::vector<Event> notes = {{0, {0xC0, 19}}, {0, note_on(60)}, {0, note_on(64)}, {1920, note_off(60)},
                                      {0, note_off(64)}, {0, kEnd}};
    if (format == 0) return smf(0, 480, {track(notes)});
    return smf(1, 480, {track({{0, tempo(500000)}, {0, kEnd}}), track(notes)});
}

TEST_F(MidiSource, StandardFilesAndWrappersPlayForTheirLengthAndSeek) {
    const std::uint64_t frames = 2 * 48000 + kTail;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"type0.mid", organ(0)},
        {"type1.MIDI", organ(1)},
        {"karaoke.kar", organ(1)},
        {"wrapped.rmi", riff({le_chunk("data", organ(1))})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_file(dir / name, bytes);
        ASSERT_EQ(decoder.init_file(dir / name, decoder_config(0, 0)), Result::Success);
        EXPECT_STREQ(decoder.backend()->name, "midi");
        EXPECT_EQ(decoder.format().channels, 2u);
        EXPECT_EQ(decoder.format().sample_rate, 48000u);
        std::uint64_t length = 0;
        ASSERT_EQ(decoder.length(length), Result::Success);
        EXPECT_EQ(length, frames);
        EXPECT_GT(energy(decoder, 24000), 1e-5);  // the chord sounds
        EXPECT_EQ(24000 + read_to_end(decoder), frames);

        // Back into the chord, as a MIDI player seeks: the chord was struck
        // before the target, so it is not struck again there.
        ASSERT_EQ(decoder.seek(48000), Result::Success);
        std::uint64_t cursor = 0;
        decoder.cursor(cursor);
        EXPECT_EQ(cursor, 48000u);
        EXPECT_LT(energy(decoder, 4800), 1e-7);
        // Back to the start: struck again.
        ASSERT_EQ(decoder.seek(0), Result::Success);
        EXPECT_GT(energy(decoder, 4800), 1e-5);
        // The tail after the release is quiet.
        ASSERT_EQ(decoder.seek(frames - 4800), Result::Success);
        EXPECT_LT(energy(decoder, 4800), 1e-7);
    }
}

// A seek plays the events before its target to the synth without their
// notes, at the time the file's tempo map gives the target: a note struck
// after the target sounds when it is due, however far the target.
TEST_F(MidiSource, SeekLandsOnTheTempoMapsTick) {
    // 120 bpm for the first second (tick 960), then 60 bpm: tick 1440 is at
    // 2 s. A seek to 1.5 s lands on tick 1200, half a second before the note
    // (at 120 bpm throughout it would land on the note itself).
    const Bytes file = smf(1, 480,
                           {track({{0, tempo(500000)}, {960, tempo(1000000)}, {0, kEnd}}),
                            track({{0, {0xC0, 19}}, {0, note_on(60)}, {960, note_off(60)}, {480, note_on(67)},
                                   {480, note_off(67)}, {0, kEnd}})});
    write_file(dir / "tempo.mid", file);
    ASSERT_EQ(decoder.init_file(dir / "tempo.mid", decoder_config(0, 0)), Result::Success);
    ASSERT_EQ(decoder.seek(72000), Result::Success);
    EXPECT_LT(energy(decoder, 19200), 1e-7) << "0.4 s after the target: nothing struck yet";
    energy(decoder, 7200);
    EXPECT_GT(energy(decoder, 9600), 1e-5) << "the note due at 2 s";
}

TEST_F(MidiSource, FarSeekStopsAtTheEnd) {
    write_file(dir / "a.mid", organ(0));
    ASSERT_EQ(decoder.init_file(dir / "a.mid", decoder_config(0, 0)), Result::Success);
    // Hours past the end would otherwise be rendered silently first.
    ASSERT_EQ(decoder.seek(48000ull * 3600 * 10), Result::Success);
    std::uint64_t cursor = 0;
    decoder.cursor(cursor);
    EXPECT_EQ(cursor, 2 * 48000 + kTail);
    std::vector<float> buf(2);
    std::uint64_t got = 1;
    EXPECT_EQ(decoder.read(buf.data(), 1, got), Result::AtEnd);
}

TEST_F(MidiSource, FileOfUnknownLengthPlaysUntilTheVoicesDie) {
    // The track chunk claims more bytes than the file holds: no length,
    // but FluidSynth plays what is there.
    Bytes file = smf(0, 480, {track({{0, note_on(60)}, {480, note_off(60)}, {0, kEnd}})});
    file[14 + 7] += 50;
    write_file(dir / "odd.mid", file);
    std::unique_ptr<DataSource> source;
    ASSERT_EQ(midi_backend().open_file(dir / "odd.mid", source), Result::Success);
    std::uint64_t length = 0;
    EXPECT_EQ(source->length(length), Result::NotImplemented);
    std::vector<float> buf(4096 * 2);
    std::uint64_t total = 0;
    double sum = 0.0;
    for (;;) {
        std::uint64_t got = 0;
        if (source->read(buf.data(), 4096, got) != Result::Success) break;
        for (std::uint64_t i = 0; i < got * 2; ++i) sum += double{buf[i]} * buf[i];
        total += got;
        ASSERT_LT(total, 48000u * 60) << "never ends";
    }
    EXPECT_GT(sum, 0.0);
    EXPECT_GE(total, 24000u);
    // Without a length a seek may not go past what was played.
    EXPECT_EQ(source->seek(total + 1), Result::BadSeek);
    EXPECT_EQ(source->seek(12000), Result::Success);
    std::uint64_t cursor = 0;
    source->cursor(cursor);
    EXPECT_EQ(cursor, 12000u);
}

TEST_F(MidiSource, RefusesWhatIsNotMidi) {
    const Bytes plain = organ(0);
    write_file(dir / "plain.rmi", plain);  // not wrapped
    write_file(dir / "text.mid", Bytes(100, 'x'));
    write_file(dir / "empty.mid", {});
    write_file(dir / "song.wav", plain);
    write_file(dir / "smpte.mid", smf(0, 0xE728, {track({{0, note_on(60)}, {600, note_off(60)}, {0, kEnd}})}));
    write_file(dir / "div0.mid", smf(0, 0, {track({{0, note_on(60)}, {600, note_off(60)}, {0, kEnd}})}));
    std::filesystem::create_directory(dir / "folder.mid");
    // Sparse: sizes without the disk space. A file read whole may be 64 MiB.
    write_file(dir / "limit.mid", {});
    std::filesystem::resize_file(dir / "limit.mid", kWholeMediaFileLimit);
    write_file(dir / "huge.mid", plain);
    std::filesystem::resize_file(dir / "huge.mid", kWholeMediaFileLimit + 1);
    struct Case {
        const char* name;
        Result expected;
    };
    const Case cases[] = {{"plain.rmi", Result::InvalidFile},   {"text.mid", Result::InvalidFile},
                          {"smpte.mid", Result::InvalidFile},   {"div0.mid", Result::InvalidFile},
                          {"empty.mid", Result::InvalidFile},   {"song.wav", Result::NoBackend},
                          {"missing.mid", Result::DoesNotExist}, {"folder.mid", Result::InvalidFile},
                          {"limit.mid", Result::InvalidFile},    {"huge.mid", Result::TooBig}};
    for (const Case& c : cases) {
        std::unique_ptr<DataSource> source;
        EXPECT_EQ(midi_backend().open_file(dir / c.name, source), c.expected) << c.name;
        EXPECT_EQ(source, nullptr) << c.name;
    }
    // What a cue's load reports for it: "Too large", not some later backend's failure.
    EXPECT_EQ(decoder.init_file(dir / "huge.mid", decoder_config(0, 0)), Result::TooBig);
    EXPECT_STREQ(result_description(Result::TooBig), "Too large");
}


TEST_F(MidiSource, OnTheDecodeThreadAFontInUseIsBusyNotAWait) {
    write_file(dir / "a.mid", organ(0));
    std::unique_ptr<DataSource> source;
    std::unique_ptr<DataSource> reference;
    ASSERT_EQ(midi_backend().open_file(dir / "a.mid", source), Result::Success);
    ASSERT_EQ(midi_backend().open_file(dir / "a.mid", reference), Result::Success);
    std::vector<float> expected(512 * 2);
    std::vector<float> played(512 * 2, -1.0f);
    std::uint64_t got = 0;
    ASSERT_EQ(reference->read(expected.data(), 512, got), Result::Success);

    const std::shared_ptr<SoundFont> font = shared_soundfont(*find_soundfont());
    ASSERT_NE(font, nullptr);
    {
        // Another thread renders on the font right now.
        std::lock_guard elsewhere(font->synth_lock());
        const ReadDeferral deferral;
        EXPECT_EQ(source->read(played.data(), 256, got), Result::Busy);
        EXPECT_EQ(got, 0u);
    }
    const ReadDeferral deferral;
    ASSERT_EQ(source->read(played.data(), 512, got), Result::Success);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(played, expected) << "a busy turn changes nothing of what plays";
}

}  // namespace
}  // namespace tavrosen::audio
