#pragma once

// A small show on an EngineServer, for tests of the routes that run it.

#include <string>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "support/net_engine_server.h"

namespace tavrosen::test {

// An audio item that neither stops nor ducks what plays when it starts.
nlohmann::json side_by_side_item(const std::string& uuid, const std::string& media);
// A, B, then group G of C and D, all side by side on that media.
nlohmann::json abgcd_items(const std::string& media);

// Adopts the document and waits until every audio item whose media file
// exists can play and the load has ended; false when that does not happen
// in time.
bool load_show(EngineServer& server, const nlohmann::json& document);

// Waits until the item's cue is in that transport state.
bool wait_transport(EngineServer& server, const std::string& item_uuid, audio::TransportState state);

}  // namespace tavrosen::test
