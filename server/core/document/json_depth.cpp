#include "core/document/json_depth.h"

#include <vector>

#include <fmt/format.h>

namespace tavrosen::core {

using nlohmann::json;

bool json_depth_exceeds(const json& value, std::size_t max_depth) {
    if (!value.is_structured()) return false;
    if (max_depth == 0) return true;
    struct Frame {
        json::const_iterator next;
        json::const_iterator end;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{value.cbegin(), value.cend()});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.end) {
            stack.pop_back();
            continue;
        }
        const json& child = *top.next;
        ++top.next;
        if (!child.is_structured()) continue;
        if (stack.size() + 1 > max_depth) return true;
        if (!child.empty()) stack.push_back(Frame{child.cbegin(), child.cend()});  // invalidates top
    }
    return false;
}

bool JsonDepthScan::feed(std::string_view piece) {
    for (const char c : piece) {
        if (exceeded_) break;
        if (in_string_) {
            if (escaped_) escaped_ = false;  // the escaped character, a quote included
            else if (c == '\\') escaped_ = true;
            else if (c == '"') in_string_ = false;
            continue;
        }
        switch (c) {
        case '"': in_string_ = true; break;
        case '[': case '{': exceeded_ = ++depth_ > max_depth_; break;
        case ']': case '}':
            if (depth_ > 0) --depth_;
            break;
        default: break;
        }
    }
    return !exceeded_;
}

bool json_text_depth_exceeds(std::string_view text, std::size_t max_depth) {
    JsonDepthScan scan(max_depth);
    return !scan.feed(text);
}

json parse_bounded_json(std::string_view text) {
    static_assert(kMaxRequestDepth == 257, "kJsonTooDeepText names the limit");
    if (json_text_depth_exceeds(text, kMaxRequestDepth)) throw JsonTooDeep(kJsonTooDeepText);
    return json::parse(text.begin(), text.end());
}

std::size_t item_level_in_document(const json& document, const json& item) {
    if (!document.is_object()) return 0;
    struct Frame {
        const json* list;
        std::size_t next;
        std::size_t level;  // of the list's elements
    };
    std::vector<Frame> stack;
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        stack.push_back(Frame{&*cart, 0, 3});
    }
    if (auto items = document.find("items"); items != document.end() && items->is_array()) {
        stack.push_back(Frame{&*items, 0, 3});
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.list->size()) {
            stack.pop_back();
            continue;
        }
        const json& element = (*top.list)[top.next++];
        const std::size_t level = top.level;
        if (&element == &item) return level;
        if (!element.is_object()) continue;
        auto children = element.find("children");
        if (children == element.end() || !children->is_array()) continue;
        stack.push_back(Frame{&*children, 0, level + 2});  // invalidates top
    }
    return 0;
}

void check_edit_depth(const json& patch, std::size_t level, std::string_view what) {
    // The patch's own object stands at `level`; its members one below.
    const std::size_t room = level <= kMaxDocumentDepth ? kMaxDocumentDepth + 1 - level : 0;
    if (json_depth_exceeds(patch, room)) {
        throw JsonTooDeep(fmt::format("{} would nest the project deeper than {} levels", what, kMaxDocumentDepth));
    }
}

}  // namespace tavrosen::core
