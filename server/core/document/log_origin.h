#pragma once

#include <string_view>

namespace tavrosen::core {

// The origin named by the log lines of opening, saving and replacing a show
// and of an item's failed start, from the time one class did all of that:
// operators' log filters and the tests look for these lines, so they keep
// the name whichever part writes them now. Every other line names its own
// part.
inline constexpr std::string_view kShowLogOrigin = "ProjectState";

}  // namespace tavrosen::core
