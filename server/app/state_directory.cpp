#include "app/state_directory.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/util.h"

namespace fs = std::filesystem;

namespace {

// A directory that only looks usable would make every restart read a crash
// count of 0 and restart forever: create, write and delete a file in it.
bool passes_write_probe(const fs::path& dir) {
    const fs::path probe = dir / (".write-probe-" + std::to_string(::getpid()));
    ::unlink(probe.c_str());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool wrote = ::write(fd, "0", 1) == 1;
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(probe.c_str()) == 0;
    return wrote && closed && removed;
}

// The private folder in the shared temporary directory must be ours alone.
bool is_own_private_directory(const fs::path& dir, uid_t uid) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return ::chmod(dir.c_str(), 0700) == 0;
}

std::optional<fs::path> usable(const fs::path& candidate, bool in_shared_temp, uid_t uid) {
    if (candidate.empty()) return std::nullopt;
    std::error_code ec;
    // Logs, crash reports and crash state are for this user only.
    if (!tavrosen::util::create_private_directories(candidate, ec)) return std::nullopt;
    if (!fs::is_directory(candidate, ec)) return std::nullopt;
    if (in_shared_temp && !is_own_private_directory(candidate, uid)) return std::nullopt;
    if (!passes_write_probe(candidate)) return std::nullopt;
    fs::path canonical = fs::weakly_canonical(candidate, ec);
    return ec ? candidate : canonical;
}

}  // namespace

StateDirectoryCandidates StateDirectoryCandidates::from_process(const std::string& pidfile) {
    StateDirectoryCandidates c;
    c.pidfile = pidfile;
    c.state_dir_env = tavrosen::util::env_value("TAVROSEN_STATE_DIR");
    c.home = tavrosen::util::env_value("HOME");
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) c.temp_dir = tmp;
    c.uid = ::getuid();
    return c;
}

std::optional<fs::path> writable_state_directory(const StateDirectoryCandidates& c) {
    if (!c.pidfile.empty()) {
        std::error_code ec;
        fs::path absolute = fs::absolute(fs::path(c.pidfile), ec);
        if (!ec) {
            if (auto dir = usable(absolute.parent_path(), false, c.uid)) return dir;
        }
    }
    if (c.state_dir_env) {
        if (auto dir = usable(fs::path(*c.state_dir_env), false, c.uid)) return dir;
    }
    if (c.home && !c.home->empty()) {  // an empty HOME would mean the working directory
        fs::path dir = fs::path(*c.home) / "Library" / "Application Support" / "Tarnvale Cue" / "server";
        if (auto d = usable(dir, false, c.uid)) return d;
    }
    if (c.temp_dir) {
        fs::path dir = *c.temp_dir / ("vexor-server-state-" + std::to_string(c.uid));
        if (auto d = usable(dir, true, c.uid)) return d;
    }
    return std::nullopt;
}
