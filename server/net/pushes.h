#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrosen::net {

// Every document patch the control server pushes is made here:
// {"type": "doc_patch", "op": op} with the members of the op beside them
// (an object, or null for none).
nlohmann::json doc_patch(std::string_view op, nlohmann::json members = nullptr);

}  // namespace tavrosen::net
