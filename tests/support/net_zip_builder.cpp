/*
 * Turns entry descriptions into the bytes of a ZIP archive, and lists folders so that trees can be
 * compared. The entry makers fill in sizes and a CRC that agree with the content; a caller may
 * alter the fields afterwards, and zip_bytes writes them without checking them against the data.
 * It builds the local records and the central directory in one pass, so each central record can
 * quote the offset of its local header, then appends the directory and the end record.
 */
#include "support/net_zip_builder.h"

#include "support/common_temp_dir.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace tavrosen::test {
namespace {

// In a 32-bit size or offset field this value tells the reader to look in the ZIP64 extra field.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// 2024-01-01 00:00 in MS-DOS form.
constexpr std::uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
// Constant date and time keep the archive bytes the same for the same entries.
constexpr std::uint16_t kDosTime = 0;

// Low byte first, as ZIP requires, whatever the host's byte order: 0x031E becomes 1E 03.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A value of exactly 0xFFFFFFFF counts as overflowing too, since the field could not be told from
// the marker.
std::uint32_t field32(std::uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// The ZIP64 extra field: the values whose 32-bit fields overflowed, in order.
std::string zip64_extra(std::uint64_t size, std::uint64_t compressed, std::uint64_t offset) {
    // The values carry no labels: a reader matches them to the saturated fields by order, so these
    // tests must use the same limit as field32. If just the offset overflows, the result is 12
    // bytes: the id, the length 8 and the offset.
    std::string values;
    if (size >= kMax32) put64(values, size);
    if (compressed >= kMax32) put64(values, compressed);
    if (offset >= kMax32) put64(values, offset);
    if (values.empty()) return {};
    std::string extra;
    put16(extra, 0x0001);
    put16(extra, static_cast<std::uint16_t>(values.size()));
    return extra + values;
}

}  // namespace

std::uint32_t crc32_of(std::string_view content) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

std::string raw_deflate(std::string_view content, int level) {
    z_stream stream{};
    // The negative window size selects raw deflate, without zlib's header and checksum.
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the worst-case length for these settings, so one Z_FINISH call can
    // complete the stream and any result but Z_STREAM_END is a failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // total_out has to be read while the stream is alive; deflateEnd then frees it before the
    // possible throw.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

ZipEntry stored_file(std::string name, std::string_view content) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = std::string(content);
    entry.size = entry.compressed_size = content.size();
    entry.crc = crc32_of(content);
    return entry;
}

ZipEntry deflated_file(std::string name, std::string_view content) {
    ZipEntry entry;
    entry.name = std::move(name);
    entry.data = raw_deflate(content);
    entry.method = 8;
    entry.size = content.size();
    entry.compressed_size = entry.data.size();
    entry.crc = crc32_of(content);
    return entry;
}

ZipEntry folder_entry(std::string name) {
    ZipEntry entry;
    entry.name = std::move(name);
    // The high half is the Unix mode, the low half the MS-DOS directory attribute. The name is
    // kept as given, so a trailing slash is up to the caller.
    entry.external_attributes = (040755u << 16) | 0x10;
    entry.crc = 0;
    return entry;
}

ZipEntry with_mode(ZipEntry entry, std::uint32_t mode) {
    // Only the high half changes; a folder keeps its MS-DOS directory attribute even when the new
    // mode says otherwise.
    entry.external_attributes = (mode << 16) | (entry.external_attributes & 0xFFFF);
    return entry;
}

// A non-final stored block of n bytes, then a final deflated run of zeros:
// n + zeros = ratio * (c + 5 + n) where c is the run's deflated length. The
// run's length is picked so that n is a whole number.
ZipEntry deflated_at_exact_ratio(std::string name, std::uint64_t ratio) {
    // Starting length of the run; it only grows from here. The ratio must exceed 1, because ratio
    // - 1 is a divisor below.
    std::uint64_t zeros = 400000;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string run = raw_deflate(std::string(zeros, '\0'), 9);
        const std::uint64_t c = run.size();
        // zeros = ratio*(c + 5) + (ratio - 1)*n, so zeros must be c + 5 modulo ratio - 1.
        const std::uint64_t base = ratio * (c + 5);
        const std::uint64_t m = ratio - 1;
        // Staying at or above base keeps the unsigned zeros - base from wrapping.
        std::uint64_t candidate = std::max(zeros, base);
        // Rounds up to the next length with the right remainder. With ratio 101 and c = 400, m is
        // 100 and the remainder 5, so 400000 becomes 400005.
        candidate += ((c + 5) % m + m - candidate % m) % m;
        // A longer run may compress to another c, so the new length is compressed and tested again
        // until it no longer moves.
        if (candidate != zeros) {
            zeros = candidate;
            continue;
        }
        // Continuing the example with c still 400: base is 40905 and n is 3591, so the size is
        // 403596 and the compressed size 3996, exactly 101 to 1.
        const std::uint64_t n = (zeros - base) / (ratio - 1);
        std::string literal(n, 'x');
        std::string data;
        data.push_back('\0');  // BFINAL 0, stored, padded to the byte
        put16(data, static_cast<std::uint16_t>(n));
        // A stored block repeats its length as a ones' complement, completing the 5 bytes counted
        // in the formula.
        put16(data, static_cast<std::uint16_t>(~n));
        data += literal;
        // The stored block ends on a byte boundary, so the run's own stream can follow unchanged;
        // its final block ends the whole.
        data += run;
        const std::string content = literal + std::string(zeros, '\0');
        ZipEntry entry;
        entry.name = std::move(name);
        entry.data = std::move(data);
        entry.method = 8;
        entry.size = content.size();
        entry.compressed_size = entry.data.size();
        entry.crc = crc32_of(content);
        if (entry.size != ratio * entry.compressed_size) throw std::logic_error("exact ratio not reached");
        return entry;
    }
    throw std::runtime_error("no run length gives the exact ratio");
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    std::vector<std::uint64_t> offsets;
    for (const ZipEntry& e : entries) {
        // Offsets come from the bytes really written, so a false declared size doesn't shift later
        // entries. at() throws unless the index names an earlier entry.
        const std::uint64_t offset = e.shares_data_of ? offsets.at(*e.shares_data_of) : out.size();
        // Recorded for sharing entries too, so an entry may share with one that itself shares.
        offsets.push_back(offset);
        // A local ZIP64 field must hold both sizes, even if one alone overflows; the central one
        // lists just the values that need it.
        const bool big = e.size >= kMax32 || e.compressed_size >= kMax32;
        std::string local_extra;
        if (big) {
            put16(local_extra, 0x0001);
            put16(local_extra, 16);
            put64(local_extra, e.size);
            put64(local_extra, e.compressed_size);
        }
        // The version needed to extract: 4.5 for ZIP64, otherwise 2.0.
        const std::uint16_t needed = big ? 45 : 20;
        if (!e.shares_data_of) {
            put32(out, 0x04034b50);
            put16(out, needed);
            put16(out, e.flags);
            put16(out, e.method);
            put16(out, kDosTime);
            put16(out, kDosDate);
            put32(out, e.crc);
            put32(out, big ? kMax32 : field32(e.compressed_size));
            put32(out, big ? kMax32 : field32(e.size));
            put16(out, static_cast<std::uint16_t>(e.name.size()));
            put16(out, static_cast<std::uint16_t>(local_extra.size()));
            out += e.name;
            out += local_extra;
            out += e.data;
        }

        const std::string extra = zip64_extra(e.size, e.compressed_size, offset);
        put32(central, 0x02014b50);
        put16(central, e.version_made_by);
        put16(central, needed);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, kDosTime);
        put16(central, kDosDate);
        put32(central, e.crc);
        put32(central, field32(e.compressed_size));
        put32(central, field32(e.size));
        put16(central, static_cast<std::uint16_t>(e.name.size()));
        put16(central, static_cast<std::uint16_t>(extra.size()));
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.external_attributes);
        put32(central, field32(offset));
        central += e.name;
        central += extra;
    }
    const std::uint64_t central_offset = out.size();
    out += central;
    if (entries.size() > 0xFFFF) throw std::invalid_argument("too many entries for the plain end record");
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk and entries in total, equal in a single-disk archive.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, static_cast<std::uint32_t>(central_offset));
    put16(out, 0);
    return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = zip_bytes(entries);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status doesn't follow the root, so a dangling link isn't taken for a missing folder.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        std::string value;
        // Must come before is_directory(), which follows links and would record a link to a folder
        // as "/".
        if (it->is_symlink()) {
            value = std::string("-> ").append(fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            value.push_back('/');
        } else {
            value = read_text_file(it->path());
        }
        out.emplace(rel, std::move(value));
    }
    return out;
}

std::vector<std::string> staging_leftovers(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that can't be opened sets ec, which gives an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.front() == '.' && name.ends_with(".part")) out.push_back(name);
    }
    return out;
}

std::string incompressible_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (char& c : out) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // just alternates. Seed 1 steps to 1015568748, whose top byte is 0x3C.
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

}  // namespace tavrosen::test
