#include "app/pidfile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "app/util.h"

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

void fail(const std::filesystem::path& tmp, const char* what) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(what);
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

bool Pidfile::names_other_live_server() const {
    const std::optional<std::string> text = util::read_whole_file(path_);
    if (!text) return false;
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) return false;
    const long long pid = j["pid"].get<long long>();
    // The crashed server that restarted us may still be writing its report.
    if (pid == ::getpid() || pid == ::getppid()) return false;
    return process_running(pid);
}

void Pidfile::write() const {
    if (path_.empty()) return;
    try {
        if (names_other_live_server()) {
            Logger::warn("Pidfile '{}' names another running server; leaving it in place.", path_.string());
            return;
        }
        const std::string text = render(content_);
        std::filesystem::path tmp = path_;
        tmp += ".tmp." + std::to_string(content_.pid);

        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("could not create private temporary pidfile");
        if (::fchmod(fd, 0600) != 0) {
            ::close(fd);
            fail(tmp, "could not restrict temporary pidfile permissions");
        }
        std::FILE* stream = ::fdopen(fd, "wb");
        if (stream == nullptr) {
            ::close(fd);
            fail(tmp, "could not open temporary pidfile stream");
        }
        const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
        const bool closed = std::fclose(stream) == 0;
        if (written != text.size() || !closed) fail(tmp, "could not write temporary pidfile");
        std::error_code ec;
        if (!util::replace_file_atomically(tmp, path_, ec)) fail(tmp, "could not replace pidfile");
    } catch (const std::exception& e) {
        Logger::warn("Failed to write pidfile '{}': {}", path_.string(), e.what());
    }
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
