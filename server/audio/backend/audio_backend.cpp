/*
 * Picks the audio backend from the environment at the moment of the call, and words the result
 * codes common to all backends. The null choice reads a second variable, the device list. A list
 * that does not parse gives a null pointer and an error text, just as an unknown backend name
 * does.
 */
#include "audio/backend/audio_backend.h"

#include <cstdlib>

#include <fmt/format.h>

#include "audio/backend/null_backend.h"
#include "audio/backend/portaudio_backend.h"

namespace tavrosen::audio {

std::unique_ptr<AudioBackend> make_audio_backend_from_environment(std::string& error) {
    const char* choice = std::getenv("TAVROSEN_AUDIO_BACKEND");
    // Unset becomes an empty view, so unset and empty share the branch below.
    const std::string_view name = choice != nullptr ? std::string_view(choice) : std::string_view{};
    if (name.empty() || name == "portaudio") return make_portaudio_backend();
    if (name == "null") {
        const char* list = std::getenv("TAVROSEN_NULL_DEVICES");
        std::vector<NullDeviceSpec> devices;
        if (!parse_null_devices(list != nullptr ? list : "", devices, error)) {
            // The message is formatted into a new string before the assignment, so error can be
            // both input and target.
            error = fmt::format("TAVROSEN_NULL_DEVICES: {}", error);
            return nullptr;
        }
        return std::make_unique<NullBackend>(std::move(devices));
    }
    error = fmt::format("unknown audio backend '{}' in TAVROSEN_AUDIO_BACKEND (use \"portaudio\" or \"null\")",
                        name);
    return nullptr;
}

std::string_view backend_result_text(BackendResult result) {
    switch (result) {
        case BackendResult::Ok: return "no error";
        case BackendResult::Error: return "audio system error";
        case BackendResult::DeviceNotFound: return "no such playback device";
        case BackendResult::InvalidArgs: return "invalid arguments";
        case BackendResult::NotInitialized: return "audio system not initialised";
        case BackendResult::StartFailed: return "the stream could not be started";
        case BackendResult::OpenFailed: return "the stream could not be opened";
        // A backend's own codes end here, so its result_text has to word them first.
        default: return "unknown error";
    }
}

}  // namespace tavrosen::audio
