#pragma once

#include <cstdint>

namespace tavrosen::audio {

// Outcome of a decoding operation. The numbers are miniaudio 0.11's result
// codes: clients see them as "decoder_result", so they must not change.
enum class Result : std::int32_t {
    Success = 0,
    Error = -1,
    InvalidArgs = -2,
    InvalidOperation = -3,
    OutOfMemory = -4,
    DoesNotExist = -7,
    InvalidFile = -10,
    TooBig = -11,
    AtEnd = -17,
    // A read that would have to wait (see read_deferral.h); never an error
    // and never stored as one: the caller comes back for the rest.
    Busy = -19,
    IoError = -20,
    BadSeek = -25,
    NotImplemented = -29,
    InvalidData = -33,
    NoBackend = -203,
};

// The description miniaudio gives for the code ("Unknown error" for others).
const char* result_description(Result result);

constexpr std::int32_t result_code(Result result) { return static_cast<std::int32_t>(result); }

}  // namespace tavrosen::audio
