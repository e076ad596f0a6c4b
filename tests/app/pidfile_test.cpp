#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/pidfile.h"
#include "app/state_file.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

PidfileContent ours() {
    return {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", static_cast<long long>(::getpid()),
            4480, 1714560000};
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string warnings_of(const Pidfile& p) {
    testing::internal::CaptureStderr();
    p.write();
    return testing::internal::GetCapturedStderr();
}

fs::path tmp_of(const fs::path& p) {
    return fs::path(p.string() + ".tmp." + std::to_string(::getpid()));
}

TEST(Pidfile, IsWrittenWholeAndPrivate) {
    TempDir dir;
    const auto path = dir / "server.pid";
    write_text_file(tmp_of(path), "left over");
    ::chmod(tmp_of(path).c_str(), 0666);
    Pidfile(path, ours()).write();
    EXPECT_EQ(read_text_file(path),
              "{\n"
              "  \"accessToken\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"instanceToken\": \"fedcba9876543210fedcba9876543210\",\n"
              "  \"pid\": " + std::to_string(::getpid()) + ",\n"
              "  \"port\": 4480,\n"
              "  \"startedAt\": 1714560000\n"
              "}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(tmp_of(path)));

    PidfileContent unicode = ours();
    unicode.instance_token = "";
    unicode.access_token = "t\u00f6ken-with-umlaut";
    EXPECT_NE(Pidfile::render(unicode).find("\"accessToken\": \"t\u00f6ken-with-umlaut\""), std::string::npos);
}

TEST(Pidfile, FailuresWarnAndLeaveThePreviousFile) {
    TempDir dir;
    const auto path = dir / "server.pid";
    write_text_file(path, "previous");
    // Something at the temporary name that cannot be unlinked.
    fs::create_directories(tmp_of(path) / "inside");
    EXPECT_NE(warnings_of(Pidfile(path, ours()))
                  .find("[WARNING] Failed to write pidfile '" + path.string() +
                        "': could not create private temporary pidfile"),
              std::string::npos);
    EXPECT_EQ(read_text_file(path), "previous");

    EXPECT_NE(warnings_of(Pidfile("/proc/server.pid", ours())).find("Failed to write pidfile '/proc/server.pid'"),
              std::string::npos);

    Pidfile none("", ours());
    none.write();
    none.remove();  // nothing to do, nothing thrown
}

TEST(Pidfile, ALinkPlantedAtTheTemporaryNameIsReplacedNotFollowed) {
    TempDir dir;
    const auto path = dir / "server.pid";
    write_text_file(dir / "target", "untouched");
    fs::create_symlink(dir / "target", tmp_of(path));
    EXPECT_EQ(warnings_of(Pidfile(path, ours())), "");
    EXPECT_EQ(read_text_file(path), Pidfile::render(ours()));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_text_file(dir / "target"), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_of(path))));
}

TEST(Pidfile, IsRemovedOnlyWhileItNamesThisProcess) {
    struct Case {
        const char* name;
        std::string text;
        bool removed;
    };
    const std::string pid = std::to_string(::getpid());
    const Case cases[] = {
        {"ours", Pidfile::render(ours()), true},
        {"another pid", R"({"pid": 1, "instanceToken": "fedcba9876543210fedcba9876543210"})", false},
        {"another instance token", "{\"pid\": " + pid + ", \"instanceToken\": \"other\"}", false},
        {"not JSON", "pid " + pid, false},
        {"a JSON array", "[" + pid + "]", false},
        {"pid as text", "{\"pid\": \"" + pid + "\", \"instanceToken\": \"fedcba9876543210fedcba9876543210\"}", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / "server.pid";
        write_text_file(path, c.text);
        Pidfile(path, ours()).remove();
        EXPECT_EQ(!fs::exists(path), c.removed) << c.name;
    }
    TempDir dir;
    const auto path = dir / "server.pid";
    PidfileContent no_token = ours();
    no_token.instance_token = "";
    write_text_file(path, "{\"pid\": " + pid + "}");
    Pidfile(path, no_token).remove();
    EXPECT_FALSE(fs::exists(path)) << "a missing instance token equals an empty one";
}

// Another server started with the same --pidfile must not take over (and
// later delete) the file of a server that still runs.
TEST(Pidfile, LeavesTheFileOfAnotherRunningServer) {
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    // A sibling started from the same parent stands for the other server.
    TempDir dir;
    const auto path = dir / "server.pid";
    PidfileContent theirs = ours();
    theirs.pid = other;
    const std::string their_text = Pidfile::render(theirs);
    write_text_file(path, their_text);

    // Run the second server's writes in a child, whose parent is not `other`.
    pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        PidfileContent mine = ours();
        mine.pid = ::getpid();
        Pidfile p(path, mine);
        p.write();
        p.remove();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(second, &status, 0);
    EXPECT_EQ(read_text_file(path), their_text);

    // Once it has ended (even as an unreaped zombie) the file is taken over.
    ::kill(other, SIGKILL);
    for (int i = 0; i < 200; ++i) {
        if (read_text_file("/proc/" + std::to_string(other) + "/stat").find(") Z") != std::string::npos) break;
        ::usleep(10000);
    }
    Pidfile(path, ours()).write();
    EXPECT_EQ(read_text_file(path), Pidfile::render(ours()));
    ::waitpid(other, &status, 0);
}

int g_kill_after = -1;

void kill_after(state_file::Step step, const char*) {
    if (static_cast<int>(step) == g_kill_after) ::raise(SIGKILL);
}

// A launcher reads the pidfile at any moment, and the server may be killed
// at any moment: after each step of a rewrite the file is the old one or the
// new one, whole.
TEST(Pidfile, ARewriteKilledAtAnyStepLeavesTheOldOrTheNewFile) {
    using state_file::Step;
    PidfileContent old_content = ours();
    old_content.port = 5000;
    for (int step = static_cast<int>(Step::Create); step < static_cast<int>(Step::Done); ++step) {
        TempDir dir;
        const auto path = dir / "server.pid";
        write_text_file(path, Pidfile::render(old_content));
        const int code = test::run_in_fork([&] {
            g_kill_after = step;
            state_file::testing::set_step_hook(kill_after);
            PidfileContent mine = ours();
            mine.pid = ::getpid();
            Pidfile(path, mine).write();
            return 0;
        });
        EXPECT_EQ(code, -1) << "killed after step " << step;
        const nlohmann::json now = nlohmann::json::parse(read_text_file(path), nullptr, false);
        ASSERT_TRUE(now.is_object()) << step;
        EXPECT_EQ(now["port"], step >= static_cast<int>(Step::Rename) ? 4480 : 5000) << step;
    }
}

// A listening socket on 127.0.0.1 held by the test.
// A port of our own; with listen false it is only held (bound on every
// address), so no test running beside this one can start listening on it.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    explicit Listener(bool listen = true) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(listen ? INADDR_LOOPBACK : INADDR_ANY);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 1) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("Listener: cannot listen");
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// After a reboot or a long run, an unrelated process may carry the pid of a
// server that has gone: only its own executable or a listener on its port
// keep the file.
TEST(Pidfile, AReusedPidDoesNotKeepTheFile) {
    test::ChildProcess unrelated({.argv = {"/bin/sleep", "60"}});
    // Until its exec the forked child is still this very program.
    const std::string proc_exe = "/proc/" + std::to_string(unrelated.pid()) + "/exe";
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::error_code ec;
            return std::filesystem::read_symlink(proc_exe, ec).filename() == "sleep";
        },
        std::chrono::seconds(10)));
    Listener listening;
    Listener held(false);
    const int free_port = held.port;
    struct Case {
        const char* name;
        int port;
        bool kept;
    };
    const Case cases[] = {
        {"its port has a listener", listening.port, true},
        {"nothing listens on its port", free_port, false},
        {"its port is no port", 0, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto path = dir / "server.pid";
        PidfileContent theirs = ours();
        theirs.pid = unrelated.pid();
        theirs.port = c.port;
        write_text_file(path, Pidfile::render(theirs));
        const std::string warnings = warnings_of(Pidfile(path, ours()));
        EXPECT_EQ(read_text_file(path), Pidfile::render(c.kept ? theirs : ours())) << c.name;
        EXPECT_EQ(warnings.find("names another running server") != std::string::npos, c.kept) << c.name << warnings;
    }
}

}  // namespace
}  // namespace tavrosen
