/*
 * Works out the timing of a Standard MIDI File without playing it, and takes such a file out of
 * its RIFF wrapper. One scan over the header and the tracks yields the time division, the latest
 * tick and the tempo changes of the tracks in a single list. Both the length and the tempo map
 * start from that scan and sort the changes by tick, because a change in one track holds for the
 * whole file. The length turns ticks into seconds, the map turns seconds back into ticks, and the
 * two have to use the same order and the same starting tempo to agree.
 */
#include "audio/decode/midi_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavrosen::audio {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a first byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// RIFF stores its chunk sizes with the low byte first, unlike the numbers in a MIDI file.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

struct TempoChange {
    std::uint64_t tick;
    std::uint32_t usec_per_quarter;
};

// A reader over one track chunk; every failure makes the length unknown.
class TrackReader {
public:
    TrackReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool at_end() const { return pos_ >= size_; }

    bool byte(std::uint8_t& out) {
        if (pos_ >= size_) return false;
        out = data_[pos_++];
        return true;
    }

    // Variable-length quantity of at most four bytes.
    bool vlq(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            // Seven bits from each byte, high part first: 0x81 0x48 gives 1, then 1 * 128 + 72 =
            // 200.
            out = (out << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        // The fourth byte still announced another one.
        return false;
    }

    bool skip(std::uint64_t n) {
        // pos_ stays within size_, so the subtraction cannot wrap, while pos_ + n could.
        if (n > size_ - pos_) return false;
        pos_ += n;
        return true;
    }

    const std::uint8_t* here() const { return data_ + pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Walks one track; raises end_tick to the latest event start and collects
// Set Tempo events. False when the track is malformed.
bool scan_track(TrackReader reader, std::uint64_t& end_tick, std::vector<TempoChange>& tempos) {
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    while (!reader.at_end()) {
        std::uint32_t delta = 0;
        if (!reader.vlq(delta)) return false;
        if (tick > UINT64_MAX - delta) return false;
        tick += delta;
        // Raised for every event, End of Track included, so silence written before the end of a
        // track counts towards the length.
        end_tick = std::max(end_tick, tick);

        std::uint8_t status = 0;
        if (!reader.byte(status)) return false;
        std::uint64_t data_left = 0;
        // A byte below 0x80 is data, not a status: the event repeats the last channel status.
        // After 0x90, the bytes 0x3C 0x40 are another note; 0x3C has been read here and 0x40 is
        // left to skip.
        if (status < 0x80) {
            if (running == 0) return false;
            // The byte just read was the first data byte.
            const bool one_byte = running >= 0xC0 && running <= 0xDF;
            data_left = one_byte ? 0 : 1;
            if (!reader.skip(data_left)) return false;
            continue;
        }
        if (status < 0xF0) {
            running = status;
            // Program change and channel pressure carry one data byte, the other channel messages
            // two.
            data_left = (status >= 0xC0 && status <= 0xDF) ? 1 : 2;
            if (!reader.skip(data_left)) return false;
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            std::uint32_t size = 0;
            if (!reader.vlq(size) || !reader.skip(size)) return false;
            continue;
        }
        if (status == 0xFF) {
            std::uint8_t type = 0;
            std::uint32_t size = 0;
            if (!reader.byte(type) || !reader.vlq(size)) return false;
            // Taken before the skip, which moves past the payload; the bytes are read after the
            // skip has shown that they are there.
            const std::uint8_t* payload = reader.here();
            if (!reader.skip(size)) return false;
            // The payload is microseconds per quarter note: 0x07 0xA1 0x20 is 500000, or 120 beats
            // a minute.
            if (type == 0x51 && size == 3) {
                const std::uint32_t tempo =
                    (std::uint32_t{payload[0]} << 16) | (std::uint32_t{payload[1]} << 8) | payload[2];
                // A zero tempo would give ticks no duration and make tick_at divide by zero, so
                // the tempo before it stays in force.
                if (tempo != 0) tempos.push_back({tick, tempo});
            }
            // Bytes after End of Track are ignored. A track that runs out without one is accepted
            // too.
            if (type == 0x2F) break;
            continue;
        }
        if (status == 0xF1 || status == 0xF3) data_left = 1;
        else if (status == 0xF2) data_left = 2;
        if (!reader.skip(data_left)) return false;
    }
    return true;
}

double seconds_at_tick(std::uint64_t end_tick, std::uint16_t division, std::vector<TempoChange> tempos) {
    // Ties on a tick are broken by value, so the result does not depend on the order of the
    // tracks; the largest value, the slowest tempo, comes last and holds.
    std::sort(tempos.begin(), tempos.end(), [](const TempoChange& a, const TempoChange& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.usec_per_quarter < b.usec_per_quarter;
    });
    const double per_tick_scale = 1.0 / (static_cast<double>(division) * 1000000.0);
    double seconds = 0.0;
    std::uint64_t prev_tick = 0;
    double tempo = 500000.0;
    for (const TempoChange& change : tempos) {
        if (change.tick > end_tick) break;
        // With division 480, an end at tick 1920 and a change to 250000 at tick 960, the first
        // half lasts 960 * 500000 / 480000000 = 1.0 s and the second 0.5 s.
        seconds += static_cast<double>(change.tick - prev_tick) * tempo * per_tick_scale;
        prev_tick = change.tick;
        tempo = change.usec_per_quarter;
    }
    seconds += static_cast<double>(end_tick - prev_tick) * tempo * per_tick_scale;
    return seconds;
}

}  // namespace

namespace {

// The header and every track: the file's end tick and its tempo changes.
bool scan_file(std::span<const std::uint8_t> smf, std::uint16_t& division, std::uint64_t& end_tick,
               std::vector<TempoChange>& tempos) {
    const std::uint8_t* d = smf.data();
    const std::size_t size = smf.size();
    // The fixed header fields reach up to byte 13, so at least 14 bytes are needed.
    if (size <= 13 || std::memcmp(d, "MThd", 4) != 0) return false;
    const std::uint32_t header_len = be32(d + 4);
    if (header_len < 6 || header_len > size - 8) return false;
    const std::uint16_t track_count = be16(d + 10);
    division = be16(d + 12);
    if (division == 0) return false;

    end_tick = 0;
    // A header longer than six bytes is accepted, and its extra bytes are stepped over here.
    std::size_t pos = 8 + std::size_t{header_len};
    for (std::uint16_t t = 0; t < track_count; ++t) {
        // pos is at most size on each turn, so the subtractions cannot wrap.
        if (size - pos < 8 || std::memcmp(d + pos, "MTrk", 4) != 0) return false;
        const std::uint32_t len = be32(d + pos + 4);
        if (len > size - pos - 8) return false;
        if (!scan_track(TrackReader(d + pos + 8, len), end_tick, tempos)) return false;
        pos += 8 + std::size_t{len};
    }
    return true;
}

}  // namespace

std::uint64_t midi_length_frames(std::span<const std::uint8_t> smf) {
    std::uint16_t division = 0;
    std::uint64_t end_tick = 0;
    std::vector<TempoChange> tempos;
    if (!scan_file(smf, division, end_tick, tempos)) return 0;

    double seconds = 0.0;
    // The high bit marks SMPTE timing, where the high byte is the negated frame rate and tempo
    // plays no part: 0xE728 is 25 frames a second of 40 ticks each, so 1000 ticks a second.
    if (division & 0x8000) {
        const int fps = -static_cast<int>(static_cast<std::int8_t>(division >> 8));
        const int ticks_per_frame = division & 0xFF;
        if (ticks_per_frame == 0 || fps <= 0) return 0;
        seconds = static_cast<double>(end_tick) / (static_cast<double>(fps) * ticks_per_frame);
    } else {
        seconds = seconds_at_tick(end_tick, division, std::move(tempos));
    }
    const double frames = std::floor(seconds * kMidiSampleRate) + static_cast<double>(kMidiTailFrames);
    // Written as a negation so that NaN fails as well; 2^64 and above would not fit the result.
    if (!(frames > 0.0) || frames >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(frames);
}

std::optional<MidiTempoMap> midi_tempo_map(std::span<const std::uint8_t> smf) {
    MidiTempoMap map;
    std::uint64_t end_tick = 0;
    std::vector<TempoChange> tempos;
    // SMPTE files are refused because tick_at takes the division as ticks per quarter note.
    if (!scan_file(smf, map.division, end_tick, tempos) || (map.division & 0x8000) != 0) return std::nullopt;
    map.end_tick = end_tick;
    // Same order as in seconds_at_tick, so that both let the same change win on a shared tick.
    std::sort(tempos.begin(), tempos.end(), [](const TempoChange& a, const TempoChange& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.usec_per_quarter < b.usec_per_quarter;
    });
    map.changes.reserve(tempos.size());
    for (const TempoChange& change : tempos) map.changes.emplace_back(change.tick, change.usec_per_quarter);
    return map;
}

std::uint64_t MidiTempoMap::tick_at(double seconds) const {
    if (!(seconds > 0.0) || division == 0) return 0;
    const double usec_per_tick_scale = 1.0 / static_cast<double>(division);
    double at = 0.0;  // seconds at prev_tick
    std::uint64_t prev_tick = 0;
    double tempo = 500000.0;
    for (const auto& [tick, usec] : changes) {
        // With division 480 and a change to 250000 at tick 960, 1.25 s first uses up 1.0 s to
        // reach tick 960; the remaining 0.25 s at 250000 / 480 microseconds a tick adds 480,
        // giving tick 1440.
        const double stretch = static_cast<double>(tick - prev_tick) * tempo * usec_per_tick_scale / 1e6;
        if (at + stretch > seconds) break;
        at += stretch;
        prev_tick = tick;
        tempo = usec;
    }
    const double ticks = static_cast<double>(prev_tick) + (seconds - at) * 1e6 / (tempo * usec_per_tick_scale);
    // The cap keeps the cast within range. The result may lie beyond end_tick, so a caller that
    // needs a tick inside the file has to clamp it.
    return ticks >= 9.0e18 ? static_cast<std::uint64_t>(9.0e18) : static_cast<std::uint64_t>(ticks);
}

std::optional<std::vector<std::uint8_t>> unwrap_rmi(std::span<const std::uint8_t> rmi) {
    const std::uint8_t* d = rmi.data();
    const std::size_t size = rmi.size();
    // 12 bytes of RIFF header and the 8 of one chunk header are the least that can be walked.
    if (size < 20 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "RMID", 4) != 0) return std::nullopt;
    std::size_t pos = 12;
    while (size - pos >= 8) {
        const std::uint32_t len = le32(d + pos + 4);
        if (len > size - pos - 8) return std::nullopt;
        // Tested before the padding, so a data chunk of odd length at the very end is accepted
        // without its pad byte.
        if (std::memcmp(d + pos, "data", 4) == 0 && len > 0) {
            return std::vector<std::uint8_t>(d + pos + 8, d + pos + 8 + len);
        }
        // RIFF chunks start on even offsets: a chunk of 5 bytes takes 8 + 6 = 14.
        const std::size_t padded = std::size_t{len} + (len & 1);
        if (padded > size - pos - 8) break;
        pos += 8 + padded;
    }
    return std::nullopt;
}

}  // namespace tavrosen::audio
