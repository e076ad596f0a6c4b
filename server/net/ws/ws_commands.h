#pragma once

#include "net/ws/ws_command_channel.h"

namespace tavrosen::audio {
class AudioEngine;
}
namespace tavrosen::core {
class ProjectState;
}

namespace tavrosen::net {

// The commands a client may send over "/ws", by "type".
WsCommandTable make_ws_commands(audio::AudioEngine& engine, core::ProjectState& project);

}  // namespace tavrosen::net
