// Waveform and loudness analysis of a 10-minute stereo MP3 (1000 buckets,
// integrated loudness and true peak) against the reference measured in the
// same run on the same file: `ffmpeg -i FILE -af ebur128=peak=true -f null -`.
// "ratio_to_ffmpeg" is our wall time over the reference's: at most 1.0 is
// the target.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "meta/waveform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program with its output discarded; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ten minutes of programme-like material: pink noise under two tones that
// swell and fade, 44100 Hz stereo, 192 kbit/s. Removed at exit.
class ProgrammeFile {
public:
    ProgrammeFile() {
        char pattern[] = "/tmp/vexor-waveform-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        const fs::path file = dir_ / "programme.mp3";
        const std::string tones =
            "aevalsrc=exprs=0.3*sin(2*PI*220*t)*(0.5+0.5*sin(2*PI*0.05*t))|"
            "0.3*sin(2*PI*330*t)*(0.5+0.5*cos(2*PI*0.07*t)):s=44100:d=600";
        if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tones, "-f", "lavfi", "-i",
                 "anoisesrc=color=pink:amplitude=0.2:r=44100:d=600", "-filter_complex",
                 "[1]aformat=channel_layouts=stereo[n];[0][n]amix=inputs=2:normalize=0", "-c:a", "libmp3lame",
                 "-b:a", "192k", file.string()})) {
            file_ = file;
        }
    }
    ~ProgrammeFile() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const fs::path& file() const { return file_; }

private:
    fs::path dir_;
    fs::path file_;
};

const fs::path& ten_minute_mp3() {
    static const ProgrammeFile programme;
    return programme.file();
}

void BM_AnalysisVsFfmpegEbur128(benchmark::State& state) {
    const fs::path& file = ten_minute_mp3();
    if (file.empty()) {
        state.SkipWithError("could not make the test file with the ffmpeg program");
        return;
    }
    double ours = 0.0;
    double reference = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const tavrosen::meta::Waveform w = tavrosen::meta::compute_waveform(file, 1000);
        const auto t1 = Clock::now();
        const bool ok = run({"ffmpeg", "-i", file.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
        const auto t2 = Clock::now();
        if (!w.ok || !w.integrated_lufs || !w.true_peak_dbtp || !ok) {
            state.SkipWithError("analysis or reference failed");
            return;
        }
        const double ours_s = std::chrono::duration<double>(t1 - t0).count();
        ours += ours_s;
        reference += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(ours_s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["analysis_s"] = ours / n;
    state.counters["ffmpeg_ebur128_s"] = reference / n;
    state.counters["ratio_to_ffmpeg"] = ours / reference;
}
BENCHMARK(BM_AnalysisVsFfmpegEbur128)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
