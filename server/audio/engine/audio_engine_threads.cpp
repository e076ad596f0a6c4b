// Control threads: start and stop of the render, decode and watchdog threads.
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"

namespace tavrosen::audio {
namespace {

// Modest: above every ordinary thread, below the kernel's own real-time
// threads and the audio servers (PipeWire and JACK use 20 and up).
constexpr int kRenderPriority = 10;

void ask_for_realtime(std::thread& thread) {
    sched_param param{};
    param.sched_priority = kRenderPriority;
    const int rc = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
    if (rc != 0)
        Logger::warn("AudioEngine: real-time scheduling refused for the render thread ({}); it runs at normal "
                     "priority",
                     std::strerror(rc));
}

}  // namespace

bool AudioEngine::start() {
    if (running_.exchange(true)) return true;
    if (backend_ == nullptr) {
        running_.store(false);
        Logger::error("AudioEngine: cannot start without an audio system (TAVROSEN_AUDIO_BACKEND).");
        return false;
    }
    Logger::info("AudioEngine: starting (mix {} Hz, block {} frames, {} master ch, ceiling {:.1f} dB)",
                 config_.sample_rate, config_.block_frames, config_.master_channels, config_.ceiling_db);
    if (backend_->name() == "null")
        Logger::warn("AudioEngine: null audio backend selected \u2014 devices are simulated, nothing is audible.");
    render_thread_ = std::thread([this] { render_loop(); });
    // Simulated devices have no hardware deadline to meet; a real-time render
    // thread would only starve their timer threads on a busy machine.
    if (backend_->name() != "null") ask_for_realtime(render_thread_);
    decode_thread_ = std::thread([this] { decode_loop(); });
    watchdog_thread_ = std::thread([this] { device_watchdog_loop(); });
    ensure_default_routing();
    return true;
}

void AudioEngine::stop() {
    if (!running_.exchange(false)) return;
    decode_cv_.notify_all();
    signals_.wake_watchdog();
    signals_.bump_all();
    for (std::thread* t : {&render_thread_, &decode_thread_, &watchdog_thread_})
        if (t->joinable()) t->join();
    Logger::info("AudioEngine: stopped.");
}

}  // namespace tavrosen::audio
