// The plan of an import: every check the archive's own bytes can answer,
// made before anything is written.

#include "net/archive/project_archive.h"

#include <unordered_set>

#include <zip.h>

#include "base/path_text.h"
#include "core/document/project_file_kind.h"
#include "net/archive/archive_detail.h"
#include "net/security.h"

namespace tavrosen::net::project_archive {

namespace fs = std::filesystem;
using detail::refuse;
using detail::success;

namespace {

// Entries written on Unix carry their mode in the high half of the
// external attributes: only plain files and folders are extracted.
bool is_link_or_special(zip_uint8_t opsys, zip_uint32_t attributes, bool is_directory) {
    constexpr zip_uint32_t kReparsePoint = 0x400;
    if ((attributes & kReparsePoint) != 0) return true;
    // The high byte of "version made by": 3 (Unix) or 19 (macOS).
    if ((opsys & 0xEF) != 3) return false;
    const zip_uint32_t mode = attributes >> 16;
    const zip_uint32_t forbidden = is_directory ? (0x1000u | 0x2000u | 0x8000u) : (0x1000u | 0x2000u | 0x4000u);
    return (mode & forbidden) != 0;
}

// The refusal for what the directory reader found wrong.
OperationResult directory_refusal(zip::DirectoryFault fault) {
    switch (fault) {
    case zip::DirectoryFault::None: return success();
    case zip::DirectoryFault::NotZip: return refuse(Outcome::Invalid, "invalid archive");
    case zip::DirectoryFault::TooManyEntries: return refuse(Outcome::OverLimit, "archive contains too many entries");
    case zip::DirectoryFault::BadDirectory: return refuse(Outcome::Invalid, "invalid archive directory");
    case zip::DirectoryFault::Overlap: return refuse(Outcome::Invalid, "archive entries overlap");
    }
    return refuse(Outcome::Invalid, "invalid archive directory");
}

// A project file at the archive's root: the one the import parses.
bool is_root_project_file(const std::string& entry_path) {
    if (entry_path.find('/') != std::string::npos) return false;
    const fs::path path(entry_path);
    return core::project_file::is_native_project(path) || core::project_file::is_legacy_project(path);
}

// The checks of one central record, in the order the refusals are given.
OperationResult plan_entry(const zip::DirectoryEntry& entry, std::uint64_t index, std::uint64_t& total,
                           EntryPlan& plan) {
    constexpr std::uint16_t kEncrypted = 0x0001;
    constexpr std::uint16_t kStrongEncryption = 0x0040;
    // Stored and deflated entries only: what every ZIP reader reads.
    const bool encrypted = (entry.flags & (kEncrypted | kStrongEncryption)) != 0;
    if (encrypted || (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)) {
        return refuse(Outcome::Invalid, "encrypted or unsupported archive entry");
    }
    const std::string& name = entry.name;
    if (name.empty() || name.size() > kMaxEntryNameBytes)
        return refuse(Outcome::Invalid, "invalid or overlong archive entry path");
    // A zero byte would end the name where the file is made; a name that is
    // not UTF-8 no route could ever name back.
    if (auto refused = path_text_refusal("archive entry path", name))
        return refuse(Outcome::Invalid, std::move(*refused));
    const auto normal = security::normalize_archive_entry_path(name);
    if (!normal) return refuse(Outcome::Invalid, "unsafe archive entry path");

    constexpr std::uint32_t kDosFolder = 0x10;
    const bool is_directory =
        name.back() == '/' || name.back() == '\\' || (entry.external_attributes & kDosFolder) != 0;
    if (is_link_or_special(static_cast<zip_uint8_t>(entry.version_made_by >> 8), entry.external_attributes,
                           is_directory)) {
        return refuse(Outcome::Invalid, "archive contains a link or special entry");
    }
    if (!is_directory) {
        const std::uint64_t size = entry.size;
        if (size > kMaxEntryBytes) return refuse(Outcome::OverLimit, "archive entry exceeds expanded-size limit");
        if (size > kMaxTotalBytes - total)
            return refuse(Outcome::OverLimit, "archive exceeds total expanded-size limit");
        if (size > 0) {
            if (entry.compressed_size == 0)
                return refuse(Outcome::OverLimit, "archive entry has an invalid compression ratio");
            if (entry.compressed_size <= UINT64_MAX / kMaxCompressionRatio &&
                size > entry.compressed_size * kMaxCompressionRatio) {
                return refuse(Outcome::OverLimit, "archive entry exceeds compression-ratio limit");
            }
        }
        // Checked before the project is ever parsed: its size is what a
        // parse costs in memory.
        if (size > kMaxProjectFileBytes && is_root_project_file(*normal)) {
            return refuse(Outcome::OverLimit, "archived project exceeds 64 MiB");
        }
        total += size;
    }
    plan = EntryPlan{index, *normal, is_directory, is_directory ? 0 : entry.size};
    return success();
}

}  // namespace

OperationResult plan_import(std::uint64_t archive_size, const zip::ReadAt& read, ImportPlan& plan) {
    plan = ImportPlan{};
    zip::DirectoryRead found = zip::read_directory(archive_size, read, kMaxEntries);
    if (found.fault != zip::DirectoryFault::None) return directory_refusal(found.fault);
    plan.directory = std::move(found.directory);
    const std::vector<zip::DirectoryEntry>& entries = plan.directory.entries;
    plan.entries.reserve(entries.size());
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EntryPlan entry;
        if (OperationResult planned = plan_entry(entries[i], i, plan.total_expanded, entry); !planned.ok()) {
            return planned;
        }
        if (!seen.insert(entry.entry_path).second) return refuse(Outcome::Invalid, "archive contains duplicate paths");
        if (!entry.is_directory) files.insert(entry.entry_path);
        plan.entries.push_back(std::move(entry));
    }
    for (const EntryPlan& entry : plan.entries) {
        for (std::size_t slash = entry.entry_path.find('/'); slash != std::string::npos;
             slash = entry.entry_path.find('/', slash + 1)) {
            if (files.count(entry.entry_path.substr(0, slash)) != 0) {
                return refuse(Outcome::Invalid, "archive path has a file as its parent");
            }
        }
    }
    // With no byte expanded twice and each entry within the ratio, the
    // whole archive expands to at most 1000 times its size.
    return directory_refusal(zip::read_local_ranges(plan.directory, read));
}

}  // namespace tavrosen::net::project_archive
