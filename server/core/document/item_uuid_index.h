#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// How many items of the document carry each uuid, counted over the walk of
// for_each_item (the show with its groups' children, then the cart-only
// items without theirs), so an edit asks "is this uuid used?" without
// walking the show. The owner keeps it true on every edit that adds,
// removes or reshapes items and builds it anew for a new document.
class ItemUuidIndex {
public:
    // Every item of the document. A non-string "uuid" counts as none, an
    // item whose "type" is no string as no group.
    static ItemUuidIndex of_document(const nlohmann::json& document);

    // The item, and with_children the items below it when it is a group
    // (as it stands in "items" or a group's "children"; a cart-only item
    // counts alone).
    void add(const nlohmann::json& item, bool with_children);
    void remove(const nlohmann::json& item, bool with_children);

    bool contains(std::string_view uuid) const;
    // The number of items with this uuid.
    std::size_t count(std::string_view uuid) const;
    std::size_t size() const { return counts_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    void count_item(const nlohmann::json& item, bool with_children, int delta);
    void count_tree(const nlohmann::json& list, int delta);
    void count(const nlohmann::json& item, int delta);

    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> counts_;
};

}  // namespace tavrosen::core
