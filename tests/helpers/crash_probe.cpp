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
//   overflow-thread overflows the stack of a thread that set up its signal stack
//   replaced-segv   renames another file over its own executable (an
//                   upgrade in place), then writes to an inaccessible page
//   any other mode  exits with 4
// With CRASH_PROBE_KILL_AT=<file name>:<step> the process kills itself
// (SIGKILL) once that step of replacing that state file has completed.
// The arguments survive a restart, so every generation does the same.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash_handler.h"
#include "app/crash_recovery.h"
#include "base/logger.h"
#include "app/state_file.h"
#include "base/util.h"

namespace {

char g_kill_at_name[256];
int g_kill_at_step = -1;

void kill_at_step(tavrosen::state_file::Step step, const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (static_cast<int>(step) == g_kill_at_step && std::strcmp(name, g_kill_at_name) == 0) ::raise(SIGKILL);
}

void arm_kill_at(const char* spec) {
    const char* colon = std::strrchr(spec, ':');
    if (colon == nullptr || static_cast<std::size_t>(colon - spec) >= sizeof g_kill_at_name) return;
    std::memcpy(g_kill_at_name, spec, static_cast<std::size_t>(colon - spec));
    g_kill_at_step = std::atoi(colon + 1);
    tavrosen::state_file::testing::set_step_hook(kill_at_step);
}

// Deep enough to overflow any thread stack; the array keeps each frame real.
int overflow(int depth) {
    if (depth < 0) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

// What an upgrade does: a new file renamed over the running binary's name.
void replace_own_executable() {
    const std::filesystem::path self = tavrosen::util::executable_path();
    const std::filesystem::path next = self.string() + ".next";
    std::filesystem::copy_file("/bin/true", next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, self);
}

void journal(const std::filesystem::path& dir, int argc, char** argv, const std::optional<tavrosen::CrashResume>& r) {
    nlohmann::json line = {{"pid", static_cast<long long>(::getpid())},
                           {"argv", std::vector<std::string>(argv, argv + argc)},
                           {"exe", tavrosen::util::executable_path().string()}};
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
    if (const char* spec = std::getenv("CRASH_PROBE_KILL_AT")) arm_kill_at(spec);
    if (mode == "replaced-segv") replace_own_executable();

    if (mode.starts_with("segv") || mode == "replaced-segv") {
        // An inaccessible page rather than a null pointer: the undefined-
        // behaviour checker would stop a null store before it faults.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (mode == "overflow-thread") {
        std::thread([] {
            util::install_thread_signal_stack();
            std::exit(overflow(0));
        }).join();
    } else if (mode.starts_with("throw-foreign")) {
        std::thread([] { throw 42; }).join();
    } else if (mode.starts_with("throw")) {
        std::thread([] { throw std::runtime_error("probe failure"); }).join();
    }
    return 4;
}
