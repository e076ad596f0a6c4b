/*
 * Checks a count of items and cart items taken straight from JSON text. Each text is counted
 * twice, in one call and fed a character at a time, and both counts must agree with the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/document/show_size_scan.h"

namespace tavrosen::core {
namespace {

TEST(ShowSizeScan, CountsTheItemsAndCartItemsOfTheDocumentAtItsPlace) {
    struct Case {
        const char* name;
        std::string text;
        bool in_request;  // the document under "document"
        std::size_t items, cart_items;
    };
    // Array elements that are not objects are left out, so the first case gives 2 in spite of the
    // 3 and the "x". Group children do not count here, unlike in show_size: a group of two and one
    // more item give 2.
    const Case cases[] = {
        {"flat", R"({"name":"a","items":[{"uuid":"1"},{"uuid":"2"},3,"x"],"cartOnlyItems":[{}]})", false, 2, 1},
        {"group children are not counted",
         R"({"items":[{"type":"group","children":[{"uuid":"c"},{"uuid":"d"}]},{"uuid":"e"}]})", false, 2, 0},
        {"braces and quotes in strings",
         R"({"items":[{"displayName":"{[\"items\":[{"}],"notes":"\"items\":[{},{}]"})", false, 1, 0},
        {"items elsewhere do not count", R"({"theme":{"items":[{},{}]},"settings":[{"items":[{}]}]})", false, 0, 0},
        {"in a request", R"({"path":null,"document":{"items":[{},{},{}],"cartOnlyItems":[]}})", true, 3, 0},
        {"a request's own items do not count", R"({"items":[{}],"document":{"items":[{}]}})", true, 1, 0},
        {"not an object", R"([{"items":[{}]}])", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShowSize whole = c.in_request ? show_size_of_text(c.text, {"document"}) : show_size_of_text(c.text);
        EXPECT_EQ(whole.items, c.items);
        EXPECT_EQ(whole.cart_items, c.cart_items);
        // The same when the text arrives a character at a time.
        ShowSizeScan scan = c.in_request ? ShowSizeScan({"document"}) : ShowSizeScan();
        // The view covers the loop variable and is good for this call alone. Keys, strings and
        // escapes are split between calls, so the scan has to carry its state over.
        for (char ch : c.text) scan.feed(std::string_view(&ch, 1));
        EXPECT_EQ(scan.size().items, c.items);
        EXPECT_EQ(scan.size().cart_items, c.cart_items);
    }
}

}  // namespace
}  // namespace tavrosen::core
