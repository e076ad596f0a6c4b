// The program's entry: configuration, state directory, crash recovery,
// pidfile, start-up and shutdown of the long-lived objects, and the
// supervision loop of the main thread.
//
// Errors in the process shell:
// - Configuration problems are one error line each and exit code 2, before
//   any state file exists; a server part that cannot start is one error
//   line and exit code 1. Nothing else ends the process.
// - Shell files (pidfile, access-token file, crash state) are written by
//   operations that never throw: a failure is one warning naming the file,
//   and start-up goes on (the token file alone is required: without it a
//   generated token would be unknowable).
// - Crash paths catch everything and go on with the next stage; the
//   fatal-signal path makes async-signal-safe calls only and reports
//   nothing about itself.
// - The base layer (util, Logger) reports by result, error code or empty
//   optional; it throws nothing but out-of-memory, and util never logs.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "app/banner.h"
#include "app/cli_options.h"
#include "app/crash_handler.h"
#include "app/crash_recovery.h"
#include "base/logger.h"
#include "app/pidfile.h"
#include "app/port_probe.h"
#include "app/state_directory.h"
#include "app/state_file.h"
#include "app/supervision.h"
#include "base/descriptor_budget.h"
#include "base/memory_lock.h"
#include "base/shutdown_flag.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/backup_manager.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/discovery_beacon.h"
#include "net/archive/project_archive.h"
#include "net/routes/chunked_upload_routes.h"
#include "net/security.h"

using tavrosen::Logger;
using tavrosen::LogLevel;

namespace {

constexpr auto kSupervisionPeriod = std::chrono::milliseconds(200);

std::atomic<int> g_running{1};
static_assert(std::atomic<int>::is_always_lock_free, "the run flag is written from a signal handler");

void handle_signal(int) {
    g_running.store(0);
    tavrosen::request_shutdown();
}

void install_shutdown_signals() {
    struct sigaction sa {};
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Where a generated token can be read by whoever started the server.
enum class TokenDelivery {
    Supplied,    // the operator set it
    Shown,       // printed once on the terminal
    InPidfile,   // only the pidfile holds it (or, when it cannot be written, the access-token file)
    NeedsFile,   // no terminal, no pidfile: the access-token file must hold it
};

// The access token every client must present: the supplied one, or a new one
// handed on to a process restarted after a crash. Nothing once logged.
std::optional<TokenDelivery> set_up_access_token(CliOptions& o) {
    if (!o.access_token.empty() && o.access_token.size() < 16) {
        Logger::error("Refusing bind '{}': TAVROSEN_ACCESS_TOKEN must be at least 16 characters.", o.bind);
        return std::nullopt;
    }
    if (!o.access_token.empty()) return TokenDelivery::Supplied;
    try {
        o.access_token = tavrosen::net::security::random_hex_token(16);
    } catch (const std::exception& e) {
        Logger::error("Could not generate an access token: {}", e.what());
        return std::nullopt;
    }
    TokenDelivery delivery = TokenDelivery::Shown;
    // Console output that is not a terminal usually ends up in a file.
    if (::isatty(STDOUT_FILENO) == 1) {
        Logger::raw("");
        Logger::raw("  Access token (shown once): " + o.access_token);
        Logger::raw("");
    } else if (!o.pidfile.empty()) {
        delivery = TokenDelivery::InPidfile;
    } else {
        delivery = TokenDelivery::NeedsFile;
    }
    if (!tavrosen::net::security::persist_access_token_for_restart(o.access_token)) {
        Logger::log(LogLevel::Error, "Could not preserve the generated access token for crash restart.");
        return std::nullopt;
    }
    return delivery;
}

// The only place a generated token can then be found: a file of this user's
// alone (0600), created exclusively and renamed into place, never written
// through a link. False once logged.
bool write_access_token_file(const std::filesystem::path& path, const std::string& token) {
    tavrosen::state_file::Target target;
    const tavrosen::state_file::Bytes bytes{token.data(), token.size()};
    if (!tavrosen::state_file::prepare(target, path, tavrosen::state_file::process_temporary_suffix().c_str()) ||
        tavrosen::state_file::replace(target, tavrosen::state_file::fill_bytes, &bytes) !=
            tavrosen::state_file::Step::Done) {
        Logger::error("Could not write the generated access token to '{}': {}", path.string(), std::strerror(errno));
        return false;
    }
    return true;
}

// Once the log file is open, so that a launcher reading the log finds it.
// The path only: the token never reaches a log.
void log_access_token_file(const std::filesystem::path& path) {
    Logger::info("Access token generated; not shown because standard output is not a terminal. It is in '{}' "
                 "(readable by this user only).",
                 path.string());
}

// Removes the pidfile on every way out of start-up and shutdown (a crash
// leaves it for the restarted server to overwrite).
class PidfileRelease {
public:
    explicit PidfileRelease(const tavrosen::Pidfile& pidfile) : pidfile_(pidfile) {}
    ~PidfileRelease() { pidfile_.remove(); }
    PidfileRelease(const PidfileRelease&) = delete;
    PidfileRelease& operator=(const PidfileRelease&) = delete;

private:
    const tavrosen::Pidfile& pidfile_;
};

std::filesystem::path find_executable_path(int argc, char** argv) {
    std::filesystem::path exe = tavrosen::util::executable_path();
    if (!exe.empty() || argc < 1 || argv[0] == nullptr) return exe;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(tavrosen::util::utf8_to_path(argv[0]), ec);
    return ec ? tavrosen::util::utf8_to_path(argv[0]) : absolute;
}

// A show of a thousand cues keeps a thousand media files open.
void raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
        Logger::debug("Open-file limit raised from {} to {}.", before, lim.rlim_cur);
    } else {
        Logger::warn("Could not raise the open-file limit from {}: {}", before, std::strerror(errno));
    }
}

// Said at start, so that an operator who meets the bound knows it beforehand.
void log_descriptor_budget(const tavrosen::descriptors::Budget& budget) {
    if (budget.limit == 0) {
        Logger::info("Open files: no limit; media files are not bounded.");
        return;
    }
    Logger::info("Open files: this server may use {} descriptors; media files take up to {} of them, {} stay for "
                 "the server's own {}, its clients' {} connections and {} files it opens as it runs.",
                 budget.limit, std::max<std::uint64_t>(budget.media, 1), budget.reserve, budget.own,
                 budget.connections, budget.margin);
}

void log_playback_devices(const std::vector<tavrosen::audio::DeviceInfo>& devices) {
    if (devices.empty()) {
        Logger::warn("No audio output devices detected.");
        return;
    }
    Logger::info("Detected {} playback device(s):", devices.size());
    for (const tavrosen::audio::DeviceInfo& device : devices) {
        Logger::raw(fmt::format("    {}{}  ({} ch)", device.is_default ? "[default] " : "          ",
                                device.display_name, device.channel_count));
    }
}

// The long-lived objects, each held for the whole run, created in this order
// and destroyed in the reverse one.
struct Servers {
    std::unique_ptr<tavrosen::audio::AudioEngine> engine;
    std::unique_ptr<tavrosen::core::ProjectState> project_state;
    std::unique_ptr<tavrosen::core::BackupManager> backups;
    std::unique_ptr<tavrosen::net::ControlServer> control_server;
    std::unique_ptr<tavrosen::net::DiscoveryBeacon> beacon;  // non-loopback binds only
};

// Archive imports killed part-way (by a crash or a kill) leave their staging
// folders beside their destinations and their uploaded archives in the
// imports folder, hundreds of MB each: removed before anything new starts.
void sweep_import_leftovers(const tavrosen::StatePaths& paths, std::filesystem::file_time_type started) {
    tavrosen::net::project_archive::set_import_journal(paths.dir / "import-journal");
    std::error_code ec;
    const std::filesystem::path imports = tavrosen::net::import_staging_folder(ec);
    tavrosen::net::project_archive::sweep_interrupted_imports(ec ? std::filesystem::path() : imports, started);
}

// A page of the server swapped out under memory pressure stalls whichever
// real-time thread touches it next, for as long as the disk takes.
void lock_memory() {
    using Outcome = tavrosen::util::MemoryLock::Outcome;
    const tavrosen::util::MemoryLock lock = tavrosen::util::lock_process_memory();
    const char* const consequence =
        "under memory pressure the audio threads may stall on a page swapped out (run as root, or give the "
        "user an unlimited memlock limit)";
    switch (lock.outcome) {
        case Outcome::Locked:
            Logger::info("Memory locked: the server's pages stay in RAM.");
            break;
        case Outcome::NotAllowed:
            Logger::warn("Memory not locked: the memlock limit is {} KiB; {}.", lock.limit_bytes / 1024, consequence);
            break;
        case Outcome::Failed:
            Logger::warn("Memory not locked ({}); {}.", std::strerror(lock.error), consequence);
            break;
        case Outcome::Unsuitable:
            Logger::debug("Memory not locked: a sanitizer build.");
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::filesystem::file_time_type::clock::now();
    Logger::init();

    // --- Configuration: every problem here ends with exit code 2. ---
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CliParse parsed = parse_cli(args, CliEnvironment::from_process());
    if (parsed.help) {
        print_usage();
        return 0;
    }
    CliOptions options = parsed.options;
    if (const std::string problem = validate_cli(options); !problem.empty()) {
        Logger::error("{}", problem);
        return 2;
    }
    if (options.verbose) Logger::set_min_level(LogLevel::Debug);
    const bool loopback_bind = tavrosen::net::security::is_loopback_address(options.bind);
    const std::optional<TokenDelivery> token_delivery = set_up_access_token(options);
    if (!token_delivery) return 2;
    const std::filesystem::path exe_path = find_executable_path(argc, argv);
    const std::vector<std::string> restart_args = tavrosen::crash_restart::filtered_arguments(argc, argv);
    const auto state_dir = writable_state_directory(StateDirectoryCandidates::from_process(options.pidfile));
    if (!state_dir) {
        Logger::log(LogLevel::Error, "Could not create a writable server state directory.");
        return 2;
    }

    const tavrosen::StatePaths paths(*state_dir);
    bool token_in_file = *token_delivery == TokenDelivery::NeedsFile;
    if (token_in_file && !write_access_token_file(paths.access_token, options.access_token)) return 2;

    // --- Crash recovery, log file, signals, pidfile. ---
    const std::optional<tavrosen::CrashResume> crash_resume = tavrosen::arm_crash_recovery(paths, exe_path, restart_args);
    raise_open_file_limit();
    install_shutdown_signals();

    const tavrosen::Pidfile pidfile(
        tavrosen::util::utf8_to_path(options.pidfile),
        {options.access_token, options.instance_token, static_cast<long long>(::getpid()), options.port,
         static_cast<long long>(std::time(nullptr))});
    const bool published = pidfile.write();
    const PidfileRelease release_pidfile(pidfile);
    // A pidfile that could not be written cannot carry the token either.
    if (*token_delivery == TokenDelivery::InPidfile && !published) {
        if (!write_access_token_file(paths.access_token, options.access_token)) return 2;
        token_in_file = true;
    }
    if (token_in_file) {
        log_access_token_file(paths.access_token);
    } else if (*token_delivery == TokenDelivery::InPidfile) {
        Logger::log(LogLevel::Info,
                    "Access token generated; not shown because standard output is not a terminal (it is in the "
                    "pidfile).");
    }

    if (options.start_delay_ms > 0) {
        Logger::info("Start delay: waiting {} ms before binding (crash-restart).", options.start_delay_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(options.start_delay_ms));
    }
    if (!tavrosen::port_is_free(options.bind, static_cast<std::uint16_t>(options.port))) {
        Logger::error("Port {} is already in use.", options.port);
        Logger::log(LogLevel::Error,
                    "No process was stopped. Reattach to the existing Tarnvale Cue server or choose another port "
                    "with --port.");
        return 1;
    }

    print_banner(options.bind, options.port);
    Logger::info("Booting Tarnvale Cue server (build {} on {})", VEXOR_VERSION, kPlatformName);
    Logger::debug("CLI -> port={} bind={} verbose={}", options.port, options.bind, options.verbose);
    // The access token grants the server user's file rights to the client.
    if (::geteuid() == 0) {
        Logger::warn("Running as root: any client holding the access token can read and write every file on this "
                     "machine. Run the server as an ordinary user.");
    }

    sweep_import_leftovers(paths, started);
    lock_memory();

    // --- The long-lived objects, in this order. ---
    Servers servers;

    // Audio engine with the default configuration.
    servers.engine = std::make_unique<tavrosen::audio::AudioEngine>();
    if (!servers.engine->start()) {
        Logger::log(LogLevel::Error, "Audio engine failed to start.");
        return 1;
    }
    {
        const tavrosen::audio::EngineConfig& engine_config = servers.engine->config();
        Logger::success("Audio engine running ({} Hz mix, {} frame blocks, {} master ch).",
                        engine_config.sample_rate, engine_config.block_frames, engine_config.master_channels);
    }
    log_playback_devices(servers.engine->enumerate_devices());

    // Project state over the engine.
    servers.project_state = std::make_unique<tavrosen::core::ProjectState>(*servers.engine);

    // Backup manager over the project state.
    servers.backups = std::make_unique<tavrosen::core::BackupManager>(*servers.project_state);
    servers.backups->start();

    // Control server over engine and project state.
    {
        tavrosen::net::ControlServerConfig config;
        config.bind_address = options.bind;
        config.port = static_cast<std::uint16_t>(options.port);
        config.access_token = options.access_token;
        config.instance_token = options.instance_token;
        config.allowed_origins = options.allowed_origins;
        servers.control_server =
            std::make_unique<tavrosen::net::ControlServer>(*servers.engine, *servers.project_state, std::move(config));
        if (!servers.control_server->start()) {
            Logger::log(LogLevel::Error, "Control server failed to start.");
            tavrosen::disable_crash_restart();
            servers.engine->stop();
            return 1;  // the objects go in reverse order: the control server first
        }
    }
    pidfile.write();  // again, now that the server listens
    // Counted once everything but the media is open: the server's own
    // descriptors and its clients' connections are kept from the media files.
    log_descriptor_budget(
        tavrosen::descriptors::configure_from_process_limit(servers.control_server->connection_descriptors()));

    // Discovery beacon: clients on a LAN find a server that is reachable there.
    if (!loopback_bind) {
        tavrosen::net::DiscoveryConfig config;
        config.control_port = static_cast<std::uint16_t>(options.port);
        servers.beacon = std::make_unique<tavrosen::net::DiscoveryBeacon>(std::move(config));
        if (!servers.beacon->start()) Logger::warn("LAN discovery beacon disabled (clients must connect by IP).");
    }

    // --- Supervision. ---
    tavrosen::Supervisor supervisor(tavrosen::Supervisor::Clock::now(),
                                    tavrosen::project_snapshot_source(*servers.project_state),
                                    tavrosen::project_resume_hooks(*servers.project_state, *servers.engine));
    if (crash_resume) supervisor.begin_crash_resume(*crash_resume, tavrosen::Supervisor::Clock::now());
    while (g_running.load() != 0) {
        std::this_thread::sleep_for(kSupervisionPeriod);
        supervisor.tick(tavrosen::Supervisor::Clock::now());
    }

    // --- Shutdown, in this order. ---
    tavrosen::disable_crash_restart();
    Logger::raw("");
    Logger::log(LogLevel::Info, "Shutdown signal received \u2014 stopping cleanly.");
    tavrosen::reset_crash_restart_guard();
    if (servers.beacon) servers.beacon->stop();
    servers.beacon.reset();
    servers.control_server->stop();
    servers.control_server.reset();
    servers.backups->stop();
    servers.backups.reset();
    servers.project_state.reset();
    servers.engine->stop();
    servers.engine.reset();
    Logger::log(LogLevel::Success, "Bye.");
    return 0;
}
