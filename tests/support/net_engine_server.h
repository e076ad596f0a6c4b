#pragma once

// A control server over a running null-backend engine with named devices and
// a real project state, and a WebSocket client that records what the server
// pushes as "doc_patch", for tests of the engine-facing routes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project_state.h"
#include "net/control_server.h"
#include "support/audio_engine_null.h"
#include "support/net_test_client.h"

namespace tavrosen::test {

class EngineServer {
public:
    // devices as TAVROSEN_NULL_DEVICES lists them.
    explicit EngineServer(const std::string& devices = "Main Out;Stage,ch=8");
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    std::uint16_t port() const { return server_->listening_port(); }
    audio::AudioEngine& engine() { return *engine_.engine; }
    audio::NullBackend& backend() { return *engine_.backend; }
    core::ProjectState& project() { return *project_; }
    net::ControlServer& server() { return *server_; }

    // Requests with the test token; a body of nullopt sends none.
    HttpResponse request(std::string_view method, std::string_view target,
                         std::optional<std::string_view> body = std::nullopt, const Headers& extra = {});
    HttpResponse get(std::string_view target) { return request("GET", target); }
    HttpResponse post(std::string_view target, std::string_view body) { return request("POST", target, body); }
    HttpResponse del(std::string_view target) { return request("DELETE", target); }

private:
    NullEngine engine_;
    std::unique_ptr<core::ProjectState> project_;
    std::unique_ptr<net::ControlServer> server_;
};

// The reply body as JSON (a discarded value when it is not JSON).
nlohmann::json body_of(const HttpResponse& response);

// A WebSocket client that collects the "doc_patch" messages the server
// pushes. take() has the server push a marker of its own and reads up to
// it, so it returns exactly what was pushed before without waiting for
// anything that might still come.
class DocPatchRecorder {
public:
    explicit DocPatchRecorder(EngineServer& server);

    // Every doc_patch pushed since the last call, in order.
    std::vector<nlohmann::json> take();

private:
    bool read_to_marker(std::uint64_t marker, std::chrono::milliseconds timeout, std::vector<nlohmann::json>* out);

    EngineServer& server_;
    WsClient client_;
    std::uint64_t next_marker_ = 0;
};

}  // namespace tavrosen::test
