/*
 * Runs a control server over an engine and a project in the test's process, and collects the
 * document patches it pushes. The parts come up in order of dependence, engine, project, server,
 * and go down in reverse. The recorder finds the end of a batch by broadcasting a numbered marker
 * through the same server and reading its own socket until that number comes back.
 */
#include "support/net_engine_server.h"

#include <stdexcept>

#include "audio/engine/audio_engine.h"
#include "support/net_test_server.h"

namespace tavrosen::test {

namespace {

constexpr std::string_view kMarkerOp = "test_marker";

Headers with_token(const Headers& extra) {
    Headers headers = {{"Authorization", std::string("Bearer ") + kTestToken}};
    // Extra headers are added after the token and do not replace it.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

}  // namespace

EngineServer::EngineServer(const std::string& devices) : engine_(devices) {
    // A throw in the constructor means the destructor does not run, so cleanup is then left to the
    // members' own destructors.
    if (!engine_.engine->start()) throw std::runtime_error("null engine did not start");
    project_ = std::make_unique<core::ProjectState>(*engine_.engine);
    server_ = std::make_unique<net::ControlServer>(*engine_.engine, *project_, test_config());
    if (!server_->start()) throw std::runtime_error("control server did not start");
}

EngineServer::~EngineServer() {
    // The server refers to the project and the engine, so it is stopped and destroyed while both
    // still exist.
    server_->stop();
    server_.reset();
    project_.reset();
    engine_.engine->stop();
}

HttpResponse EngineServer::request(std::string_view method, std::string_view target,
                                   std::optional<std::string_view> body, const Headers& extra) {
    return http_request(port(), method, target, with_token(extra), body);
}

nlohmann::json body_of(const HttpResponse& response) {
    // Parsing does not throw here; a caller can check is_discarded().
    return nlohmann::json::parse(response.body, nullptr, false);
}

DocPatchRecorder::DocPatchRecorder(EngineServer& server)
    : server_(server), client_(server.port(), "/ws", with_token({})) {
    if (!client_.open()) throw std::runtime_error("WebSocket upgrade refused");
    // The connection is counted among the clients a moment after the
    // upgrade; a marker that arrives proves it is.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt has its own number. If marker 0 arrives late, during the attempt that waits
        // for 1, it is not taken for the answer.
        const std::uint64_t marker = next_marker_++;
        server_.server().broadcast_doc_patch({{"type", "doc_patch"}, {"op", kMarkerOp}, {"n", marker}});
        // Patches read while connecting are dropped, so the first take() starts after this marker.
        // A hundred waits of 100 ms bound the whole to about 10 s.
        if (read_to_marker(marker, std::chrono::milliseconds(100), nullptr)) return;
    }
    throw std::runtime_error("the WebSocket client never received a push");
}

std::vector<nlohmann::json> DocPatchRecorder::take() {
    const std::uint64_t marker = next_marker_++;
    server_.server().broadcast_doc_patch({{"type", "doc_patch"}, {"op", kMarkerOp}, {"n", marker}});
    std::vector<nlohmann::json> patches;
    // The connection is already proven, so running out of time here is an error and not a reason
    // to try again.
    if (!read_to_marker(marker, std::chrono::seconds(20), &patches))
        throw std::runtime_error("the marker push never arrived");
    return patches;
}

bool DocPatchRecorder::read_to_marker(std::uint64_t marker, std::chrono::milliseconds timeout,
                                      std::vector<nlohmann::json>* out) {
    // One deadline covers the whole read, so pings and unrelated messages do not prolong it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WsFrame frame;
        try {
            frame = client_.read_frame(left);
        } catch (const std::runtime_error&) {
            // A runtime_error from the client, whatever its cause, is reported like a timeout.
            return false;
        }
        // Opcode 9 is a ping, which the protocol wants answered with the same payload; opcode 1,
        // below, is text.
        if (frame.opcode == 9) {
            client_.send_pong(frame.payload);
            continue;
        }
        if (frame.opcode != 1) continue;
        nlohmann::json message = nlohmann::json::parse(frame.payload, nullptr, false);
        // The object check must come first, because value() throws on other JSON types.
        if (!message.is_object() || message.value("type", "") != "doc_patch") continue;
        if (message.value("op", "") == kMarkerOp) {
            if (message.value("n", std::uint64_t{0}) == marker) return true;
            continue;  // a marker of an earlier attempt
        }
        // Markers have been sorted out above, so the caller gets only real patches, in order of
        // arrival.
        if (out != nullptr) out->push_back(std::move(message));
    }
}

}  // namespace tavrosen::test
