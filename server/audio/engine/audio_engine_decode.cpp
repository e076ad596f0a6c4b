// Decode thread: keeps the read-ahead of every sounding cue topped up, closes
// the decoders of stopped ones once their heads are read, and releases
// retired snapshots while idle.
#include <chrono>
#include <mutex>

#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {

void AudioEngine::decode_loop() {
    util::install_thread_signal_stack();
    while (running_.load()) {
        const auto topo = topology_.load();
        bool decoded = false;
        for (const ItemRouteEntry& entry : topo->items) {
            if (!running_.load()) break;
            const TransportState s = entry.item->transport_state();
            if (s == TransportState::Playing || s == TransportState::FadingIn || s == TransportState::FadingOut)
                decoded = entry.item->service_read_ahead(1) || decoded;
            else if (s == TransportState::Stopped)
                decoded = entry.item->close_when_idle() || decoded;
        }
        if (decoded) continue;
        {
            // Idle: release retired snapshots, but never wait for the engine mutex.
            std::unique_lock lock(engine_mutex_, std::try_to_lock);
            if (lock.owns_lock()) drain_retired_locked();
        }
        std::unique_lock lock(decode_mutex_);
        decode_cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return !running_.load(); });
    }
}

}  // namespace tavrosen::audio
