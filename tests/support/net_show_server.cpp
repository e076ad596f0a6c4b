/*
 * Builds small show documents and waits until an engine server has loaded them or an item has
 * reached a transport state. load_show() comes first: it adopts the document and polls the project
 * until the audio is ready. wait_transport() then follows an item's uuid to its cue and from there
 * to the engine's playback item.
 */
#include "support/net_show_server.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/common_wait.h"

namespace tavrosen::test {

using nlohmann::json;

json side_by_side_item(const std::string& uuid, const std::string& media) {
    return {{"type", "audio"}, {"uuid", uuid}, {"mediaPath", media}, {"duckingBehavior", {{"mode", "none"}}}};
}

json abgcd_items(const std::string& media) {
    json items = json::array({side_by_side_item("A", media), side_by_side_item("B", media)});
    // The inner list of children becomes a JSON array because its elements are objects, not pairs
    // of key and value.
    items.push_back({{"type", "group"},
                     {"uuid", "G"},
                     {"children", {side_by_side_item("C", media), side_by_side_item("D", media)}}});
    return items;
}

bool load_show(EngineServer& server, const json& document) {
    std::vector<std::string> playable;
    core::ProjectState::for_each_item(document, [&](const json& item, const std::string&) {
        // Items whose file is missing are left out, since waiting for them to become playable
        // could use up the whole timeout.
        if (item.value("type", "") == "audio" && std::filesystem::exists(item.value("mediaPath", "")))
            playable.push_back(item.value("uuid", ""));
    });
    // A refused document returns at once, with no wait.
    if (!server.project().load_from_json(document)) return false;
    // The pass's own end too: it says "audioLoading" until then, after the
    // last item can play, and a summary read meanwhile changes under a test.
    return wait_until([&] {
        if (server.project().is_audio_loading()) return false;
        for (const std::string& uuid : playable)
            if (!server.project().item_ready_to_play(uuid)) return false;
        return true;
    });
}

bool wait_transport(EngineServer& server, const std::string& item_uuid, audio::TransportState state) {
    return wait_until([&] {
        // Looked up afresh on each poll: a missing cue or playback item counts as not yet, so the
        // wait may begin before the item has started.
        const auto cue = server.project().item_to_cue_id(item_uuid);
        if (!cue) return false;
        // The shared pointer keeps the item alive while its state is read.
        const std::shared_ptr<audio::PlaybackItem> item = server.engine().find_cue(*cue);
        return item && item->stats().state == state;
    });
}

}  // namespace tavrosen::test
