/*
 * Pins how path text is judged and made printable. path_text_refusal gives no value for acceptable
 * text, or a message that starts with the label it was passed; the two other functions alter text
 * byte by byte and leave valid UTF-8 alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/path_text.h"

namespace tavrosen {
namespace {

using namespace std::string_literals;

TEST(PathText, RefusesWhatCannotNameAFileThroughTheApi) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> refusal;
    };
    // NUL is reported ahead of other control characters, even when it comes later, as in "a\n\0".
    // The s suffix keeps the bytes after a NUL. The accents literal is split because "d" and "a"
    // would otherwise be read as hex digits.
    const Case cases[] = {
        {"plain", "/shows/panto/panto.vexor", std::nullopt},
        {"accents", "/m\xc3\xa9" "dia/caf\xc3\xa9.wav", std::nullopt},
        {"four-byte character", "/a/\xf0\x9f\x8e\xb5.wav", std::nullopt},
        {"empty", "", std::nullopt},
        {"NUL before an extension", "/x/important.txt\0.vexor"s, "path contains NUL"},
        {"NUL at the start", "\0"s, "path contains NUL"},
        {"NUL then a newline", "a\n\0"s, "path contains NUL"},
        {"newline", "/x/a\nb", "path contains a control character"},
        {"tab", "/x/a\tb", "path contains a control character"},
        {"delete", "/x/a\x7f", "path contains a control character"},
        {"Latin-1 byte", "/x/caf\xe9.wav", "path is not valid UTF-8"},
        {"lone continuation", "/x/\x80", "path is not valid UTF-8"},
        {"cut sequence", "/x/\xc3", "path is not valid UTF-8"},
        {"overlong slash", "/x/\xc0\xaf", "path is not valid UTF-8"},
        {"surrogate", "/x/\xed\xa0\x80", "path is not valid UTF-8"},
        {"past U+10FFFF", "/x/\xf4\x90\x80\x80", "path is not valid UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_text_refusal("path", c.text), c.refusal) << c.name;
    EXPECT_EQ(path_text_refusal("archive entry path", "a\0b"s), "archive entry path contains NUL");
}

TEST(PathText, ReplacesAndEscapesOnlyTheBadBytes) {
    EXPECT_EQ(replace_invalid_utf8("caf\xe9 \xc3\xa9.wav"), "caf_ \xc3\xa9.wav");
    // One underscore per bad byte: a four-byte character cut to three gives three.
    EXPECT_EQ(replace_invalid_utf8("\xf0\x9f\x8e"), "___");
    // The backslash is doubled so that a literal one cannot be mistaken for an escape.
    EXPECT_EQ(escaped_name("caf\xe9\n\xc3\xa9\\"), "caf\\xe9\\x0a\xc3\xa9\\\\");
    EXPECT_EQ(escaped_name("a\0b"s), "a\\x00b");
}

}  // namespace
}  // namespace tavrosen
