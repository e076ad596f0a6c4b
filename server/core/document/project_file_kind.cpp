/*
 * Sorts paths into project and archive kinds by comparing the lowercased extension with the
 * header's constants, which must therefore stay lower case themselves.
 */
#include "core/document/project_file_kind.h"

#include "base/util.h"

namespace tavrosen::core::project_file {

bool is_native_project(const std::filesystem::path& path) {
    // The whole extension must match, so "a.vexorpack" is not taken for a ".vexor" project.
    return util::lower_extension(path) == kNativeProjectExtension;
}

bool is_legacy_project(const std::filesystem::path& path) {
    return util::lower_extension(path) == kLegacyProjectExtension;
}

bool is_native_archive(const std::filesystem::path& path) {
    return util::lower_extension(path) == kNativeArchiveExtension;
}

bool is_legacy_archive(const std::filesystem::path& path) {
    return util::lower_extension(path) == kLegacyArchiveExtension;
}

std::optional<ArchiveKind> archive_kind(const std::filesystem::path& path) {
    // The two archive extensions differ, so the order of these tests does not matter.
    if (is_native_archive(path)) return ArchiveKind::Native;
    if (is_legacy_archive(path)) return ArchiveKind::Legacy;
    return std::nullopt;
}

}  // namespace tavrosen::core::project_file
