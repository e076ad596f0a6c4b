#pragma once

#include <atomic>
#include <cstdint>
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

// The lock over every synth that holds one loaded font. FluidSynth 2.3 lets
// synths share a font's samples but counts references on them (and on the
// font) without atomics, and adding a font stamps it with the synth's id: two
// synths on one font may not run at once. The decode thread only tries the
// lock and comes back later; every other thread waits for it, and first
// steps aside for a decode thread that has just missed it, so a long render
// elsewhere (a seek, a loop start) cannot starve the cues that play.
class SoundFontLock {
public:
    // Decode thread: never waits. False while another thread holds it.
    bool try_lock_for_playback();
    // Any other thread: waits (BasicLockable, for std::lock_guard).
    void lock();
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    // When a playback try last failed (steady clock, ns); 0 once one succeeded.
    std::atomic<std::int64_t> playback_missed_ns_{0};
};

// One loaded SoundFont file and its lock.
class SoundFont {
public:
    virtual ~SoundFont() = default;

    // The loaded font, for fluid_synth_add_sfont; a synth must remove it
    // again (fluid_synth_remove_sfont) before it is deleted.
    virtual fluid_sfont_t* sfont() const = 0;
    // Held for every call on a synth that holds this font.
    virtual SoundFontLock& synth_lock() = 0;
    virtual const std::filesystem::path& path() const = 0;
};

// The font of `path` shared by the cues of the process, loaded on first use
// (again after the file changed); null when FluidSynth cannot load it. A load
// costs tens of milliseconds and megabytes, so cues share one.
std::shared_ptr<SoundFont> shared_soundfont(const std::filesystem::path& path);

// A font of `path` loaded for one user alone, so its renders never wait for
// the cues' lock nor hold it; null when it cannot be loaded.
std::shared_ptr<SoundFont> private_soundfont(const std::filesystem::path& path);

// While one lives on a thread, the MIDI files that thread opens load a font
// of their own (an analysis renders a whole file at full speed).
class PrivateSoundFontScope {
public:
    PrivateSoundFontScope();
    ~PrivateSoundFontScope();
    PrivateSoundFontScope(const PrivateSoundFontScope&) = delete;
    PrivateSoundFontScope& operator=(const PrivateSoundFontScope&) = delete;
};
bool private_soundfont_requested();

// Creating or deleting a synth and loading a font are not safe on two
// threads at once in FluidSynth 2.3 (its sample-format library keeps a plain
// init count): each is made under this lock, before any font's lock.
std::mutex& fluidsynth_lifecycle_mutex();

// Routes FluidSynth's own log lines into the Logger (once per process).
void route_fluidsynth_log();

}  // namespace tavrosen::audio
