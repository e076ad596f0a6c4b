// Project archives on a show-sized project (40 x 10 MB WAV, half sine and
// half noise; 20 x 5 MB MP3; 2000 small JSON files in nested folders),
// against the references measured in the same run on the same files:
//  - export against `zip -q -r -6` of the same folder: "export_ratio_to_zip"
//    is our wall time over zip's (bar 1.0, goal 0.5), "size_ratio_to_zip"
//    our archive's size over zip's (within 3 %);
//  - import of our archive against `unzip -q` of it: "import_ratio_to_unzip"
//    (bar 1.2). Our import also syncs what it wrote before publishing it;
//    unzip does not.
//  - the meters push during an export: a loopback WebSocket client of a
//    control server in this process (null audio backend, 30 Hz pushes)
//    notes when each "meters" frame arrives. "meters_gap_ms_max" is the
//    largest gap between consecutive frames while an export runs on the bench's
//    thread (bar 50 ms); "quiet_gap_ms_max" the same client's largest gap
//    over as long a stretch with no export, the in-run reference; and
//    "gap_ratio_to_quiet" the one over the other. The reference is the same
//    pump, socket and client, so the ratio shows what the export adds; a
//    thread sleeping the period would leave out the pump and the socket.
// The project is made once with sox and ffmpeg and kept in the temporary
// folder (vexor-archive-bench-project) for later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/archive/project_archive.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_test_client.h"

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

const fs::path& project_or_skip(benchmark::State& state) {
    const fs::path& project = project_folder();
    if (project.empty()) state.SkipWithError("could not make the project with sox and ffmpeg");
    return project;
}

void BM_ArchiveAgainstZipAndUnzip(benchmark::State& state) {
    const fs::path& project = project_or_skip(state);
    if (project.empty()) return;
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
        if (!exported.ok() || !zipped || !imported.ok() || !unzipped) {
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

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A control server with one WebSocket client whose reader thread stamps
// every "meters" frame as it arrives.
class MetersWatch {
public:
    explicit MetersWatch(const fs::path& project_file) {
        tavrosen::net::ControlServerConfig config;
        config.port = 0;
        config.access_token = kToken;
        project_.set_project_file_path(project_file);
        server_ = std::make_unique<tavrosen::net::ControlServer>(engine_, project_, config);
        if (!server_->start()) return;
        ws_ = std::make_unique<tavrosen::test::WsClient>(server_->listening_port(), "/ws",
                                                         tavrosen::test::Headers{{"Authorization",
                                                                                  std::string("Bearer ") + kToken}});
        if (!ws_->open()) return;
        reader_ = std::thread([this] { read(); });
        ok_ = true;
    }
    ~MetersWatch() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    MetersWatch(const MetersWatch&) = delete;
    MetersWatch& operator=(const MetersWatch&) = delete;

    bool ok() const { return ok_; }

    // Largest gap between consecutive frames that overlaps [from, to]; a
    // stall across either edge counts in full.
    double largest_gap_ms(Clock::time_point from, Clock::time_point to) {
        const std::lock_guard lock(mutex_);
        double gap = 0;
        for (std::size_t i = 1; i < arrivals_.size(); ++i) {
            if (arrivals_[i] <= from || arrivals_[i - 1] >= to) continue;
            gap = std::max(gap, std::chrono::duration<double, std::milli>(arrivals_[i] - arrivals_[i - 1]).count());
        }
        return gap;
    }

private:
    void read() {
        while (!stop_) {
            tavrosen::test::WsFrame frame;
            try {
                frame = ws_->read_frame(std::chrono::milliseconds(200));
            } catch (const std::runtime_error&) {
                continue;  // a timeout; the connection ending shows as no frames
            }
            const auto now = Clock::now();
            if (frame.opcode == 9) ws_->send_pong(frame.payload);
            if (frame.opcode != 1 || frame.payload.find(R"("type":"meters")") == std::string::npos) continue;
            const std::lock_guard lock(mutex_);
            arrivals_.push_back(now);
        }
    }

    tavrosen::audio::AudioEngine engine_;
    tavrosen::core::ProjectState project_{engine_};
    std::unique_ptr<tavrosen::net::ControlServer> server_;
    std::unique_ptr<tavrosen::test::WsClient> ws_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<Clock::time_point> arrivals_;
};

void BM_MetersGapDuringExport(benchmark::State& state) {
    const fs::path& project = project_or_skip(state);
    if (project.empty()) return;
    const tavrosen::test::TempDir work;
    MetersWatch watch(project / "show.vexor");
    if (!watch.ok()) {
        state.SkipWithError("the control server or its WebSocket client did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the opening snapshot
    double export_gap = 0, quiet_gap = 0;
    for (auto _ : state) {
        const fs::path ours = work.path() / "ours.vexorpack";
        std::error_code ec;
        fs::remove(ours, ec);
        const auto start = Clock::now();
        const auto exported = pa::export_project(project, project / "show.vexor", ours, {});
        const auto end = Clock::now();
        if (!exported.ok()) {
            state.SkipWithError(("export failed: " + exported.error).c_str());
            return;
        }
        // The quiet stretch starts once the export's last frame is in.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto quiet_start = Clock::now();
        std::this_thread::sleep_for(end - start);
        const auto quiet_end = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the frame that closes the stretch
        export_gap = std::max(export_gap, watch.largest_gap_ms(start, end));
        quiet_gap = std::max(quiet_gap, watch.largest_gap_ms(quiet_start, quiet_end));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["meters_gap_ms_max"] = export_gap;
    state.counters["quiet_gap_ms_max"] = quiet_gap;
    state.counters["gap_ratio_to_quiet"] = quiet_gap > 0 ? export_gap / quiet_gap : 0;
}
BENCHMARK(BM_MetersGapDuringExport)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
