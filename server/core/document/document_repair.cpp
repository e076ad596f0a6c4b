#include "core/document/document_repair.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/document/json_read.h"
#include "core/utc_time.h"

namespace tavrosen::core::project_file {

using nlohmann::json;

namespace {

using UuidSet = std::unordered_set<std::string>;

// Walks the array from its last element to its first, descending into the
// children of groups before the previous sibling: an object whose uuid was
// already seen is erased with its children; returns the number erased.
std::size_t remove_duplicate_items(json& list, UuidSet& seen) {
    if (!list.is_array()) return 0;
    struct Frame {
        json* list;
        std::size_t remaining;  // elements [0, remaining) still to look at
    };
    std::size_t removed = 0;
    std::vector<Frame> stack{Frame{&list, list.size()}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.remaining == 0) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = --top.remaining;
        json& element = (*top.list)[index];
        if (!element.is_object()) continue;
        const std::string& uuid = keyed_string(element, "uuid");
        if (!uuid.empty() && seen.count(uuid) != 0) {
            top.list->erase(index);
            ++removed;
            continue;
        }
        if (!uuid.empty()) seen.insert(uuid);
        if (keyed_string(element, "type") != "group") continue;
        auto children = element.find("children");
        if (children == element.end() || !children->is_array()) continue;
        stack.push_back(Frame{&*children, children->size()});  // invalidates top
    }
    return removed;
}

std::string iso_text_for(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return unix_timestamp_to_iso(value.get<std::int64_t>());
    if (value.is_number_unsigned()) {
        const std::uint64_t v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
        return unix_timestamp_to_iso(static_cast<std::int64_t>(v));
    }
    return {};
}

void add_issue(DocumentRepair& report, std::string text) {
    report.repaired = true;
    report.issues.push_back(std::move(text));
}

}  // namespace

DocumentRepair repair_client_document(json& document) {
    DocumentRepair report;
    if (!document.is_object()) return report;

    if (auto it = document.find("lastModified"); it != document.end() && !it->is_string()) {
        *it = iso_text_for(*it);
        add_issue(report, "lastModified was stored as a number; converted to ISO 8601 string");
    }

    // After the playlist pass the seen set holds exactly every uuid left in
    // the playlist tree, which is what the cart is checked against.
    UuidSet seen;
    auto items = document.find("items");
    if (items != document.end() && items->is_array()) {
        if (const std::size_t n = remove_duplicate_items(*items, seen); n > 0)
            add_issue(report, "Removed " + std::to_string(n) + " duplicate item(s) from the playlist");
    }

    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        if (const std::size_t n = remove_duplicate_items(*cart, seen); n > 0)
            add_issue(report, "Removed " + std::to_string(n) + " duplicate item(s) from the cart");
    }
    return report;
}

}  // namespace tavrosen::core::project_file
