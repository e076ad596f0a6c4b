#pragma once

// What text may name a file through the API. The rule is one for every
// route: a path a client sends, a name the server lists and an archive
// entry name are valid UTF-8 without control bytes. A NUL would end the name
// at the system call while every check (the extension, the folder) looked at
// the whole text; a name that is not UTF-8 could never be written into a
// JSON reply, so it could be neither listed nor named back.

#include <optional>
#include <string>
#include <string_view>

namespace tavrosen {

// Why the text cannot name a file, worded with the member it came in
// ("path contains NUL", "outputPath contains a control character",
// "archive entry path is not valid UTF-8"); nothing when it can.
std::optional<std::string> path_text_refusal(std::string_view member, std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every byte that does not belong to a valid UTF-8 sequence
// replaced by "_" (a name that could not be reported back otherwise).
std::string replace_invalid_utf8(std::string_view text);

// The text for a log line: control bytes and bytes that are not UTF-8 as
// \xNN, so a name that is refused can still be named.
std::string escaped_name(std::string_view text);

}  // namespace tavrosen
