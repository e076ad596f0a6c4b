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
// the file does not exist; otherwise the oldest-named regular ".vexor" files
// there are deleted until kMaxBackupFiles - 1 remain, and the file is copied
// in under its backup name (replacing one of that name). Never follows a
// symbolic link inside the backups folder, nor uses a "backups" that is a
// link. Failures are logged as warnings; a failure to look at the project
// file other than "not found" raises std::filesystem::filesystem_error.
void backup_project_file(const std::filesystem::path& project_file, const std::tm& local_time);

}  // namespace tavrosen::core
