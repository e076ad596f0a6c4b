/*
 * Works out how many items and cart slots a document has once it is opened again and its cart
 * migrated, and words the refusal when that is too many. A count first reads the cart bindings,
 * then takes the cart's objects, then the show's items, and gives its size last; the order matters
 * because whether a show item adds a cart slot depends on the bindings and on the cart one-shots
 * already seen. The count keeps pointers into the JSON, so the document must stay alive and
 * unchanged until the size is read.
 */
#include "core/document/show_limits.h"

#include <fmt/format.h>

#include "core/document/item_walk.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

ShowSize count_show(const json& document, OpenedShowCount& count) {
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart)
            if (element.is_object()) count.cart_item(ItemView(element));
    }
    if (auto items = document.find("items"); items != document.end())
        walk_item_tree(*items, [&](const json& item, const std::string&) { count.show_item(ItemView(item)); });
    return count.size();
}

}  // namespace

ShowSize show_size(const json& document) {
    // What is no object counts as 0 items and 0 cart slots, which no limit refuses.
    if (!document.is_object()) return {};
    OpenedShowCount count(document);
    return count_show(document, count);
}

ShowSize show_size_with_binding(const json& document, int slot, const std::string& item_uuid) {
    if (!document.is_object()) return {};
    OpenedShowCount count(document, OpenedShowCount::Binding{slot, item_uuid});
    return count_show(document, count);
}

ShowSize show_size_without(const json& document, const json& removed) {
    if (!document.is_object()) return {};
    // removed must be the element inside document, not a copy: both walks below know it by its
    // address.
    OpenedShowCount count(document, OpenedShowCount::Unbound{keyed_string(removed, "uuid")});
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart)
            if (element.is_object() && &element != &removed) count.cart_item(ItemView(element));
    }
    if (auto items = document.find("items"); items != document.end()) {
        walk_item_arrays(*items, [&](const json& element, const std::vector<ItemFrame<const json>>&) {
            // Going on without stepping into the removed item leaves out what stands below it too:
            // a group with 3 plain children takes 4 off the items.
            if (&element == &removed) return WalkOn<const json>::next();
            const ItemView item(element);
            count.show_item(item);
            const json* children = item.group_children();
            return children != nullptr ? WalkOn<const json>::into(children) : WalkOn<const json>::next();
        });
    }
    return count.size();
}

std::optional<std::string> show_size_refusal(const ShowSize& size) {
    // A show of exactly 16384 passes and one of 16385 is refused; when both counts are over, the
    // items are named.
    if (size.items > kMaxShowItems)
        return fmt::format("too many items: {} (the server takes at most {})", size.items, kMaxShowItems);
    if (size.cart_items > kMaxCartItems)
        return fmt::format("too many cart slots: {} (the server takes at most {})", size.cart_items, kMaxCartItems);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// An item as an edit leaves it

const json* ItemView::member(const char* key) const {
    // A key present in the patch wins even when its value is null: a patch with a null "oneShot"
    // leaves the item without a marker.
    if (patch_ != nullptr) {
        if (auto it = patch_->find(key); it != patch_->end()) return &*it;
    }
    auto it = item_.find(key);
    return it != item_.end() ? &*it : nullptr;
}

const std::string& ItemView::uuid() const { return keyed_string(item_, "uuid"); }

const std::string& ItemView::type() const {
    if (patch_ != nullptr && patch_->contains("type")) return keyed_string(*patch_, "type");
    return keyed_string(item_, "type");
}

const json* ItemView::group_children() const {
    if (type() != "group") return nullptr;
    const json* children = member("children");
    return children != nullptr && children->is_array() ? children : nullptr;
}

bool ItemView::children_from_patch() const { return patch_ != nullptr && patch_->contains("children"); }

const json* ItemView::one_shot() const {
    const json* marker = member("oneShot");
    return marker != nullptr && marker->is_object() ? marker : nullptr;
}

// ---------------------------------------------------------------------------
// Counting a show as it opens again

OpenedShowCount::OpenedShowCount(const json& document) { read_bindings(document, nullptr, nullptr); }

OpenedShowCount::OpenedShowCount(const json& document, const Binding& binding) {
    read_bindings(document, &binding, nullptr);
}

OpenedShowCount::OpenedShowCount(const json& document, const Unbound& unbound) {
    read_bindings(document, nullptr, &unbound.item_uuid);
}

void OpenedShowCount::read_bindings(const json& document, const Binding* binding, const std::string* unbound) {
    if (auto cart = document.find("cartItems"); cart != document.end() && cart->is_array()) {
        for (const json& entry : *cart) {
            if (!entry.is_object()) {
                migrates_ = true;
                continue;
            }
            const int slot = keyed_number<int>(entry, "slot", -1);
            const std::string& uuid = keyed_string(entry, "itemUuid");
            // Skipped before migrates_ is set, so bindings of the removed item alone do not make
            // opening migrate.
            if (unbound != nullptr && uuid == *unbound) continue;
            // An entry left, even one binding nothing, makes opening migrate.
            migrates_ = true;
            if (binding != nullptr && slot == binding->slot) continue;
            // One uuid in slots 2 and 5 counts 2 here; binding slot 5 to another uuid leaves it 1.
            if (slot >= 0 && !uuid.empty()) ++bindings_[uuid];
        }
    }
    if (binding != nullptr) {
        migrates_ = true;
        if (binding->slot >= 0 && !binding->item_uuid.empty()) ++bindings_[binding->item_uuid];
    }
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& element : *cart) migrates_ = migrates_ || !element.is_object();
    }
}

void OpenedShowCount::cart_item(const ItemView& item) {
    ++size_.cart_items;
    const std::string& uuid = item.uuid();
    if (const json* marker = item.one_shot()) {
        cart_markers_.push_back(marker);
        // Only bound uuids are kept, as show_item looks here just for those.
        if (!uuid.empty() && bindings_.count(uuid) != 0) cart_one_shots_.insert(uuid);
    } else {
        migrates_ = true;
    }
    // What stands below a cart group is no item of the show, but opening
    // reads it as it looks for repeated uuids.
    if (const json* children = item.group_children()) {
        // The value is dropped; the read is there to raise the type error that opening would.
        walk_item_tree(*children, [](const json& below, const std::string&) { (void)keyed_string(below, "uuid"); });
    }
}

void OpenedShowCount::show_item(const ItemView& item) {
    ++size_.items;
    const std::string& uuid = item.uuid();
    const bool audio = item.type() == "audio";
    // The first item of a bound uuid takes its bindings: an audio item is
    // copied into the cart once for each, its own marker taken over.
    bool marker_taken = false;
    if (!bindings_.empty() && !uuid.empty()) {
        auto bound = bindings_.find(uuid);
        // The insert runs before the audio test, so a first item that is not audio uses up the
        // uuid's bindings and a later audio item of that uuid gets none. An audio item bound twice
        // and marked adds 2 here and nothing for its marker; a second audio item with that uuid
        // and a marker adds 1.
        if (bound != bindings_.end() && bound_seen_.insert(uuid).second && audio &&
            cart_one_shots_.count(uuid) == 0) {
            size_.cart_items += bound->second;
            marker_taken = true;
        }
    }
    if (!audio) return;
    if (const json* marker = item.one_shot()) {
        migrates_ = true;
        cart_markers_.push_back(marker);
        if (!marker_taken) ++size_.cart_items;
    }
}

ShowSize OpenedShowCount::size() const {
    if (migrates_) {
        // Without a migration nothing reads the orders, so one of the wrong type raises no error
        // then.
        for (const json* marker : cart_markers_) (void)keyed_number<int>(*marker, "order", -1);
    }
    return size_;
}

}  // namespace tavrosen::core
