#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

typedef struct _fluid_sfont_t fluid_sfont_t;

namespace tavrosen::audio {

// The SoundFont for MIDI playback: TAVROSEN_SOUNDFONT when it names a
// regular file, else the default's file beside the executable, else the
// default fixed at build time; no value when none of them is a regular file.
std::optional<std::filesystem::path> find_soundfont();

// One SoundFont file, loaded once per process and shared by every synth
// that plays through it (a load costs tens of milliseconds).
class SharedSoundFont {
public:
    virtual ~SharedSoundFont() = default;

    // The loaded font, for fluid_synth_add_sfont; a synth must remove it
    // again (fluid_synth_remove_sfont) before it is deleted.
    virtual fluid_sfont_t* sfont() const = 0;

    // FluidSynth's presets and samples are not safe to use from two synths
    // at once: every call on a synth that holds this font is made under
    // this lock.
    virtual std::mutex& synth_mutex() = 0;

    virtual const std::filesystem::path& path() const = 0;
};

// The shared font of `path`, loaded on first use (again after the file
// changed); null when FluidSynth cannot load it.
std::shared_ptr<SharedSoundFont> shared_soundfont(const std::filesystem::path& path);

// Routes FluidSynth's own log lines into the Logger (once per process).
void route_fluidsynth_log();

}  // namespace tavrosen::audio
