#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrosen::core::project_file {

inline constexpr std::string_view kNativeProjectExtension = ".vexor";
inline constexpr std::string_view kLegacyProjectExtension = ".tavrosen";
inline constexpr std::string_view kNativeArchiveExtension = ".vexorpack";
inline constexpr std::string_view kLegacyArchiveExtension = ".tva";

enum class ArchiveKind { Native = 0, Legacy = 1 };

// Decided by the extension alone (ASCII case folded); the file is not
// looked at. A name that starts with its only dot has no extension.
bool is_native_project(const std::filesystem::path& path);
bool is_legacy_project(const std::filesystem::path& path);
bool is_native_archive(const std::filesystem::path& path);
bool is_legacy_archive(const std::filesystem::path& path);

// Native for ".vexorpack", Legacy for ".tva", nothing otherwise.
std::optional<ArchiveKind> archive_kind(const std::filesystem::path& path);

}  // namespace tavrosen::core::project_file
