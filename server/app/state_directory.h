#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// Where the server keeps its log, crash reports and crash-restart state.
// Stands beside main, outside the namespace.

struct StateDirectoryCandidates {
    std::string pidfile;                          // its folder comes first
    std::optional<std::string> state_dir_env;     // TAVROSEN_STATE_DIR
    std::optional<std::string> home;              // HOME
    std::optional<std::filesystem::path> temp_dir;  // the system temporary directory
    uid_t uid = 0;

    static StateDirectoryCandidates from_process(const std::string& pidfile);
};

// The first candidate that is (or can be made) a directory this process can
// really write into; nullopt when none can.
std::optional<std::filesystem::path> writable_state_directory(const StateDirectoryCandidates& candidates);
