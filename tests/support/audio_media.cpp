/*
 * Makes test media by running the ffmpeg program, decodes files with it for reference samples, and
 * builds a small MIDI file in memory. The helpers that write files assemble an argument list and
 * pass it through run_ffmpeg to run, which waits for the program to end. Failure comes back as an
 * empty path or an empty vector, so callers must check before use.
 */
#include "support/audio_media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

extern char** environ;

namespace tavrosen::test {

namespace {

bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer into argv's strings, which must stay unchanged until the spawn. No shell
    // is involved, so spaces and characters such as '|' need no quoting.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; it is repeated so that the child is still reaped and its
    // status read.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    // An end by a signal counts as failure, as does a non-zero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string number(double v) {
    std::ostringstream s;
    // 17 significant digits bring a double back exactly when it is parsed again.
    s.precision(17);
    s << v;
    return s.str();
}

}  // namespace

bool have_ffmpeg_cli() {
    // The program is run once, on the first call; later calls return the stored answer.
    static const bool available = run({"ffmpeg", "-nostdin", "-v", "quiet", "-version"});
    return available;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
    // Existing output is overwritten without a question, which nobody could answer with stdin at
    // /dev/null.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::filesystem::path make_khz_tone(const std::filesystem::path& dir, double seconds) {
    ToneSpec params;
    params.seconds = seconds;
    params.frequency_hz = 1000.0;
    params.amplitude = 0.5;
    return make_tone(dir, "tone.wav", params);
}

double tone_sample(const ToneSpec& params, std::uint64_t frame, std::uint32_t channel) {
    const double t = static_cast<double>(frame) / params.sample_rate;
    // Must stay the same formula as the expression in make_tone, so that a test can compute what a
    // generated file should hold. Channel c carries (c + 1) times the base frequency: with 1000
    // Hz, channel 1 has 2000 Hz.
    return params.amplitude * std::sin(2.0 * std::numbers::pi * params.frequency_hz * (channel + 1) * t);
}

std::filesystem::path make_tone(const std::filesystem::path& dir, const std::string& name, const ToneSpec& params) {
    std::string exprs;
    for (std::uint32_t c = 0; c < params.channels; ++c) {
        if (c > 0) exprs += '|';
        // Two channels at 440 Hz and amplitude 0.5 give "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*880*t)",
        // one expression per channel.
        exprs += number(params.amplitude) + "*sin(2*PI*" + number(params.frequency_hz * (c + 1)) + "*t)";
    }
    const std::string source = "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(params.sample_rate) +
                               ":d=" + number(params.seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", source};
    // ffmpeg applies options to the file that follows them, so these must stand between the input
    // and the output path.
    args.insert(args.end(), params.output_args.begin(), params.output_args.end());
    const std::filesystem::path out = dir / name;
    args.push_back(out.string());
    return run_ffmpeg(args) ? out : std::filesystem::path{};
}

std::filesystem::path make_video_only(const std::filesystem::path& dir, const std::string& name, double seconds) {
    const std::filesystem::path out = dir / name;
    const bool ok = run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + number(seconds), "-an",
                                "-c:v", "mpeg4", out.string()});
    return ok ? out : std::filesystem::path{};
}

std::filesystem::path make_with_cover_art(const std::filesystem::path& dir, const std::string& name,
                                          const std::filesystem::path& source) {
    const std::filesystem::path cover = dir / (name + ".cover.png");
    if (!run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", cover.string()})) return {};
    const std::filesystem::path out = dir / name;
    // Takes only the audio from the source, copied without re-encoding, and marks the picture
    // stream as attached so that it counts as cover art and not as video.
    const bool ok = run_ffmpeg({"-i", source.string(), "-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:a",
                                "copy", "-c:v", "png", "-disposition:v:0", "attached_pic", out.string()});
    std::error_code ec;
    // The error code version does not throw, so a failed removal of the temporary picture leaves
    // the result unchanged.
    std::filesystem::remove(cover, ec);
    return ok ? out : std::filesystem::path{};
}

std::vector<float> ffmpeg_decode(const std::filesystem::path& file, std::uint32_t channels, std::uint32_t sample_rate,
                                 const std::vector<std::string>& input_args) {
    const std::filesystem::path raw = file.string() + ".reference.f32";
    std::vector<float> samples;
    // These come before "-i" so that they act on the input, for example to force its format.
    std::vector<std::string> args = input_args;
    for (const std::string& a : {std::string("-i"), file.string(), std::string("-f"), std::string("f32le"),
                                 std::string("-ac"), std::to_string(channels), std::string("-ar"),
                                 std::to_string(sample_rate), raw.string()})
        args.push_back(a);
    if (run_ffmpeg(args)) {
        std::ifstream in(raw, std::ios::binary);
        in.seekg(0, std::ios::end);
        // The raw file has no header, so its size gives the sample count over all channels: 384000
        // bytes are 96000 floats, one second of stereo at 48000 Hz.
        samples.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    }
    std::error_code ec;
    std::filesystem::remove(raw, ec);
    return samples;
}

std::vector<std::uint8_t> midi_chords(int seconds) {
    std::vector<std::uint8_t> ev = {0x00, 0xC0, 0x00};
    for (int i = 0; i < seconds; ++i) {
        // The root cycles through keys 60 to 64, and each chord adds the note four semitones
        // above.
        const auto key = static_cast<std::uint8_t>(60 + i % 5);
        ev.insert(ev.end(), {0x00, 0x90, key, 80, 0x00, 0x90, static_cast<std::uint8_t>(key + 4), 80});
        // The delta time 0x87 0x40 is 7 × 128 + 64 = 960 ticks. At 480 ticks per quarter note and
        // MIDI's default 120 beats a minute, each chord lasts one second.
        ev.insert(ev.end(), {0x87, 0x40, 0x80, key, 0, 0x00, 0x80, static_cast<std::uint8_t>(key + 4), 0});
    }
    ev.insert(ev.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    // The track length is big-endian and includes the end-of-track event, so it is written after
    // all events are in: one second gives 3 + 8 + 9 + 4 = 24 bytes.
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(ev.size() >> shift));
    file.insert(file.end(), ev.begin(), ev.end());
    return file;
}

}  // namespace tavrosen::test
