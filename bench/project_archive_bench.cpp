// Project archives on a show-sized project (40 x 10 MB WAV, half sine and
// half noise; 20 x 5 MB MP3; 2000 small JSON files in nested folders),
// against the references measured in the same run on the same files:
//  - export against `zip -q -r -6` of the same folder: "export_ratio_to_zip"
//    is our wall time over zip's (bar 1.0, goal 0.5), "size_ratio_to_zip"
//    our archive's size over zip's (within 3 %);
//  - import of our archive against `unzip -q` of it: "import_ratio_to_unzip"
//    (bar 1.2). Our import also syncs what it wrote before publishing it;
//    unzip does not.
// The project is made once with sox and ffmpeg and kept in the temporary
// folder (vexor-archive-bench-project) for later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/project_archive.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pa = tavrosen::net::project_archive;
using Clock = std::chrono::steady_clock;

// Runs a program (found on PATH, in the folder when one is given); true
// when it exits 0 within ten minutes.
bool run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    tavrosen::test::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.empty() ? "." : cwd.string()};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    const auto ran = tavrosen::test::run_child(spec, std::chrono::minutes(10));
    return ran.exit && ran.exit->exit_code() == 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool make_project(const fs::path& folder) {
    fs::create_directories(folder / "media/wav");
    fs::create_directories(folder / "media/mp3");
    // 10 MB of 44.1 kHz 16-bit stereo is 59.44 s.
    for (int i = 0; i < 40; ++i) {
        const fs::path wav = folder / fmt::format("media/wav/take-{:02}.wav", i);
        const std::vector<std::string> source =
            i % 2 == 0 ? std::vector<std::string>{"sine", std::to_string(220 + 20 * i)}
                       : std::vector<std::string>{"whitenoise", "vol", "0.7"};
        std::vector<std::string> argv = {"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.string(),
                                         "synth", "59.44"};
        argv.insert(argv.end(), source.begin(), source.end());
        if (!run(argv)) return false;
    }
    // 5 MB at 320 kbit/s is 125 s of programme-like stereo: two tones per
    // channel under pink noise of its own, so the encoder spends its bits
    // as on music (a mono-like signal would leave padding that deflates).
    for (int i = 0; i < 20; ++i) {
        const fs::path mp3 = folder / fmt::format("media/mp3/song-{:02}.mp3", i);
        const int f = 200 + 37 * i;
        const std::string tones = fmt::format(
            "aevalsrc=exprs=0.25*sin(2*PI*{}*t)+0.1*sin(2*PI*{}*t)|0.25*sin(2*PI*{}*t)+0.1*sin(2*PI*{}*t):"
            "s=44100:d=125",
            f, 6 * f + 55, f * 3 / 2, 4 * f + 110);
        const std::string left = fmt::format("anoisesrc=color=pink:amplitude=0.3:r=44100:d=125:seed={}", 2 * i + 1);
        const std::string right = fmt::format("anoisesrc=color=pink:amplitude=0.3:r=44100:d=125:seed={}", 2 * i + 2);
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tones, "-f", "lavfi", "-i", left,
                  "-f", "lavfi", "-i", right, "-filter_complex",
                  "[1][2]join=inputs=2:channel_layout=stereo[n];[0][n]amix=inputs=2:normalize=0", "-c:a",
                  "libmp3lame", "-b:a", "320k", mp3.string()})) {
            return false;
        }
    }
    for (int i = 0; i < 2000; ++i) {
        const fs::path json = folder / fmt::format("cues/act-{}/scene-{:02}/cue-{:04}.json", i % 5, i % 40, i);
        fs::create_directories(json.parent_path());
        std::ofstream(json) << fmt::format(
            R"({{"uuid":"cue-{0}","type":"audio","name":"Cue {0}","mediaPath":"media/wav/take-{1:02}.wav",)"
            R"("volume":0.{2},"fadeIn":{3},"fadeOut":{4},"notes":"scene {5} of act {6}"}})",
            i, i % 40, i % 10, i % 7, i % 11, i % 40, i % 5);
    }
    std::ofstream(folder / "show.vexor")
        << R"({"name":"Bench Show","items":[{"uuid":"a","type":"audio","name":"A"}]})";
    std::ofstream(folder / ".complete") << "ok";
    return true;
}

const fs::path& project_folder() {
    static const fs::path folder = [] {
        const fs::path f = fs::temp_directory_path() / "vexor-archive-bench-project";
        if (fs::exists(f / ".complete")) return f;
        std::error_code ec;
        fs::remove_all(f, ec);
        return make_project(f) ? f : fs::path();
    }();
    return folder;
}

void BM_ArchiveAgainstZipAndUnzip(benchmark::State& state) {
    const fs::path& project = project_folder();
    if (project.empty()) {
        state.SkipWithError("could not make the project with sox and ffmpeg");
        return;
    }
    const tavrosen::test::TempDir work;
    double export_s = 0, zip_s = 0, import_s = 0, unzip_s = 0;
    double our_size = 0, zip_size = 0;
    for (auto _ : state) {
        const fs::path ours = work.path() / "ours.vexorpack";
        const fs::path theirs = work.path() / "theirs.zip";
        std::error_code ec;
        fs::remove(ours, ec);
        fs::remove(theirs, ec);
        fs::remove_all(work.path() / "imported", ec);
        fs::remove_all(work.path() / "unzipped", ec);

        auto t = Clock::now();
        const auto exported = pa::export_project(project, project / "show.vexor", ours, {});
        const double e = seconds_since(t);
        t = Clock::now();
        const bool zipped = run({"zip", "-q", "-r", "-6", theirs.string(), "."}, project);
        const double z = seconds_since(t);

        t = Clock::now();
        const auto imported = pa::import_project(ours, ours, work.path() / "imported");
        const double i = seconds_since(t);
        t = Clock::now();
        const bool unzipped = run({"unzip", "-q", ours.string(), "-d", (work.path() / "unzipped").string()});
        const double u = seconds_since(t);
        if (!exported.ok || !zipped || !imported.ok || !unzipped) {
            state.SkipWithError(("archive or reference failed: " + exported.error + imported.error).c_str());
            return;
        }
        export_s += e;
        zip_s += z;
        import_s += i;
        unzip_s += u;
        our_size = static_cast<double>(fs::file_size(ours));
        zip_size = static_cast<double>(fs::file_size(theirs));
        state.SetIterationTime(e + i);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["export_s"] = export_s / n;
    state.counters["zip_s"] = zip_s / n;
    state.counters["export_ratio_to_zip"] = export_s / zip_s;
    state.counters["import_s"] = import_s / n;
    state.counters["unzip_s"] = unzip_s / n;
    state.counters["import_ratio_to_unzip"] = import_s / unzip_s;
    state.counters["archive_mib"] = our_size / (1 << 20);
    state.counters["zip_mib"] = zip_size / (1 << 20);
    state.counters["size_ratio_to_zip"] = our_size / zip_size;
}
BENCHMARK(BM_ArchiveAgainstZipAndUnzip)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
