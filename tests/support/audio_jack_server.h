#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavrosen::test {

class ChildProcess;

// A private JACK server: jackd2's dummy driver at 48000 Hz, under a name of
// its own so it never meets another one on the machine. While it lives,
// JACK_DEFAULT_SERVER of this process names it, so libjack and PortAudio's
// JACK host, here and in children started meanwhile, find this one only.
class JackServer {
public:
    // Empty when the machine has jackd and jack_lsp (jackd2).
    static std::string missing_reason();

    // Realtime: JACK's threads, and its clients' process threads, run
    // SCHED_FIFO (where the system allows it) as on a show machine;
    // otherwise at normal priority, which any machine allows.
    explicit JackServer(int period_frames = 256, bool realtime = false);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // The ports JACK lists, one a line, as jack_lsp prints them.
    std::vector<std::string> ports() const;
    // The ports of every client but JACK's own system ports.
    std::vector<std::string> client_ports() const;

private:
    std::string name_;
    std::unique_ptr<ChildProcess> jackd_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace tavrosen::test
