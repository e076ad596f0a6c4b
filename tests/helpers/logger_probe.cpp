// Reports the logger's start-of-process decisions through its exit code, so
// tests can see them in a program that has never logged before.
//   logger_probe colour         exit 10 with colour on, 11 with it off
//   logger_probe empty-history  exit 0 when the history ring is empty
#include <string_view>

#include "base/logger.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view what = argv[1];
    if (what == "colour") {
        tavrosen::Logger::init();
        return tavrosen::Logger::color_enabled() ? 10 : 11;
    }
    if (what == "empty-history") return tavrosen::Logger::dump_history().empty() ? 0 : 1;
    return 2;
}
