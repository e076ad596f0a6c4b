/*
 * Makes the inputs a show test needs and reads back what the engine and the log hold. Media files
 * are written under a directory the caller gives, and their paths or names go into JSON built by
 * laying extra keys over a small base. The routing and log readers work on a copy or snapshot
 * taken at the call, so they show one moment and must be called again after a change.
 */
#include "support/core_show_media.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/logger.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "audio/engine/topology.h"
#include "core/document/client_document.h"
#include "support/audio_media.h"
#include "support/common_log_history.h"
#include "support/meta_program_material.h"

namespace tavrosen::test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path make_wav(const fs::path& dir, const std::string& name, double seconds, std::uint32_t channels,
                  double frequency_hz) {
    Program program;
    program.channels = channels;
    // The fraction of a frame is dropped: 0.5 s at the default 48000 Hz gives 24000 frames.
    const auto frames = static_cast<std::uint64_t>(seconds * program.sample_rate);
    program.append(frames, [&](std::uint64_t n, std::uint32_t c) {
        // The factor c + 1 lets a test tell channels apart by pitch: at 440 Hz, channel 0 carries
        // 440 Hz and channel 1 carries 880 Hz.
        return 0.5 * std::sin(2.0 * M_PI * frequency_hz * (c + 1) * static_cast<double>(n) / program.sample_rate);
    });
    const fs::path path = dir / name;
    write_float_wav(path, program);
    return path;
}

fs::path make_mp3(const fs::path& dir, const std::string& name, double seconds) {
    ToneSpec spec;
    spec.seconds = seconds;
    spec.output_args = {"-c:a", "libmp3lame", "-b:a", "128k"};
    return make_tone(dir, name, spec);
}

fs::path make_corrupt(const fs::path& dir, const std::string& name) {
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 200; ++i) out << "this is not audio, line " << i << '\n';
    return path;
}

std::string numbered(std::string_view prefix, int i, std::string_view suffix) {
    std::string out(prefix);
    out.append(std::to_string(i));
    out.append(suffix);
    return out;
}

json audio_item(const std::string& uuid, const std::string& media, const json& extra) {
    json item = {{"type", "audio"}, {"uuid", uuid}, {"mediaPath", media}};
    // Extra keys are written last, so one that repeats a base key such as "mediaPath" replaces it.
    for (const auto& [key, value] : extra.items()) item[key] = value;
    return item;
}

json show_document(const std::vector<json>& items, const json& extra) {
    json doc = core::default_empty_document();
    doc["items"] = items;
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    return doc;
}

std::vector<Send> cue_sends(const audio::AudioEngine& engine, const audio::CueId& cue, std::size_t channel) {
    const auto topo = engine.snapshot_topology();
    std::vector<Send> out;
    for (const audio::ItemRouteEntry& e : topo->items) {
        // A channel the cue does not have gives an empty list, the same as a channel with no
        // sends.
        if (e.item->id() != cue || channel >= e.sends.size()) continue;
        // s.mixer is an index into this snapshot's mixers, so items and mixers must come from the
        // same one.
        for (const auto& s : e.sends[channel]) out.emplace_back(topo->mixers[s.mixer]->name, s.lane, s.gain);
    }
    return out;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Kept apart from the value, so that a variable set to an empty text is restored as such
        // and not unset.
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::size_t log_lines_containing(const std::string& text) {
    std::istringstream history(log_history());
    std::size_t count = 0;
    for (std::string line; std::getline(history, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

}  // namespace tavrosen::test
