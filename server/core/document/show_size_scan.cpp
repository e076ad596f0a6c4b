/*
 * Counts a show's items and cart slots straight from JSON text, one character at a time, without
 * building the document. A stack of open objects and arrays tracks whether the text is on the key
 * path to the document; its lists named "items" and "cartOnlyItems" are marked, and each object
 * directly in one adds 1. Objects further down, such as a group's children, add nothing, and no
 * cart migration is reckoned.
 */
#include "core/document/show_size_scan.h"

namespace tavrosen::core {

namespace {

// Keys that decide anything are short; a longer one names nothing counted.
constexpr std::size_t kLongestKey = 32;

}  // namespace

ShowSizeScan::ShowSizeScan(const std::vector<std::string_view>& path) {
    for (std::string_view key : path) path_.emplace_back(key);
}

void ShowSizeScan::open(bool object) {
    Frame frame;
    frame.object = object;
    frame.expect_key = object;
    const std::size_t depth = frames_.size();  // of the parent; 0 for the root
    if (depth == 0) {
        frame.on_path = true;
    } else if (const Frame& parent = frames_.back(); parent.on_path && parent.object) {
        // With an empty path the document is frame 0, its lists are frame 1 and their elements
        // frame 2; a path of one key moves each down by one.
        const std::size_t document = path_.size();  // the document's frame index
        if (depth - 1 < document) {
            frame.on_path = parent.key == path_[depth - 1];
        } else if (depth - 1 == document && !object && (parent.key == "items" || parent.key == "cartOnlyItems")) {
            frame.key = parent.key;  // the list: its object elements count
        }
    } else if (parent.object == false && object && depth - 1 == path_.size() + 1 && !parent.key.empty()) {
        (parent.key == "items" ? size_.items : size_.cart_items) += 1;
    }
    frames_.push_back(std::move(frame));
}

// The scan's state lives in members, so the text may be cut anywhere between pieces, even inside a
// key or after a backslash.
void ShowSizeScan::feed(std::string_view piece) {
    for (const char c : piece) {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
                if (capturing_) text_ += c;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (capturing_) {
                    // An overlong key becomes empty so that its cut text cannot match a name.
                    frames_.back().key = text_.size() <= kLongestKey ? text_ : std::string();
                    capturing_ = false;
                }
            } else if (capturing_ && text_.size() <= kLongestKey) {
                text_ += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string_ = true;
            if (!frames_.empty() && frames_.back().object && frames_.back().expect_key && frames_.back().on_path) {
                capturing_ = true;
                text_.clear();
            }
            break;
        case ':':
            // From here to the next comma a string directly in this object is a value and is not
            // captured as a key.
            if (!frames_.empty()) frames_.back().expect_key = false;
            break;
        case ',':
            if (!frames_.empty() && frames_.back().object) frames_.back().expect_key = true;
            break;
        case '{': open(true); break;
        case '[': open(false); break;
        case '}':
        case ']':
            if (!frames_.empty()) frames_.pop_back();
            break;
        default: break;
        }
    }
}

ShowSize show_size_of_text(std::string_view text, std::initializer_list<std::string_view> path) {
    ShowSizeScan scan{std::vector<std::string_view>(path)};
    scan.feed(text);
    return scan.size();
}

}  // namespace tavrosen::core
