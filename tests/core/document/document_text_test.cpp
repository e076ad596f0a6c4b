// The print of a document with edits: byte for byte the library's dump(2)
// of a copy with the same edits applied, whatever is replaced, how deep, and
// which top-level members are set.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/document_text.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

// Where a replacement goes: a path of keys and indices below the top.
using Path = std::vector<json>;

// Walks to the element and hands back a reference into value, so assigning to it edits the copy.
// The non-const operator[] adds a missing key as null instead of failing.
json& at(json& value, const Path& path) {
    json* node = &value;
    for (const json& step : path) node = step.is_string() ? &(*node)[step.get<std::string>()] : &(*node)[step.get<std::size_t>()];
    return *node;
}

struct Case {
    const char* name;
    json document;
    // An empty brace pair makes this null, and items() of null yields nothing, so no member is
    // set.
    json members;                                  // top-level members set
    std::vector<std::pair<Path, json>> replaced;   // element, its printed value
};

// The edits for the document as it stands, holders marked along each path.
DocumentTextEdits edits_of(const json& document, const Case& c) {
    // Both holders and replaced are keyed by the address of a node inside document. The edits
    // therefore fit that one object, not an equal copy, and hold just as long as it is neither
    // changed nor destroyed.
    DocumentTextEdits edits;
    for (const auto& [key, value] : c.members.items()) edits.members.emplace(key, value);
    for (const auto& [path, value] : c.replaced) {
        const json* node = &document;
        for (const json& step : path) {
            // Runs before the step down, so the containers on the way are marked, but neither the
            // top nor the replaced element. The path items, 1, children, 0 marks the items array,
            // the group and its children array.
            if (node != &document) edits.holders.insert(node);
            node = step.is_string() ? &(*node)[step.get<std::string>()] : &(*node)[step.get<std::size_t>()];
        }
        edits.replaced.emplace(node, value);
    }
    return edits;
}

json audio(const std::string& uuid, const std::string& media) {
    return {{"uuid", uuid}, {"type", "audio"}, {"mediaPath", media}, {"volume", 0.75}, {"tags", json::array()}};
}

TEST(DocumentText, PrintsWhatDumpPrintsForTheEditedCopy) {
    const json group = {{"uuid", "g"},
                        {"type", "group"},
                        {"children", {audio("g1", "a.wav"), {{"uuid", "inner"}, {"type", "group"}, {"children", {audio("g2", "b.wav")}}}}}};
    const json show = {{"name", "Sh\u00f6w \"one\"\n"},
                       {"items", {audio("a", "/abs/a.wav"), group, audio("z", "z.wav")}},
                       {"cartOnlyItems", {audio("c", "c.wav")}},
                       {"settings", json::object()},
                       {"theme", {{"mode", "dark"}}},
                       {"numbers", {1, -2, 3.5, 1e300, true, nullptr}}};
    // Object keys are kept sorted, so aaa prints before cartOnlyItems, folderPath between it and
    // items, and zzz after theme.
    const std::vector<Case> cases = {
        {"nothing replaced, members added before, between and after", show,
         {{"aaa", 1}, {"folderPath", "/show"}, {"zzz", {{"k", "v"}}}}, {}},
        {"an existing member set", show, {{"name", "renamed"}, {"lastModified", "2026-01-01T00:00:00.000Z"}}, {}},
        {"a top-level item", show, {}, {{{"items", 0}, audio("a", "media/a.wav")}}},
        {"a child two groups down and a cart item", show, {{"folderPath", "/x"}},
         {{{"items", 1, "children", 1, "children", 0}, audio("g2", "rel/b.wav")},
          {{"cartOnlyItems", 0}, json::object()}}},
        {"two siblings and the last item", show, {},
         {{{"items", 1, "children", 0}, audio("g1", "x.wav")}, {{"items", 2}, json::array()}}},
        {"an empty document", json::object(), {{"lastModified", "t"}}, {}},
        {"a null document", json(), {{"folderPath", ""}, {"lastModified", "t"}}, {}},
        {"an empty document and no edits", json::object(), json::object(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null document must print as an empty object would.
        json expected = c.document.is_null() ? json::object() : c.document;
        for (const auto& [key, value] : c.members.items()) expected[key] = value;
        for (const auto& [path, value] : c.replaced) at(expected, path) = value;

        // The prefix shows that the print is appended and earlier text stays.
        std::string text = "kept|";
        // The edits are made from c.document itself, not from expected, because they refer to its
        // nodes by address.
        append_document_text(c.document, edits_of(c.document, c), text);
        EXPECT_EQ(text, "kept|" + expected.dump(2, ' ', false, json::error_handler_t::strict));
    }
}

TEST(DocumentText, RefusesInvalidUtf8AndDocumentsThatAreNoObject) {
    std::string text;
    // The byte ff occurs nowhere in UTF-8, so the print throws rather than writing a replacement
    // character.
    EXPECT_THROW(append_document_text(json{{"name", "\xff"}}, {}, text), json::type_error);
    const json document = {{"items", {audio("a", "a.wav")}}};
    DocumentTextEdits edits;
    edits.holders.insert(&document["items"]);
    // c3 opens a two-byte sequence that is never completed, here inside a replacement: edits are
    // checked like the document's own strings.
    edits.replaced.emplace(&document["items"][0], json{{"mediaPath", "\xc3"}});
    EXPECT_THROW(append_document_text(document, edits, text), json::type_error);
    EXPECT_THROW(append_document_text(json::array(), {}, text), std::invalid_argument);
}

}  // namespace
}  // namespace tavrosen::core
