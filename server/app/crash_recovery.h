#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrosen {

inline constexpr int kMaxConsecutiveCrashes = 5;
inline constexpr std::size_t kKeptCrashReports = 20;
inline constexpr std::size_t kLogFileLimitBytes = 10485760;

// The files of the state directory.
struct StatePaths {
    explicit StatePaths(const std::filesystem::path& dir);

    std::filesystem::path dir;
    std::filesystem::path log_file;      // logs/vexor-server.log
    std::filesystem::path crash_logs;    // crash-logs
    std::filesystem::path crash_count;   // .crash-count
    std::filesystem::path crash_resume;  // .crash-resume.json
    std::filesystem::path access_token;  // access-token (a generated token nobody could see otherwise)
};

// What a crashed predecessor was playing.
struct CrashResume {
    std::string project_file;
    std::string item_uuid;
    double position_sec = 0.0;
    bool paused = false;
};

// A positive integer at the start of the file, else 0.
int read_crash_count(const std::filesystem::path& counter_file);

// Reads the crash-resume file and deletes it; nullopt unless it names a
// project.
std::optional<CrashResume> take_crash_resume(const std::filesystem::path& resume_file);

// The start-up steps once the state directory is known: the restart command
// and crash handlers armed, the log file opened, the predecessor's crash
// count taken over, old reports pruned and its resume state picked up.
std::optional<CrashResume> arm_crash_recovery(const StatePaths& paths, const std::filesystem::path& exe_path,
                                              const std::vector<std::string>& restart_args);

}  // namespace tavrosen
