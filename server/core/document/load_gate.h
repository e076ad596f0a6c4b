#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/build_options.h"

namespace tavrosen::core::load_gate {

// The environment variable of the loader gate: a test that sets it holds
// every item load of the loader and the background mirror at a known point.
inline constexpr const char* kVariable = "VEXOR_TEST_LOADER_GATE";
inline constexpr bool kBuilt = VEXOR_TEST_HOOKS != 0;

// The gate to pass for one load, read anew each time: the variable's value
// when it is set and not empty and the build has test hooks. A build without
// them ignores a set variable and says so once with a warning.
std::optional<std::filesystem::path> gate_path(bool hooks_built = kBuilt);

// Writes the item uuid into "<gate>.entered" (created or truncated, mode
// 0600, never through a symbolic link), then waits while something exists at
// the gate path, looking every 2 ms.
void pass(const std::filesystem::path& gate, const std::string& item_uuid);

// Both steps for one load; nothing when no gate is set.
inline void pass_if_set(const std::string& item_uuid) {
    if (auto gate = gate_path()) pass(*gate, item_uuid);
}

}  // namespace tavrosen::core::load_gate
