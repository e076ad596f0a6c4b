#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/dsp/engine_ids.h"

namespace tavrosen::test {

// Media for project-state tests.

// A float WAV of sine tones (channel c at frequency × (c + 1)), written
// directly: no external program.
std::filesystem::path make_wav(const std::filesystem::path& dir, const std::string& name, double seconds,
                               std::uint32_t channels = 2, double frequency_hz = 440.0);
// An MP3 made by the ffmpeg program; empty path when that failed.
std::filesystem::path make_mp3(const std::filesystem::path& dir, const std::string& name, double seconds);
// A file named like audio that no decoder accepts.
std::filesystem::path make_corrupt(const std::filesystem::path& dir, const std::string& name);

// prefix, the number, suffix: "w3.wav" (built by appending: g++ 12 warns
// falsely on chains of operator+ over temporaries).
std::string numbered(std::string_view prefix, int i, std::string_view suffix = {});

// {"type": "audio", "uuid": uuid, "mediaPath": media} plus the extra keys.
nlohmann::json audio_item(const std::string& uuid, const std::string& media,
                          const nlohmann::json& extra = nlohmann::json::object());
// The default empty document with these items (and the extra top-level keys).
nlohmann::json show_document(const std::vector<nlohmann::json>& items,
                             const nlohmann::json& extra = nlohmann::json::object());

// (mixer name, lane, linear gain) of every send of one source channel of a
// cue in the engine's current topology.
using Send = std::tuple<std::string, std::uint32_t, float>;
std::vector<Send> cue_sends(const audio::AudioEngine& engine, const audio::CueId& cue, std::size_t channel);

// Sets an environment variable for its lifetime, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Lines of the log history that contain text.
std::size_t log_lines_containing(const std::string& text);

}  // namespace tavrosen::test
