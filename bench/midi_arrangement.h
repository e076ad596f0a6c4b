/*
 * Builds a single-track MIDI file in memory and saves it. Events are gathered first, each as a
 * delta time followed by its message, because the track header must state their total length. The
 * bytes then go to disk unchanged.
 */
#pragma once

// General MIDI arrangements for the benchmarks, written as Standard MIDI
// Files: channels of chords, one per beat at 120 bpm and 480 ticks per
// quarter, with a drum pattern.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

namespace tavrosen::bench {

using Bytes = std::vector<std::uint8_t>;

// Splits off seven bits at a time, lowest first, then emits them reversed with the top bit set on
// all but the last byte: 480 becomes 0x83 0x60. Zero still yields one byte; four slots limit v to
// below 2^28.
inline void vlq(Bytes& out, std::uint32_t v) {
    std::uint8_t tmp[4];
    int n = 0;
    do {
        tmp[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n--) out.push_back(static_cast<std::uint8_t>(tmp[n] | (n ? 0x80 : 0)));
}

inline void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

// `beats` beats (half a second each) of `channels` melodic channels (at most
// 8) playing `chord_notes`-note chords (at most 4), one track.
inline Bytes arrangement(int beats, int channels = 8, int chord_notes = 4) {
    Bytes ev;
    const int programs[8] = {0, 24, 48, 56, 19, 33, 73, 88};
    for (int ch = 0; ch < channels; ++ch) {
        vlq(ev, 0);
        put(ev, {static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(programs[ch])});
    }
    const int chord[4] = {0, 4, 7, 11};
    for (int beat = 0; beat < beats; ++beat) {
        // The root rises two semitones every four beats, 48, 50, 52, 54, and returns to 48 at beat
        // 16.
        const int root = 48 + (beat / 4 % 4) * 2;
        for (int ch = 0; ch < channels; ++ch) {
            for (int k = 0; k < chord_notes; ++k) {
                vlq(ev, 0);
                put(ev, {static_cast<std::uint8_t>(0x90 | ch),
                                     static_cast<std::uint8_t>(root + chord[k] + ch % 3 * 12), 80});
            }
        }
        for (int drum : {36, 42}) {
            vlq(ev, 0);
            put(ev, {0x99, static_cast<std::uint8_t>(drum), 100});
        }
        for (int ch = 0; ch < channels; ++ch) {
            for (int k = 0; k < chord_notes; ++k) {
                // Only the first note-off carries the beat's length; the rest follow at the same
                // tick. With no channels or no chord notes, time would never advance.
                vlq(ev, ch == 0 && k == 0 ? 480 : 0);
                put(ev, {static_cast<std::uint8_t>(0x80 | ch),
                                     static_cast<std::uint8_t>(root + chord[k] + ch % 3 * 12), 0});
            }
        }
    }
    vlq(ev, 0);
    put(ev, {0xFF, 0x2F, 0x00});
    // The division bytes 0x01 0xE0 are 480, matching the delta above.
    Bytes file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const auto size = static_cast<std::uint32_t>(ev.size());
    for (int i = 3; i >= 0; --i) file.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    file.insert(file.end(), ev.begin(), ev.end());
    return file;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavrosen::bench
