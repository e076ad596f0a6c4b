#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrosen::audio {

// A playlist plays at most this many entries; later ones are dropped.
inline constexpr std::size_t kMaxPlaylistEntries = 1000;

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

// The entries of a playlist file in order: local paths, never another
// playlist, no consecutive duplicates, at most kMaxPlaylistEntries.
std::vector<std::filesystem::path> parse_playlist(const std::filesystem::path& playlist);

}  // namespace tavrosen::audio
