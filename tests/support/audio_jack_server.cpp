/*
 * Runs jackd as a child process and learns its state by running jack_lsp and reading the port
 * names. The constructor exports the server name before it starts the daemon, then polls the port
 * list until the server answers. The destructor stops the daemon before it removes that name from
 * the environment.
 */
#include "support/audio_jack_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/common_child_process.h"

namespace tavrosen::test {

using namespace std::chrono_literals;

std::string JackServer::missing_reason() {
    if (::access("/usr/bin/jackd", X_OK) != 0 || ::access("/usr/bin/jack_lsp", X_OK) != 0)
        return "jackd2 (jackd, jack_lsp) is not installed";
    return {};
}

// The process id keeps test processes apart, but two servers in one process would share the name.
JackServer::JackServer(int period_frames, bool realtime) : name_("vexor-test-" + std::to_string(::getpid())) {
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // No D-Bus reservation of an audio card: the dummy driver has none.
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    jackd_ = std::make_unique<ChildProcess>(
        ChildSpec{{"/usr/bin/jackd", realtime ? "--realtime" : "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000",
                   "-p", std::to_string(period_frames)}});
    // A started process does not yet accept clients; a listed playback port shows that the server
    // does.
    ok_ = wait_until([&] {
        for (const std::string& port : ports())
            if (port == "system:playback_1") return true;
        return false;
    }, 30s);
    if (!ok_) error_ = "jackd did not start: " + jackd_->err();
}

JackServer::~JackServer() {
    jackd_->send_signal(SIGTERM);
    jackd_->wait(10s);
    ::unsetenv("JACK_DEFAULT_SERVER");
}

std::vector<std::string> JackServer::ports() const {
    const ChildRun run = run_child({{"/usr/bin/jack_lsp"}});
    std::vector<std::string> out;
    // A failed jack_lsp gives an empty list, which the constructor's polling takes as not ready
    // yet.
    if (!run.exit || run.exit->exit_code() != 0) return out;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> JackServer::client_ports() const {
    std::vector<std::string> out;
    // Matches only at position 0, so a client port with "system:" further on in its name is kept.
    for (std::string& port : ports())
        if (port.rfind("system:", 0) != 0) out.push_back(std::move(port));
    return out;
}

}  // namespace tavrosen::test
