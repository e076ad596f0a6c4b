#pragma once

// A raw ZIP writer for tests: every header field is set by hand, so the
// tests can build archives that no well-behaved writer would make (unsafe
// names, links, lying sizes, encrypted or exotic entries).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrosen::test {

struct ZipEntry {
    std::string name;                  // raw bytes, as stored
    std::string data;                  // the bytes after the local header
    std::uint16_t method = 0;          // 0 stored, 8 deflated, any other value as given
    std::uint64_t size = 0;            // declared uncompressed size
    std::uint64_t compressed_size = 0; // declared compressed size
    std::uint32_t crc = 0;
    std::uint16_t flags = 0;           // general-purpose bits (1: encrypted)
    std::uint16_t version_made_by = 0x031E;            // Unix, 3.0
    std::uint32_t external_attributes = 0100644u << 16;  // Unix mode in the high half
    // When set, the entry has no bytes of its own: its central record points
    // at the local header and data of that earlier entry (a bomb of
    // overlapping entries).
    std::optional<std::size_t> shares_data_of = std::nullopt;
};

// Truthful entries: sizes and CRC match the data.
ZipEntry stored_file(std::string name, std::string_view content);
ZipEntry deflated_file(std::string name, std::string_view content);
ZipEntry folder_entry(std::string name);  // mode 040755, no data
// The same entry with another Unix mode (type and permission bits).
ZipEntry with_mode(ZipEntry entry, std::uint32_t mode);
// A genuine deflated entry whose size is exactly ratio times its
// compressed size.
ZipEntry deflated_at_exact_ratio(std::string name, std::uint64_t ratio);

// The archive's bytes; ZIP64 extra fields are written where a declared
// size needs them.
std::string zip_bytes(const std::vector<ZipEntry>& entries);
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Raw deflate (no zlib header), as ZIP entries hold it.
std::string raw_deflate(std::string_view content, int level = 6);
std::uint32_t crc32_of(std::string_view content);

// The trees archives come from and go to.
//
// Everything below a folder: files with their bytes, folders as "/", links
// as "-> target"; a missing folder gives an empty map.
std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root);
// Staging names (".<name>.<tag>-<hex>.part" and the like) directly in a folder.
std::vector<std::string> staging_leftovers(const std::filesystem::path& folder);
// Bytes that no compressor can shrink, the same for the same seed.
std::string incompressible_bytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace tavrosen::test
