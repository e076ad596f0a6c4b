/*
 * Measures nesting with an explicit stack of iterator pairs, one frame per container still being
 * walked, so the check itself does not recurse.
 */
#include "core/json_depth.h"

#include <vector>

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
        // Advanced before the push below, which may move the frames.
        ++top.next;
        if (!child.is_structured()) continue;
        // The stack size is the depth of the container being walked. With max_depth 1, [[]] is
        // refused here: one frame, and the child would be level 2.
        if (stack.size() + 1 > max_depth) return true;
        if (!child.empty()) stack.push_back(Frame{child.cbegin(), child.cend()});  // invalidates top
    }
    return false;
}

}  // namespace tavrosen::core
