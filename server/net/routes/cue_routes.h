#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tavrosen::audio {
class AudioEngine;
}
namespace tavrosen::core {
struct CueMeta;
}

namespace tavrosen::net {

class ControlServer;
class Router;

// The engine cues of the server cue model, by CueId: "/api/cues" (list,
// add from a file), "/api/cues/<id>" (read, remove) and its "play", "stop",
// "gain", "fade" and "ltc". They announce nothing: cue changes reach
// clients through the "cue_state" push.
void add_cue_routes(Router& router, ControlServer& server);

// How clients see a cue: the ten model keys always, and the eight playback
// keys ("transport", "playhead_seconds", ...) while the engine holds it.
nlohmann::json cue_to_json(const core::CueMeta& cue, const audio::AudioEngine& engine);

}  // namespace tavrosen::net
