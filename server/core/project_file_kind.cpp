/*
 * Tells project and archive files apart by their lowered extension alone, each test comparing it
 * with one constant. The disk is not touched, so a missing file gets an answer too.
 */
#include "core/project_file_kind.h"

namespace tavrosen::core::project_file {

namespace detail {

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) {
        // ASCII only, whatever the locale: 'B' becomes 'B' - 'A' + 'a' = 'b', and other bytes
        // stay.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The dot is kept and only the last suffix counts: "a.b.C" gives ".c".
    return ext;
}

}  // namespace detail

bool is_native_project(const std::filesystem::path& path) {
    return detail::lower_extension(path) == kNativeProjectExtension;
}

bool is_legacy_project(const std::filesystem::path& path) {
    return detail::lower_extension(path) == kLegacyProjectExtension;
}

bool is_native_archive(const std::filesystem::path& path) {
    return detail::lower_extension(path) == kNativeArchiveExtension;
}

bool is_legacy_archive(const std::filesystem::path& path) {
    return detail::lower_extension(path) == kLegacyArchiveExtension;
}

std::optional<ArchiveKind> archive_kind(const std::filesystem::path& path) {
    if (is_native_archive(path)) return ArchiveKind::Native;
    if (is_legacy_archive(path)) return ArchiveKind::Legacy;
    return std::nullopt;
}

}  // namespace tavrosen::core::project_file
