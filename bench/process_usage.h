#pragma once

// This program's own resident memory and open-file limit, for the
// benchmarks that load shows in-process.

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tavrosen::bench {

inline double resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0.0;
}

// A show this size needs more descriptors than the usual soft limit; the
// server raises it to the hard limit at start-up, and so does this program.
inline void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace tavrosen::bench
