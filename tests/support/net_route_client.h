#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/control_server.h"
#include "support/net_test_client.h"

namespace tavrosen::test {

// Requests to a control server on the loopback port with the test token.
struct ApiClient {
    std::uint16_t port = 0;

    HttpResponse call(std::string_view method, std::string_view target,
                      std::optional<std::string_view> body = std::nullopt, const Headers& extra = {}) const;
    HttpResponse get(std::string_view target) const { return call("GET", target); }
    HttpResponse post(std::string_view target, std::string_view body = {}) const { return call("POST", target, body); }
    HttpResponse post_json(std::string_view target, const nlohmann::json& body) const {
        return call("POST", target, body.dump());
    }
};

// {"error": message} as a reply body.
std::string error_body(std::string_view message);

// A WebSocket client of an in-process server that reads the "doc_patch"
// messages pushed to it, in order.
class PatchWatcher {
public:
    // Connects and waits until the server has registered the client.
    PatchWatcher(net::ControlServer& server, std::uint16_t port);

    // The next "doc_patch" as sent; throws when none comes in time.
    std::string next_text(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next "doc_patch" of that op, skipping the others.
    nlohmann::json next_op(std::string_view op, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Pushes a marker through the server and returns every "doc_patch" that
    // reached the client before it. Routes push before they reply, so after
    // a reply this proves what the request pushed, absence included.
    std::vector<nlohmann::json> until_marker();

private:
    net::ControlServer& server_;
    std::unique_ptr<WsClient> client_;
    int markers_ = 0;
};

// The "op" of every patch.
std::vector<std::string> ops_of(const std::vector<nlohmann::json>& patches);

}  // namespace tavrosen::test
