// Cost of one render block and the latency from a play call to sound.
//
// Render: render_one_block with N stereo cues (64, 256, 1024) on default
// routing, with the true-peak and loudness meters on ("tp_lufs" 1, the
// server's default "LUFS" meter mode) or only the peak and RMS meters every
// stage always has (0), written into a running simulated device. Reference:
// the block period (256 frames at 48 kHz, 5.333 ms); "x_period" is the
// fraction of it one block takes. The same N cues loaded but stopped give
// "stopped_vs_playing", the per-cue cost of a stopped cue against a playing
// one (each less the empty engine's block). Read-ahead is refilled between
// blocks, untimed, as the decode thread does. "followers" 2: two more
// devices open, each playing the main mix through its clock adapter, so the
// block is written to three rings (each follower resamples in its own
// callback: see the clock adapter's row). Against an earlier commit: this
// file built in that commit's tree, the two programs run in turns.
//
// Clock adapter: what a follower's callback spends on its clock path per
// block of 256 stereo frames (rate estimate, controller, ratio slew and the
// resampler), against the fill-only controller it replaced (the ring's fill
// turned into a ratio at each callback, the same resampler), timed in
// alternation in the same run; "x_fill_only" is the ratio.
//
// Latency: play call to the first non-silent frame the simulated device
// plays, with the engine running; "x_bound" is the latency over its bound
// of 2 blocks plus the device ring's target fill (at most 1 meets it).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/backend/null_backend.h"
#include "audio/engine/playback_item.h"
#include "audio/dsp/clock_adapter.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrosen::audio;
using Clock = std::chrono::steady_clock;

constexpr double kPeriodNs = 256.0 * 1e9 / 48000.0;

const fs::path& tone_file() {
    static const fs::path file = [] {
        const fs::path dir = fs::temp_directory_path() / ("vexor-engine-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path f = dir / "tone.wav";
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs="
                                "0.2*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=48000:d=20\" -c:a pcm_f32le '" +
                                f.string() + "'";
        if (std::system(cmd.c_str()) != 0) return fs::path{};
        return f;
    }();
    return file;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::unique_ptr<AudioEngine> make_engine(NullBackend** backend = nullptr) {
    std::vector<NullDeviceSpec> devices;
    std::string error;
    parse_null_devices("Bench Out;Follower A,ppm=100;Follower B,ppm=-100", devices, error);
    auto owned = std::make_unique<NullBackend>(std::move(devices), 1.0);
    if (backend != nullptr) *backend = owned.get();
    return std::make_unique<AudioEngine>(EngineConfig{}, std::move(owned));
}

// An engine with n cues on default routing and its device running; the
// engine's own threads stopped so the benchmark drives the blocks.
struct RenderRig {
    std::unique_ptr<AudioEngine> engine = make_engine();
    std::vector<std::shared_ptr<PlaybackItem>> items;

    RenderRig(int n, bool playing, bool all_meters = true, int followers = 0) {
        engine->set_true_peak_metering(all_meters);
        engine->set_loudness_metering(all_meters);
        engine->start();
        for (int f = 0; f < followers && f < 2; ++f) {
            const DeviceId follower = engine->open_device_matching(f == 0 ? "Follower A" : "Follower B", 2);
            const auto master = static_cast<std::uint32_t>(2 + 2 * f);
            engine->route_mixer_to_master(engine->main_mixer_id(), master, 0.0f, 0);
            engine->route_mixer_to_master(engine->main_mixer_id(), master + 1, 0.0f, 1);
            engine->assign_master_to_device(master, follower, 0);
            engine->assign_master_to_device(master + 1, follower, 1);
        }
        const DeviceId device = engine->master_destination(0)->device;
        for (int waited = 0; waited < 400; ++waited) {
            bool running = false;
            for (const auto& d : engine->enumerate_devices())
                running = running || (d.id == device.str() && d.runtime_state == "running");
            if (running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        engine->stop();
        for (int i = 0; i < n; ++i) {
            const CueId id = engine->load_cue_no_route(tone_file());
            auto item = engine->find_cue(id);
            item->set_loop(true, 0.0);
            items.push_back(item);
        }
        engine->ensure_default_routing();
        if (playing)
            for (auto& item : items) item->play();
    }
    // Refills read-ahead (untimed), then times one block.
    double block_ns() {
        for (auto& item : items) item->service_read_ahead(2);
        const auto topo = engine->snapshot_topology();
        const auto t0 = Clock::now();
        engine->render_one_block(*topo);
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
};

void BM_RenderBlock(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    raise_open_file_limit();
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the test tone");
        return;
    }
    const bool playing = state.range(1) != 0;
    const bool all_meters = state.range(2) != 0;
    const auto followers = static_cast<int>(state.range(3));
    RenderRig rig(static_cast<int>(state.range(0)), playing, all_meters, followers);
    double total = 0.0;
    for (auto _ : state) {
        const double ns = rig.block_ns();
        total += ns;
        state.SetIterationTime(ns * 1e-9);
    }
    state.counters["x_period"] = total / static_cast<double>(state.iterations()) / kPeriodNs;
    state.SetLabel(std::string(playing ? "playing" : "stopped") + (all_meters ? ", true peak and loudness on" : ", peak and RMS meters") +
                   (followers > 0 ? ", two followers" : ""));
}
BENCHMARK(BM_RenderBlock)
    ->ArgNames({"cues", "playing", "tp_lufs", "followers"})
    ->ArgsProduct({{64, 256, 1024}, {1, 0}, {1, 0}, {0}})
    ->ArgsProduct({{64, 256, 1024}, {1}, {1}, {2}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

void BM_StoppedVersusPlayingCue(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    raise_open_file_limit();
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the test tone");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    RenderRig empty(0, false), stopped(n, false), playing(n, true);
    double t_empty = 0, t_stopped = 0, t_playing = 0;
    for (auto _ : state) {
        t_empty += empty.block_ns();
        t_stopped += stopped.block_ns();
        t_playing += playing.block_ns();
    }
    const double per_stopped = (t_stopped - t_empty) / n;
    const double per_playing = (t_playing - t_empty) / n;
    state.counters["stopped_vs_playing"] = per_stopped / per_playing;
    state.counters["playing_x_period"] = t_playing / static_cast<double>(state.iterations()) / kPeriodNs;
}
BENCHMARK(BM_StoppedVersusPlayingCue)->Arg(256)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The controller followers had before: proportional and integral gain on
// the fill error over the capacity, its output smoothed per callback.
struct FillOnlyController {
    double capacity = 1536.0, target = 768.0, integral = 0.0, smoothed = 1.0;
    double update(double fill) {
        const double err = (fill - target) / capacity;
        integral = std::clamp(integral + 0.0001 * err, -0.005, 0.005);
        const double ratio = std::clamp(1.0 + 0.01 * err + integral, 0.995, 1.005);
        smoothed += 0.2 * (ratio - smoothed);
        return smoothed;
    }
};

void BM_ClockAdapterBlock(benchmark::State& state) {
    constexpr std::uint32_t kFrames = 256;
    std::vector<float> in(2 * 2 * kFrames, 0.25f), out(2 * kFrames);
    ClockAdapter before(2), now(2);
    FillOnlyController fill_only;
    DeviceClockController controller;
    controller.configure(1536, 256, 512);
    DeviceRateEstimator rate;
    rate.start(48000);
    std::int64_t t = 0;
    std::uint32_t fill = 760;
    double before_ns = 0.0, now_ns = 0.0;
    for (auto _ : state) {
        fill = fill == 760 ? 776 : 760;
        auto t0 = Clock::now();
        before.follow(ratio_to_ppm(fill_only.update(fill)));
        benchmark::DoNotOptimize(before.process(in.data(), kFrames + 2, out.data(), kFrames));
        auto t1 = Clock::now();
        before_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        t += 5333333;
        t0 = Clock::now();
        const bool wake = rate.observe(t, kFrames);
        const double ratio = controller.update(fill, rate.ns_per_frame() / 20833.3, wake, rate.wake_interval_s());
        now.slew(ratio_to_ppm(ratio));
        benchmark::DoNotOptimize(controller.take_fill_resync(false));
        benchmark::DoNotOptimize(now.process(in.data(), kFrames + 2, out.data(), kFrames));
        t1 = Clock::now();
        now_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ns_block"] = now_ns / n;
    state.counters["ns_block_fill_only"] = before_ns / n;
    state.counters["x_fill_only"] = now_ns / before_ns;
}
BENCHMARK(BM_ClockAdapterBlock)->Iterations(200000)->Unit(benchmark::kNanosecond);

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void BM_PlayToFirstSound(benchmark::State& state) {
    tavrosen::Logger::set_min_level(tavrosen::LogLevel::Warn);
    if (tone_file().empty()) {
        state.SkipWithError("ffmpeg could not make the test tone");
        return;
    }
    NullBackend* backend = nullptr;
    auto engine = make_engine(&backend);
    engine->start();
    const CueId cue = engine->load_cue(tone_file());
    auto item = engine->find_cue(cue);
    auto tap = backend->capture("Bench Out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::uint32_t target = 0;
    for (const auto& d : *engine->snapshot_devices()) target = d->clock.target;
    double worst = 0.0, total = 0.0;
    for (auto _ : state) {
        item->prime(0.0, 0.0);
        tap->arm_first_sound();
        const std::int64_t t0 = monotonic_ns();
        item->play();
        while (tap->first_sound_time_ns() < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ns = static_cast<double>(tap->first_sound_time_ns() - t0);
        state.SetIterationTime(ns * 1e-9);
        total += ns;
        worst = std::max(worst, ns);
        item->stop_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const double bound_ns = (2.0 * 256.0 + target) * 1e9 / 48000.0;
    state.counters["mean_ms"] = total / static_cast<double>(state.iterations()) / 1e6;
    state.counters["worst_ms"] = worst / 1e6;
    state.counters["x_bound"] = total / static_cast<double>(state.iterations()) / bound_ns;
    state.counters["worst_x_bound"] = worst / bound_ns;
    state.counters["mean_blocks"] = total / static_cast<double>(state.iterations()) / kPeriodNs;
    engine->stop();
}
BENCHMARK(BM_PlayToFirstSound)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
