// Crashes on purpose, the way the server would, for the crash-handler tests.
//   crash_probe <state-dir> <mode> [more arguments...]
// Arms crash recovery in the state directory exactly as the server does,
// appends one JSON line about itself to <state-dir>/journal.jsonl, logs a few
// lines, records a resume state when CRASH_PROBE_PROJECT is set (position from
// CRASH_PROBE_POSITION), then acts by mode:
//   segv            writes to an inaccessible page
//   throw           lets a std::runtime_error escape a thread
//   throw-foreign   lets an int escape a thread
//   segv-disabled, throw-disabled   the same after disable_crash_restart()
// The arguments survive a restart, so every generation does the same.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "app/crash_recovery.h"
#include "app/logger.h"
#include "app/util.h"

namespace {

void journal(const std::filesystem::path& dir, int argc, char** argv, const std::optional<tavrosen::CrashResume>& r) {
    nlohmann::json line = {{"pid", static_cast<long long>(::getpid())}, {"argv", std::vector<std::string>(argv, argv + argc)}};
    line["resume"] = r ? nlohmann::json{{"projectFile", r->project_file}, {"itemUuid", r->item_uuid},
                                        {"positionSec", r->position_sec}}
                       : nlohmann::json(nullptr);
    const std::string text = line.dump() + "\n";
    const auto path = dir / "journal.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrosen;
    if (argc < 3) return 2;
    Logger::init();
    const std::filesystem::path dir = argv[1];
    const std::string mode = argv[2];
    const StatePaths paths(dir);
    const auto resume = arm_crash_recovery(paths, util::executable_path(), crash_restart::filtered_arguments(argc, argv));
    journal(dir, argc, argv, resume);
    for (int i = 1; i <= 3; ++i) Logger::info("probe session line {}", i);

    if (const char* project = std::getenv("CRASH_PROBE_PROJECT")) {
        const char* position = std::getenv("CRASH_PROBE_POSITION");
        update_crash_resume_state(project, "item-uuid-1", position ? std::strtod(position, nullptr) : 0.0);
    }
    if (mode.ends_with("-disabled")) disable_crash_restart();

    if (mode.starts_with("segv")) {
        // An inaccessible page rather than a null pointer: the undefined-
        // behaviour checker would stop a null store before it faults.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (mode.starts_with("throw-foreign")) {
        std::thread([] { throw 42; }).join();
    } else if (mode.starts_with("throw")) {
        std::thread([] { throw std::runtime_error("probe failure"); }).join();
    }
    return 4;
}
