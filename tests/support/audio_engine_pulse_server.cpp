/*
 * Runs a private PulseAudio daemon with null sinks for tests, and measures what those sinks play.
 * The constructor writes the daemon's configuration into a temporary home, points the process
 * environment at it, starts the daemon, then starts one silent stream per sink; a failure leaves a
 * message in error_ and ends construction early. Recordings come from a sink's monitor through a
 * piped child process and reach the caller as interleaved floats, which the free functions at the
 * end reduce to a frequency, a peak or an RMS level. The environment must be in place before the
 * first child is spawned, since each child inherits it. The destructor ends the children before it
 * removes the home they write to.
 */
#include "support/audio_engine_pulse_server.h"

#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tavrosen::test {
namespace {

// Looks through PATH the way a shell would, but skips empty entries. For "/a:/b" the first pass
// tests "/a" and moves start to 3, the second finds no further colon, tests "/b" and ends the
// loop.
bool program_exists(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes size() itself: after a trailing colon start equals the size, where substr
    // still gives an empty string rather than throwing.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// The daemon and the streams of the rig run round-robin at the daemon's own
// real-time priority where the system allows it: a real sound server's
// threads are never starved by busy processes, and a daemon that is would
// measure itself, not the server under test (on a machine with a CPU hog
// per core its main loop left every stream without data for 100-400 ms).
constexpr int kRigPriority = 5;

// posix_spawnp, with the rig's real-time scheduling when it may be had.
int spawn_scheduled(pid_t& pid, char* const argv[], const posix_spawn_file_actions_t* actions) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sched_param param{};
    param.sched_priority = kRigPriority;
    posix_spawnattr_setschedpolicy(&attr, SCHED_RR);
    posix_spawnattr_setschedparam(&attr, &param);
    // Without this flag the policy and priority set above are ignored and the child keeps the
    // parent's scheduling.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
    int rc = posix_spawnp(&pid, argv[0], actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // EPERM means this process may not use real-time scheduling. The second try passes no
    // attributes, so the child starts with ordinary scheduling; any other error goes back to the
    // caller.
    if (rc == EPERM) rc = posix_spawnp(&pid, argv[0], actions, nullptr, argv, environ);
    return rc;
}

// Starts a child without waiting for it and returns its pid, or -1. Its stdout goes to stdout_path
// and its stderr to the same name with ".err" added, both truncated on each start. The caller has
// to reap the pid, through run or end_process.
pid_t spawn(const std::vector<std::string>& args, const std::string& stdout_path, const char* stdin_path = nullptr) {
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn call returns. The
    // cast only satisfies the C signature.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_path != nullptr) posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (stdout_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = spawn_scheduled(pid, argv.data(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end and returns its exit code. A failed start and a death by signal both
// give -1, so comparing with 0 is enough to test for success.
int run(const std::vector<std::string>& args, const std::string& out) {
    const pid_t pid = spawn(args, out);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end_process(pid_t pid, int sig) {
    // kill treats 0 and negative pids as process groups or as every reachable process, so a pid
    // that was never started must not get that far.
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    // Polls for up to about 2 s (200 times 10 ms) so the child can finish by itself; after that
    // SIGKILL makes the blocking wait below sure to return. Either way the child is reaped and
    // leaves no zombie.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

}  // namespace

std::string PulseServer::missing_reason() {
    if (!program_exists("pulseaudio")) return "pulseaudio is not installed";
    if (!program_exists("parecord") || !program_exists("pactl") || !program_exists("pacat"))
        return "pulseaudio-utils (parecord, pactl, pacat) is not installed";
    return {};
}

PulseServer::PulseServer(std::vector<std::string> sinks) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vexor-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    home_ = pattern;
    const auto run_dir = home_ / "run";
    std::filesystem::create_directories(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
    socket_ = (home_ / "pulse.sock").string();
    {
        // The inner scope closes the stream, so the script is completely on disk before the daemon
        // reads it. The socket it names is the one PULSE_SERVER points to further down.
        std::ofstream script(home_ / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n";
        for (const std::string& sink : sinks)
            script << "load-module module-null-sink sink_name=" << sink
                   << " format=float32le rate=48000 channels=2 sink_properties=device.description=" << sink
                   << "\n";
        if (!sinks.empty()) script << "set-default-sink " << sinks.front() << "\n";
    }
    {
        // ALSA reads this file from HOME, so opening a PCM by a sink's name leads to that sink on
        // the private server.
        std::ofstream asound(home_ / ".asoundrc");
        for (const std::string& sink : sinks)
            asound << "pcm." << sink << " { type pulse device " << sink << " server \"unix:" << socket_
                   << "\" }\n";
    }
    // The old value is saved before HOME is replaced, for the destructor to put back.
    if (const char* h = std::getenv("HOME"); h != nullptr) {
        had_home_ = true;
        old_home_ = h;
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (run_dir / "pulse").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (home_ / "state").c_str(), 1);
    ::setenv("PULSE_CONFIG_PATH", (home_ / "config").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    std::vector<std::string> daemon_args{"pulseaudio",          "-n",
                                         "--daemonize=no",      "--exit-idle-time=-1",
                                         "--disable-shm=yes",   "--use-pid-file=no",
                                         "--log-target=stderr", "-F",
                                         (home_ / "server.pa").string()};
    // For a look at a failing run: the daemon's own account, in daemon.log.err
    // of a home kept with VEXOR_KEEP_PULSE_HOME.
    if (std::getenv("VEXOR_PULSE_VERBOSE") != nullptr) daemon_args.push_back("-vvvv");
    daemon_ = spawn(daemon_args, (home_ / "daemon.log").string());
    if (daemon_ < 0) {
        error_ = "could not start pulseaudio";
        return;
    }
    bool up = false;
    // A pactl call that exits with 0 shows that the socket exists and the daemon answers. The
    // tries are 100 ms apart, 100 at most.
    for (int i = 0; i < 100 && !up; ++i) {
        up = run({"pactl", "list", "short", "sinks"}, (home_ / "pactl.out").string()) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        error_ = "pulseaudio did not answer within 10 s (see " + (home_ / "daemon.log.err").string() + ")";
        return;
    }
    // The daemon gives its main loop a nice level and ordinary scheduling as
    // it starts; that loop carries every stream's data here (no shared
    // memory), so it takes the rig's priority once the daemon is up.
    {
        sched_param param{};
        param.sched_priority = kRigPriority;
        ::sched_setscheduler(daemon_, SCHED_RR, &param);
    }
    for (const std::string& sink : sinks) {
        const pid_t pid = spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=2", "--latency-msec=20", "--client-name=vexor-keepalive",
                                 "--device=" + sink},
                                (home_ / ("keepalive-" + sink + ".log")).string(), "/dev/zero");
        if (pid < 0) {
            error_ = "could not start pacat on " + sink;
            return;
        }
        // Stored as soon as it has started, so the destructor also ends the streams of a
        // construction that fails at a later sink.
        keepalive_.push_back(pid);
    }
    // The tests start once every sink has its stream.
    for (int i = 0; i < 100; ++i) {
        const std::string out = (home_ / "sink-inputs.out").string();
        if (run({"pactl", "list", "short", "sink-inputs"}, out) == 0) {
            std::ifstream in(out);
            // The short listing has one line per stream, so counting newlines counts streams. With
            // no sinks, zero lines are enough and the first successful listing ends the wait.
            const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
            if (static_cast<std::size_t>(lines) >= sinks.size()) {
                ok_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "the sinks' silent streams did not connect within 10 s (see keepalive-*.log in " + home_.string() + ")";
}

PulseServer::~PulseServer() {
    // The streams go before the daemon they are connected to, and both before the directory that
    // holds their logs and socket.
    for (const pid_t pid : keepalive_) end_process(pid, SIGTERM);
    end_process(daemon_, SIGTERM);
    ::unsetenv("PULSE_SERVER");
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    // home_ is empty when no directory could be made. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (!home_.empty() && std::getenv("VEXOR_KEEP_PULSE_HOME") == nullptr) std::filesystem::remove_all(home_, ec);
}

bool PulseServer::suspend_sink(const std::string& sink, bool suspended) {
    return run({"pactl", "suspend-sink", sink, suspended ? "1" : "0"}, (home_ / "pactl-suspend.out").string()) == 0;
}

// Returns the latency the server has configured for the sink, in milliseconds, or -1 when pactl
// fails or the sink has no such line. "Latency: 900 usec, configured 25000 usec" gives 25.0.
double PulseServer::configured_latency_ms(const std::string& sink) {
    const std::string out = (home_ / "sinks.out").string();
    if (run({"pactl", "list", "sinks"}, out) != 0) return -1.0;
    // "Name: <sink>" opens its record; its "Latency: X usec, configured Y usec" follows.
    std::ifstream in(out);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Each name line switches inside on or off, so only the wanted sink's record counts. The
        // rest of the line must match exactly: "main" does not pick "main2". The 6 skips "Name: ",
        // as the 11 below skips "configured ".
        if (line.find("Name: ") != std::string::npos) inside = line.substr(line.find("Name: ") + 6) == sink;
        const std::size_t at = line.find("configured ");
        if (inside && line.find("Latency:") != std::string::npos && at != std::string::npos)
            return std::strtod(line.c_str() + at + 11, nullptr) / 1000.0;
    }
    return -1.0;
}

// Starts a recorder on the sink's monitor and returns the read end of its output pipe, or -1. On
// success the caller owns both the descriptor and pid: it must close the one and end the other.
int PulseServer::open_monitor(const std::string& sink, int latency_ms, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::vector<std::string> args{"parecord",       "--device=" + sink + ".monitor", "--raw",
                                  "--format=float32le", "--rate=48000",            "--channels=2",
                                  "--latency-msec=" + std::to_string(latency_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string log = (home_ / ("parecord-" + sink + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = -1;
    const int rc = spawn_scheduled(pid, argv.data(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed above, a read reports end of file once the recorder has
    // exited, instead of blocking for good.
    if (rc != 0) {
        ::close(fds[0]);
        pid = -1;
        return -1;
    }
    return fds[0];
}

// Returns up to the wanted length of interleaved stereo at 48 kHz. The result is shorter if the
// recorder ends or the deadline passes first, and empty if it could not start.
std::vector<float> PulseServer::record_monitor(const std::string& sink, double seconds) {
    pid_t pid = -1;
    const int fd = open_monitor(sink, 20, pid);
    if (fd < 0) return {};
    // The monitor delivers in fragments and sometimes late: read until the
    // wanted length has arrived rather than for a fixed time.
    const std::size_t wanted = static_cast<std::size_t>(seconds * 48000.0) * 2 * sizeof(float);
    std::vector<char> bytes;
    bytes.reserve(wanted);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20) + std::chrono::duration<double>(seconds);
    char chunk[8192];
    while (bytes.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // The 100 ms limit brings the loop back to its deadline check even when the monitor
        // delivers nothing.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    end_process(pid, SIGINT);
    // Cuts off what the last read brought beyond the wanted length, then any part of a float: 10
    // bytes become 8, which is two samples.
    bytes.resize(std::min(bytes.size(), wanted) / sizeof(float) * sizeof(float));
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    return samples;
}

// Tries each frequency from low_hz to high_hz in steps of 0.5 Hz and returns the strongest, so the
// answer is at best that fine: 439 to 440 tries 439, 439.5 and 440. Each try passes over the whole
// channel, so a wide range on a long recording is slow.
double dominant_frequency(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                          double sample_rate, double low_hz, double high_hz) {
    const std::size_t frames = interleaved.size() / channels;
    double best_hz = 0.0, best_power = -1.0;
    for (double hz = low_hz; hz <= high_hz; hz += 0.5) {
        // Goertzel: power of one frequency, indifferent to short gaps.
        const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / sample_rate);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            const double s0 = interleaved[f * channels + channel] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared magnitude from the filter's last two states. It is not divided by the
        // length, which is fine for comparing candidates over the same frames.
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        // A tie keeps the lower frequency. The start value of -1 lets even silence, with power 0,
        // choose low_hz.
        if (power > best_power) {
            best_power = power;
            best_hz = hz;
        }
    }
    return best_hz;
}

// Largest absolute sample of one channel, 0 for an empty recording. The division drops an
// incomplete last frame, so the index stays in range for any channel below channels.
double channel_peak(const std::vector<float>& interleaved, unsigned channels, unsigned channel) {
    double peak = 0.0;
    for (std::size_t f = 0; f < interleaved.size() / channels; ++f)
        peak = std::max(peak, static_cast<double>(std::fabs(interleaved[f * channels + channel])));
    return peak;
}

double channel_rms(const std::vector<float>& interleaved, unsigned channels, unsigned channel) {
    const std::size_t frames = interleaved.size() / channels;
    // Without this an empty recording would divide 0 by 0 and return NaN, which fails every
    // comparison.
    if (frames == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double x = interleaved[f * channels + channel];
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(frames));
}

}  // namespace tavrosen::test
