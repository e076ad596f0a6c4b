// Control threads: start and stop of the render, decode and watchdog threads.
#include <pthread.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "base/thread_priority.h"
#include "audio/engine/audio_engine.h"

namespace tavrosen::audio {
namespace {

using Grant = std::shared_ptr<std::promise<util::RealtimeGrant>>;

// A thread of the engine's, named so that `ps -L` and `top -H` tell which
// is which, that takes its scheduling itself before it runs `body` (so that
// nothing it starts inherits it) and hands what it got to the starter,
// which says it in the log. A priority of 0 asks for nothing.
template <typename Body>
std::thread start_named(const char* name, int priority, const Grant& grant, Body body) {
    return std::thread([name, priority, grant, body] {
        pthread_setname_np(pthread_self(), name);
        if (grant)
            grant->set_value(priority > 0 ? util::make_calling_thread_realtime(priority) : util::RealtimeGrant{});
        body();
    });
}

void say_scheduling(const char* thread, int wanted, const util::RealtimeGrant& got, const char* refused) {
    if (got.priority == 0) {
        Logger::warn("AudioEngine: real-time scheduling refused for the {} thread ({}); it runs at normal priority{}",
                     thread, std::strerror(got.error), refused);
    } else if (got.priority < wanted) {
        Logger::info("AudioEngine: the {} thread runs at real-time priority {}, the rtprio limit, instead of {}.",
                     thread, got.priority, wanted);
    } else {
        Logger::debug("AudioEngine: the {} thread runs at real-time priority {}.", thread, got.priority);
    }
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
    const bool simulated = backend_->name() == "null";
    if (simulated)
        Logger::warn("AudioEngine: null audio backend selected \u2014 devices are simulated, nothing is audible.");
    // Simulated devices have no hardware deadline to meet; a real-time render
    // thread would only starve their timer threads on a busy machine. Their
    // cues' read-ahead is fed as on real devices: the decode thread's work is
    // the same, and so is what a busy machine does to it.
    const auto render_grant = std::make_shared<std::promise<util::RealtimeGrant>>();
    const auto decode_grant = std::make_shared<std::promise<util::RealtimeGrant>>();
    std::future<util::RealtimeGrant> rendering = render_grant->get_future();
    std::future<util::RealtimeGrant> decoding = decode_grant->get_future();
    render_thread_ =
        start_named("vexor-render", simulated ? 0 : util::kRenderPriority, render_grant, [this] { render_loop(); });
    decode_thread_ = start_named("vexor-decode", util::kDecodePriority, decode_grant, [this] { decode_loop(); });
    watchdog_thread_ = start_named("vexor-watchdog", 0, nullptr, [this] { device_watchdog_loop(); });
    if (!simulated) say_scheduling("render", util::kRenderPriority, rendering.get(), "");
    say_scheduling("decode", util::kDecodePriority, decoding.get(),
                   ", so on a busy machine sounding cues may run out of read-ahead and play silence (run as root, "
                   "or give the user an rtprio limit)");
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
