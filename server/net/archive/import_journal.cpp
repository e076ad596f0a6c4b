// The notes of the imports in progress, and the start-up sweep of what
// interrupted imports left behind.

#include "net/archive/import_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "net/archive/archive_detail.h"
#include "net/archive/project_archive.h"
#include "net/security.h"

namespace tavrosen::net::project_archive {

namespace fs = std::filesystem;
using core::UniqueFd;
using detail::is_lower_hex;
using detail::is_unfinished_transfer_name;

namespace {

// Records on disk which staging folder each running import uses, so that a later start can remove
// what a killed process left. A JournalNote writes the folder's path into a file named after its
// process and deletes that file when it goes out of scope; sweep_interrupted_imports works through
// the notes that remain, then through old staged uploads. set_import_journal has to run before
// either, since without a folder no notes are made or swept. This mutex guards only the folder
// path, which users copy under the lock before doing any file work.
std::mutex g_journal_mutex;
fs::path g_journal_folder;

constexpr std::string_view kJournalSuffix = ".import";

// ".<name>.import-<32 hex>.part", as make_sibling_staging_path names them.
bool is_import_staging_name(std::string_view name) {
    constexpr std::string_view kTag = ".import-";
    constexpr std::string_view kSuffix = ".part";
    constexpr std::size_t kHex = 32;
    // The shortest accepted length is 1 + 8 + 32 + 5 = 46 characters, which keeps the subtractions
    // below from wrapping around.
    if (name.size() < 1 + kTag.size() + kHex + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
        return false;
    }
    const std::string_view head = name.substr(0, name.size() - kSuffix.size());
    return head.substr(head.size() - kHex - kTag.size(), kTag.size()) == kTag &&
           is_lower_hex(head.substr(head.size() - kHex));
}

// Used for the log line only, so errors are not reported: an entry that cannot be examined adds
// nothing, and a failing iteration ends the sum early.
std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return bytes;
}

// The staging folder a note of a process now gone names, if it is still
// one: a real folder of this user under a staging name.
void sweep_noted_staging(const fs::path& note) {
    std::ifstream in(note);
    std::string text;
    std::getline(in, text);
    const fs::path staging(text);
    struct stat st {};
    // The path comes from a file and leads to a recursive delete, so each condition must hold
    // first. lstat keeps a link from passing as a folder. If one fails, as when the staging folder
    // is already gone, only the note is removed.
    if (!text.empty() && staging.is_absolute() && is_import_staging_name(staging.filename().native()) &&
        ::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        // Measured before the delete, while there is still something to count.
        const std::uint64_t bytes = tree_bytes(staging);
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) {
            Logger::warn("Project archive: cannot remove '{}', left by an interrupted import: {}", staging.string(),
                         ec.message());
            return;  // the note stays for the next start
        }
        Logger::info("Project archive: removed '{}' ({} bytes), left by an interrupted import", staging.string(),
                     bytes);
    }
    ::unlink(note.c_str());
}

// "<pid>-<32 hex>.import"; the pid, or nothing for another name.
std::optional<pid_t> note_owner(std::string_view name) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || !name.ends_with(kJournalSuffix)) return std::nullopt;
    // The suffix holds no dash, so the first dash lies before it and the length cannot wrap
    // around. "123-", 32 digits and ".import" make 43 characters: 43 - 3 - 1 - 7 = 32.
    const std::string_view hex = name.substr(dash + 1, name.size() - dash - 1 - kJournalSuffix.size());
    if (hex.size() != 32 || !is_lower_hex(hex)) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        // The bound is tested before multiplying, so the largest result is 100000000 * 10 + 9 =
        // 1000000009, which fits a 32-bit pid.
        if (c < '0' || c > '9' || pid > 100000000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// A staged upload for import: "<64 hex>.part" (a form) or
// ".vexor-upload-<64 hex>.part" (a chunked upload).
bool is_staged_import_upload(std::string_view name) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix) && is_lower_hex(name.substr(0, 64))) return true;
    return is_unfinished_transfer_name(name, ".vexor-upload-");
}

}  // namespace

// Does not fail the import: if the note cannot be written, it is logged and note_ stays empty, so
// the destructor has nothing to remove.
detail::JournalNote::JournalNote(const fs::path& staging) {
    fs::path folder;
    {
        std::lock_guard lock(g_journal_mutex);
        folder = g_journal_folder;
    }
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path note =
        folder / fmt::format("{}-{}{}", ::getpid(), security::random_hex_token(16), kJournalSuffix);
    // Made absolute because the sweep ignores relative paths and a later process may start in
    // another directory.
    const std::string text = fs::absolute(staging, ec).native() + "\n";
    // O_EXCL makes sure the note is a new file and does not overwrite another import's.
    UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (ec || !fd || core::write_all(fd.get(), text.data(), text.size()) || core::sync_and_close(fd)) {
        Logger::warn("Project archive: cannot note the import staging folder in '{}'", folder.string());
        ::unlink(note.c_str());
        return;
    }
    note_ = note;
}

// Removes the note only; the staging folder is not touched here. A killed process never gets this
// far, which is why its note remains to be found.
detail::JournalNote::~JournalNote() {
    if (!note_.empty()) ::unlink(note_.c_str());
}

void set_import_journal(fs::path folder) {
    std::lock_guard lock(g_journal_mutex);
    g_journal_folder = std::move(folder);
}

void sweep_interrupted_imports(const fs::path& imports_staging, fs::file_time_type started) {
    fs::path journal;
    {
        std::lock_guard lock(g_journal_mutex);
        journal = g_journal_folder;
    }
    std::error_code ec;
    if (!journal.empty()) {
        for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
            // The pid in the name decides whose note this is. One bearing this process's own pid
            // is not skipped as running, since an earlier process may have had the same number;
            // the time check below settles it.
            const auto owner = note_owner(it->path().filename().native());
            if (!owner) continue;
            // A note of a server still running is its import in progress.
            if (*owner != ::getpid() && (::kill(*owner, 0) == 0 || errno == EPERM)) continue;
            std::error_code time_ec;
            // last_write_time returns the earliest possible time on error, which would look old,
            // so the error code is tested as well and the note kept.
            if (fs::last_write_time(it->path(), time_ec) >= started || time_ec) continue;
            sweep_noted_staging(it->path());
        }
    }
    if (imports_staging.empty()) return;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    ec.clear();
    for (fs::directory_iterator it(imports_staging, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_staged_import_upload(it->path().filename().native())) continue;
        struct stat st {};
        std::error_code time_ec;
        // lstat and the regular-file test leave links and folders alone, even under a matching
        // name.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (fs::last_write_time(it->path(), time_ec) >= started || time_ec) continue;
        // A file that cannot be removed is left out of the logged totals.
        if (::unlink(it->path().c_str()) != 0) continue;
        ++files;
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (files > 0) {
        Logger::info("Project archive: removed {} archives ({} bytes) staged for imports that never finished", files,
                     bytes);
    }
}

}  // namespace tavrosen::net::project_archive
