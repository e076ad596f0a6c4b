/*
 * Prints a JSON document as indented text with other values shown in chosen places, reading the
 * document without copying it whole. append_document_text checks the document's type and hands it
 * to a Printer, whose top() merges the top-level members. From there value() decides for each node
 * whether the library prints it in one go or object() and array() open it up. The hand-written
 * punctuation and the library's serializer append to the same string, so the order of calls is the
 * order of the text.
 */
#include "core/document/document_text.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrosen::core {

using nlohmann::json;

namespace {

constexpr unsigned kIndentStep = 2;

// The library's own printer writes the parts the edits leave alone, so the
// text is byte for byte what dump() would give; it is the one dump() uses
// (an internal of the header, which is why it is kept to this file).
class Printer {
public:
    Printer(const DocumentTextEdits& edits, std::string& out)
        : edits_(edits),
          out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::strict) {}

    void top(const json& document) {
        // The pairs only view keys and point at values owned by the document and the edits, so
        // neither may change until the print is done.
        std::vector<std::pair<std::string_view, const json*>> members;
        if (document.is_object()) members.reserve(document.size() + edits_.members.size());
        // Both in key order: the edits' members replace or join the document's.
        auto edit = edits_.members.begin();
        if (document.is_object()) {
            for (auto it = document.cbegin(); it != document.cend(); ++it) {
                const std::string& key = it.key();
                // With document keys a and c and edits b and c, this puts b before c; then the
                // edit's c takes the place of the document's. An edit d is left for the loop at
                // the end.
                for (; edit != edits_.members.end() && edit->first < key; ++edit)
                    members.emplace_back(edit->first, &edit->second);
                if (edit != edits_.members.end() && edit->first == key) {
                    members.emplace_back(edit->first, &edit->second);
                    ++edit;
                } else {
                    members.emplace_back(key, &*it);
                }
            }
        }
        for (; edit != edits_.members.end(); ++edit) members.emplace_back(edit->first, &edit->second);
        object(members, 0);
    }

private:
    void value(const json& v, unsigned indent) {
        // The lookup goes by address, not by equal content, so the edits must point into this very
        // document and its elements must not have moved since.
        if (auto replaced = edits_.replaced.find(&v); replaced != edits_.replaced.end()) {
            serializer_.dump(replaced->second, true, false, kIndentStep, indent);
        } else if (!edits_.holders.contains(&v) || !(v.is_object() || v.is_array())) {
            serializer_.dump(v, true, false, kIndentStep, indent);
        } else if (v.is_object()) {
            std::vector<std::pair<std::string_view, const json*>> members;
            members.reserve(v.size());
            for (auto it = v.cbegin(); it != v.cend(); ++it) members.emplace_back(it.key(), &*it);
            object(members, indent);
        } else {
            array(v, indent);
        }
    }

    void object(const std::vector<std::pair<std::string_view, const json*>>& members, unsigned indent) {
        // An empty object gets no line break, as in the library's own output.
        if (members.empty()) {
            out_.append("{}");
            return;
        }
        out_.append("{\n");
        for (std::size_t i = 0; i < members.size(); ++i) {
            out_.append(indent + kIndentStep, ' ');
            // The key goes through the serializer to get its quotes and escapes.
            serializer_.dump(json(members[i].first), false, false, 0, 0);
            out_.append(": ");
            value(*members[i].second, indent + kIndentStep);
            if (i + 1 < members.size()) out_.append(",\n");
        }
        out_.push_back('\n');
        out_.append(indent, ' ');
        out_.push_back('}');
    }

    void array(const json& v, unsigned indent) {
        if (v.empty()) {
            out_.append("[]");
            return;
        }
        out_.append("[\n");
        for (std::size_t i = 0; i < v.size(); ++i) {
            out_.append(indent + kIndentStep, ' ');
            value(v[i], indent + kIndentStep);
            if (i + 1 < v.size()) out_.append(",\n");
        }
        out_.push_back('\n');
        out_.append(indent, ' ');
        out_.push_back(']');
    }

    const DocumentTextEdits& edits_;
    std::string& out_;
    nlohmann::detail::serializer<json> serializer_;
};

}  // namespace

void append_document_text(const json& document, const DocumentTextEdits& edits, std::string& out) {
    // Null passes because top() then prints the edits' members alone, or "{}" when there are none.
    if (!document.is_object() && !document.is_null()) throw std::invalid_argument("the document is no JSON object");
    Printer(edits, out).top(document);
}

}  // namespace tavrosen::core
