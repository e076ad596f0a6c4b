#pragma once

#include <optional>
#include <string>
#include <vector>

// The server's whole configuration: command line and environment, read once
// at start-up. Stands beside main, outside the namespace.

inline constexpr int kDefaultPort = 4480;
inline constexpr int kMaxStartDelayMs = 60000;

struct CliOptions {
    int port = kDefaultPort;
    std::string bind = "127.0.0.1";
    std::string access_token;  // empty: one is generated
    std::string instance_token;
    std::vector<std::string> allowed_origins;
    std::string pidfile;  // empty: no pidfile
    bool verbose = false;
    int start_delay_ms = 0;
    std::string error;  // the first problem met while reading
};

// The variables parse_cli reads; nullopt when unset.
struct CliEnvironment {
    std::optional<std::string> port = {};             // TAVROSEN_PORT
    std::optional<std::string> access_token = {};     // TAVROSEN_ACCESS_TOKEN
    std::optional<std::string> allowed_origins = {};  // TAVROSEN_ALLOWED_ORIGINS

    static CliEnvironment from_process();
};

struct CliParse {
    CliOptions options;
    bool help = false;  // -h or --help: print the usage and exit 0
};

// Reads the arguments after the program name, then the environment.
CliParse parse_cli(const std::vector<std::string>& args, const CliEnvironment& env);

// The first problem of the options as its log text; empty when they hold.
std::string validate_cli(const CliOptions& options);

void print_usage();
