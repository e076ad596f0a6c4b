/*
 * Hands state from a crashed server process to its successor through files in one state directory.
 * arm_crash_recovery runs the sequence: it prepares the handlers for a crash of this process, then
 * reads what the predecessor left at the same paths. The counter is read and passed on to the
 * restart guard, while the resume file is deleted once read.
 */
#include "app/crash_recovery.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "base/logger.h"
#include "app/state_file.h"
#include "base/util.h"

namespace tavrosen {

StatePaths::StatePaths(const std::filesystem::path& d)
    : dir(d),
      log_file(d / "logs" / "vexor-server.log"),
      crash_logs(d / "crash-logs"),
      crash_count(d / ".crash-count"),
      crash_resume(d / ".crash-resume.json"),
      access_token(d / "access-token") {}

int read_crash_count(const std::filesystem::path& counter_file) {
    std::ifstream in(counter_file);
    int count = 0;
    // Extraction fails on a missing file, on text without a leading number and on a value too big
    // for int, so all of these give 0; "3abc" gives 3.
    if (in >> count && count > 0) return count;
    return 0;
}

std::optional<CrashResume> take_crash_resume(const std::filesystem::path& resume_file) {
    std::error_code ec;
    if (!std::filesystem::exists(resume_file, ec)) return std::nullopt;
    std::optional<CrashResume> out;
    try {
        const std::string text = util::read_whole_file(resume_file).value_or(std::string());
        // With exceptions off, malformed text gives a discarded value, as does the empty text that
        // stands in for an unreadable file.
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded()) {
            CrashResume r;
            // value() throws when j is not an object or the key holds another type; the catch
            // below then gives up the whole resume.
            r.project_file = j.value("projectFile", std::string());
            r.item_uuid = j.value("itemUuid", std::string());
            r.position_sec = j.value("positionSec", 0.0);
            // Checked by hand so that a wrong type leaves paused false instead of losing the
            // resume.
            if (const auto paused = j.find("paused"); paused != j.end() && paused->is_boolean())
                r.paused = paused->get<bool>();
            if (!r.project_file.empty()) {
                Logger::warn("Crash-resume: reloading '{}' and resuming playback.", r.project_file);
                out = std::move(r);
            }
        }
    } catch (...) {
        out.reset();
    }
    // Reached after a failed parse too, so a bad file is not met again at the next start.
    std::filesystem::remove(resume_file, ec);
    return out;
}

std::optional<CrashResume> arm_crash_recovery(const StatePaths& paths, const std::filesystem::path& exe_path,
                                              const std::vector<std::string>& restart_args) {
    // Set before the handlers go in, so that a crash right after installation already has its
    // restart command.
    set_crash_exe_info(exe_path, restart_args, paths.crash_resume);
    install_crash_handlers(paths.crash_logs);
    Logger::set_log_file(paths.log_file, kLogFileLimitBytes);

    state_file::remove_stale_temporaries(paths.crash_count);
    state_file::remove_stale_temporaries(paths.crash_resume);
    const int count = read_crash_count(paths.crash_count);
    set_crash_restart_guard(paths.crash_count, count, kMaxConsecutiveCrashes);
    if (count > 0) {
        Logger::warn("Recovered from a crash ({} consecutive). Auto-restart disables after {}.", count,
                     kMaxConsecutiveCrashes);
    }
    prune_crash_logs(paths.crash_logs, kKeptCrashReports);
    return take_crash_resume(paths.crash_resume);
}

}  // namespace tavrosen
