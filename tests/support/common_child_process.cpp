/*
 * Starts programs for tests, gathers their output and reports how they ended. The constructor
 * prepares arguments and environment, then forks and execs; wait polls for the end and, for a
 * terminal, also collects the output, so out is complete only after wait has returned a result.
 * The exit status is kept once the child is reaped, and from then on its pid gets no signals. The
 * free functions cover one-shot runs, forked checks and port reservation.
 */
#include "support/common_child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.h"

extern char** environ;

namespace tavrosen::test {

bool ChildExit::exited() const {
    return WIFEXITED(status);
}

int ChildExit::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildExit::signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

// Builds the child's variables as a copy, leaving this process's environment untouched. Going
// through a map means a changed name replaces the inherited one rather than appearing twice.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The result points into texts, which must outlive it and stay unchanged. execve needs the closing
// null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const ChildSpec& params) {
    if (params.argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    // Strings and pointer arrays are built before the fork: in the child of a threaded process,
    // allocating could wait on a lock whose owner was not copied.
    std::vector<std::string> args = params.argv;
    std::vector<std::string> envs = child_environment(params.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(envs);
    std::string out_path = (dir_ / "stdout").string();
    std::string err_path = (dir_ / "stderr").string();

    std::string slave_name;
    if (params.stdout_is_terminal) {
        terminal_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_fd_ < 0 || ::grantpt(terminal_fd_) != 0 || ::unlockpt(terminal_fd_) != 0) {
            throw std::runtime_error("ChildProcess: no pseudo-terminal");
        }
        // ptsname returns a static buffer, so the name is copied. The master is then made
        // non-blocking, so draining stops when nothing is waiting.
        slave_name = ::ptsname(terminal_fd_);
        ::fcntl(terminal_fd_, F_SETFL, ::fcntl(terminal_fd_, F_GETFL) | O_NONBLOCK);
    }

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("ChildProcess: fork failed");
    if (pid_ == 0) {
        int out = slave_name.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)
                                     : ::open(slave_name.c_str(), O_WRONLY | O_NOCTTY);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio flushing inherited from the parent. 126 means
        // the files could not be opened, 127 below that execve failed.
        if (out < 0 || err < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close_range(3, ~0U, 0);
        // A signal mask survives execve, so it is cleared here; otherwise signals blocked in the
        // parent would stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Once exit_ is set the pid has been reaped and may belong to another process, so it must not
    // be killed.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (terminal_fd_ >= 0) ::close(terminal_fd_);
}

void ChildProcess::send_signal(int signo) const {
    if (pid_ > 0 && !exit_) ::kill(pid_, signo);
}

void ChildProcess::drain_terminal() {
    if (terminal_fd_ < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(terminal_fd_, buf, sizeof buf);
        if (n <= 0) return;
        terminal_text_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Drained on each turn because a child writing to a full terminal buffer would block and
        // never end.
        drain_terminal();
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Picks up what the child wrote between the last drain and its end.
            drain_terminal();
            exit_ = ChildExit{status};
            return exit_;
        }
        if (r < 0 && errno != EINTR) throw std::runtime_error("ChildProcess: waitpid failed");
        // Checked after the poll, so a zero timeout still notices a child that has ended.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::out() const {
    return terminal_fd_ >= 0 ? terminal_text_ : read_text_file(dir_ / "stdout");
}

std::string ChildProcess::err() const {
    return read_text_file(dir_ / "stderr");
}

ChildRun run_child(const ChildSpec& params, std::chrono::milliseconds timeout) {
    ChildProcess child(params);
    ChildRun run;
    run.exit = child.wait(timeout);
    // run.exit stays empty to mark the timeout; the second wait only reaps the child and collects
    // the last output.
    if (!run.exit) {
        child.send_signal(SIGKILL);
        child.wait(std::chrono::seconds(10));
    }
    run.out = child.out();
    run.err = child.err();
    return run;
}

int run_in_fork(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 1;
        try {
            code = fn();
        } catch (...) {
            // Caught so that an exception cannot unwind into the copied caller; it shows as exit
            // code 99.
            code = 99;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned short free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("free_loopback_port: socket failed");
    // Bound and never listening: no other bind takes the port while this
    // process lives, and the server under test, binding with the same
    // option, still can.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ::close(fd);
        throw std::runtime_error("free_loopback_port: SO_REUSEADDR failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("free_loopback_port: bind failed");
    }
    // Held until the process ends.
    static std::mutex held_mutex;
    static std::vector<core::UniqueFd> held;
    std::lock_guard lock(held_mutex);
    held.emplace_back(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tavrosen::test
