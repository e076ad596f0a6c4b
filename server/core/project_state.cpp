// Construction, destruction, the sequencer and loader threads, the callbacks.
#include "core/project_state.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "core/client_document.h"
#include "core/load_gate.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

namespace {

fs::path initial_media_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path("media") : cwd / "media";
}

constexpr auto kSequencerTick = std::chrono::milliseconds(50);

}  // namespace

ProjectState::ProjectState(audio::AudioEngine& engine)
    : engine_(engine), media_root_(initial_media_root()), doc_(core::default_empty_document()) {
    // A build without test hooks says once, at start, that it ignores the gate.
    (void)load_gate::gate_path();
    start_sequencer();
    try {
        loader_thread_ = std::thread([this] {
            util::install_thread_signal_stack();
            loader_loop();
        });
    } catch (...) {
        stop_sequencer();
        throw;
    }
}

ProjectState::~ProjectState() {
    stop_sequencer();
    stop_loaders();
    {
        std::lock_guard lock(mirror_mutex_);
        if (mirror_thread_.joinable()) mirror_thread_.join();
    }
    clear_diagnostic_cues();

    audio::CueId preview_cue;
    audio::MixerChannelId preview_mixer;
    audio::DeviceId preview_device;
    {
        std::lock_guard lock(state_mutex_);
        preview_cue = std::exchange(preview_cue_id_, {});
        preview_mixer = std::exchange(preview_mixer_id_, {});
        preview_device = std::exchange(preview_device_id_, {});
    }
    if (!preview_cue.empty()) {
        engine_.stop(preview_cue);
        engine_.unload_cue(preview_cue);
    }
    if (!preview_mixer.empty()) engine_.remove_mixer_channel(preview_mixer);
    if (!preview_device.empty()) engine_.close_device(preview_device);
}

void ProjectState::start_sequencer() {
    sequencer_running_.store(true, std::memory_order_release);
    sequencer_thread_ = std::thread([this] {
        util::install_thread_signal_stack();
        sequencer_loop();
    });
}

void ProjectState::stop_sequencer() {
    {
        // Under the lock, so the loop cannot miss the wake-up between its
        // check and its wait.
        std::lock_guard lock(sequencer_mutex_);
        sequencer_running_.store(false, std::memory_order_release);
    }
    sequencer_wake_.notify_all();
    if (sequencer_thread_.joinable() && sequencer_thread_.get_id() != std::this_thread::get_id())
        sequencer_thread_.join();
}

void ProjectState::sequencer_loop() {
    // Ticks on a fixed grid, so the work of one tick does not stretch the
    // period; a tick that overran starts the grid again from now instead of
    // bunching the ticks it missed.
    auto next = std::chrono::steady_clock::now() + kSequencerTick;
    while (sequencer_running_.load(std::memory_order_acquire)) {
        {
            std::unique_lock lock(sequencer_mutex_);
            sequencer_wake_.wait_until(lock, next,
                                       [this] { return !sequencer_running_.load(std::memory_order_acquire); });
        }
        if (!sequencer_running_.load(std::memory_order_acquire)) return;
        sequencer_tick();
        next += kSequencerTick;
        if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + kSequencerTick;
    }
}

void ProjectState::set_external_action_handler(ExternalActionHandler handler) {
    std::lock_guard lock(state_mutex_);
    external_action_handler_ = std::move(handler);
}

void ProjectState::set_next_item_broadcaster(NextItemBroadcaster broadcaster) {
    std::lock_guard lock(state_mutex_);
    next_item_broadcaster_ = std::move(broadcaster);
}

void ProjectState::set_ui_state_broadcaster(UiStateBroadcaster broadcaster) {
    std::lock_guard lock(state_mutex_);
    ui_state_broadcaster_ = std::move(broadcaster);
}

}  // namespace tavrosen::core
