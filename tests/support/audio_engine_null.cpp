#include "support/audio_engine_null.h"

#include <string>
#include <vector>

#include "support/audio_engine_wait.h"

namespace tavrosen::test {

NullEngine::NullEngine(const std::string& devices, EngineConfig config) {
    std::vector<NullDeviceSpec> params_list;
    std::string error;
    parse_null_devices(devices, params_list, error);
    auto owned = std::make_unique<NullBackend>(std::move(params_list));
    backend = owned.get();
    engine = std::make_unique<AudioEngine>(config, std::move(owned));
}

NullEngine::~NullEngine() { engine.reset(); }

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
