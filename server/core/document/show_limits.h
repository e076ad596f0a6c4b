#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// The largest show the server takes. A theatre or a cart wall of a few
// thousand sounds fits several times over; beyond it the open files, the
// memory of the primed heads and the time of one mirror pass grow past what
// a show machine should spend on one document.
inline constexpr std::size_t kMaxShowItems = 16384;
inline constexpr std::size_t kMaxCartItems = 16384;

struct ShowSize {
    std::size_t items = 0;       // objects of "items" at any depth of group children
    std::size_t cart_items = 0;  // objects of "cartOnlyItems"
};

ShowSize show_size(const nlohmann::json& document);
// The item and, for a group, every object below it.
std::size_t item_tree_size(const nlohmann::json& item);

// The text a show of this size is refused with, naming what was too many;
// none when it fits.
std::optional<std::string> show_size_refusal(const ShowSize& size);

}  // namespace tavrosen::core
