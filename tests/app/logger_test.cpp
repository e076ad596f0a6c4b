/*
 * Checks by table that detail::strip_ansi takes out complete colour sequences, drops an
 * unterminated one with all that follows, and keeps an escape character that starts no sequence.
 */
#include <gtest/gtest.h>

#include "app/logger.h"

namespace tavrosen {
namespace {

TEST(StripAnsi, RemovesControlSequences) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"plain", "hello", "hello"},
        {"colour", "\x1b[31mred\x1b[0m", "red"},
        {"unterminated drops rest", "ok \x1b[12", "ok "},
        {"lone escape stays", "a\x1b" "b", "a\x1b" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::strip_ansi(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tavrosen
