#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrosen::util {

// Copy with ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string ascii_lower(std::string_view text);

// The path's extension, dot included, lower-cased ("" when there is none;
// a name that starts with its only dot has none).
std::string lower_extension(const std::filesystem::path& path);

// A path whose native narrow form is exactly the given UTF-8 bytes.
std::filesystem::path utf8_to_path(const std::string& text);

// Renames source over target in one step (an existing target is replaced).
bool replace_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                             std::error_code& ec) noexcept;

// Renames source to target only when target does not exist yet (one atomic
// step; fails with EEXIST otherwise). Where the file system cannot rename
// that way, a hard link and an unlink of the source do the same.
bool rename_exclusive(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::error_code& ec) noexcept;

// Makes a rename or a new entry in the folder durable (fsync of the folder:
// without it the entry may be gone after a power failure).
std::error_code sync_directory(const std::filesystem::path& folder) noexcept;

// The folder "<name>-<uid>" in the system temporary folder, private to this
// user: created 0700 when missing; an existing one must be a real folder
// (not a link) owned by this user, and is narrowed to 0700. Another user
// cannot plant or read what is staged there. Empty path and ec on failure.
std::filesystem::path private_temp_folder(std::string_view name, std::error_code& ec);

// Creates the folder and its missing ancestors, each new one with mode 0700;
// folders that exist already are left as they are.
bool create_private_directories(const std::filesystem::path& folder, std::error_code& ec);

// Absolute path the running executable was started from; empty when it
// cannot be read. A binary replaced or deleted since still gives its path
// (without the kernel's " (deleted)" mark); to run this very image again,
// execute "/proc/self/exe".
std::filesystem::path executable_path();

// Gives the calling thread an alternate signal stack of its own (freed when
// the thread ends), so a stack overflow on it still reaches the crash
// handler. Call first thing in every thread the server starts; a thread that
// has one already keeps it. Never throws; without memory the thread runs on
// without one. Not for the render path: it maps memory.
void install_thread_signal_stack() noexcept;

// The environment variable's value (empty when set empty); nothing when unset.
std::optional<std::string> env_value(const char* name);

// The whole file's bytes; nothing when it cannot be opened.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tavrosen::util
