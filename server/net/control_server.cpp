#include "net/control_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "app/util.h"
#include "core/project_state.h"
#include "net/callback_gate.h"
#include "net/control_security_middleware.h"
#include "net/http/http_server.h"
#include "net/http/log_throttle.h"
#include "net/http/router.h"
#include "net/json_reply.h"
#include "net/routes/analysis_routes.h"
#include "net/routes/archive_routes.h"
#include "net/routes/chunked_upload_routes.h"
#include "net/routes/copy_to_media_routes.h"
#include "net/routes/cue_routes.h"
#include "net/routes/device_routes.h"
#include "net/routes/diagnostics_routes.h"
#include "net/routes/fs_routes.h"
#include "net/routes/media_routes.h"
#include "net/routes/mixer_routes.h"
#include "net/routes/system_routes.h"
#include "net/routes/upload_routes.h"
#include "net/transfer_stores.h"
#include "net/waveform_queue.h"

namespace tavrosen::net {

struct ControlServer::Impl {
    using WaveformTask = net::WaveformTask;

    explicit Impl(ControlServer& server)
        : waveform_queue([&server](const nlohmann::json& patch) { server.broadcast_doc_patch(patch); }) {}

    ControlSecurityMiddleware middleware;
    std::unique_ptr<HttpServer> app;
    std::thread housekeeping_thread;
    std::mutex clients_mutex;
    std::string server_label;
    std::unordered_set<std::shared_ptr<WebSocketConnection>> clients;
    std::unordered_set<std::shared_ptr<WebSocketConnection>> snapshot_pending;
    WaveformQueue waveform_queue;

    // Held by the installed project-state callbacks (see CallbackGate).
    std::shared_ptr<CallbackGate> callbacks;
    // Wakes the broadcast thread's pacing sleep at stop.
    std::mutex housekeeping_wake_mutex;
    std::condition_variable housekeeping_wake;
    std::uint16_t port = 0;
    LogThrottle send_failures{std::chrono::seconds(1)};
};

namespace {

constexpr std::chrono::seconds kHousekeepingInterval{60};

// Launchers and clients match the HTTP layer's warnings by this prefix,
// which the HTTP library of earlier versions wrote; it stays for them.
constexpr std::string_view kHttpLogPrefix = "[Crow]";

// The HTTP layer's own lines. Its debug lines (each behind a throttle) go to
// the debug level like the library's own did.
void log_bridge(HttpLogLevel level, std::string_view message) {
    switch (level) {
    case HttpLogLevel::Warning: Logger::warn("{} {}", kHttpLogPrefix, message); break;
    case HttpLogLevel::Error:
    case HttpLogLevel::Critical: Logger::error("{} {}", kHttpLogPrefix, message); break;
    case HttpLogLevel::Debug:
    case HttpLogLevel::Info: Logger::debug("{} {}", kHttpLogPrefix, message); break;
    }
}

std::size_t network_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned concurrency = std::max(2u, hw);
    return concurrency - 1;
}

std::size_t slow_route_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(2u, hw / 2);
}

}  // namespace

ControlServer::ControlServer(audio::AudioEngine& engine_ref, core::ProjectState& project_ref, ControlServerConfig cfg)
    : engine_(engine_ref), project_(project_ref), config_(std::move(cfg)), impl(std::make_unique<Impl>(*this)) {}

ControlServer::~ControlServer() {
    stop();
}

const std::string& ControlServer::server_label() const {
    return impl->server_label;
}

std::uint16_t ControlServer::listening_port() const {
    return impl->port;
}

WaveformQueue& ControlServer::waveforms() {
    return impl->waveform_queue;
}

bool ControlServer::start() {
    if (running_.exchange(true)) return true;
    if (config_.access_token.size() < ControlSecurityMiddleware::kMinTokenLength) {
        running_ = false;
        Logger::log(LogLevel::Error, "ControlServer: every bind requires an access token of at least 16 characters.");
        return false;
    }
    try {
        transfers_.purge_orphan_export_files();
        install_routes();
        install_callbacks();
        if (!impl->app->listen(config_.bind_address, config_.port)) {
            running_ = false;
            shut_down();
            Logger::error("ControlServer: failed to bind {}:{}.", config_.bind_address, config_.port);
            return false;
        }
        impl->port = impl->app->port();
        if (config_.port == 0) impl->server_label = fmt::format("{}:{}", config_.bind_address, impl->port);
        impl->app->start();
        Logger::debug("ControlServer: at most {} connections at once, {} from one address.", impl->app->connection_cap(),
                      impl->app->peer_connection_cap());
        impl->housekeeping_thread = std::thread([this] { housekeeping_loop(); });
        impl->waveform_queue.start();
    } catch (const std::exception& e) {
        running_ = false;
        shut_down();
        Logger::error("ControlServer: start failed: {}", e.what());
        return false;
    }
    Logger::success("Control server listening on {}:{}", config_.bind_address, impl->port);
    return true;
}

void ControlServer::stop() {
    if (!running_.exchange(false)) return;
    shut_down();
    transfers_.purge_chunked_uploads(true);
    transfers_.purge_download_tokens(true);
    Logger::log(LogLevel::Info, "Control server stopped.");
}

// Undoes whatever start did, in the order of a stop; safe on a partial start.
void ControlServer::shut_down() {
    clear_callbacks();
    {
        std::lock_guard<std::mutex> lock(impl->housekeeping_wake_mutex);
    }
    impl->housekeeping_wake.notify_all();
    if (impl->app) impl->app->stop();
    // Queued analyses are dropped without a push; one in progress ends first.
    impl->waveform_queue.stop();
    if (impl->housekeeping_thread.joinable()) impl->housekeeping_thread.join();
    {
        std::lock_guard<std::mutex> lock(impl->clients_mutex);
        impl->clients.clear();
        impl->snapshot_pending.clear();
    }
    impl->app.reset();
}

void ControlServer::install_routes() {
    impl->server_label = fmt::format("{}:{}", config_.bind_address, config_.port);
    ControlSecurityMiddleware& middleware = impl->middleware;
    middleware.access_token = config_.access_token;
    middleware.allowed_origins = config_.allowed_origins;
    middleware.max_body_bytes = config_.max_body_bytes;

    Router router;
    add_system_routes(router, *this);
    add_device_routes(router, *this);
    add_diagnostics_routes(router, *this);
    add_cue_routes(router, *this);
    add_mixer_routes(router, *this);
    add_fs_routes(router, *this);
    add_upload_routes(router, *this);
    add_chunked_upload_routes(router, *this);
    add_copy_to_media_routes(router, *this);
    add_analysis_routes(router, *this);
    add_media_routes(router, *this);
    add_archive_routes(router, *this);

    HttpHooks hooks;
    hooks.before = [&middleware](const Request& request) { return middleware.before_handle(request); };
    hooks.after = [&middleware](const Request& request, Reply& reply) { middleware.after_handle(request, reply); };
    hooks.body_limit = [&middleware](const Request& request) { return middleware.body_limit(request); };
    hooks.on_exception = route_exception_reply;
    hooks.log = log_bridge;
    hooks.run_failed = [](std::string_view what) { Logger::error("ControlServer: crow run() threw: {}", what); };

    HttpServerOptions options;
    options.io_threads = network_threads();
    options.slow_threads = slow_route_threads();
    options.websocket_max_message = 65536;
    // Large multipart uploads wait on disk, in a folder no other user can
    // plant files in or read; without one they stay in memory.
    std::error_code spool_ec;
    options.spool_folder = util::private_temp_folder("vexor-upload-bodies", spool_ec);
    if (spool_ec) Logger::warn("ControlServer: uploads are buffered in memory: {}", spool_ec.message());

    impl->app = std::make_unique<HttpServer>(options, std::move(router), std::move(hooks));

    WebSocketHandlers ws;
    ws.accept = [&middleware](const Request& request) { return middleware.websocket_accept(request); };
    ws.open = [impl = impl.get()](const std::shared_ptr<WebSocketConnection>& connection) {
        std::lock_guard<std::mutex> lock(impl->clients_mutex);
        impl->clients.insert(connection);
        impl->snapshot_pending.insert(connection);
        Logger::info("WS client connected ({} total)", impl->clients.size());
    };
    ws.close = [impl = impl.get()](const std::shared_ptr<WebSocketConnection>& connection, const std::string& reason,
                                   std::uint16_t) {
        std::lock_guard<std::mutex> lock(impl->clients_mutex);
        impl->clients.erase(connection);
        impl->snapshot_pending.erase(connection);
        Logger::info("WS client disconnected ({}); {} remaining", reason, impl->clients.size());
    };
    impl->app->set_websocket_route(std::string(kWebSocketPath), std::move(ws));
}

void ControlServer::install_callbacks() {
    auto gate = std::make_shared<CallbackGate>(*this);
    impl->callbacks = gate;
    project_.set_external_action_handler([gate](const nlohmann::json& action) {
        gate->run([&](ControlServer& server) {
            server.broadcast_doc_patch({{"type", "doc_patch"}, {"op", "custom_action_http"}, {"action", action}});
        });
    });
    project_.set_next_item_broadcaster([gate](const std::string& uuid) {
        gate->run([&](ControlServer& server) {
            server.broadcast_doc_patch({{"type", "doc_patch"}, {"op", "next_item_set"}, {"itemUuid", uuid}});
        });
    });
    project_.set_ui_state_broadcaster([gate](const nlohmann::json& event) {
        gate->run([&](ControlServer& server) { server.broadcast_doc_patch(event); });
    });
}

void ControlServer::clear_callbacks() {
    project_.set_external_action_handler({});
    project_.set_next_item_broadcaster({});
    project_.set_ui_state_broadcaster({});
    // A callback the project state copied before the clear may still be
    // running on its thread: wait for it before the server state goes.
    if (impl->callbacks) {
        impl->callbacks->close();
        impl->callbacks.reset();
    }
}

void ControlServer::broadcast_doc_patch(const nlohmann::json& patch) {
    SharedText text;
    try {
        text = std::make_shared<const std::string>(patch.dump());
    } catch (const std::exception& e) {
        Logger::error("broadcast_doc_patch: serialization failed: {}", e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(impl->clients_mutex);
    for (const auto& client : impl->clients) {
        try {
            client->send_text(text);
        } catch (const std::exception& e) {
            // Only the queueing can fail (memory); the other clients still get theirs.
            if (auto held = impl->send_failures.admit()) {
                Logger::debug("broadcast_doc_patch: queueing for {} failed: {}{}", client->remote_address(), e.what(),
                              held_back_note(*held));
            }
        }
    }
}

void ControlServer::housekeeping_loop() {
    util::install_thread_signal_stack();
    using Clock = std::chrono::steady_clock;
    while (running_.load()) {
        {
            std::unique_lock<std::mutex> lock(impl->housekeeping_wake_mutex);
            if (impl->housekeeping_wake.wait_until(lock, Clock::now() + kHousekeepingInterval,
                                                   [this] { return !running_.load(); })) {
                return;
            }
        }
        try {
            transfers_.purge_download_tokens(false);
            transfers_.purge_orphan_export_files();
            transfers_.purge_chunked_uploads(false);
        } catch (const std::exception& e) {
            Logger::error("ControlServer: housekeeping failed (continuing): {}", e.what());
        }
    }
}

}  // namespace tavrosen::net
