#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/document/show_limits.h"

namespace tavrosen::core {

// Counts the object elements of a document's "items" and "cartOnlyItems"
// in its JSON text, as it arrives, before any value is made of it: a show of
// a million items is refused for its size without the gigabytes its value
// would take. Group children are not counted (telling a group from another
// item needs its "type", which may come after them), so the counts are a
// lower bound of show_size; for a flat show they are the same. The document
// is the root, or the value found under the keys of path ({"document"}:
// the document of a load request). Text that is no JSON gives what was seen
// until then; its parse fails anyway.
class ShowSizeScan {
public:
    explicit ShowSizeScan(const std::vector<std::string_view>& path = {});
    void feed(std::string_view piece);
    const ShowSize& size() const { return size_; }

private:
    struct Frame {
        bool object = false;
        bool expect_key = false;
        bool on_path = false;  // this frame is the document or leads to it
        std::string key;       // the last key read here (frames on the path only)
    };
    void open(bool object);

    std::vector<std::string> path_;
    std::vector<Frame> frames_;
    bool in_string_ = false;
    bool escaped_ = false;
    bool capturing_ = false;
    std::string text_;
    ShowSize size_;
};

// The counts of a whole text.
ShowSize show_size_of_text(std::string_view text, std::initializer_list<std::string_view> path = {});

}  // namespace tavrosen::core
