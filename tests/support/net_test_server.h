#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/audio_engine_null.h"
#include "core/project_state.h"
#include "net/control_server.h"

namespace tavrosen::test {

using net::ControlServer;
using net::ControlServerConfig;

inline constexpr const char* kTestToken = "0123456789abcdef0123456789abcdef";

// A control server over its own null-backend engine and project state on a free
// loopback port, with the test token unless the config says otherwise.
ControlServerConfig test_config();

struct TestServer {
    // devices: the simulated devices, as TAVROSEN_NULL_DEVICES lists them.
    explicit TestServer(ControlServerConfig config = test_config(), bool start = true,
                        const std::string& devices = "Main Out");
    ~TestServer();

    std::uint16_t port() const { return server->listening_port(); }

    // Simulated devices: no sound card is probed.
    test::NullEngine engine;
    core::ProjectState project{*engine.engine};
    std::unique_ptr<ControlServer> server;
    bool started = false;
};

}  // namespace tavrosen::test
