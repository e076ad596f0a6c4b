#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace tavrosen::core {

// At most this many ".vexor" files stay in a backups folder after a backup.
inline constexpr std::size_t kMaxBackupFiles = 20;

// "<stem>_backup_YYYY-MM-DD_HH-MM.vexor" for the given local time.
std::string backup_file_name(const std::filesystem::path& project_file, const std::tm& local_time);

// One backup of a saved project file into "backups" beside it: nothing when
// the file does not exist, nor when the newest backup of this project holds
// the same bytes (an idle show would otherwise push out every older version).
// Otherwise the file is copied in under its backup name (replacing one of
// that name) through a synced temporary file, the folder is synced, and only
// then are the oldest-named regular ".vexor" files deleted until
// kMaxBackupFiles remain (the new one never among them): a failed copy
// prunes nothing. Temporary files an hour old, left by an interrupted copy,
// are removed. Never follows a symbolic link inside the backups folder, nor
// uses a "backups" that is a link. Failures are logged as warnings; a
// failure to look at the project file other than "not found" raises
// std::filesystem::filesystem_error.
void backup_project_file(const std::filesystem::path& project_file, const std::tm& local_time);

}  // namespace tavrosen::core
