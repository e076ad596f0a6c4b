#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "core/document/show_data.h"

namespace tavrosen::test {

// Edits the live document in an edit hold, its uuid index made again;
// nothing else happens (no load, no mirror, no announcement).
void edit_document(core::ShowData& data, const std::function<void(nlohmann::json&)>& edit);

}  // namespace tavrosen::test
