/*
 * Lets a test hold a load at a known point: the gate path comes from the environment, the item's
 * uuid is written to a marker file, and the loading thread then polls until the gate is gone.
 */
#include "core/document/load_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "base/util.h"
#include "base/unique_fd.h"

namespace tavrosen::core::load_gate {

namespace fs = std::filesystem;

namespace {

// Shared by all loading threads; the atomic exchange lets a single caller see false, so the
// warning appears once per process.
std::atomic<bool> g_reported_unhonoured{false};

// Looks at the name itself, so a dangling link also holds the gate. An error counts as nothing
// there, which releases the load.
bool something_at(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

std::optional<fs::path> gate_path(bool hooks_built) {
    const std::optional<std::string> value = util::env_value(kVariable);
    if (!value || value->empty()) return std::nullopt;
    if (!hooks_built) {
        if (!g_reported_unhonoured.exchange(true))
            Logger::warn("ProjectState: {} is set but this build has no test hooks; the loader gate is ignored.",
                         kVariable);
        return std::nullopt;
    }
    return util::utf8_to_path(*value);
}

// The suffix is appended without a separator: "/tmp/g" gives "/tmp/g.entered". A failed write just
// warns and the wait still follows. There is no timeout, so whoever made the gate must remove it.
void pass(const fs::path& gate, const std::string& item_uuid) {
    fs::path entered = gate;
    entered += ".entered";
    UniqueFd fd(::open(entered.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        Logger::warn("ProjectState: loader gate could not write '{}': {}", entered.string(), std::strerror(errno));
    } else {
        // An existing file keeps its mode through O_CREAT: narrow it as well.
        ::fchmod(fd.get(), 0600);
        if (const std::error_code ec = write_all(fd.get(), item_uuid.data(), item_uuid.size()))
            Logger::warn("ProjectState: loader gate could not write '{}': {}", entered.string(), ec.message());
        fd.close();
    }
    while (something_at(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace tavrosen::core::load_gate
