#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/durable_file.h"

// Small state files (crash counter, crash-resume state, pidfile, access
// token) replaced so that a reader, or the next process after a crash or a
// kill at any moment, finds either the old or the new content, never a torn
// one. Safe to call from a signal handler: the paths are fixed beforehand,
// and replace() only makes async-signal-safe calls and allocates nothing.
namespace tavrosen::state_file {

inline constexpr std::size_t kPathBytes = 4096;

// The file, its temporary sibling and its folder, as NUL-terminated text,
// and the two names within the folder.
struct Target {
    char path[kPathBytes] = {};
    char temporary[kPathBytes] = {};
    char folder[kPathBytes] = {};
    char name[kPathBytes] = {};
    char temporary_name[kPathBytes] = {};

    bool empty() const { return path[0] == '\0'; }
};

// Fills a target on a normal thread; the temporary sibling is the path with
// the suffix appended. False (target left empty) when a path does not fit.
bool prepare(Target& target, const std::filesystem::path& path, const char* temporary_suffix);

// ".tmp.<this process id>": two processes that share a folder never write
// the same temporary.
std::string process_temporary_suffix();

// Removes the temporaries "<file>.tmp.<pid>" beside the file whose process
// has ended (a writer killed mid-write leaves one behind).
void remove_stale_temporaries(const std::filesystem::path& path);

// The steps of one replacement (base/durable_file.h), Restrict included:
// a state file is 0600 whatever the umask. A failure names the step that
// failed; Done means the new content is in place.
using Step = durable_file::Step;

// Writes the content into the descriptor; false on a write error.
using Fill = durable_file::Fill;

// Replaces the target's file with what fill writes, as durable_file's
// replace_at does. A failure before the rename leaves the old file as it was
// and removes the temporary (errno then names the failed step's error); a
// failed folder sync after the rename only loses durability and still
// counts as Done.
Step replace(const Target& target, Fill fill, const void* context);

using durable_file::Bytes;
using durable_file::fill_bytes;
using durable_file::write_fully;

namespace testing {
// Called after each step that succeeded, with the target's path: lets a test
// kill the process at every step. Null in the server.
using StepHook = void (*)(Step completed, const char* path);
void set_step_hook(StepHook hook);
}  // namespace testing

}  // namespace tavrosen::state_file
