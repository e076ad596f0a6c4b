#include "audio/backend/audio_backend.h"

#include <cstdlib>

#include <fmt/format.h>

#include "audio/backend/null_backend.h"
#include "audio/backend/portaudio_backend.h"

namespace tavrosen::audio {

std::unique_ptr<AudioBackend> make_audio_backend_from_environment(std::string& error) {
    const char* choice = std::getenv("TAVROSEN_AUDIO_BACKEND");
    const std::string_view name = choice != nullptr ? std::string_view(choice) : std::string_view{};
    if (name.empty() || name == "portaudio") return make_portaudio_backend();
    if (name == "null") {
        const char* list = std::getenv("TAVROSEN_NULL_DEVICES");
        std::vector<NullDeviceSpec> devices;
        if (!parse_null_devices(list != nullptr ? list : "", devices, error)) {
            error = fmt::format("TAVROSEN_NULL_DEVICES: {}", error);
            return nullptr;
        }
        return std::make_unique<NullBackend>(std::move(devices));
    }
    error = fmt::format("unknown audio backend '{}' in TAVROSEN_AUDIO_BACKEND (use \"portaudio\" or \"null\")",
                        name);
    return nullptr;
}

std::string_view backend_result_text(int result) {
    switch (result) {
        case kBackendOk: return "no error";
        case kBackendError: return "audio system error";
        case kBackendDeviceNotFound: return "no such playback device";
        case kBackendInvalidArgs: return "invalid arguments";
        case kBackendNotInitialized: return "audio system not initialised";
        case kBackendStartFailed: return "the stream could not be started";
        case kBackendOpenFailed: return "the stream could not be opened";
        default: return "unknown error";
    }
}

}  // namespace tavrosen::audio
