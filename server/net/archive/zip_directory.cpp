/*
 * Finds a ZIP file's central directory from its tail and works out which bytes each entry
 * occupies, reaching the file only through a ReadAt. read_directory searches backwards for the end
 * record, lets ZIP64 records replace its fields, bounds the claimed offset, size and count, and
 * only then allocates and parses. read_local_ranges runs second, because it needs the offsets that
 * the first pass filled in. Cursor decodes the little-endian fields for both.
 */
#include "net/archive/zip_directory.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrosen::net::zip {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kEndRecord = 0x06054B50;
constexpr std::uint32_t kZip64EndRecord = 0x06064B50;
constexpr std::uint32_t kZip64Locator = 0x07064B50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndRecordBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kMaxCommentBytes = 65535;
constexpr std::uint16_t kZip64Extra = 0x0001;

// Little-endian fields of a byte buffer; a read past its end gives 0 and
// marks the cursor failed.
class Cursor {
public:
    Cursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // A failure sticks: later reads also give 0 and move nothing, so a run of fields can be
    // checked once at the end. The bytes 34 12 taken as two give 0x34 | 0x12 << 8 = 0x1234. More
    // than 8 bytes would not fit the result.
    std::uint64_t take(std::size_t bytes) {
        if (failed_ || size_ - at_ < bytes || at_ > size_) {
            failed_ = true;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(data_[at_ + i]) << (8 * i);
        at_ += bytes;
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    const unsigned char* skip(std::size_t bytes) {
        if (failed_ || size_ - at_ < bytes) {
            failed_ = true;
            return nullptr;
        }
        const unsigned char* here = data_ + at_;
        at_ += bytes;
        return here;
    }
    bool failed() const { return failed_; }
    std::size_t at() const { return at_; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

struct EndRecord {
    std::uint64_t position = 0;  // of the record the directory ends at
    std::uint64_t entries = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t directory_offset = 0;
    bool split = false;
};

// The last end record whose comment fits in the file.
std::optional<EndRecord> find_end_record(std::uint64_t file_size, const ReadAt& read) {
    if (file_size < kEndRecordBytes) return std::nullopt;
    // Only a comment of at most 65535 bytes may follow the record, so it starts within the last 22
    // + 65535 = 65557 bytes and nothing earlier needs reading.
    const std::uint64_t window = std::min<std::uint64_t>(file_size, kEndRecordBytes + kMaxCommentBytes);
    std::vector<unsigned char> tail(static_cast<std::size_t>(window));
    const std::uint64_t tail_start = file_size - window;
    if (!read(tail_start, tail.data(), tail.size())) return std::nullopt;
    // Starts at the last offset that leaves room for a whole record and goes down to 0: a 100-byte
    // tail is tried from 78. Testing before the decrement lets the unsigned index reach 0.
    for (std::size_t at = tail.size() - kEndRecordBytes + 1; at-- > 0;) {
        Cursor c(tail.data() + at, tail.size() - at);
        if (c.u32() != kEndRecord) continue;
        EndRecord end;
        const std::uint16_t disk = c.u16();
        const std::uint16_t directory_disk = c.u16();
        const std::uint16_t disk_entries = c.u16();
        end.entries = c.u16();
        end.directory_size = c.u32();
        end.directory_offset = c.u32();
        const std::uint16_t comment = c.u16();
        if (at + kEndRecordBytes + comment > tail.size()) continue;
        end.position = tail_start + at;
        end.split = disk != 0 || directory_disk != 0 || disk_entries != end.entries;
        return end;
    }
    return std::nullopt;
}

// Replaces the end record's fields by those of the ZIP64 end record when a
// locator stands right before it. False when the ZIP64 records are broken.
bool apply_zip64_end(EndRecord& end, const ReadAt& read) {
    if (end.position < kZip64LocatorBytes) return true;
    unsigned char locator[kZip64LocatorBytes];
    if (!read(end.position - kZip64LocatorBytes, locator, sizeof locator)) return true;
    Cursor l(locator, sizeof locator);
    if (l.u32() != kZip64Locator) {
        // Without a locator the 32-bit fields must be the real values.
        return end.entries != 0xFFFF && end.directory_size != 0xFFFFFFFF && end.directory_offset != 0xFFFFFFFF;
    }
    const std::uint32_t record_disk = l.u32();
    const std::uint64_t record_offset = l.u64();
    const std::uint32_t disks = l.u32();
    if (record_disk != 0 || disks > 1) {
        end.split = true;
        return true;
    }
    // The 56-byte record must lie wholly before the locator. With the end record at 1000 the
    // locator is at 980, so the record may start at 924 at the latest. Comparing the offsets first
    // keeps the unsigned subtraction from wrapping.
    if (record_offset > end.position - kZip64LocatorBytes ||
        end.position - kZip64LocatorBytes - record_offset < kZip64EndRecordBytes) {
        return false;
    }
    unsigned char record[kZip64EndRecordBytes];
    if (!read(record_offset, record, sizeof record)) return false;
    Cursor r(record, sizeof record);
    if (r.u32() != kZip64EndRecord) return false;
    r.u64();  // size of the rest of the record
    r.u16();  // version made by
    r.u16();  // version needed
    const std::uint32_t disk = r.u32();
    const std::uint32_t directory_disk = r.u32();
    const std::uint64_t disk_entries = r.u64();
    end.entries = r.u64();
    end.directory_size = r.u64();
    end.directory_offset = r.u64();
    // From here on the directory must end at or before the ZIP64 record, not merely before the
    // classic one.
    end.position = record_offset;
    end.split = end.split || disk != 0 || directory_disk != 0 || disk_entries != end.entries;
    return true;
}

// One central record; false when it does not parse.
bool read_central_record(Cursor& c, DirectoryEntry& entry) {
    if (c.u32() != kCentralHeader) return false;
    entry.version_made_by = c.u16();
    c.u16();  // version needed
    entry.flags = c.u16();
    entry.method = c.u16();
    c.u32();  // time and date
    entry.crc = c.u32();
    entry.compressed_size = c.u32();
    entry.size = c.u32();
    const std::uint16_t name_length = c.u16();
    const std::uint16_t extra_length = c.u16();
    const std::uint16_t comment_length = c.u16();
    std::uint32_t disk = c.u16();
    c.u16();  // internal attributes
    entry.external_attributes = c.u32();
    entry.local_header_offset = c.u32();
    const unsigned char* name = c.skip(name_length);
    const unsigned char* extra = c.skip(extra_length);
    c.skip(comment_length);
    // Must come before the pointers are used: a failed skip leaves them null.
    if (c.failed()) return false;
    entry.name.assign(reinterpret_cast<const char*>(name), name_length);

    // The ZIP64 field holds, in this order, each value its 32-bit field
    // could not.
    Cursor fields(extra, extra_length);
    // Fewer than four leftover bytes cannot hold an id and a length and are ignored; a field whose
    // length runs past the extra data fails the record.
    while (!fields.failed() && fields.at() + 4 <= extra_length) {
        const std::uint16_t id = fields.u16();
        const std::uint16_t length = fields.u16();
        const unsigned char* body = fields.skip(length);
        if (body == nullptr) return false;
        if (id != kZip64Extra) continue;
        Cursor z(body, length);
        // Only a value whose 32-bit field is all ones consumes bytes. With just the offset at
        // 0xFFFFFFFF, the first 8 bytes are the offset, and reading a size there would shift it. A
        // field too short for the values due fails the record.
        if (entry.size == 0xFFFFFFFF) entry.size = z.u64();
        if (entry.compressed_size == 0xFFFFFFFF) entry.compressed_size = z.u64();
        if (entry.local_header_offset == 0xFFFFFFFF) entry.local_header_offset = z.u64();
        if (disk == 0xFFFF) disk = z.u32();
        if (z.failed()) return false;
    }
    return disk == 0;
}

}  // namespace

// pread may return fewer bytes than asked, so the loop goes on until all n are in. An interrupted
// call is retried; end of file or an error gives false, possibly with part of the buffer already
// written.
ReadAt file_reader(int fd) {
    return [fd](std::uint64_t offset, void* out, std::size_t n) {
        auto* bytes = static_cast<char*>(out);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
}

// On a fault the directory may hold only the records parsed so far, so look at the fault first. An
// archive with no entries can give None and an empty list.
DirectoryRead read_directory(std::uint64_t file_size, const ReadAt& read, std::uint64_t max_entries) {
    DirectoryRead out;
    std::optional<EndRecord> end = find_end_record(file_size, read);
    if (!end) {
        out.fault = DirectoryFault::NotZip;
        return out;
    }
    if (!apply_zip64_end(*end, read)) {
        out.fault = DirectoryFault::BadDirectory;
        return out;
    }
    // Subtracting after the offset test avoids the overflow that offset + size could have with
    // 64-bit values taken from the file.
    if (end->split || end->directory_offset > end->position ||
        end->directory_size > end->position - end->directory_offset) {
        out.fault = DirectoryFault::NotZip;
        return out;
    }
    if (end->entries > max_entries) {
        out.fault = DirectoryFault::TooManyEntries;
        return out;
    }
    // Each record takes at least its fixed part.
    if (end->directory_size > kMaxDirectoryBytes || end->entries > end->directory_size / kCentralHeaderBytes) {
        out.fault = DirectoryFault::BadDirectory;
        return out;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end->directory_size));
    if (!bytes.empty() && !read(end->directory_offset, bytes.data(), bytes.size())) {
        out.fault = DirectoryFault::BadDirectory;
        return out;
    }
    Cursor c(bytes.data(), bytes.size());
    out.directory.directory_offset = end->directory_offset;
    // The count was checked against the directory's size (460 bytes allow at most 460 / 46 = 10
    // records), so the reservation stays within what those bytes could hold.
    out.directory.entries.reserve(static_cast<std::size_t>(end->entries));
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        DirectoryEntry entry;
        if (!read_central_record(c, entry)) {
            out.fault = DirectoryFault::BadDirectory;
            return out;
        }
        out.directory.entries.push_back(std::move(entry));
    }
    return out;
}

// Expects a Directory that was read without a fault. The list holds pointers into
// directory.entries, so that vector must not be resized here; sorting moves only the pointers and
// leaves the directory order as it was.
DirectoryFault read_local_ranges(Directory& directory, const ReadAt& read) {
    std::vector<DirectoryEntry*> by_offset;
    by_offset.reserve(directory.entries.size());
    for (DirectoryEntry& entry : directory.entries) {
        unsigned char header[kLocalHeaderBytes];
        if (entry.local_header_offset > directory.directory_offset ||
            directory.directory_offset - entry.local_header_offset < kLocalHeaderBytes ||
            !read(entry.local_header_offset, header, sizeof header)) {
            return DirectoryFault::BadDirectory;
        }
        Cursor c(header, sizeof header);
        if (c.u32() != kLocalHeader) return DirectoryFault::BadDirectory;
        // Moves to offset 4 + 22 = 26, where the two lengths stand. They are taken from the local
        // header because its extra field may differ in length from the central one.
        c.skip(22);
        const std::uint64_t name_length = c.u16();
        const std::uint64_t extra_length = c.u16();
        entry.data_start = entry.local_header_offset + kLocalHeaderBytes + name_length + extra_length;
        if (entry.data_start > directory.directory_offset ||
            entry.compressed_size > directory.directory_offset - entry.data_start) {
            return DirectoryFault::Overlap;
        }
        entry.data_end = entry.data_start + entry.compressed_size;
        by_offset.push_back(&entry);
    }
    std::sort(by_offset.begin(), by_offset.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
        return a->local_header_offset < b->local_header_offset;
    });
    // Comparing neighbours suffices: when each entry ends before the next begins, none can reach a
    // later one. Data ending at 130 with the next local header at 120 is an overlap; a header at
    // 130 is not. Two entries with the same offset also overlap, as data_end lies at least 30
    // bytes past it.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->local_header_offset < by_offset[i - 1]->data_end) return DirectoryFault::Overlap;
    }
    return DirectoryFault::None;
}

}  // namespace tavrosen::net::zip
