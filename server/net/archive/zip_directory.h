#pragma once

// The central directory of a ZIP file, read by this code rather than by the
// ZIP library: the library gives no entry's place in the file and turns a
// zero byte in a name into a space, and both are what an import must judge.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrosen::net::zip {

// Reads n bytes at an offset; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;

// Reads an open file with pread; the descriptor must outlive the reader.
ReadAt file_reader(int fd);

struct DirectoryEntry {
    std::string name;  // the raw bytes, a zero byte included
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    // Where the entry's bytes start (after its local header) and end; set by
    // read_local_ranges.
    std::uint64_t data_start = 0;
    std::uint64_t data_end = 0;
};

struct Directory {
    std::vector<DirectoryEntry> entries;
    std::uint64_t directory_offset = 0;  // where the central directory starts
};

enum class DirectoryFault {
    None,
    NotZip,           // no end record, a split archive, records out of the file
    TooManyEntries,   // more than the limit given (known before reading them)
    BadDirectory,     // a central record that does not parse
    Overlap,          // two entries share bytes, or an entry runs into the directory
};

struct DirectoryRead {
    DirectoryFault fault = DirectoryFault::None;
    Directory directory;
};

// Largest central directory read; no archive within the entry and name
// limits comes near it.
inline constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

// The central directory (ZIP64 records included) of a file of that size.
// max_entries bounds what is read at all.
DirectoryRead read_directory(std::uint64_t file_size, const ReadAt& read, std::uint64_t max_entries);

// Reads every entry's local header to learn where its bytes lie, then
// refuses entries whose bytes overlap another's (in any order of the
// directory) or run past the start of the central directory: each byte of
// an archive is expanded at most once. Fills data_start and data_end.
DirectoryFault read_local_ranges(Directory& directory, const ReadAt& read);

}  // namespace tavrosen::net::zip
