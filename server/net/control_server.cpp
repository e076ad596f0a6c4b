#include "net/control_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/util.h"
#include "core/project_state.h"
#include "net/callback_gate.h"
#include "net/control_security_middleware.h"
#include "net/http/http_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/ws/project_push_source.h"
#include "net/ws/push_loop.h"
#include "net/pushes.h"
#include "net/routes/analysis_routes.h"
#include "net/routes/archive_routes.h"
#include "net/routes/cart_routes.h"
#include "net/routes/chunked_upload_routes.h"
#include "net/routes/copy_to_media_routes.h"
#include "net/routes/cue_routes.h"
#include "net/routes/device_routes.h"
#include "net/routes/diagnostics_routes.h"
#include "net/routes/fs_routes.h"
#include "net/routes/item_routes.h"
#include "net/routes/media_routes.h"
#include "net/routes/mixer_routes.h"
#include "net/routes/operator_routes.h"
#include "net/routes/project_routes.h"
#include "net/routes/system_routes.h"
#include "net/routes/transport_routes.h"
#include "net/routes/upload_routes.h"
#include "net/transfer_stores.h"
#include "net/waveform_queue.h"
#include "net/ws/ws_client_registry.h"
#include "net/ws/ws_commands.h"
#include "net/ws/ws_endpoint.h"

namespace tavrosen::net {

struct ControlServer::Impl {
    using WaveformTask = net::WaveformTask;

    explicit Impl(ControlServer& server)
        : waveform_queue([&server](const nlohmann::json& patch) { server.broadcast_doc_patch(patch); }) {}

    ControlSecurityMiddleware middleware;
    std::unique_ptr<HttpServer> http;
    std::string server_label;
    // The WebSocket clients; every send to them goes through it.
    WsClientRegistry clients;
    std::unique_ptr<WsEndpoint> ws;
    std::unique_ptr<ProjectPushSource> push_source;
    std::unique_ptr<PushLoop> push_loop;
    WaveformQueue waveform_queue;

    // Held by the installed project-state callbacks (see CallbackGate).
    std::shared_ptr<CallbackGate> callbacks;
    std::uint16_t port = 0;
};

namespace {

// Commands that may wait run on threads of their own (see WsEndpoint):
// enough that a few waiting for the project state leave others running.
constexpr std::size_t kCommandThreads = 4;
constexpr std::size_t kMaxWaitingCommands = 64;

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

nlohmann::json next_item_patch(const std::string& uuid) {
    return doc_patch("next_item_set", {{"itemUuid", uuid}});
}

// Half the cores, at least one: the rest are the show's (render, decoders,
// the sequencer) and, where clients run on the same machine, theirs. With
// one thread per core, every core busy with polls, a GO waited for its
// thread's turn on the processor: its reply's p99 among 32 pollers was
// 2.4 times the idle one, against about 1.0-1.3 times with half.
std::size_t network_threads() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max(1u, hw / 2);
}

// The pools of slow routes. Edits get half the machine; transfers wait on
// the disk and on one another (the media folder takes one at a time), so a
// few threads serve them; analyses decode for seconds each, and two at a
// time leave the cores to playback and the edits.
PoolSize edit_pool() {
    const unsigned hw = std::thread::hardware_concurrency();
    return {std::max(2u, hw / 2), 64};
}
constexpr PoolSize kTransferPool{4, 64};
// Never as many analyses as cores, however small the machine.
PoolSize analysis_pool() {
    const unsigned hw = std::thread::hardware_concurrency();
    return {std::clamp(hw, 2u, 3u) - 1, 64};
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

std::size_t ControlServer::connection_descriptors() const {
    return impl->http ? impl->http->connection_descriptors() : 0;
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
        if (!impl->http->listen(config_.bind_address, config_.port)) {
            running_ = false;
            shut_down();
            Logger::error("ControlServer: failed to bind {}:{}.", config_.bind_address, config_.port);
            return false;
        }
        impl->port = impl->http->port();
        if (config_.port == 0) impl->server_label = fmt::format("{}:{}", config_.bind_address, impl->port);
        impl->http->start();
        Logger::debug("ControlServer: at most {} connections at once ({} of them kept for clients with the token), "
                      "{} from one address not on loopback.",
                      impl->http->connection_cap(), impl->http->reserved_connections(),
                      impl->http->peer_connection_cap());
        impl->push_loop->start();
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
    if (impl->push_loop) impl->push_loop->stop();
    if (impl->http) impl->http->stop();
    if (impl->ws) impl->ws->stop_threads();
    // Queued analyses are dropped without a push; one in progress ends first.
    impl->waveform_queue.stop();
    impl->clients.clear();
    impl->http.reset();
    impl->ws.reset();
    impl->push_loop.reset();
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
    add_transport_routes(router, *this);
    add_operator_routes(router, *this);
    add_fs_routes(router, *this);
    add_upload_routes(router, *this);
    add_chunked_upload_routes(router, *this);
    add_copy_to_media_routes(router, *this);
    add_analysis_routes(router, *this);
    add_media_routes(router, *this);
    add_project_routes(router, *this);
    add_item_routes(router, *this);
    add_cart_routes(router, *this);
    add_archive_routes(router, *this);

    HttpHooks hooks;
    hooks.before = [&middleware](const Request& request) { return middleware.before_handle(request); };
    hooks.after = [&middleware](const Request& request, Reply& reply) { middleware.after_handle(request, reply); };
    hooks.body_limit = [&middleware](const Request& request) { return middleware.body_limit(request); };
    hooks.authenticated = [&middleware](const Request& request) { return middleware.authorized(request); };
    hooks.on_exception = route_exception_reply;
    hooks.log = log_bridge;
    hooks.run_failed = [](std::string_view what) { Logger::error("ControlServer: crow run() threw: {}", what); };

    HttpServerOptions options;
    options.io_threads = network_threads();
    options.edit_pool = edit_pool();
    options.transfer_pool = kTransferPool;
    options.analysis_pool = analysis_pool();
    options.websocket_max_message = 65536;
    // Large multipart uploads wait on disk, in a folder no other user can
    // plant files in or read; without one they stay in memory.
    std::error_code spool_ec;
    options.spool_folder = util::private_temp_folder("vexor-upload-bodies", spool_ec);
    if (spool_ec) Logger::warn("ControlServer: uploads are buffered in memory: {}", spool_ec.message());

    impl->http = std::make_unique<HttpServer>(options, std::move(router), std::move(hooks));

    Impl& state = *impl;
    state.ws = std::make_unique<WsEndpoint>(state.clients, make_ws_commands(engine_, project_), state.server_label,
                                            kCommandThreads, kMaxWaitingCommands);
    state.push_source = std::make_unique<ProjectPushSource>(project_);
    Housekeeping housekeeping;
    housekeeping.purge_tokens = [this] {
        transfers_.purge_download_tokens(false);
        transfers_.purge_orphan_export_files();
    };
    housekeeping.purge_uploads = [this] { transfers_.purge_chunked_uploads(false); };
    state.push_loop = std::make_unique<PushLoop>(engine_, *state.push_source, state.clients, config_.broadcast_hz,
                                                 std::move(housekeeping));

    WebSocketHandlers ws = state.ws->handlers();
    ws.accept = [&middleware](const Request& request) { return middleware.websocket_accept(request); };
    impl->http->set_websocket_route(std::string(kWebSocketPath), std::move(ws));
}

void ControlServer::install_callbacks() {
    auto gate = std::make_shared<CallbackGate>(*this);
    impl->callbacks = gate;
    project_.set_external_action_handler([gate](const nlohmann::json& action) {
        gate->run([&](ControlServer& server) {
            server.broadcast_doc_patch(doc_patch("custom_action_http", {{"action", action}}));
        });
    });
    project_.set_next_item_broadcaster([gate](const std::string& uuid) {
        gate->run([&](ControlServer& server) {
            if (ProjectChangePush::hold_arm(server)) return;
            server.broadcast_doc_patch(next_item_patch(uuid));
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

namespace {

// The change held on this thread, innermost first.
thread_local ControlServer::ProjectChangePush* t_project_change = nullptr;

}  // namespace

ControlServer::ProjectChangePush::ProjectChangePush(ControlServer& server)
    : server_(server), outer_(t_project_change) {
    t_project_change = this;
}

ControlServer::ProjectChangePush::~ProjectChangePush() {
    t_project_change = outer_;
    try {
        release_arm();
    } catch (const std::exception& e) {
        Logger::debug("ProjectChangePush: held arm not sent: {}", e.what());
    }
}

bool ControlServer::ProjectChangePush::hold_arm(const ControlServer& server) {
    ProjectChangePush* change = t_project_change;
    if (change == nullptr || &change->server_ != &server) return false;
    change->arm_held_ = true;
    return true;
}

void ControlServer::ProjectChangePush::announce() {
    server_.broadcast_doc_patch(doc_patch("project_changed"));
    release_arm();
}

// The arm as it stands now, not as it was announced: another client may
// have changed it since, and that change went out at once.
void ControlServer::ProjectChangePush::release_arm() {
    if (!std::exchange(arm_held_, false)) return;
    server_.broadcast_doc_patch(next_item_patch(server_.project().next_item_override()));
}

void ControlServer::broadcast_doc_patch(const nlohmann::json& patch) {
    // A cue the change took out of the show while it sounded is heard of
    // as stopped first, or a client keeping its cue table from the pushes
    // would show it on air for good.
    if (impl->push_loop) impl->push_loop->announce_departed_cues();
    // A member that is not UTF-8 reaches the clients as U+FFFD: the patch
    // itself is never lost, or clients would diverge from the show.
    impl->clients.broadcast(std::make_shared<const std::string>(lenient_json_text(patch)));
}

}  // namespace tavrosen::net
