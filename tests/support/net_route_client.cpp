/*
 * Sends authorised requests to a control server and watches the patches it pushes over a
 * WebSocket. The watcher's methods all consume the same stream through next_text(), so a patch
 * read or skipped by one call is gone for the next. until_marker() pushes its own patch through
 * the in-process server to find where the earlier ones end.
 */
#include "support/net_route_client.h"

#include <stdexcept>

#include "support/common_child_process.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::test {

using nlohmann::json;

HttpResponse ApiClient::call(std::string_view method, std::string_view target, std::optional<std::string_view> body,
                             const Headers& extra) const {
    Headers headers = {{"Authorization", std::string("Bearer ") + kTestToken}};
    // Extra headers are added after the token and do not replace it, so a second Authorization
    // header would be sent beside the first.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http_request(port, method, target, headers, body);
}

std::string error_body(std::string_view message) {
    return json{{"error", std::string(message)}}.dump();
}

PatchWatcher::PatchWatcher(net::ControlServer& server, std::uint16_t port) : server_(server) {
    // Counted before connecting because the log may already hold lines of earlier clients: with 2
    // lines before, the wait below ends at 3.
    const std::size_t before = log_count("WS client connected");
    client_ = std::make_unique<WsClient>(port, "/ws", Headers{{"Authorization", std::string("Bearer ") + kTestToken}});
    if (!client_->open()) throw std::runtime_error("WebSocket upgrade refused");
    // A push reaches only clients the server has registered.
    if (!wait_until([&] { return log_count("WS client connected") > before; }, std::chrono::seconds(20)))
        throw std::runtime_error("WebSocket client never registered");
}

std::string PatchWatcher::next_text(std::chrono::milliseconds timeout) {
    return next_of_type(*client_, "doc_patch", timeout).payload;
}

json PatchWatcher::next(std::chrono::milliseconds timeout) {
    return json::parse(next_text(timeout));
}

json PatchWatcher::next_op(std::string_view op, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole search: if skipped patches used 5 s of 20 s, the next read
        // gets 15 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no such patch in time");
        json patch = next(left);
        if (patch.value("op", "") == op) return patch;
    }
}

std::vector<json> PatchWatcher::until_marker() {
    // A fresh number for each call keeps a marker left from an earlier call from ending this one.
    const int marker = ++markers_;
    server_.broadcast_doc_patch({{"type", "doc_patch"}, {"op", "test_marker"}, {"marker", marker}});
    std::vector<json> before;
    for (;;) {
        // Each read has its own default timeout and throws if the marker does not arrive.
        json patch = next();
        if (patch.value("op", "") == "test_marker" && patch.value("marker", 0) == marker) return before;
        before.push_back(std::move(patch));
    }
}

std::vector<std::string> ops_of(const std::vector<json>& patches) {
    std::vector<std::string> ops;
    for (const json& patch : patches) ops.push_back(patch.value("op", ""));
    return ops;
}

}  // namespace tavrosen::test
