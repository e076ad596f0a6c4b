#pragma once

#include <new>
#include <utility>

#include "audio/decode/result.h"

namespace tavrosen::audio {

// Runs one backend's opening so that no exception reaches the chain: a
// failed allocation is OutOfMemory, anything else the generic Error.
template <typename Open>
Result open_guarded(Open&& open) noexcept {
    try {
        return std::forward<Open>(open)();
    } catch (const std::bad_alloc&) {
        return Result::OutOfMemory;
    } catch (...) {
        return Result::Error;
    }
}

}  // namespace tavrosen::audio
