/*
 * Finds, loads and shares SoundFonts for FluidSynth, and supplies the locks that keep its synths
 * apart. A load opens the file into a keeper synth whose life is tied to the returned object, so a
 * font stays valid as long as someone holds the shared pointer. Shared loads go through a
 * process-wide cache; private ones bypass it and get a render lock of their own. The cache lock is
 * taken before the lifecycle mutex, and a caller must not hold the latter when it loads a font or
 * drops the last reference to one.
 */
#include "audio/decode/soundfont.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include <fluidsynth.h>

#include "base/logger.h"
#include "base/regular_file.h"
#include "base/util.h"
#include "audio/decode/local_media_file.h"

namespace tavrosen::audio {

namespace {

// How long a waiting thread lets a decode thread that missed the lock come
// back for it: the decode thread retries within a few milliseconds while it
// still wants it, and after that the miss is stale.
constexpr std::int64_t kPlaybackPrecedenceNs = 5'000'000;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts nested scopes on this thread, so an inner one that ends (2 to 1) leaves the request of
// the outer one in force; a scope must end on the thread that began it.
thread_local int t_private_font_depth = 0;

void fluid_log_to_logger(int level, const char* message, void*) {
    if (!message) return;
    if (level <= FLUID_ERR) Logger::warn("FluidSynth: {}", message);
    else Logger::debug("FluidSynth: {}", message);
}

// The font is owned by a synth of its own that never renders.
class LoadedSoundFont final : public SoundFont {
public:
    LoadedSoundFont(std::filesystem::path path, fluid_settings_t* settings, fluid_synth_t* keeper,
                    fluid_sfont_t* sfont)
        : path_(std::move(path)), settings_(settings), keeper_(keeper), sfont_(sfont) {}

    ~LoadedSoundFont() override {
        // Deleting the keeper frees the font with it, so every synth that borrowed the font must
        // have removed it by now. The settings go last because the synth was built on them.
        std::lock_guard lifecycle(fluidsynth_lifecycle_mutex());
        delete_fluid_synth(keeper_);
        delete_fluid_settings(settings_);
    }

    fluid_sfont_t* sfont() const override { return sfont_; }
    SoundFontLock& synth_lock() override { return lock_; }
    const std::filesystem::path& path() const override { return path_; }

private:
    std::filesystem::path path_;
    fluid_settings_t* settings_;
    fluid_synth_t* keeper_;
    fluid_sfont_t* sfont_;
    SoundFontLock lock_;
};

std::shared_ptr<SoundFont> load_soundfont(const std::filesystem::path& path, bool announce) {
    route_fluidsynth_log();
    std::unique_lock lifecycle(fluidsynth_lifecycle_mutex());
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return nullptr;
    fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid_synth_t* keeper = new_fluid_synth(settings);
    if (!keeper) {
        delete_fluid_settings(settings);
        return nullptr;
    }
    // FluidSynth opens by name: it is given the descriptor's own entry, so
    // it reads the regular file checked here whatever the name now is.
    std::error_code ec;
    // The descriptor must stay open until the load is done, as the /proc name is valid only as
    // long as it is.
    const core::UniqueFd fd = util::open_regular_file(path, ec);
    const std::string by_descriptor = fd ? "/proc/self/fd/" + std::to_string(fd.get()) : std::string();
    const int id = fd ? fluid_synth_sfload(keeper, by_descriptor.c_str(), 1) : FLUID_FAILED;
    fluid_sfont_t* sfont = id == FLUID_FAILED ? nullptr : fluid_synth_get_sfont_by_id(keeper, id);
    if (!sfont) {
        delete_fluid_synth(keeper);
        delete_fluid_settings(settings);
        lifecycle.unlock();
        Logger::warn("SoundFont: could not load '{}'", path.string());
        return nullptr;
    }
    lifecycle.unlock();
    if (announce) Logger::info("SoundFont: loaded '{}'", path.string());
    else Logger::debug("SoundFont: loaded '{}' for one analysis", path.string());
    return std::make_shared<LoadedSoundFont>(path, settings, keeper, sfont);
}

struct FontKey {
    std::string path;
    std::uintmax_t size;
    std::filesystem::file_time_type mtime;
    bool operator==(const FontKey&) const = default;
};

// Only the spelling is normalized, so x/../font.sf2 and font.sf2 share one cache entry, while a
// symbolic link and its target keep two.
std::filesystem::path absolute_font_path(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::absolute(path, ec).lexically_normal();
}

}  // namespace

bool SoundFontLock::try_lock_for_playback() {
    if (mutex_.try_lock()) {
        playback_missed_ns_.store(0, std::memory_order_relaxed);
        return true;
    }
    playback_missed_ns_.store(steady_ns(), std::memory_order_relaxed);
    return false;
}

void SoundFontLock::lock() {
    for (;;) {
        // After a miss this polls about every 200 microseconds until a playback try succeeds and
        // resets the stamp to 0, or until the miss is over 5 ms old. Relaxed order is enough,
        // since the stamp only steers who goes first and the mutex does the protecting.
        const std::int64_t missed = playback_missed_ns_.load(std::memory_order_relaxed);
        if (missed == 0 || steady_ns() - missed > kPlaybackPrecedenceNs) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    mutex_.lock();
}

std::optional<std::filesystem::path> find_soundfont() {
    if (const char* env = std::getenv("TAVROSEN_SOUNDFONT"); env && *env) {
        std::filesystem::path candidate(env);
        if (is_local_media_file(candidate)) return candidate;
    }
    if (const std::filesystem::path exe = util::executable_path(); !exe.empty()) {
        std::error_code ec;
        // Symbolic links are resolved so that the font is looked for beside the real binary; if
        // that fails, the path as given is used.
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
        const std::filesystem::path candidate = (ec ? exe : resolved).parent_path() / VEXOR_DEFAULT_SOUNDFONT_NAME;
        if (is_local_media_file(candidate)) return candidate;
    }
    const std::filesystem::path fixed(VEXOR_DEFAULT_SOUNDFONT_PATH);
    if (is_local_media_file(fixed)) return fixed;
    return std::nullopt;
}

std::shared_ptr<SoundFont> shared_soundfont(const std::filesystem::path& path) {
    const std::filesystem::path absolute = absolute_font_path(path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(absolute, ec);
    if (ec) return nullptr;
    const auto mtime = std::filesystem::last_write_time(absolute, ec);
    if (ec) return nullptr;

    // Never destroyed: background jobs may open MIDI files while the
    // process exits.
    static std::mutex& cache_mutex = *new std::mutex;
    static auto& cache = *new std::map<std::string, std::pair<FontKey, std::shared_ptr<SoundFont>>>;  // by path
    const FontKey key{absolute.string(), size, mtime};
    // Held through the load, so two threads that open one font at the same time load it once: the
    // second waits and finds the entry.
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(key.path);
    if (it != cache.end() && it->second.first == key) return it->second.second;
    // A replaced file is loaded afresh; synths on the old one keep it alive.
    std::shared_ptr<SoundFont> font = load_soundfont(absolute, true);
    // A failed load is not cached, so the next call tries again.
    if (font) cache[key.path] = {key, font};
    return font;
}

std::shared_ptr<SoundFont> private_soundfont(const std::filesystem::path& path) {
    return load_soundfont(absolute_font_path(path), false);
}

PrivateSoundFontScope::PrivateSoundFontScope() { ++t_private_font_depth; }
PrivateSoundFontScope::~PrivateSoundFontScope() { --t_private_font_depth; }
bool private_soundfont_requested() { return t_private_font_depth > 0; }

std::mutex& fluidsynth_lifecycle_mutex() {
    // Never freed either, since a font may be released while the process exits and its destructor
    // needs this mutex.
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

void route_fluidsynth_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level <= FLUID_DBG; ++level) {
            // Debug messages get no handler and are dropped.
            fluid_set_log_function(level, level == FLUID_DBG ? nullptr : fluid_log_to_logger, nullptr);
        }
    });
}

}  // namespace tavrosen::audio
