#include "core/document/show_limits.h"

#include <fmt/format.h>

#include "core/document/item_walk.h"

namespace tavrosen::core {

using nlohmann::json;

ShowSize show_size(const json& document) {
    ShowSize size;
    if (!document.is_object()) return size;
    if (auto items = document.find("items"); items != document.end())
        walk_item_tree(*items, [&](const json&, const std::string&) { ++size.items; });
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart) size.cart_items += element.is_object() ? 1 : 0;
    }
    return size;
}

std::size_t item_tree_size(const json& item) {
    if (!item.is_object()) return 0;
    std::size_t count = 1;
    if (keyed_string(item, "type") != "group") return count;
    if (auto children = item.find("children"); children != item.end())
        walk_item_tree(*children, [&](const json&, const std::string&) { ++count; });
    return count;
}

std::optional<std::string> show_size_refusal(const ShowSize& size) {
    if (size.items > kMaxShowItems)
        return fmt::format("too many items: {} (the server takes at most {})", size.items, kMaxShowItems);
    if (size.cart_items > kMaxCartItems)
        return fmt::format("too many cart slots: {} (the server takes at most {})", size.cart_items, kMaxCartItems);
    return std::nullopt;
}

}  // namespace tavrosen::core
