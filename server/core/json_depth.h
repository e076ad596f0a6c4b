#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// The deepest nesting a document may have. The JSON library copies, prints
// and compares values recursively, so a document nested far deeper than
// any show needs would overflow the stack of whichever thread touches it.
inline constexpr std::size_t kMaxDocumentDepth = 256;

// Whether the value nests arrays and objects more than max_depth levels
// deep (a scalar has depth 0, [] and {} depth 1). Iterative; stops at the
// first branch that is too deep.
bool json_depth_exceeds(const nlohmann::json& value, std::size_t max_depth);

}  // namespace tavrosen::core
