/*
 * Turns outside text into values the server can act on: it judges addresses, makes tokens, repairs
 * file names and compares paths. A download or upload name is repaired step by step into something
 * usable, while an archive entry name is either normalised or refused whole with nullopt. Apart
 * from the token functions, which read the random device or write the process environment, the
 * functions work on their arguments alone. Paths are compared as text, without touching the disk.
 */
#include "net/security.h"

#include <cstdlib>
#include <random>

namespace tavrosen::net::security {
namespace {

bool is_dotted_quad_part(std::string_view part) {
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    if (address == "::1" || address == "0:0:0:0:0:0:0:1" || address == "localhost") return true;
    if (!address.starts_with("127.") || address.ends_with('.')) return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t dot = address.find('.', start);
        std::string_view part = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_dotted_quad_part(part) || ++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

std::string random_hex_token(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device("/dev/urandom");
    std::string out;
    out.reserve(2 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t draw = device();
        out.push_back(kDigits[(draw >> 4) & 0xF]);
        out.push_back(kDigits[draw & 0xF]);
    }
    return out;
}

bool persist_access_token_for_restart(std::string_view token) {
    // The environment cannot hold a NUL; a cut token would lock clients out.
    if (token.find('\0') != std::string_view::npos) return false;
    // The copy supplies the terminating NUL that a string_view need not have, and the 1 replaces
    // an older value. No other thread may be using the environment during setenv.
    return ::setenv("TAVROSEN_ACCESS_TOKEN", std::string(token).c_str(), 1) == 0;
}

}  // namespace tavrosen::net::security

namespace tavrosen::net::security {
namespace {

constexpr std::size_t kMaxUploadNameBytes = 200;
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// Takes unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would be
// negative, count as below 32 and be dropped.
bool is_control_byte(unsigned char c) {
    return c < 32 || c == 127;
}

bool is_forbidden_name_char(char c) {
    switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
    }
}

void strip_trailing_dots_and_spaces(std::string& text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

// Names that Windows opens as devices: a file copied there later must not
// become one.
bool is_reserved_device_name(const std::string& name) {
    // Only the text before the first dot counts: "com1.tar.gz" gives "com1", then "COM1", which is
    // reserved, while "COM10" has five characters and passes.
    std::string base = name.substr(0, name.find('.'));
    strip_trailing_dots_and_spaces(base);
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

std::string cut_to_length(const std::string& name) {
    if (name.size() <= kMaxUploadNameBytes) return name;
    std::string stem = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // For a 250-byte name ending in ".wav" the room is 200 - 4 = 196, so the 246-byte stem shrinks
    // to at most 196. Reading stem[cut] stays in range because the stem is longer than room.
    const std::size_t room = kMaxUploadNameBytes - extension.size();
    if (stem.size() > room) {
        std::size_t cut = room;
        // Never split a UTF-8 sequence: back up over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return stem + extension;
}

}  // namespace

std::string sanitize_upload_filename(std::string_view name, std::string_view fallback) {
    std::string text(name.empty() ? fallback : name);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // Runs before the forbidden characters are replaced, or '/' would become '_' and the folders
    // would stay in the name. "dir\a?.wav" ends as "a_.wav"; "dir/" leaves nothing here and takes
    // the fallback.
    if (const std::size_t slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
    std::erase_if(text, [](char c) { return is_control_byte(static_cast<unsigned char>(c)); });
    for (char& c : text) {
        if (is_forbidden_name_char(c)) c = '_';
    }
    strip_trailing_dots_and_spaces(text);
    if (text.empty()) text = std::string(fallback);
    if (is_reserved_device_name(text)) text = "_" + text;
    return cut_to_length(text);
}

std::string canonical_archive_download_filename(std::string_view project_name) {
    // The second pass makes the suffix fit: a 200-byte ASCII name grows to 210, and the cut then
    // shortens the stem to 190 and keeps the 10-byte suffix.
    return sanitize_upload_filename(sanitize_upload_filename(project_name, "project") + ".vexorpack",
                                    "project.vexorpack");
}

std::optional<std::string> normalize_archive_entry_path(std::string_view name) {
    constexpr std::size_t kMaxNameBytes = 1024;
    if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(name);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.front() == '/') return std::nullopt;
    const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // "a\b//c/" becomes "a/b/c", as empty parts add nothing. A ".." is refused rather than
    // resolved, so the result cannot climb out of the folder it is joined to.
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        const std::string_view part(text.data() + start, slash - start);
        if (!part.empty()) {
            if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        start = slash + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool canonical_path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        // A trailing separator of the root is an empty last part: it adds nothing.
        if (r->empty() && std::next(r) == root.end()) break;
        // The end test comes first, so a candidate shorter than root is not read past its end. A
        // ".." is compared like an ordinary part, so callers need to resolve both paths
        // beforehand.
        if (c == candidate.end() || r->native() != c->native()) return false;
    }
    return true;
}

}  // namespace tavrosen::net::security
