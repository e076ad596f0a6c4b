/*
 * Checks midi_length_frames and unwrap_rmi against files assembled in memory. Small builders nest:
 * events become a track chunk, tracks become a whole file, and riff wraps such a file in a
 * little-endian container. The length tests compare exact frame counts at 48000 frames per second,
 * with 0 as the answer for malformed input. The unwrapping tests expect either the inner bytes
 * unchanged or no value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/midi_file.h"

namespace tavrosen::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Smallest Standard MIDI Files that show each case.
struct Event {
    // Ticks since the previous event in the same track, not an absolute time.
    std::uint32_t delta;
    // May start with a data byte, which leaves the event to running status.
    Bytes bytes;
};

// Encodes a delta time in groups of 7 bits, most significant first, with the top bit set on all
// but the last byte. 480 is 3 * 128 + 96, so it becomes 0x83 0x60; zero still yields one byte.
Bytes vlq(std::uint32_t v) {
    Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
    while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    return out;
}

void append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

// Appends the low bytes of v in big-endian order, as MIDI headers need: 480 in two bytes is 0x01
// 0xE0.
void be(Bytes& to, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    be(out, static_cast<std::uint32_t>(body.size()), 4);
    append(out, body);
    return out;
}

// Adds no end-of-track event itself, so callers pass kEnd and can also place events after it.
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
    // Counts every chunk passed in, so a foreign chunk is included in the declared number of
    // tracks.
    be(header, static_cast<std::uint32_t>(chunks.size()), 2);
    be(header, division, 2);
    Bytes out = chunk("MThd", header);
    for (const Bytes& c : chunks) append(out, c);
    return out;
}

// Set Tempo holds microseconds per quarter note in 24 bits; higher bits of usec are dropped.
Bytes tempo(std::uint32_t usec) {
    return {0xFF, 0x51, 0x03, std::uint8_t(usec >> 16), std::uint8_t(usec >> 8), std::uint8_t(usec)};
}
const Bytes kEnd{0xFF, 0x2F, 0x00};
Bytes note_on(int key) { return {0x90, std::uint8_t(key), 100}; }
Bytes note_off(int key) { return {0x80, std::uint8_t(key), 0}; }

// Two seconds at 48000 frames per second, expected on top of the last event's time even when the
// track is silent.
constexpr std::uint64_t kTail = 96000;

TEST(MidiLength, FollowsTheTempoMap) {
    struct Case {
        const char* name;
        Bytes file;
        std::uint64_t frames;
    };
    // Frames are ticks / division * seconds per quarter * 48000. In the second case 100 quarters
    // at 0.5 s and 100 at 1 s give 150 s, or 7200000 frames. The first case expects a tempo of 0
    // to leave the 0.5 s default in force. For SMPTE, 0xE7 is -25 and 0x28 is 40, so 1000 ticks
    // make a second. In the running status case, {64, 100} after the sysex still relies on the
    // earlier 0x90.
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
    // The track header still declares the full size, so its body runs 2 bytes past the end of the
    // file.
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes zero_division = smf(0, 0, {track({{0, kEnd}})});
    Bytes foreign_chunk = smf(1, 480, {track({{0, kEnd}}), chunk("XFIH", {1, 2, 3}), track({{0, kEnd}})});
    // The fifth byte is what breaks this delta: a variable-length quantity may take at most four.
    Bytes five_byte_delta = smf(0, 480, {chunk("MTrk", {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1})});
    Bytes no_running_status = smf(0, 480, {chunk("MTrk", {0x00, 60, 100})});
    // The text event declares 16 bytes but only one remains in the chunk.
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

// The size field is little-endian, unlike in the MIDI chunks, and covers the RMID tag plus all
// chunks.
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
    // An odd body gets a padding byte that the size field leaves out, so a reader must skip it to
    // find the next chunk.
    if (body.size() & 1) out.push_back(0);
    return out;
}

TEST(RmiWrapper, YieldsTheInnerFile) {
    const Bytes inner = smf(0, 480, {track({{480, note_on(60)}, {0, kEnd}})});
    // Reaching the inner file means stepping over the padded 3-byte LIST and passing by the empty
    // data chunk. The inner file is 31 bytes, so its own padding byte must not appear in the
    // result.
    EXPECT_EQ(unwrap_rmi(riff({le_chunk("LIST", {1, 2, 3}), le_chunk("data", {}), le_chunk("data", inner)})), inner);

    Bytes chunk_past_end = riff({le_chunk("data", inner)});
    // Offset 16 follows the 12-byte RIFF header and the 4-byte id, so this is the size's low byte:
    // 31 becomes 39 without a carry.
    chunk_past_end[16] += 8;  // the data chunk's size
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"plain SMF", inner},
        {"chunk past the end", chunk_past_end},
        {"no data chunk", riff({le_chunk("LIST", {1, 2, 3, 4, 5, 6, 7, 8})})},
        {"only an empty data chunk", riff({le_chunk("data", {}), le_chunk("INFO", {1, 2, 3, 4})})},
    };
    for (const auto& [name, file] : refused) EXPECT_FALSE(unwrap_rmi(file).has_value()) << name;
}

}  // namespace
}  // namespace tavrosen::audio
