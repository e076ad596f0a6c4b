// The real server binary, run as a child process: exit codes and messages of
// the configuration, the state directory, the pidfile, the access token, a
// clean shutdown and a restart after a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::ChildSpec;
using test::read_text_file;
using test::TempDir;
using test::wait_until;

const std::string kServer = VEXOR_SERVER_EXE;
// 25 characters, above the minimum of 16 that the configuration test checks, so the server accepts
// it; tests then search the output for this exact text.
const std::string kToken = "supplied-token-0123456789";
// Exactly 32 lowercase hex characters; the configuration cases cut or alter its first character to
// get invalid ones.
const std::string kInstance = "0123456789abcdef0123456789abcdef";

// A server environment confined to one temporary home.
struct Sandbox {
    TempDir home;
    // TMPDIR must name a folder: the control server's housekeeping needs it.
    Sandbox() { fs::create_directories(home / "tmp"); }

    // Builds the environment for one server run: a home and a temporary folder inside the sandbox,
    // the null audio backend, and a known access token.
    std::map<std::string, std::optional<std::string>> env(
        std::map<std::string, std::optional<std::string>> extra = {}) const {
        std::map<std::string, std::optional<std::string>> e = {
            {"HOME", home.path().string()},
            {"TMPDIR", (home / "tmp").string()},
            {"TAVROSEN_STATE_DIR", std::nullopt},
            {"TAVROSEN_PORT", std::nullopt},
            {"TAVROSEN_ACCESS_TOKEN", kToken},
            {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
            {"TAVROSEN_AUDIO_BACKEND", "null"},
            {"NO_COLOR", "1"},
            {"FORCE_COLOR", std::nullopt},
        };
        // Entries of the caller win over the defaults above. A test that wants a generated token
        // overrides TAVROSEN_ACCESS_TOKEN this way.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // The sandbox does not create this folder: the configuration test takes its absence as proof
    // that the server wrote nothing.
    fs::path run_dir() const { return home / "run"; }
    fs::path pidfile() const { return run_dir() / "server.pid"; }
    // Holds for servers started with --pidfile and no TAVROSEN_STATE_DIR, whose state goes into
    // the pidfile's folder. Tests that choose another state directory build their own log path.
    fs::path log() const { return run_dir() / "logs" / "vexor-server.log"; }
};

// Puts the server binary first, as argv[0], and the given arguments after it.
std::vector<std::string> server_args(std::initializer_list<std::string> args) {
    std::vector<std::string> v = {kServer};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// Reads the whole file again at each call, so it can be polled while a server is still writing.
bool file_has(const fs::path& p, const std::string& text) {
    return read_text_file(p).find(text) != std::string::npos;
}

TEST(ServerOptions, HelpPrintsTheUsageAndExitsZero) {
    // Compared as a whole with standard output, so any change to an option's help text or its
    // spacing has to be made here too.
    const std::string usage =
        "Usage: vexor-server [options]\n"
        "  -p, --port <port>     Port to listen on (default 4480)\n"
        "  -b, --bind <addr>     Interface to bind (default 127.0.0.1)\n"
        "                         Every bind requires a session token;\n"
        "                         set TAVROSEN_ACCESS_TOKEN (16+ chars) to supply one\n"
        "      TAVROSEN_ALLOWED_ORIGINS  Comma-separated browser origins\n"
        "      --pidfile <path>  Write JSON process identity after binding\n"
        "      --instance-token <32 hex chars>  Launcher process identity\n"
        "      --start-delay-ms <n>  Wait <n> ms before binding (used by crash-restart)\n"
        "  -v, --verbose         Enable debug-level logging\n"
        "  -h, --help            Show this help and exit\n";
    Sandbox box;
    // The second command line has an invalid port before -h: asking for help must win over the
    // configuration error, with exit code 0 and nothing on standard error.
    for (auto args : {server_args({"--help"}), server_args({"--port", "abc", "-h"})}) {
        test::ChildRun run = test::run_child({.argv = args, .env = box.env()});
        ASSERT_TRUE(run.exit);
        EXPECT_EQ(run.exit->exit_code(), 0);
        EXPECT_EQ(run.out, usage);
        EXPECT_EQ(run.err, "");
    }
}

TEST(ServerOptions, ConfigurationProblemsExitTwoBeforeAnyFileIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
    };
    // The values sit just outside what is allowed: 0 and 65536 around 1..65535, 60001 above 60000,
    // 15 characters below 16. The two bad instance tokens fail for different reasons, one by its
    // length of 31, the other with the right length but a z in it.
    const Case cases[] = {
        {"port 0", {"-p", "0"}, {}, "Port must be in the range 1..65535."},
        {"port 65536", {"--port", "65536"}, {}, "Port must be in the range 1..65535."},
        {"port abc", {"-p", "abc"}, {}, "-p must be an integer"},
        {"port without value", {"--port"}, {}, "--port requires an integer value"},
        {"TAVROSEN_PORT 50a", {}, {{"TAVROSEN_PORT", "50a"}}, "TAVROSEN_PORT must be an integer"},
        {"TAVROSEN_PORT 0", {}, {{"TAVROSEN_PORT", "0"}}, "Port must be in the range 1..65535."},
        {"start delay 60001", {"--start-delay-ms", "60001"}, {}, "--start-delay-ms must be in the range 0..60000."},
        {"instance token of 31", {"--instance-token", kInstance.substr(1)}, {},
         "--instance-token must be exactly 32 lowercase hex characters."},
        {"instance token not hex", {"--instance-token", fmt::format("z{}", kInstance.substr(1))}, {},
         "--instance-token must be exactly 32 lowercase hex characters."},
        {"instance token without value", {"--instance-token"}, {}, "--instance-token requires a value"},
        {"access token of 15", {"-b", "0.0.0.0"}, {{"TAVROSEN_ACCESS_TOKEN", "123456789012345"}},
         "Refusing bind '0.0.0.0': TAVROSEN_ACCESS_TOKEN must be at least 16 characters."},
        {"access token of 15 on loopback", {}, {{"TAVROSEN_ACCESS_TOKEN", "123456789012345"}},
         "Refusing bind '127.0.0.1': TAVROSEN_ACCESS_TOKEN must be at least 16 characters."},
        {"no usable state directory", {"--pidfile", "/proc/vexor.pid"},
         {{"TAVROSEN_STATE_DIR", "/proc"}, {"HOME", "/proc"}, {"TMPDIR", "/proc"}},
         "Could not create a writable server state directory."},
    };
    for (const Case& c : cases) {
        Sandbox box;
        // The case's own arguments follow the sandbox pidfile. In the last case a second --pidfile
        // therefore comes later and must be the one that counts, or the server would find a usable
        // state directory in the sandbox.
        std::vector<std::string> args = {kServer, "--pidfile", box.pidfile().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::ChildRun run = test::run_child({.argv = args, .env = box.env(c.env)});
        ASSERT_TRUE(run.exit) << c.name;
        EXPECT_EQ(run.exit->exit_code(), 2) << c.name;
        // The closing bracket before [ERROR] belongs to a preceding field, so the message must
        // come out in the log line format and not as bare text.
        EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(\] \[ERROR\] )"))) << c.name;
        // The newline is part of the search: the message must end its line, with nothing added
        // after it.
        EXPECT_NE(run.err.find(fmt::format("[ERROR] {}\n", c.message)), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out.find("Usage:"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(box.run_dir())) << c.name;
    }
}

// Waits until the server has booted.
bool booted(const fs::path& log) {
    // False after 30 seconds without the line, so callers assert on the result and can print what
    // the server wrote to standard error.
    return wait_until([&] { return file_has(log, "] [INFO] Booting Tarnvale Cue server (build "); }, 30s);
}

// Booting is logged before the engine starts and the socket is bound: a
// test that connects waits for this line instead.
bool listening(const fs::path& log, unsigned short port) {
    // The newline right after the port makes the match exact: without it, waiting for port 448
    // would be satisfied by a line about 4480.
    const std::string line = fmt::format("Control server listening on 127.0.0.1:{}\n", port);
    return wait_until([&] { return file_has(log, line); }, 30s);
}

// Starts one server per signal and state directory choice, checks what it left on disk while
// running, then stops it and checks the exit code, the log's last lines, the folder modes and that
// the token did not leak into any output.
TEST(ServerLifecycle, RunsUntilASignalThenExitsZeroAndRemovesItsPidfile) {
    struct Case {
        int signo;
        bool pidfile;
        std::optional<std::string> state_dir;  // relative to the home, "/proc" as is
        std::string state;                     // expected, relative to the home
    };
    // The three rows cover the ways to a state directory: the pidfile's folder when none is named,
    // a folder under the home when the named one cannot be used (/proc), and the named one itself.
    const Case cases[] = {
        {SIGTERM, true, std::nullopt, "run"},
        {SIGINT, false, "/proc", "Library/Application Support/Tarnvale Cue/server"},
        {SIGHUP, false, "state", "state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signo));
        Sandbox box;
        std::optional<std::string> state_env;
        // A value starting with a slash is passed on as it stands; "state" becomes a folder inside
        // this sandbox's home. With no value the variable stays without one.
        if (c.state_dir) state_env = c.state_dir->starts_with("/") ? *c.state_dir : (box.home / *c.state_dir).string();
        const unsigned short port = test::free_loopback_port();
        std::vector<std::string> args = server_args({"-p", std::to_string(port), "--instance-token", kInstance});
        if (c.pidfile) {
            args.push_back("--pidfile");
            args.push_back(box.pidfile().string());
        }
        ChildProcess server({.argv = args, .env = box.env({{"TAVROSEN_STATE_DIR", state_env}})});
        const fs::path state = box.home / c.state;
        const fs::path log = state / "logs" / "vexor-server.log";
        ASSERT_TRUE(booted(log)) << server.err();

        if (c.pidfile) {
            // No wait is needed here: the server writes its pidfile before it logs the boot line
            // that booted() has just seen.
            const json pid = json::parse(read_text_file(box.pidfile()));
            EXPECT_EQ(pid["accessToken"], kToken);
            EXPECT_EQ(pid["instanceToken"], kInstance);
            EXPECT_EQ(pid["pid"], server.pid());
            EXPECT_EQ(pid["port"], port);
            // Both sides are seconds since the epoch; the minute of tolerance covers a slow start
            // on a loaded machine.
            EXPECT_NEAR(pid["startedAt"].get<double>(), static_cast<double>(std::time(nullptr)), 60.0);
        }
        std::this_thread::sleep_for(300ms);
        // A wait of zero only asks whether the process has ended, so an empty result means it is
        // still running.
        EXPECT_FALSE(server.wait(0ms)) << "it keeps running";
        server.send_signal(c.signo);
        auto exit = server.wait(10s);
        ASSERT_TRUE(exit);
        // An exit code of 0 also shows that the signal was handled: a process killed by its
        // default action would have no ordinary exit.
        EXPECT_EQ(exit->exit_code(), 0);
        EXPECT_FALSE(fs::exists(box.pidfile()));

        const std::string text = read_text_file(log);
        EXPECT_NE(text.find("[INFO] Shutdown signal received \u2014 stopping cleanly.\n"), std::string::npos);
        // The farewell must be the last line of the file, so nothing may be logged after it during
        // shutdown.
        EXPECT_TRUE(text.ends_with("] [OK] Bye.\n")) << text;
        // A clean stop leaves the count of consecutive crashes at zero; the crash test below sees
        // 1 in the same file while the restarted server runs.
        EXPECT_EQ(read_text_file(state / ".crash-count"), "0");
        EXPECT_TRUE(fs::is_directory(state / "crash-logs"));
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Each state folder the server created is its user's alone.
        for (const fs::path& folder : {state, state / "logs", state / "crash-logs"}) {
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
        // The banner is on the console only; the supplied token nowhere.
        EXPECT_NE(server.out().find("    Scope      local computer only\n"), std::string::npos) << server.out();
        EXPECT_EQ(text.find("Listening"), std::string::npos);
        // Searches both streams and the log at once. The pidfile is left out on purpose, since it
        // is where the token belongs.
        EXPECT_EQ((server.out() + server.err() + text).find(kToken), std::string::npos);
    }
}

// A listening socket on 127.0.0.1 held by the test.
struct HeldPort {
    int fd = -1;
    unsigned short port = 0;
    // Binds to port 0, so the kernel picks a free port, and reads the number back with
    // getsockname. Nothing here accepts, but the kernel completes connections to a listening
    // socket by itself, so a probe that connects finds a listener.
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("HeldPort: cannot listen");
        }
        // The kernel reports the port in network byte order; the command lines and pidfiles need
        // the plain number.
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

TEST(ServerLifecycle, PortInUseExitsOneAfterTheStartDelay) {
    Sandbox box;
    HeldPort held;
    // Taken before the launch, so start-up time counts as well. The later comparison can only
    // prove that the server did not exit before its delay of 1.5 seconds was over.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess server({.argv = server_args({"-p", std::to_string(held.port), "--pidfile", box.pidfile().string(),
                                              "--start-delay-ms", "1500"}),
                         .env = box.env()});
    // The pidfile is written before the wait, the port probed after it.
    ASSERT_TRUE(wait_until([&] { return fs::exists(box.pidfile()); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return file_has(box.log(), "[INFO] Start delay: waiting 1500 ms before binding (crash-restart).\n"); },
        10s));
    auto exit = server.wait(30s);
    ASSERT_TRUE(exit);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(exit->exit_code(), 1);
    EXPECT_NE(server.err().find(fmt::format("[ERROR] Port {} is already in use.\n", held.port)), std::string::npos);
    EXPECT_NE(server.err().find("[ERROR] No process was stopped. Reattach to the existing Tarnvale Cue server or "
                                "choose another port with --port.\n"),
              std::string::npos);
    // The failed start must take its own pidfile away again, or a launcher would read the identity
    // of a server that never ran.
    EXPECT_FALSE(fs::exists(box.pidfile()));
    // The port is probed before the boot line is logged, so a refused start must not look like a
    // boot.
    EXPECT_FALSE(file_has(box.log(), "Booting"));
}

TEST(ServerLifecycle, KeepsThePidfileOfAnotherRunningServerOnly) {
    // A sleeping child of the test holds the pid the file names; only a
    // listener on the recorded port makes it count as a running server.
    ChildProcess other({.argv = {"/bin/sleep", "60"}, .env = {}});
    struct Case {
        const char* name;
        bool recorded_port_listens;
        bool same_port;  // the new server asks for the recorded port
    };
    const Case cases[] = {
        {"same port, still listening", true, true},
        {"another port, recorded one listening", true, false},
        {"a reused pid: nothing listens on the recorded port", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Lives until the end of the row: the recorded port must keep its listener while the new
        // server starts, runs and exits.
        std::optional<HeldPort> held;
        if (c.recorded_port_listens) held.emplace();
        const unsigned short recorded = held ? held->port : test::free_loopback_port();
        // Written by hand with values the server would not produce, such as startedAt 1, so that
        // the byte comparison below detects any rewrite. Doubled braces are fmt's way to print
        // one.
        const std::string theirs = fmt::format(
            "{{\n  \"accessToken\": \"x\",\n  \"instanceToken\": \"\",\n  \"pid\": {},\n  \"port\": {},\n"
            "  \"startedAt\": 1\n}}",
            other.pid(), recorded);
        test::write_text_file(box.pidfile(), theirs);
        const unsigned short port = c.same_port ? recorded : test::free_loopback_port();
        ChildProcess server({.argv = server_args({"-p", std::to_string(port), "--pidfile", box.pidfile().string()}),
                             .env = box.env()});
        // The recorded port is held by the test, so asking for the same one ends with exit code 1.
        // On another port the server runs normally, whether or not it got the pidfile.
        if (c.same_port) {
            auto exit = server.wait(30s);
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->exit_code(), 1);
        } else {
            ASSERT_TRUE(booted(box.log()));
            if (!c.recorded_port_listens) {
                // Parses without exceptions, so a missing or broken file fails the assertion below
                // with its text shown instead of ending the test by a throw.
                const json ours = json::parse(read_text_file(box.pidfile()), nullptr, false);
                ASSERT_TRUE(ours.is_object()) << read_text_file(box.pidfile());
                EXPECT_EQ(ours["pid"], server.pid());
                EXPECT_EQ(ours["port"], port);
                EXPECT_EQ(ours["accessToken"], kToken);
            }
            server.send_signal(SIGTERM);
            auto exit = server.wait(10s);
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->exit_code(), 0);
        }
        if (c.recorded_port_listens) {
            // Checked after the server has gone, so this covers both moments at which it could
            // have harmed the file: its start and its removal of the pidfile at exit.
            EXPECT_EQ(read_text_file(box.pidfile()), theirs);
            EXPECT_NE(server.err().find("names another running server; leaving it in place."), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(box.pidfile())) << "ours, removed at exit";
            EXPECT_EQ(server.err().find("names another running server"), std::string::npos);
        }
    }
}

TEST(ServerAccessToken, GeneratedTokenIsShownOnlyOnATerminal) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "no terminal");
        Sandbox box;
        ChildProcess server({.argv = server_args({"-p", std::to_string(test::free_loopback_port()), "--pidfile",
                                                  box.pidfile().string()}),
                             .env = box.env({{"TAVROSEN_ACCESS_TOKEN", ""}, {"TERM", "dumb"}}),
                             .stdout_is_terminal = terminal});
        ASSERT_TRUE(booted(box.log()));
        // The pidfile carries the generated token with or without a terminal, which gives the test
        // the exact text to look for in the output.
        const std::string token = json::parse(read_text_file(box.pidfile()))["accessToken"];
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        server.send_signal(SIGTERM);
        ASSERT_TRUE(server.wait(10s));
        const std::string out = server.out();
        const std::string shown = "  Access token (shown once): " + token;
        if (terminal) {
            EXPECT_NE(out.find(shown), std::string::npos) << out;
            // The first and the last occurrence are the same, so the token appears once in the
            // whole output, not again in a banner or log line.
            EXPECT_EQ(out.find(token), out.rfind(token)) << "shown once";
        } else {
            EXPECT_EQ(out.find(token), std::string::npos);
        }
        EXPECT_FALSE(file_has(box.log(), token));
        EXPECT_FALSE(fs::exists(box.run_dir() / "access-token")) << "the terminal or the pidfile shows it";
    }
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself and not on its target, and the mask keeps the set-id and
    // sticky bits, so an exact 0600 rules those out too. A path that cannot be examined gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// With no terminal and no pidfile (or one that cannot be written) a
// generated token would be shown nowhere: it goes into a file of the state
// directory, whose path (not the token) is logged, and a client holding it
// gets in.
TEST(ServerAccessToken, GeneratedTokenWithoutTerminalOrPidfileIsInThePrivateTokenFile) {
    for (const bool unwritable_pidfile : {false, true}) {
        SCOPED_TRACE(unwritable_pidfile ? "pidfile that cannot be written" : "no pidfile");
        Sandbox box;
        const fs::path state = box.home / "state";
        const fs::path file = state / "access-token";
        // A link planted at the name is replaced, never written through.
        test::write_text_file(box.home / "elsewhere", "untouched");
        // The state folder exists before the server starts, because the link has to be waiting at
        // the token file's name.
        fs::create_directories(state);
        fs::create_symlink(box.home / "elsewhere", file);
        const unsigned short port = test::free_loopback_port();
        std::vector<std::string> args = server_args({"-p", std::to_string(port)});
        if (unwritable_pidfile) {
            args.push_back("--pidfile");
            args.push_back("/proc/vexor-server.pid");
        }
        ChildProcess server({.argv = args,
                             .env = box.env({{"TAVROSEN_ACCESS_TOKEN", std::nullopt},
                                             {"TAVROSEN_STATE_DIR", state.string()}})});
        const fs::path log = state / "logs" / "vexor-server.log";
        // Waits for the listening line and not only for the boot line, as curl connects below and
        // does not retry.
        ASSERT_TRUE(listening(log, port)) << server.err();
        // Has to come before the read: through a link that was left in place, the test would read
        // the text of the other file as the token.
        ASSERT_FALSE(fs::is_symlink(file));
        const std::string token = read_text_file(file);
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(read_text_file(box.home / "elsewhere"), "untouched");
        EXPECT_TRUE(file_has(log, "[INFO] Access token generated; not shown because standard output is not a "
                                  "terminal. It is in '" + file.string() + "' (readable by this user only).\n"));

        const std::string url = fmt::format("http://127.0.0.1:{}/api/whoami", port);
        // The token from the file must be accepted, and one of the same length that the server did
        // not issue refused, so a 200 cannot come from an endpoint open to everyone.
        for (const auto& [bearer, status] : {std::pair{token, "200"}, std::pair{std::string(32, '0'), "401"}}) {
            // Curl discards the body and prints only the status code, so its whole output can be
            // compared with the expected number.
            test::ChildRun curl = test::run_child(
                {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                          "Authorization: Bearer " + bearer, url}});
            EXPECT_EQ(curl.out, status) << bearer;
        }
        server.send_signal(SIGTERM);
        ASSERT_TRUE(server.wait(10s));
        EXPECT_EQ((server.out() + server.err() + read_text_file(log)).find(token), std::string::npos);
    }
}

// The restarted server is an orphan once the crashed one ends; as subreaper
// this test inherits and reaps it.
std::optional<int> wait_adopted(pid_t pid, std::chrono::milliseconds timeout) {
    // Keeps the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; it stays empty
    // when the time runs out.
    std::optional<int> status;
    wait_until(
        [&] {
            int st = 0;
            // WNOHANG keeps the poll from blocking. The call gives 0 while the process runs and -1
            // while it is not yet this test's child; both simply mean trying again.
            if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
            return status.has_value();
        },
        timeout);
    return status;
}

// The server the crash handler started, once it has published its pidfile;
// 0 when none did within the time.
pid_t restarted_server(const fs::path& pidfile, pid_t crashed) {
    pid_t second = 0;
    wait_until(
        [&] {
            // The file may be absent or still the old one at this moment, so a failed parse counts
            // as not yet and does not throw.
            const json j = json::parse(read_text_file(pidfile), nullptr, false);
            // The crashed server's pidfile can still be there with its pid; only a different pid
            // shows that the new server has published its own.
            if (j.is_object() && j["pid"].is_number() && j["pid"] != crashed) second = j["pid"];
            return second != 0;
        },
        30s);
    return second;
}

// SIGTERM to an adopted server and its wait status (killed when it does not end).
std::optional<int> stop_adopted(pid_t pid) {
    ::kill(pid, SIGTERM);
    std::optional<int> stopped = wait_adopted(pid, 30s);
    // A server that ignores SIGTERM is killed and reaped so that it does not outlive the test, but
    // the result stays empty and the caller's assertion still fails.
    if (!stopped) ::kill(pid, SIGKILL), wait_adopted(pid, 10s);
    return stopped;
}

std::vector<std::string> cmdline_of(pid_t pid) {
    // The kernel separates the arguments with NUL bytes, each one ended by its own, so arguments
    // with spaces and empty ones come back unchanged.
    const std::string raw = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        out.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST(ServerCrash, ASegmentationFaultIsReportedAndTheServerComesBackWithItsToken) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Sandbox box;
    const std::string port = std::to_string(test::free_loopback_port());
    // No access token is supplied, so the server makes its own, and the short start delay is there
    // to be replaced in the restart command.
    ChildProcess first({.argv = server_args({"--start-delay-ms", "100", "-p", port, "--pidfile", box.pidfile().string()}),
                        .env = box.env({{"TAVROSEN_ACCESS_TOKEN", std::nullopt}})});
    ASSERT_TRUE(booted(box.log()));
    const std::string token = json::parse(read_text_file(box.pidfile()))["accessToken"];

    first.send_signal(SIGSEGV);
    auto crashed = first.wait(30s);
    ASSERT_TRUE(crashed);
    // The process must still die of the signal after writing its report, so that whoever started
    // it sees a crash and not an ordinary exit.
    EXPECT_EQ(crashed->signal(), SIGSEGV);

    const pid_t second = restarted_server(box.pidfile(), first.pid());
    ASSERT_NE(second, 0) << first.err();
    // The old delay of 100 is dropped and 5000 appended, so repeated crashes do not pile up
    // options. As the whole list is compared, it also shows that the token is not passed on the
    // command line, where other users could read it.
    EXPECT_EQ(cmdline_of(second), std::vector<std::string>({kServer, "-p", port, "--pidfile", box.pidfile().string(),
                                                            "--start-delay-ms", "5000"}));
    // The token was generated by the first server, so the second can have the same one only if it
    // was handed over; clients then stay signed in.
    EXPECT_EQ(json::parse(read_text_file(box.pidfile()))["accessToken"], token);
    EXPECT_EQ(read_text_file(box.run_dir() / ".crash-count"), "1");

    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(box.run_dir() / "crash-logs")) reports.push_back(e.path());
    // One crash gives one report; the folder is new with this sandbox, so no older report can be
    // counted.
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = read_text_file(reports[0]);
    EXPECT_TRUE(report.starts_with("Tarnvale Cue Server \u2014 Crash Report\n================================\n"
                                   "Time (epoch): "));
    // The pid in the report is that of the crashed server, not of the one that replaced it.
    EXPECT_NE(report.find(fmt::format("\nPID    : {}\nReason : SIGSEGV (segmentation fault)\n", first.pid())),
              std::string::npos);
    EXPECT_NE(first.err().find("Crash log: " + reports[0].string()), std::string::npos);

    ASSERT_TRUE(wait_until([&] { return file_has(box.log(), "Start delay: waiting 5000 ms"); }, 30s));
    // Checked once, without waiting: the warning has to be in the log by the time the delay line
    // is.
    EXPECT_TRUE(file_has(box.log(), "[WARNING] Recovered from a crash (1 consecutive). Auto-restart disables after 5.\n"));
    const std::optional<int> stopped = stop_adopted(second);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
    EXPECT_FALSE(fs::exists(box.pidfile()));
    // The clean stop sets the count back from 1 to 0, so crashes separated by a proper shutdown do
    // not add up to the limit of 5.
    EXPECT_EQ(read_text_file(box.run_dir() / ".crash-count"), "0");
}

// An upgrade in place renames a new file over the running binary; the server
// that crashes afterwards must still come back (the image that ran, under
// the name it was started by), keep its token and answer.
TEST(ServerCrash, ComesBackAfterItsExecutableWasReplacedInPlace) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Sandbox box;
    const fs::path exe = box.home / "bin" / "vexor-server";
    fs::create_directories(exe.parent_path());
    // Runs a private copy, because the test replaces the file and the real binary is shared with
    // the other tests.
    fs::copy_file(kServer, exe);
    const unsigned short port = test::free_loopback_port();
    ChildProcess first({.argv = {exe.string(), "-p", std::to_string(port), "--pidfile", box.pidfile().string()},
                        .env = box.env({{"TAVROSEN_ACCESS_TOKEN", std::nullopt}})});
    const std::string listening = "Control server listening on";
    // The first server's listening line must be in the log before the crash; the check for a
    // second one below counts on it.
    ASSERT_TRUE(wait_until([&] { return file_has(box.log(), listening); }, 30s)) << first.err();
    const std::string token = json::parse(read_text_file(box.pidfile()))["accessToken"];

    // The replacement is a program that exits at once with an error. Had the crash handler started
    // whatever now lies at the path, no second server would publish a pidfile. Copying under
    // another name and renaming leaves the running image untouched, while Linux refuses to write
    // into a running executable.
    fs::copy_file("/bin/false", exe.string() + ".new");
    fs::rename(exe.string() + ".new", exe);
    first.send_signal(SIGSEGV);
    ASSERT_TRUE(first.wait(30s));

    const pid_t second = restarted_server(box.pidfile(), first.pid());
    ASSERT_NE(second, 0) << first.err();
    // The first argument is still the original path, although the file there is now the
    // replacement.
    EXPECT_EQ(cmdline_of(second).at(0), exe.string());
    EXPECT_EQ(json::parse(read_text_file(box.pidfile()))["accessToken"], token);
    // Listening again: the second server's line after the first one's.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_text_file(box.log());
            // The two positions differ only when the line occurs at least twice. With one
            // occurrence, or none, they are equal and the wait goes on.
            return text.find(listening) != text.rfind(listening);
        },
        30s))
        << read_text_file(box.log());
    test::ChildRun health = test::run_child(
        {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                  fmt::format("http://127.0.0.1:{}/api/health", port)}});
    // Answered without a token, so this shows that the restarted server serves requests on the
    // same port again.
    EXPECT_EQ(health.out, "200");

    const std::optional<int> stopped = stop_adopted(second);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0);
}

}  // namespace
}  // namespace tavrosen
