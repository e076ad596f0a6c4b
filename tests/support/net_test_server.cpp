/*
 * Runs a control server over a null-backend engine, started on request, and stops it in the
 * destructor body, while the engine and project given to it still exist.
 */
#include "support/net_test_server.h"

namespace tavrosen::test {

ControlServerConfig test_config() {
    ControlServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.access_token = kTestToken;
    return config;
}

TestServer::TestServer(ControlServerConfig config, bool start, const std::string& devices)
    : engine(devices), server(std::make_unique<ControlServer>(*engine.engine, project, std::move(config))) {
    if (start) started = server->start();
}

TestServer::~TestServer() {
    server->stop();
}

}  // namespace tavrosen::test
