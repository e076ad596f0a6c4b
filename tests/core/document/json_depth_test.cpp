/*
 * Checks the guards that keep JSON nesting bounded. A text scan measures depth before the parser
 * runs, parsing refuses what is too deep or gives up on shutdown, and an edit is checked against
 * the level at which it will sit. A document may nest 256 levels and a parsed text 257.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/shutdown_flag.h"
#include "core/document/json_depth.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonTextDepth, CountsBracketsOutsideStringsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        bool exceeds;
    };
    const Case cases[] = {
        {"scalar", "1", 0, false},
        {"empty array at 0", "[]", 0, true},
        {"empty array at 1", "[]", 1, false},
        {"siblings do not add", R"([[1],[2],{"a":3}])", 2, false},
        {"object in array", R"([{"a":[]}])", 2, true},
        {"brackets in a string", R"(["[[[[", "{{{{"])", 1, false},
        {"escaped quote keeps the string open", R"(["\"[[[["])", 1, false},
        {"escaped backslash ends it", R"(["\\", [[1]]])", 2, true},
        {"256 levels", arrays(256), 256, false},
        {"257 levels", arrays(257), 256, true},
        {"closing brackets first", "]]]][", 1, false},
    };
    // Open brackets outside strings add depth; an escaped quote does not end a string, but a quote
    // after an escaped backslash does. Leading closers must not disturb the count: a std::size_t
    // taken below zero would wrap to a huge depth.
    for (const Case& c : cases) EXPECT_EQ(json_text_depth_exceeds(c.text, c.max), c.exceeds) << c.name;
}

TEST(BoundedJson, RefusesDeepTextBeforeParsingIt) {
    // A request may carry a document of the limit one level down.
    EXPECT_EQ(parse_bounded_json(arrays(257)), json::parse(arrays(257)));
    EXPECT_THROW(parse_bounded_json(arrays(258)), JsonTooDeep);
    try {
        // The text is both too deep and invalid; getting JsonTooDeep rather than parse_error shows
        // that depth is judged first.
        parse_bounded_json(std::string(60000, '[') + "1");  // not even valid JSON
        FAIL() << "no refusal";
    } catch (const JsonTooDeep& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 257 levels");
    }
    EXPECT_THROW(parse_bounded_json("{\"a\":1} // comment"), json::parse_error);
    EXPECT_THROW(parse_bounded_json(""), json::parse_error);
}

// A large text is parsed as the library parses it, and gives up part-way
// once the process is asked to stop: a parse of a huge show must not hold
// the server past its signal.
TEST(BoundedJson, ParsesAsTheLibraryAndStopsForShutdown) {
    json big = json::array();
    for (int i = 0; i < 2000; ++i)
        big.push_back({{"uuid", "item-" + std::to_string(i)}, {"gain", i * 0.5}, {"on", i % 2 == 0}, {"tag", nullptr}});
    const std::string text = big.dump();
    EXPECT_EQ(parse_bounded_json(text), big);
    std::istringstream in(text);
    EXPECT_EQ(parse_scanned_json(in), big);
    std::istringstream bad("[1, 2,");
    EXPECT_THROW(parse_scanned_json(bad), json::parse_error);
    // The request holds for the whole process, so both parse functions throw until it is cleared.
    request_shutdown();
    EXPECT_THROW(parse_bounded_json(text), ShutdownInProgress);
    std::istringstream again(text);
    EXPECT_THROW(parse_scanned_json(again), ShutdownInProgress);
    // Needed before any later parse in this process can succeed. The checks above are EXPECTs, so
    // a failed one still leads here.
    clear_shutdown_request();
    EXPECT_EQ(parse_bounded_json(text), big);
}

TEST(ItemLevel, IsWhereTheDocumentHoldsTheItem) {
    json doc = json::parse(R"({"items":[{"uuid":"a"},{"uuid":"g","type":"group","children":[
        {"uuid":"b"},{"uuid":"h","type":"group","children":[{"uuid":"c"}]}]}],
        "cartOnlyItems":[{"uuid":"k"}]})");
    // The document is level 1, its items array 2 and the item 3. Each group on the way adds two
    // levels, its children array and the item in it, hence 5 and 7 below.
    EXPECT_EQ(item_level_in_document(doc, doc["items"][0]), 3u);
    EXPECT_EQ(item_level_in_document(doc, doc["items"][1]["children"][0]), 5u);
    EXPECT_EQ(item_level_in_document(doc, doc["items"][1]["children"][1]["children"][0]), 7u);
    EXPECT_EQ(item_level_in_document(doc, doc["cartOnlyItems"][0]), 3u);
    // Equal in value to the first item, yet not part of doc: the search goes by identity, and 0
    // means not found.
    const json stranger = {{"uuid", "a"}};
    EXPECT_EQ(item_level_in_document(doc, stranger), 0u);
}

TEST(EditDepth, KeepsTheWholeDocumentWithinTheLimit) {
    json patch = 1;
    for (int i = 0; i < 254; ++i) patch = json{{"x", patch}};  // depth 254
    // The patch's outermost object takes the given level itself: 3 + 254 - 1 = 256 just fits, and
    // starting at 4 gives 257.
    EXPECT_NO_THROW(check_edit_depth(patch, 3, "the item patch"));  // reaches level 256
    EXPECT_THROW(check_edit_depth(patch, 4, "the item patch"), JsonTooDeep);
    EXPECT_NO_THROW(check_edit_depth(json::object(), 256, "x"));
    EXPECT_THROW(check_edit_depth(json::object(), 257, "x"), JsonTooDeep);
    try {
        check_edit_depth(json{{"x", patch}}, 3, "the theme patch");
        FAIL() << "no refusal";
    } catch (const JsonTooDeep& e) {
        EXPECT_STREQ(e.what(), "the theme patch would nest the project deeper than 256 levels");
    }
}

}  // namespace
}  // namespace tavrosen::core
