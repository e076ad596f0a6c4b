#include "support/audio_engine_null.h"

#include <string>
#include <vector>

#include "audio/engine/playback_item.h"
#include "support/audio_engine_wait.h"

namespace tavrosen::test {

NullEngine::NullEngine(const std::string& devices, EngineConfig config, NullClock clock, double capture_seconds) {
    std::vector<NullDeviceSpec> params_list;
    std::string error;
    parse_null_devices(devices, params_list, error);
    auto owned = std::make_unique<NullBackend>(std::move(params_list), capture_seconds);
    backend = owned.get();
    if (clock == NullClock::Simulated) backend->use_simulated_clock([this] { return settled(); });
    engine = std::make_unique<AudioEngine>(config, std::move(owned));
    live_.store(engine.get());
}

NullEngine::~NullEngine() {
    // The clock's driver asks settled() until the engine has closed its
    // streams, which it does under the driver's lock: the engine stays valid.
    live_.store(nullptr);
    engine.reset();
}

bool NullEngine::settled() const {
    if (!ready()) return false;
    if (on_step) on_step();
    return true;
}

bool NullEngine::ready() const {
    AudioEngine* e = live_.load();
    if (e == nullptr || !e->is_running()) return true;
    if (!e->render_waiting()) return false;
    const auto topo = e->snapshot_topology();
    for (const auto& entry : topo->items) {
        const auto s = entry.item->stats();
        const bool sounding = s.state == audio::TransportState::Playing || s.state == audio::TransportState::FadingIn ||
                              s.state == audio::TransportState::FadingOut;
        // Near its end a cue's read-ahead only shrinks: nothing to wait for.
        if (sounding && !s.drained && !entry.item->source_ended() &&
            s.buffered_blocks < audio::PlaybackItem::kReadAheadBlocks / 2)
            return false;
    }
    return true;
}

bool NullEngine::wait_simulated_ns(std::int64_t ns) const {
    // A loaded machine steps the clock slower than the wall clock: give up
    // only when simulated time stops moving, not after a fixed real time.
    const std::int64_t end = backend->simulated_time_ns() + ns;
    std::int64_t seen = backend->simulated_time_ns();
    while (seen < end) {
        const bool moved =
            wait_until([&] { return backend->simulated_time_ns() != seen; }, std::chrono::seconds(60));
        if (!moved) return false;
        seen = backend->simulated_time_ns();
    }
    return true;
}

std::optional<DeviceInfo> NullEngine::info(const std::string& id_or_name) const {
    for (const DeviceInfo& d : engine->enumerate_devices())
        if (d.id == id_or_name) return d;
    return std::nullopt;
}

bool NullEngine::wait_state(const DeviceId& id, const std::string& state) const {
    return wait_until([&] {
        auto d = info(id.str());
        return d && d->runtime_state == state;
    });
}

}  // namespace tavrosen::test
