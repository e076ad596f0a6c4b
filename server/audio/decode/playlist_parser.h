#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrosen::audio {

// A playlist plays at most this many entries; later ones are dropped.
inline constexpr std::size_t kMaxPlaylistEntries = 1000;

// An entry's text longer than this (the longest path the system opens)
// names nothing; its percent-escaped form may be three times as long.
inline constexpr std::size_t kMaxPlaylistEntryBytes = 4096;
// A playlist or CUE sheet larger than this is not read: a thousand entries
// of the longest path fit four times over.
inline constexpr std::uint64_t kMaxPlaylistFileBytes = 16ull << 20;

// Removes spaces, tabs, carriage returns and line feeds from both ends.
std::string trim(std::string_view text);

// True for every extension the playlist source reads (".m3u", ".xspf", ...).
bool is_playlist_extension(std::string_view lower_ext);

// The name part of a CUE "FILE" line's rest: a double-quoted name with its
// quotes kept, else the text up to the first space. `type` receives the
// trimmed text after the name.
std::string cue_file_name(std::string_view rest, std::string* type = nullptr);

// One entry's text as a local path: quotes and "file://" removed,
// percent-decoded, relative entries taken from the playlist's folder, in
// lexically normal form. Empty when the text names nothing usable.
std::filesystem::path playlist_path(const std::filesystem::path& playlist, std::string_view entry);

// Reads a playlist or CUE sheet through util::read_regular_file, bounded by
// kMaxPlaylistFileBytes (a warning names a larger one).
std::error_code read_playlist_text(const std::filesystem::path& playlist, std::string& text);

// The entries of a playlist file in order: local paths, never another
// playlist, no consecutive duplicates, at most kMaxPlaylistEntries.
std::vector<std::filesystem::path> parse_playlist(const std::filesystem::path& playlist);

}  // namespace tavrosen::audio
