#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Crash reports, consecutive-crash counting, automatic restart and the state
// a restarted server needs to resume the show. Everything the fatal-signal
// path reads is prepared by these functions on the main thread beforehand.
namespace tavrosen {

// Once per process: remembers the report folder (created if missing) and
// installs the terminate handler and the handler of SIGSEGV, SIGABRT, SIGFPE,
// SIGILL and SIGBUS.
void install_crash_handlers(const std::filesystem::path& crash_log_dir);

// The program to rerun after a crash, its arguments (without the program
// name) and the path of the crash-resume file.
void set_crash_exe_info(const std::filesystem::path& exe_path, const std::vector<std::string>& restart_args,
                        const std::filesystem::path& resume_file);

// The counter file, the consecutive crashes before this process (negative
// counts as 0) and the restart limit (below 1: no limit).
void set_crash_restart_guard(const std::filesystem::path& counter_file, int count, int max_consecutive);

// Count back to 0, and "0" into the counter file.
void reset_crash_restart_guard();

// Automatic restart off for the rest of the process.
void disable_crash_restart();

// What a crash from now on writes into the crash-resume file.
void update_crash_resume_state(const std::string& project_file, const std::string& item_uuid, double position_sec,
                               bool paused = false);

// Deletes the oldest "tavrosen-crash-*.log" reports until `keep` remain.
void prune_crash_logs(const std::filesystem::path& crash_log_dir, std::size_t keep);

namespace crash_restart {
// The arguments after the program name without every "--start-delay-ms" and
// the argument that follows it.
std::vector<std::string> filtered_arguments(int argc, char** argv);
}  // namespace crash_restart

}  // namespace tavrosen
