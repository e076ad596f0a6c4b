#include "audio/decode/soundfont.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include <fluidsynth.h>

#include "app/logger.h"
#include "app/util.h"
#include "audio/decode/local_media_file.h"

namespace tavrosen::audio {

namespace {

void fluid_log_to_logger(int level, const char* message, void*) {
    if (!message) return;
    if (level <= FLUID_ERR) Logger::warn("FluidSynth: {}", message);
    else Logger::debug("FluidSynth: {}", message);
}

// The font is owned by a synth of its own that never renders.
class LoadedSoundFont final : public SharedSoundFont {
public:
    LoadedSoundFont(std::filesystem::path path, fluid_settings_t* settings, fluid_synth_t* keeper,
                    fluid_sfont_t* sfont)
        : path_(std::move(path)), settings_(settings), keeper_(keeper), sfont_(sfont) {}

    ~LoadedSoundFont() override {
        delete_fluid_synth(keeper_);
        delete_fluid_settings(settings_);
    }

    fluid_sfont_t* sfont() const override { return sfont_; }
    std::mutex& synth_mutex() override { return mutex_; }
    const std::filesystem::path& path() const override { return path_; }

private:
    std::filesystem::path path_;
    fluid_settings_t* settings_;
    fluid_synth_t* keeper_;
    fluid_sfont_t* sfont_;
    std::mutex mutex_;
};

std::shared_ptr<SharedSoundFont> load_soundfont(const std::filesystem::path& path) {
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return nullptr;
    fluid_settings_setint(settings, "synth.lock-memory", 0);
    fluid_synth_t* keeper = new_fluid_synth(settings);
    if (!keeper) {
        delete_fluid_settings(settings);
        return nullptr;
    }
    const int id = fluid_synth_sfload(keeper, path.c_str(), 1);
    fluid_sfont_t* sfont = id == FLUID_FAILED ? nullptr : fluid_synth_get_sfont_by_id(keeper, id);
    if (!sfont) {
        delete_fluid_synth(keeper);
        delete_fluid_settings(settings);
        Logger::warn("SoundFont: could not load '{}'", path.string());
        return nullptr;
    }
    Logger::info("SoundFont: loaded '{}'", path.string());
    return std::make_shared<LoadedSoundFont>(path, settings, keeper, sfont);
}

struct FontKey {
    std::string path;
    std::uintmax_t size;
    std::filesystem::file_time_type mtime;
    bool operator==(const FontKey&) const = default;
};

}  // namespace

std::optional<std::filesystem::path> find_soundfont() {
    if (const char* env = std::getenv("TAVROSEN_SOUNDFONT"); env && *env) {
        std::filesystem::path candidate(env);
        if (is_local_media_file(candidate)) return candidate;
    }
    if (const std::filesystem::path exe = util::executable_path(); !exe.empty()) {
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
        const std::filesystem::path candidate = (ec ? exe : resolved).parent_path() / VEXOR_DEFAULT_SOUNDFONT_NAME;
        if (is_local_media_file(candidate)) return candidate;
    }
    const std::filesystem::path fixed(VEXOR_DEFAULT_SOUNDFONT_PATH);
    if (is_local_media_file(fixed)) return fixed;
    return std::nullopt;
}

std::shared_ptr<SharedSoundFont> shared_soundfont(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    const std::uintmax_t size = std::filesystem::file_size(absolute, ec);
    if (ec) return nullptr;
    const auto mtime = std::filesystem::last_write_time(absolute, ec);
    if (ec) return nullptr;

    static std::mutex cache_mutex;
    static std::map<std::string, std::pair<FontKey, std::shared_ptr<SharedSoundFont>>> cache;  // by path
    route_fluidsynth_log();
    const FontKey key{absolute.string(), size, mtime};
    std::lock_guard lock(cache_mutex);
    auto it = cache.find(key.path);
    if (it != cache.end() && it->second.first == key) return it->second.second;
    // A replaced file is loaded afresh; synths on the old one keep it alive.
    std::shared_ptr<SharedSoundFont> font = load_soundfont(absolute);
    if (font) cache[key.path] = {key, font};
    return font;
}

void route_fluidsynth_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level <= FLUID_DBG; ++level) {
            fluid_set_log_function(level, level == FLUID_DBG ? nullptr : fluid_log_to_logger, nullptr);
        }
    });
}

}  // namespace tavrosen::audio
