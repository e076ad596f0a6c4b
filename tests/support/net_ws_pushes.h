#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net_test_client.h"

namespace tavrosen::test {

// The "type" member of a text frame's JSON object ("" when it has none or
// is no JSON object).
std::string frame_type(const WsFrame& frame);

// The next frame that is not one of the push loop's periodic messages
// ("meters", "cue_state", "device_state", "playback_snapshot"): replies,
// patches and close frames. Throws on timeout like read_frame.
WsFrame next_non_push(WsClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The next text frame of that type, skipping every other frame.
WsFrame next_of_type(WsClient& client, std::string_view type,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The reply texts of "/ws", as the server writes them.
std::string ws_ack(const std::string& command_id);
std::string ws_nack(const std::string& command_id, const std::string& error);
std::string ws_error(const std::string& message);
// {"type":"doc_patch","op":op,key:value}
std::string ws_patch(const std::string& op, const std::string& key, const nlohmann::json& value);

// Every non-push frame the server sends after the message, up to the
// reply of a marker command sent right after it (which the server answers
// after the message's own replies and patches). Throws when the connection
// ends first.
std::vector<std::string> replies_to(WsClient& client, const std::string& message, bool binary = false);

}  // namespace tavrosen::test
