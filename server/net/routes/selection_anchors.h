#pragma once

#include <string>
#include <vector>

namespace tavrosen::audio {
class AudioEngine;
}
namespace tavrosen::core {
class ProjectState;
}

namespace tavrosen::net {

// Where a relative selection step starts when nothing is selected: the
// items whose engine cue is active (playing, fading or paused). Empty when
// an item is selected, even one that no longer exists. A snapshot: the
// step ignores anchors that have left the item list since.
std::vector<std::string> selection_anchors(const audio::AudioEngine& engine, const core::ProjectState& project);

}  // namespace tavrosen::net
