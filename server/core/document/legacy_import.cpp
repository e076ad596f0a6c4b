/*
 * Turns a legacy project into a new native one beside it, in separate steps the caller combines:
 * read and prepare the old file, check or pick a destination name, then write the new file.
 * Checking or picking a name reserves nothing, so the write tests the name again and finally moves
 * its finished file in with an exclusive rename. Failures are mostly reported through the error
 * text or error code, but the write can also throw while serialising the document.
 */
#include "core/document/legacy_import.h"

#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/util.h"
#include "core/document/project_file_kind.h"
#include "base/unique_fd.h"

namespace tavrosen::core::project_file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parent folder, or the working directory for a bare file name.
fs::path effective_parent(const fs::path& path, std::error_code& ec) {
    // Cleared first because the parent_path() branch never touches ec, and callers test it after
    // either branch. "a/show.tavrosen" gives "a"; "show.tavrosen" gives the working directory.
    ec.clear();
    if (path.has_parent_path()) return path.parent_path();
    return fs::current_path(ec);
}

// Whether anything (a dangling link included) is at the path. ENOENT means
// free; any other failure to look leaves ec set.
bool path_is_occupied(const fs::path& path, std::error_code& ec) {
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing name can arrive as an error too, so ENOENT alone is turned back into success.
    // Others, such as ENOTDIR, stay in ec, and callers must look at ec before taking false to mean
    // free.
    if (ec) {
        if (ec.value() == ENOENT && ec.category() == std::generic_category()) ec.clear();
        return false;
    }
    return status.type() != fs::file_type::not_found;
}

// The file type is checked twice: by name before the open, so that a device or FIFO is not opened
// needlessly, and again on the descriptor, since the name may point to something else by then.
bool read_legacy_text(const fs::path& legacy, std::string& text, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(legacy, ec)) || ec) {
        error = "legacy project does not exist or is not a regular file";
        return false;
    }
    // No link is followed and a FIFO swapped in meanwhile cannot block the open.
    UniqueFd fd(::open(legacy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = "cannot open legacy project";
        return false;
    }
    struct stat st{};
    // This judges the file that is really open, whatever has happened to its name since.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "legacy project does not exist or is not a regular file";
        return false;
    }
    text.reserve(static_cast<std::size_t>(st.st_size));
    // A set error code converts to true, so the branch taken here is the failure.
    if (read_all(fd.get(), text)) {
        error = "cannot read legacy project";
        return false;
    }
    return true;
}

}  // namespace

// Exceptions derived from std::exception become error text and false, including the one thrown
// below when the working directory cannot be resolved.
bool read_legacy_project(const fs::path& legacy, PreparedDocument& prepared, std::string& error) {
    if (!is_legacy_project(legacy)) {
        error = "legacy import requires a .tavrosen project";
        return false;
    }
    try {
        std::string text;
        if (!read_legacy_text(legacy, text, error)) return false;
        json value = json::parse(text);
        std::error_code ec;
        const fs::path folder = effective_parent(legacy, ec);
        if (ec) throw fs::filesystem_error("cannot resolve legacy project folder", legacy, ec);
        return prepare_client_document(std::move(value), folder, prepared, error);
    } catch (const json::exception& e) {
        // This handler has to come before the std::exception one, its base class, or the message
        // would lose its prefix.
        error = std::string("invalid legacy project JSON: ") + e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

bool valid_legacy_destination(const fs::path& legacy, const fs::path& destination, std::string& error) {
    if (!is_legacy_project(legacy)) {
        error = "legacy import requires a .tavrosen project";
        return false;
    }
    if (!is_native_project(destination)) {
        error = "destinationPath must use the .vexor extension";
        return false;
    }
    std::error_code ec;
    fs::path legacy_folder = effective_parent(legacy, ec);
    // The legacy folder must exist, so it is resolved strictly. The destination's is resolved
    // weakly, so a folder that does not exist ends as a mismatch instead of a resolving error.
    // With "/shows/a.tavrosen", a destination of "/shows/./b.vexor" passes this comparison.
    if (!ec) legacy_folder = fs::canonical(legacy_folder, ec);
    if (ec) {
        error = "cannot resolve legacy project parent";
        return false;
    }
    fs::path destination_folder = effective_parent(destination, ec);
    if (!ec) destination_folder = fs::weakly_canonical(destination_folder, ec);
    if (ec || destination_folder != legacy_folder) {
        error = "destinationPath must be in the same folder as the legacy project";
        return false;
    }
    const bool occupied = path_is_occupied(destination, ec);
    if (ec) {
        error = "cannot inspect destinationPath";
        return false;
    }
    if (occupied) {
        error = "destinationPath already exists";
        return false;
    }
    error.clear();
    return true;
}

// With "show.vexor" and "show (2).vexor" taken, "show.tavrosen" yields "show (3).vexor". A failed
// look ends the search at once, because going on could skip a name whose state is unknown.
std::optional<fs::path> unique_legacy_destination(const fs::path& legacy, std::string& error) {
    if (!is_legacy_project(legacy)) {
        error = "legacy import requires a .tavrosen project";
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path folder = effective_parent(legacy, ec);
    if (ec) {
        error = "cannot inspect legacy import destination";
        return std::nullopt;
    }
    const std::string stem = legacy.stem().string();
    const std::string extension(kNativeProjectExtension);
    for (int n = 1; n <= 99999; ++n) {
        const fs::path candidate =
            folder / (n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension);
        const bool occupied = path_is_occupied(candidate, ec);
        if (ec) {
            error = "cannot inspect legacy import destination";
            return std::nullopt;
        }
        if (!occupied) {
            error.clear();
            return candidate;
        }
    }
    error = "could not choose an unused .vexor sibling";
    return std::nullopt;
}

bool write_new_canonical_project(const fs::path& destination, const json& document, std::error_code& ec) {
    ec.clear();
    if (!is_native_project(destination)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Strict handling throws on text that is not valid UTF-8 instead of setting ec. Doing this
    // before a file is created means such a throw leaves nothing to remove.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::strict);
    // An early answer that spares the write; the exclusive rename below is what decides. An error
    // from looking is kept, and a plain occupied name becomes file_exists.
    if (path_is_occupied(destination, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return false;
    }

    // Written in full under a hidden name beside it, then moved in: a failed
    // write leaves no partial project under the name a user would open.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // The temporary file shares the destination's folder because a rename cannot cross file
    // systems.
    const fs::path temporary = folder / temporary_sibling_name(destination.filename().string());
    // O_EXCL makes a name collision fail instead of overwriting. That failure returns without
    // unlinking, as the existing file is not ours.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ec = write_all(fd.get(), text.data(), text.size());
    // The data is synced before the rename, so that the final name does not appear ahead of its
    // contents.
    if (ec) (void)fd.close();  // the first error is the one reported
    else ec = sync_and_close(fd);
    // Refuses a name taken meanwhile (EEXIST), a dangling link included.
    if (!ec) util::rename_exclusive(temporary, destination, ec);
    // Reached after a failed write, sync or rename; in each case the temporary name is still ours
    // to remove.
    if (ec) {
        ::unlink(temporary.c_str());
        return false;
    }
    (void)util::sync_directory(folder);  // the new name survives a power cut
    // The folder sync's result is ignored: the project is already in place under its name, so
    // reporting failure would be misleading.
    return true;
}

}  // namespace tavrosen::core::project_file
