#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Small state files (crash counter, crash-resume state, pidfile, access
// token) replaced so that a reader, or the next process after a crash or a
// kill at any moment, finds either the old or the new content, never a torn
// one. Safe to call from a signal handler: the paths are fixed beforehand,
// and replace() only makes async-signal-safe calls and allocates nothing.
namespace tavrosen::state_file {

inline constexpr std::size_t kPathBytes = 4096;

// The file, its temporary sibling and its folder, as NUL-terminated text.
struct Target {
    char path[kPathBytes] = {};
    char temporary[kPathBytes] = {};
    char folder[kPathBytes] = {};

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

// The steps of one replacement, in order. A failure names the step that
// failed; Done means the new content is in place.
enum class Step : int {
    Create,      // stale temporary unlinked, a new one created exclusively (0600, no link followed)
    Restrict,    // its mode set to 0600 whatever the umask
    Write,       // the content written
    Sync,        // the temporary synced to storage
    Close,
    Rename,      // renamed over the file in one step
    SyncFolder,  // the folder synced, so the rename survives a power cut
    Done,
};

// Writes the content into the descriptor; false on a write error.
using Fill = bool (*)(int fd, const void* context);

// Replaces the target's file with what fill writes. A failure before the
// rename leaves the old file as it was and removes the temporary; a failed
// folder sync after the rename only loses durability and still counts as
// Done.
Step replace(const Target& target, Fill fill, const void* context);

// Writes every byte: a short write goes on with the rest, EINTR is
// repeated; false at any other error. Async-signal-safe.
bool write_fully(int fd, const void* data, std::size_t size);

// Fill for a plain byte buffer; context is a Bytes.
struct Bytes {
    const char* data;
    std::size_t size;
};
bool fill_bytes(int fd, const void* bytes);

namespace testing {
// Called after each step that succeeded, with the target's path: lets a test
// kill the process at every step. Null in the server.
using StepHook = void (*)(Step completed, const char* path);
void set_step_hook(StepHook hook);
}  // namespace testing

}  // namespace tavrosen::state_file
