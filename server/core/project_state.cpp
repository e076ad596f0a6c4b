// Construction, destruction, the sequencer and loader threads.
#include "core/project_state.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "core/document/client_document.h"
#include "core/document/load_gate.h"

namespace tavrosen::core {

namespace fs = std::filesystem;

namespace {

fs::path initial_media_root() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path("media") : cwd / "media";
}

}  // namespace

ProjectState::ProjectState(audio::AudioEngine& engine)
    : engine_(engine), media_root_(initial_media_root()), doc_(core::default_empty_document()) {
    // A build without test hooks says once, at start, that it ignores the gate.
    (void)load_gate::gate_path();
    show_control_.start_sequencer();
    try {
        loader_.start([this](const LoadRequest& request) { run_load_request(request); });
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
    preview_.release();
}

void ProjectState::stop_sequencer() { show_control_.stop_sequencer(); }

void ProjectState::tick_sequencer() { show_control_.tick_sequencer(); }

}  // namespace tavrosen::core
