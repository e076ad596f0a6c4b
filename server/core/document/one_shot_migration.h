#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrosen::core {

// Rewrites a document with the old cart form (slot bindings in "cartItems",
// hotkeys in "cartSlotKeys", "oneShot" markers inside the playlist tree)
// into one-shot items in "cartOnlyItems", each with a unique "oneShot"
// order and an "index" of [-1, order]; every tree item gets a fresh
// "index" path. Returns false, with the document untouched, when nothing
// needed migrating; running it on its own output returns false. A member of
// a type that does not convert raises the library's type error and may leave
// the document part-way rewritten: callers migrate a copy.
bool migrate_legacy_cart_to_one_shots(nlohmann::json& document);

namespace one_shot_migration_detail {

using UuidSet = std::unordered_set<std::string>;
using ItemsByUuid = std::unordered_map<std::string, nlohmann::json*>;
// Per base candidate, the next number to try after it.
using NextSuffix = std::unordered_map<std::string, std::int64_t>;

// Whether an audio item at any depth of group children has an object "oneShot".
bool contains_one_shot(const nlohmann::json& items);

// Pre-order walk of the tree: every object into preorder, every non-empty
// uuid into used and into by_uuid (the first item of a uuid wins).
void collect_items(nlohmann::json& items, ItemsByUuid& by_uuid, UuidSet& used,
                   std::vector<nlohmann::json*>& preorder);

// Marks the item as a one-shot with this order; copies the hotkey when it is
// an object.
void mark(nlohmann::json& item, std::int64_t order, const nlohmann::json* hotkey);

// "<uuid>-one-shot", then "-2", "-3", ... until unused; the result joins used.
// With next, a run of copies of one uuid resumes where the last one stopped
// (the set only grows), so n copies cost n look-ups, not n squared.
std::string independent_uuid(const std::string& uuid, UuidSet& used);
std::string independent_uuid(const std::string& uuid, UuidSet& used, NextSuffix& next);

// Writes "index" paths into every object of the tree below parent_index.
void assign_indices(nlohmann::json& items, const std::vector<int>& parent_index);

}  // namespace one_shot_migration_detail

}  // namespace tavrosen::core
