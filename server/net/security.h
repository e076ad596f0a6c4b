#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrosen::net::security {

// True for "localhost", "::1", "0:0:0:0:0:0:0:1" and dotted IPv4 text in
// 127.0.0.0/8 (exactly four parts of 1..3 digits, each at most 255).
bool is_loopback_address(std::string_view address);

// n draws from /dev/urandom, the low byte of each as two lower-case hex
// digits (2n characters). Throws when the random device cannot be used.
std::string random_hex_token(std::uint64_t n);

// Puts the token into TAVROSEN_ACCESS_TOKEN so a process restarted after a
// crash (which inherits the environment) demands the same token.
bool persist_access_token_for_restart(std::string_view token);

// A client-supplied file name as one safe local path component of at most
// 200 bytes: the last component only, no control bytes, none of <>:"/\|?*,
// no trailing dots or spaces, reserved device names prefixed with "_", and
// a long name cut at a character boundary with its extension kept. Bytes
// above 127 pass unchanged. The fallback stands in for a name that yields
// nothing.
std::string sanitize_upload_filename(std::string_view name, std::string_view fallback);

// The file name offered for downloading a project's archive: the safe form
// of the project name (fallback "project") with ".vexorpack".
std::string canonical_archive_download_filename(std::string_view project_name);

// The safe relative form of an archive entry name: backslashes become '/',
// empty parts are dropped (so a folder entry loses its trailing '/'), and
// the parts are joined with '/'. Nothing for an empty name, one over 1024
// bytes or holding a zero byte, an absolute name, a drive letter ("C:..."),
// a "." or ".." part, a part with ':', or a name with no parts left.
std::optional<std::string> normalize_archive_entry_path(std::string_view name);

// Whether candidate is root itself or lies below it, compared part by part
// (so /tmp/x does not contain /tmp/xy). Both are taken as given, not resolved.
bool canonical_path_is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace tavrosen::net::security
