#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/common_temp_dir.h"
// Process tests wait for their children with it.
#include "support/common_wait.h"

namespace tavrosen::test {

struct ChildSpec {
    // argv[0] is the program's path.
    std::vector<std::string> argv = {};
    // Changes to this process's environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> env = {};
    // When set, standard output is a terminal (the master side is read by wait).
    bool stdout_is_terminal = false;
};

// How a child ended, from its wait status.
struct ChildExit {
    int status = 0;
    bool exited() const;
    int exit_code() const;  // -1 unless it exited
    int signal() const;     // 0 unless a signal ended it
};

// A program started with fork and exec, its output captured into files. The
// destructor kills it (SIGKILL) when it is still running.
class ChildProcess {
public:
    explicit ChildProcess(const ChildSpec& params);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signo) const;

    // Waits for the end; nullopt when the timeout passed first.
    std::optional<ChildExit> wait(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;

private:
    void drain_terminal();

    TempDir dir_;
    pid_t pid_ = -1;
    int terminal_fd_ = -1;
    std::string terminal_text_;
    std::optional<ChildExit> exit_;
};

// Starts the program, waits for its end (killing it after the timeout) and
// returns how it ended with what it printed.
struct ChildRun {
    std::optional<ChildExit> exit;  // nullopt: it had to be killed
    std::string out;
    std::string err;
};
ChildRun run_child(const ChildSpec& params, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs fn in a forked copy of this process and returns its exit code (-1
// when it did not exit normally). For checks that need a fresh process state.
int run_in_fork(const std::function<int()>& fn);

// A TCP port on 127.0.0.1 held for this process: bound without listening,
// with SO_REUSEADDR, so that nothing else on the machine takes it between
// the call and the server's bind, nor between two runs of a server on it.
unsigned short free_loopback_port();

}  // namespace tavrosen::test
