/*
 * Separates the frames a WebSocket client receives into periodic pushes and the rest, and builds
 * the reply texts to compare them with. The waiting functions share one loop that reads and drops
 * frames until a wanted one comes or the deadline passes. Dropped frames are gone, so a test has
 * to ask for frames in the order it expects them. replies_to builds on this, using a marker
 * command to find where the replies end.
 */
#include "support/net_ws_pushes.h"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavrosen::test {

namespace {

bool is_push(const std::string& type) {
    return type == "meters" || type == "cue_state" || type == "device_state" || type == "playback_snapshot";
}

template <typename Wanted>
WsFrame next_where(WsClient& client, std::chrono::milliseconds timeout, Wanted wanted) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed for each frame, so steady pushes can't extend the wait; a rest below 1 ms
        // truncates to 0 and throws.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no such frame in time");
        WsFrame frame = client.read_frame(left);
        if (wanted(frame)) return frame;
    }
}

}  // namespace

std::string frame_type(const WsFrame& frame) {
    if (frame.opcode != 1) return {};
    // With exceptions off, bad JSON gives a discarded value, which is_object() rejects.
    const auto value = nlohmann::json::parse(frame.payload, nullptr, false);
    if (!value.is_object()) return {};
    const auto type = value.find("type");
    return type != value.end() && type->is_string() ? type->get<std::string>() : std::string();
}

WsFrame next_non_push(WsClient& client, std::chrono::milliseconds timeout) {
    return next_where(client, timeout, [](const WsFrame& f) {
        return f.opcode == 8 || (f.opcode == 1 && !is_push(frame_type(f)));
    });
}

WsFrame next_of_type(WsClient& client, std::string_view type, std::chrono::milliseconds timeout) {
    return next_where(client, timeout, [type](const WsFrame& f) { return f.opcode == 1 && frame_type(f) == type; });
}

std::string ws_ack(const std::string& command_id) {
    return nlohmann::json({{"command_id", command_id}, {"ok", true}, {"type", "command_ack"}}).dump();
}

std::string ws_nack(const std::string& command_id, const std::string& error) {
    return nlohmann::json({{"command_id", command_id}, {"error", error}, {"ok", false}, {"type", "command_ack"}})
        .dump();
}

std::string ws_error(const std::string& message) {
    return nlohmann::json({{"message", message}, {"type", "error"}}).dump();
}

// nlohmann::json sorts object keys, so op "set" with key "value" dumps as op, type, value,
// whatever the order here.
std::string ws_patch(const std::string& op, const std::string& key, const nlohmann::json& value) {
    return nlohmann::json({{"type", "doc_patch"}, {"op", op}, {key, value}}).dump();
}

std::vector<std::string> replies_to(WsClient& client, const std::string& message, bool binary) {
    // Shared by all calls in the process, so a late reply to an earlier marker can't end this one.
    static std::atomic<int> marker{0};
    const std::string id = fmt::format("marker-{}", ++marker);
    if (binary) {
        client.send_binary(message);
    } else {
        client.send_text(message);
    }
    client.send_text(fmt::format(R"({{"type":"marker","command_id":"{}"}})", id));
    // Compared byte for byte, hence the sorted keys and no spaces.
    const std::string end =
        fmt::format(R"({{"command_id":"{}","error":"unknown type","ok":false,"type":"command_ack"}})", id);
    std::vector<std::string> out;
    for (;;) {
        const auto frame = next_non_push(client);
        if (frame.opcode != 1) throw std::runtime_error("connection ended");
        if (frame.payload == end) return out;
        out.push_back(frame.payload);
    }
}

}  // namespace tavrosen::test
