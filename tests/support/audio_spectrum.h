#pragma once

#include <cstddef>
#include <vector>

namespace tavrosen::test {

// Magnitudes of one channel of interleaved frames (stride floats apart), in
// dB of the amplitude of a sine centred on the bin: the largest power of two
// of frames, a 7-term Blackman-Harris window (its sidelobes lie 180 dB down,
// below anything a float signal holds).
std::vector<double> spectrum_db(const float* samples, std::size_t frames, std::size_t stride = 1);

// Power per bin (as a fraction of full scale squared) of a signal periodic
// over frames, a power of two, taken without a window: any whole period
// gives the same spectrum wherever it starts.
std::vector<double> periodic_power(const float* samples, std::size_t frames, std::size_t stride = 1);

struct ToneAnalysis {
    double level_db = -300.0;       // the tone's amplitude, all its bins' power
    double worst_spur_db = -300.0;  // highest other bin, relative to the tone
    double spur_hz = 0.0;
};
// A tone of tone_hz in a signal at rate_hz: its level and the highest bin
// away from it (and from DC) up to max_hz.
ToneAnalysis analyse_tone(const float* samples, std::size_t frames, std::size_t stride, double rate_hz,
                          double tone_hz, double max_hz = 1e12);

}  // namespace tavrosen::test
