#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// The result of setting up an A/V-sync diagnostic cue: the cue, or the
// reason there is none.
struct DiagnosticCueResult {
    audio::CueId cue_id;  // empty on failure
    std::string error;    // empty on success
};

// The server's own staging folder for uploaded diagnostic clips, private to
// this user (created 0700 when missing). A diagnostic cue's cleanup file is
// deleted only when it lies inside it. Empty path and ec on failure.
std::filesystem::path diagnostics_staging_folder(std::error_code& ec);

// True when path names an entry below folder once the folder part of both
// is resolved (links included); the entry itself is not followed, so a link
// placed in the folder is the link, not its target.
bool lies_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tavrosen::core
