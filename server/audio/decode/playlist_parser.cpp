/*
 * Turns a playlist or CUE sheet into the media paths it names. The extension alone picks the
 * syntax; the file is read whole, and a scan by lines or by tags pulls out the raw entry texts.
 * Tags are found by plain text search, with no XML parser behind it. Each text is then decoded and
 * resolved against the playlist's own folder, and unusable, nested and directly repeated entries
 * are left out before the count is capped.
 */
#include "audio/decode/playlist_parser.h"

#include <sstream>

#include "base/logger.h"
#include "base/regular_file.h"
#include "base/util.h"

namespace tavrosen::audio {

namespace {

bool is_trim_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Left to right in one pass; a decoded '%' is not decoded again.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // A '%' without two hex digits after it stays as it is: "a%20b" becomes "a b", while
        // "100%" is kept.
        if (text[pos] == '%' && text.size() - pos >= 3) {
            const int hi = hex_value(text[pos + 1]);
            const int lo = hex_value(text[pos + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The loop's own step passes the third character.
                pos += 2;
                continue;
            }
        }
        out.push_back(text[pos]);
    }
    return out;
}

std::string decode_amp(const std::string& text) {
    constexpr std::string_view kAmp = "&amp;";
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // The search goes on behind the replaced text, so "&amp;amp;" becomes "&amp;" and is not
        // reduced further.
        if (text.compare(pos, kAmp.size(), kAmp) == 0) {
            out.push_back('&');
            pos += kAmp.size();
        } else {
            out.push_back(text[pos++]);
        }
    }
    return out;
}

enum class PlaylistKind { None, Lines, Pls, Cue, Xspf, Asx, Smil };

PlaylistKind kind_of(std::string_view ext) {
    if (ext == ".m3u" || ext == ".m3u8" || ext == ".ram") return PlaylistKind::Lines;
    if (ext == ".pls") return PlaylistKind::Pls;
    if (ext == ".cue") return PlaylistKind::Cue;
    if (ext == ".xspf") return PlaylistKind::Xspf;
    if (ext == ".asx" || ext == ".wax" || ext == ".wvx") return PlaylistKind::Asx;
    if (ext == ".smil" || ext == ".smi") return PlaylistKind::Smil;
    return PlaylistKind::None;
}

std::vector<std::string> line_entries(const std::string& whole, PlaylistKind kind) {
    std::vector<std::string> texts;
    std::istringstream in(whole);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        // Drops blank lines and comments, among them the "#EXTINF" lines of an M3U.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // Keywords are matched in the lowered copy, but values are cut from the original line,
        // because the case of a path matters.
        const std::string lower = util::ascii_lower(line);
        switch (kind) {
            case PlaylistKind::Pls: {
                const auto eq = line.find('=');
                // Split at the first '=', so a name may contain more of them: "File1=a=b.mp3"
                // gives "a=b.mp3". Title and length lines are passed over.
                if (lower.starts_with("file") && eq != std::string::npos) texts.push_back(line.substr(eq + 1));
                break;
            }
            case PlaylistKind::Cue:
                if (lower.starts_with("file ")) texts.push_back(cue_file_name(std::string_view(line).substr(5)));
                break;
            default:
                texts.push_back(line);
                break;
        }
    }
    return texts;
}

// Values of `attr` ("href=" or "src="): quoted in double or single quotes
// after optional spaces; unquoted values are skipped.
std::vector<std::string> attribute_values(const std::string& text, std::string_view attr) {
    std::vector<std::string> values;
    // Positions found in the lowered copy are used on the original, which needs both to have the
    // same length.
    const std::string lower = util::ascii_lower(text);
    std::size_t pos = 0;
    while ((pos = lower.find(attr, pos)) != std::string::npos) {
        pos += attr.size();
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        const char quote = text[pos];
        // pos already stands behind the attribute name, so the search goes on from here without
        // finding it again.
        if (quote != '"' && quote != '\'') continue;
        const auto end = text.find(quote, pos + 1);
        // Without a closing quote the rest of the text is given up; the values found so far are
        // kept.
        if (end == std::string::npos) break;
        values.push_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return values;
}

std::vector<std::string> xspf_locations(const std::string& text) {
    constexpr std::string_view kOpen = "<location>";
    constexpr std::string_view kClose = "</location>";
    std::vector<std::string> values;
    const std::string lower = util::ascii_lower(text);
    std::size_t pos = 0;
    // Matches the bare tag, so one that carries attributes is not found. Blanks and line breaks
    // around the value are left in and trimmed later by playlist_path.
    while ((pos = lower.find(kOpen, pos)) != std::string::npos) {
        pos += kOpen.size();
        const auto end = lower.find(kClose, pos);
        if (end == std::string::npos) break;
        values.push_back(text.substr(pos, end - pos));
        pos = end + kClose.size();
    }
    return values;
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_char(text[begin])) ++begin;
    while (end > begin && is_trim_char(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool is_playlist_extension(std::string_view lower_ext) {
    return kind_of(lower_ext) != PlaylistKind::None;
}

// Splits what follows the FILE keyword: "My Song.wav" in quotes followed by WAVE gives the name,
// still quoted, and the type WAVE. Without quotes the name ends at the first space. playlist_path
// takes the quotes off.
std::string cue_file_name(std::string_view rest, std::string* type) {
    // Several spaces after the keyword are as good as one.
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string_view name = rest;
    std::string_view after;
    if (!rest.empty() && rest.front() == '"') {
        const auto close = rest.find('"', 1);
        // If the closing quote is missing, the whole rest stays the name and the type comes out
        // empty.
        if (close != std::string_view::npos) {
            name = rest.substr(0, close + 1);
            after = rest.substr(close + 1);
        }
    } else if (const auto space = rest.find(' '); space != std::string_view::npos) {
        name = rest.substr(0, space);
        after = rest.substr(space + 1);
    }
    if (type) *type = trim(after);
    return std::string(name);
}

std::filesystem::path playlist_path(const std::filesystem::path& playlist, std::string_view entry) {
    std::string text = trim(entry);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.starts_with("file://")) text.erase(0, 7);
    // An encoded byte takes three characters, so a longer text could not decode to within the
    // limit and is refused before the work is done.
    if (text.size() > 3 * kMaxPlaylistEntryBytes) return {};
    text = percent_decode(text);
    if (text.size() > kMaxPlaylistEntryBytes) return {};
    // A NUL would cut the name short in the C library: the entry would open
    // another file than the one it names.
    if (text.empty() || text.find('\0') != std::string::npos) return {};
    std::filesystem::path path(text);
    if (!path.has_root_directory()) path = playlist.parent_path() / path;
    // Works on the text alone, without looking at the disk: "/music/lists/../a.mp3" becomes
    // "/music/a.mp3". parse_playlist compares paths in this form to find repeats.
    path = path.lexically_normal();
    // An entry that ends in a slash or resolves to a folder through ".." has no file name left and
    // is dropped.
    if (!path.has_filename()) return {};
    return path;
}

std::error_code read_playlist_text(const std::filesystem::path& playlist, std::string& text) {
    // Any error goes back to the caller; going over the size limit is also logged, as the user can
    // act on it.
    const std::error_code ec = util::read_regular_file(playlist, text, kMaxPlaylistFileBytes);
    if (ec == std::errc::file_too_large)
        Logger::warn("Playlist '{}' refused: over the {} MiB a playlist or CUE sheet may have", playlist.string(),
                     kMaxPlaylistFileBytes >> 20);
    return ec;
}

std::vector<std::filesystem::path> parse_playlist(const std::filesystem::path& playlist) {
    std::vector<std::filesystem::path> entries;
    const PlaylistKind kind = kind_of(util::lower_extension(playlist));
    if (kind == PlaylistKind::None) return entries;
    std::string whole;
    // An unreadable playlist gives the same empty list as one without entries.
    if (const std::error_code ec = read_playlist_text(playlist, whole)) return entries;

    std::vector<std::string> texts;
    if (kind == PlaylistKind::Lines || kind == PlaylistKind::Pls || kind == PlaylistKind::Cue) {
        texts = line_entries(whole, kind);
    } else {
        if (kind == PlaylistKind::Xspf) texts = xspf_locations(whole);
        else texts = attribute_values(whole, kind == PlaylistKind::Asx ? "href=" : "src=");
    }

    std::size_t dropped = 0;
    for (const std::string& text : texts) {
        // The entity is decoded before playlist_path undoes the percent signs, so "a%26amp;b" ends
        // as "a&amp;b" and is not decoded a second time.
        std::filesystem::path path = playlist_path(playlist, decode_amp(text));
        // No playlist of any kind is played as an entry of another: a list
        // that names itself, or two that name each other, cannot recurse.
        if (path.empty() || is_playlist_extension(util::lower_extension(path))) continue;
        // Compares with the last kept entry alone: A, A, B, A becomes A, B, A.
        if (!entries.empty() && entries.back() == path) continue;
        // The cap comes after the filters, so skipped texts are not reported as dropped.
        if (entries.size() == kMaxPlaylistEntries) {
            ++dropped;
            continue;
        }
        entries.push_back(std::move(path));
    }
    if (dropped > 0) {
        Logger::warn("Playlist '{}': more than {} entries, {} later entries dropped", playlist.string(),
                     kMaxPlaylistEntries, dropped);
    }
    return entries;
}

}  // namespace tavrosen::audio
