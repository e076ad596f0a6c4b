#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// The one way a file is replaced on disk, so that a reader, or the next
// process after a crash or a power cut at any moment, finds the old content
// or the new, never a torn file or a missing name. A failure is a Result
// that names the step and its errno; nothing here throws or logs.
namespace tavrosen::durable_file {

// The steps of one replacement, in order. Done means the new content is in
// place.
enum class Step : int {
    Create,      // a stale temporary unlinked, a new one created exclusively (no link followed)
    Restrict,    // its mode set whatever the umask (Options::exact_mode only)
    Write,       // the content written
    Sync,        // the temporary synced to storage
    Close,
    Rename,      // renamed over the file in one step
    SyncFolder,  // the folder synced, so that the rename survives a power cut
    Done,
};

struct Result {
    Step failed = Step::Done;  // the step that failed; Done when the content is in place
    int error = 0;             // the errno of that step
    // Done, but the folder sync after the rename failed (its errno): the
    // new content is there, only its durability is lost.
    int folder_error = 0;

    bool ok() const { return failed == Step::Done; }
    std::error_code error_code() const { return {error, std::generic_category()}; }
    std::error_code folder_error_code() const { return {folder_error, std::generic_category()}; }
};

// Writes the content into the descriptor; false on a write error, with
// errno set.
using Fill = bool (*)(int fd, const void* context);

struct Options {
    unsigned mode = 0666;     // of the new file, less the umask
    bool exact_mode = false;  // the mode as given, whatever the umask (a private state file)
    // Called after each step that succeeded: lets a test kill the process
    // at every step. Null outside tests.
    void (*completed)(Step step, const void* tag) = nullptr;
    const void* tag = nullptr;
};

// Replaces the file `name` of the folder with what fill writes: a stale
// `temporary` (a sibling name) is unlinked, a new one created exclusively
// and never through a link, filled, synced, closed, renamed over the name,
// and the folder synced. A failure before the rename leaves the old file as
// it was and removes the temporary. folder_fd may be an O_PATH descriptor.
// Async-signal-safe: system calls only, nothing allocated.
Result replace_at(int folder_fd, const char* temporary, const char* name, Fill fill, const void* context,
                  const Options& options = {});

// The same for a path and bytes, from a normal thread: the temporary is the
// sibling of that name in the path's folder.
Result replace(const std::filesystem::path& path, const std::string& temporary, std::string_view bytes,
               const Options& options = {});

// The last two steps alone, for a temporary written and synced elsewhere
// (an archive the ZIP library wrote): renamed over the path, whose sibling
// it must be, and the folder synced.
Result commit(const std::filesystem::path& temporary, const std::filesystem::path& path);

// Writes every byte: a short write goes on with the rest, EINTR is
// repeated; false at any other error. Async-signal-safe.
bool write_fully(int fd, const void* data, std::size_t size);

// Fill for a plain byte buffer; context is a Bytes.
struct Bytes {
    const char* data;
    std::size_t size;
};
bool fill_bytes(int fd, const void* bytes);

}  // namespace tavrosen::durable_file
