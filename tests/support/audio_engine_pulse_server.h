#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrosen::test {

// A private PulseAudio daemon with null sinks ("vexor_a", "vexor_b" unless
// told others; the first is the default), run under its own HOME, with an
// ALSA configuration there naming the sinks as PCMs of the same names.
// While it lives, HOME and PULSE_SERVER of this process point at it, so
// PortAudio's ALSA host lists the sinks. Each sink keeps a silent 20 ms
// stream, as a real sink always has one: without it a null sink renders 2 s
// ahead, and a stream that reconnects after an xrun waits until those have
// played out.
class PulseServer {
public:
    // Empty when the machine has no pulseaudio program (the test then skips).
    static std::string missing_reason();

    explicit PulseServer(std::vector<std::string> sinks = {"vexor_a", "vexor_b"});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& home() const { return home_; }

    // Records the monitor of a sink (interleaved float stereo at 48000 Hz)
    // for the given time, returning the samples. Any thread.
    std::vector<float> record_monitor(const std::string& sink, double seconds);
    // Starts parecord on the sink's monitor (interleaved float stereo at
    // 48000 Hz, the latency asked of it in ms): the read end of its output,
    // -1 when it did not start; pid is its process, which the caller ends.
    int open_monitor(const std::string& sink, int latency_ms, pid_t& pid);
    // Suspends a sink (its streams stop being asked for audio) or resumes it.
    bool suspend_sink(const std::string& sink, bool suspended);
    // The latency the sink renders ahead by, as the daemon configured it
    // for its streams, in ms; negative when the daemon did not say.
    double configured_latency_ms(const std::string& sink);

private:
    std::filesystem::path home_;
    std::string socket_;
    std::string old_home_;
    bool had_home_ = false;
    pid_t daemon_ = -1;
    std::vector<pid_t> keepalive_;  // the sinks' silent streams
    bool ok_ = false;
    std::string error_;
};

// Strongest frequency of one channel between low_hz and high_hz (0.5 Hz steps).
double dominant_frequency(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                          double sample_rate, double low_hz, double high_hz);
// Largest magnitude of one channel.
double channel_peak(const std::vector<float>& interleaved, unsigned channels, unsigned channel);
// RMS of one channel.
double channel_rms(const std::vector<float>& interleaved, unsigned channels, unsigned channel);

}  // namespace tavrosen::test
