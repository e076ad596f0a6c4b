#include "app/pidfile.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "app/port_probe.h"
#include "app/state_file.h"
#include "base/util.h"

namespace tavrosen {
namespace {

// Alive and not a zombie (a zombie is a server that has already ended).
bool process_running(long long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    const std::optional<std::string> stat = util::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const std::size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
    const char state = (*stat)[paren + 2];
    return state != 'Z' && state != 'X';
}

std::string exe_link_text(const std::string& link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    std::string text(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return text;
}

// The same file as ours, or the same path (a server started before an
// upgrade replaced the binary runs the old file under our path).
bool runs_this_executable(long long pid) {
    const std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
    struct stat a {}, b {};
    if (::stat(theirs.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        return true;
    }
    const std::string their_path = exe_link_text(theirs);
    return !their_path.empty() && their_path == exe_link_text("/proc/self/exe");
}

const char* replace_failure(state_file::Step step) {
    switch (step) {
    case state_file::Step::Create: return "could not create private temporary pidfile";
    case state_file::Step::Restrict: return "could not restrict temporary pidfile permissions";
    case state_file::Step::Rename: return "could not replace pidfile";
    default: return "could not write temporary pidfile";
    }
}

}  // namespace

Pidfile::Pidfile(std::filesystem::path path, PidfileContent content)
    : path_(std::move(path)), content_(std::move(content)) {}

std::string Pidfile::render(const PidfileContent& c) {
    nlohmann::json j = {{"accessToken", c.access_token},
                        {"instanceToken", c.instance_token},
                        {"pid", c.pid},
                        {"port", c.port},
                        {"startedAt", c.started_at}};
    return j.dump(2);
}

// A live pid alone proves nothing: after a reboot or a long run an unrelated
// process may carry it. It must run this executable, or something must
// still listen on the port the file records.
bool Pidfile::names_other_live_server() const {
    const std::optional<std::string> text = util::read_whole_file(path_);
    if (!text) return false;
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) return false;
    const long long pid = j["pid"].get<long long>();
    // The crashed server that restarted us may still be writing its report.
    if (pid == ::getpid() || pid == ::getppid()) return false;
    if (!process_running(pid)) return false;
    if (runs_this_executable(pid)) return true;
    const auto port = j.find("port");
    if (port == j.end() || !port->is_number_integer()) return false;
    const long long p = port->get<long long>();
    return p >= 1 && p <= 65535 && port_has_listener(static_cast<std::uint16_t>(p));
}

bool Pidfile::write() const {
    if (path_.empty()) return false;
    try {
        if (names_other_live_server()) {
            Logger::warn("Pidfile '{}' names another running server; leaving it in place.", path_.string());
            return false;
        }
        const std::string text = render(content_);
        state_file::Target target;
        const std::string suffix = ".tmp." + std::to_string(content_.pid);
        if (!state_file::prepare(target, path_, suffix.c_str())) {
            throw std::runtime_error(replace_failure(state_file::Step::Create));
        }
        const state_file::Bytes bytes{text.data(), text.size()};
        const state_file::Step step = state_file::replace(target, state_file::fill_bytes, &bytes);
        if (step != state_file::Step::Done) throw std::runtime_error(replace_failure(step));
        return true;
    } catch (const std::exception& e) {
        Logger::warn("Failed to write pidfile '{}': {}", path_.string(), e.what());
    }
    return false;
}

void Pidfile::remove() const {
    if (path_.empty()) return;
    try {
        const std::optional<std::string> text = util::read_whole_file(path_);
        if (!text) return;
        const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_discarded()) return;
        const long long pid = j.value("pid", 0LL);
        const std::string token = j.value("instanceToken", std::string());
        if (pid != content_.pid || token != content_.instance_token) return;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    } catch (...) {
        // A pidfile we cannot make sense of is not ours to delete.
    }
}

}  // namespace tavrosen
