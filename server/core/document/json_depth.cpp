/*
 * Limits how deep JSON may nest, both in text before it is parsed and in values about to be edited
 * into a document. JsonDepthScan counts brackets in text; parse_bounded_json runs it before any
 * value is built, whereas parse_scanned_json does no depth check of its own. For edits,
 * item_level_in_document gives the level an item stands at and check_edit_depth turns a level into
 * the room left for a patch. The walks over built values keep their own stacks, so deep nesting
 * does not use up the call stack.
 */
#include "core/document/json_depth.h"

#include <utility>
#include <vector>

#include "base/shutdown_flag.h"

#include <fmt/format.h>

namespace tavrosen::core {

using nlohmann::json;

// Counts nested arrays and objects, the value itself included: 5 has depth 0, [] has 1 and [[1]]
// has 2. With max_depth 1, [[1]] exceeds at its inner array.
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
        // The stack's size is the depth of the container being read, so a child stands one deeper.
        // The test comes before the one for emptiness because an empty child counts as a level
        // too.
        if (stack.size() + 1 > max_depth) return true;
        if (!child.empty()) stack.push_back(Frame{child.cbegin(), child.cend()});  // invalidates top
    }
    return false;
}

// The state lives in members, so a string or an escape may be split between two pieces. Brackets
// inside strings do not count: in ["\"["] the depth goes to 1 and back to 0. Once the limit is
// passed, later calls return false as well.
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
            // A surplus closing bracket leaves the depth at 0; whether brackets match is left to
            // the parser.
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

namespace {

// The library's own builder of values, which asks every few thousand
// events whether the process is stopping.
class StoppableBuilder {
public:
    explicit StoppableBuilder(json& result) : builder_(result) {}

    bool null() { return go_on() && builder_.null(); }
    bool boolean(bool v) { return go_on() && builder_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return go_on() && builder_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return go_on() && builder_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return go_on() && builder_.number_float(v, s); }
    bool string(json::string_t& v) { return go_on() && builder_.string(v); }
    bool binary(json::binary_t& v) { return go_on() && builder_.binary(v); }
    bool start_object(std::size_t n) { return go_on() && builder_.start_object(n); }
    // Keys and ends are not counted, since each belongs to a value or a start that is. [1,2] makes
    // three counted events.
    bool key(json::string_t& v) { return builder_.key(v); }
    bool end_object() { return builder_.end_object(); }
    bool start_array(std::size_t n) { return go_on() && builder_.start_array(n); }
    bool end_array() { return builder_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder_.parse_error(position, token, error);
    }

private:
    bool go_on() {
        // Asks at event 4096, 8192 and so on, which keeps the cost per value small. An exception
        // from here leaves parse_stoppable, so no half-built value is returned.
        if (++events_ % 4096 == 0) throw_if_shutting_down();
        return true;
    }
    nlohmann::detail::json_sax_dom_parser<json> builder_;
    std::size_t events_ = 0;
};

template <typename Input>
json parse_stoppable(Input&& input) {
    json result;
    StoppableBuilder builder(result);
    // The result of sax_parse can be ignored because the builder raises syntax errors as
    // exceptions.
    json::sax_parse(std::forward<Input>(input), &builder);
    return result;
}

}  // namespace

json parse_bounded_json(std::string_view text) {
    // The error text is fixed and names the limit, so a change of kMaxRequestDepth has to change
    // both together.
    static_assert(kMaxRequestDepth == 257, "kJsonTooDeepText names the limit");
    if (json_text_depth_exceeds(text, kMaxRequestDepth)) throw JsonTooDeep(kJsonTooDeepText);
    return parse_stoppable(text);
}

json parse_scanned_json(std::istream& in) { return parse_stoppable(in); }

// The document is level 1, its arrays level 2 and their elements level 3; each "children" array
// and its elements add two more, so a top-level item's child is at 5. The result is 0 when the
// item is not found. Unlike the other walks, this one enters the children of any object, whatever
// its type, cart-only items included.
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
    // Pushed last, so "items" is searched before the cart.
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
        // Compares addresses, so the item must be a reference into this document; an equal copy is
        // not found.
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
