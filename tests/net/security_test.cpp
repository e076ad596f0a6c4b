/*
 * Checks the helpers that recognise loopback addresses, draw hex tokens, keep the access token in
 * the environment for a restart and reduce an upload's name to one file name. They are called
 * directly, with no server. The two tables put near misses beside accepted forms, so that
 * loosening or tightening a rule breaks a row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "net/security.h"

namespace tavrosen::net::security {
namespace {

TEST(LoopbackAddress, AcceptsExactlyTheLoopbackForms) {
    struct Case {
        std::string_view address;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},         {"127.255.255.255", true},  {"127.0.0.01", true},
        {"127.000.000.001", true},   {"::1", true},              {"0:0:0:0:0:0:0:1", true},
        {"localhost", true},         {"127.0.0.256", false},     {"127.0.0", false},
        {"127.0.0.1.", false},       {"127..0.1", false},        {"127.0.0.0.1", false},
        {"127.0.0.1 ", false},       {" 127.0.0.1", false},      {"Localhost", false},
        {"0.0.0.0", false},          {"::", false},              {"::ffff:127.0.0.1", false},
        {"", false},                 {"127.0.0.1:4480", false},  {"[::1]", false},
        {"127.0.0.1000", false},     {"127.a.0.1", false},       {"128.0.0.1", false},
        {"127.", false},             {"localhost.", false},      {"0:0:0:0:0:0:0:2", false},
    };
    // The quotes make the empty address and stray spaces visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(is_loopback_address(c.address), c.loopback) << '"' << c.address << '"';
}

TEST(RandomHexToken, GivesTwoLowerCaseHexDigitsPerDraw) {
    EXPECT_EQ(random_hex_token(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        // The argument counts draws, not characters: 16 draws give 32 digits.
        const std::string t = random_hex_token(16);
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 8u) << "tokens repeat";
    EXPECT_EQ(random_hex_token(5).size(), 10u);
}

TEST(PersistAccessToken, ReplacesTheEnvironmentValue) {
    ::setenv("TAVROSEN_ACCESS_TOKEN", "an-older-token-value", 1);
    ASSERT_TRUE(persist_access_token_for_restart("0123456789abcdef0123456789abcdef"));
    EXPECT_STREQ(std::getenv("TAVROSEN_ACCESS_TOKEN"), "0123456789abcdef0123456789abcdef");
    // The explicit length 7 keeps the NUL inside the view. An environment value ends at its first
    // NUL, so this one could only be stored as "abc"; it is refused and the earlier value stays.
    EXPECT_FALSE(persist_access_token_for_restart(std::string_view("abc\0def", 7)));
    EXPECT_STREQ(std::getenv("TAVROSEN_ACCESS_TOKEN"), "0123456789abcdef0123456789abcdef");
    ::unsetenv("TAVROSEN_ACCESS_TOKEN");
}

}  // namespace
}  // namespace tavrosen::net::security

namespace tavrosen::net::security {
namespace {

TEST(SanitizeUploadFilename, MakesOneSafeComponent) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Reserved characters become underscores, while control characters vanish. Device names get a
    // leading underscore whatever their case or extension. Above 200 bytes the stem is shortened
    // to save a short extension: 295 + 5 bytes become 195 + 5. A 40-byte extension is cut away
    // with the rest, leaving 200 bytes of stem. The DEL literal is split in two because "\x7fb"
    // would read as a single escape.
    const Case cases[] = {
        {"plain name", "take.wav", "take.wav"},
        {"windows path", "C:\\Users\\show\\song.mp3", "song.mp3"},
        {"climbing path", "../../etc/passwd", "passwd"},
        {"mixed separators", "a/b\\c.wav", "c.wav"},
        {"ends in a slash", "music/", "upload.bin"},
        {"only dots and spaces", ". . ..", "upload.bin"},
        {"dot dot", "..", "upload.bin"},
        {"empty", "", "upload.bin"},
        {"question mark and colon", "what?time:now.wav", "what_time_now.wav"},
        {"the other reserved characters", "a<b>c\"d|e*f.wav", "a_b_c_d_e_f.wav"},
        {"tab and newline vanish", "a\tb\nc.wav", "abc.wav"},
        {"DEL vanishes", "a\x7f" "b.wav", "ab.wav"},
        {"trailing dots and spaces", "song.wav. . ", "song.wav"},
        {"UTF-8 letters kept", "caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},
        {"nul", "nul", "_nul"},
        {"Aux.mp3", "Aux.mp3", "_Aux.mp3"},
        {"com7.wav", "com7.wav", "_com7.wav"},
        {"lpt9", "lpt9", "_lpt9"},
        {"con.txt keeps its case", "con.txt", "_con.txt"},
        {"con .wav keeps its space", "con .wav", "_con .wav"},
        {"COM0.wav is not reserved", "COM0.wav", "COM0.wav"},
        {"console.wav is not reserved", "console.wav", "console.wav"},
        {"auxiliary is not reserved", "auxiliary", "auxiliary"},
        {"exactly 200 bytes is kept", std::string(196, 'a') + ".wav", std::string(196, 'a') + ".wav"},
        {"300 bytes keep their .flac", std::string(295, 'a') + ".flac", std::string(195, 'a') + ".flac"},
        {"a 40-byte extension is not kept", std::string(260, 'a') + "." + std::string(39, 'e'), std::string(200, 'a')},
        {"a leading dot is no extension", std::string(".") + std::string(299, 'a'), std::string(".") + std::string(199, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_upload_filename(c.input, "upload.bin"), c.expected) << c.name;
    }
    std::string accented;
    for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";  // 300 bytes of two-byte letters
    // The leading x puts each two-byte letter at an odd offset. The one starting at 199 would end
    // past the 200-byte limit, so the cut falls back to 199 bytes: x and 99 whole letters.
    const std::string cut = sanitize_upload_filename(std::string("x") + accented, "upload.bin");
    EXPECT_EQ(cut.size(), 199u) << "the cut backs up to the start of the letter";
    EXPECT_EQ(cut, std::string("x") + accented.substr(0, 198));
    EXPECT_EQ(sanitize_upload_filename("", "project"), "project");
    EXPECT_EQ(sanitize_upload_filename("", std::string(250, 'p')), std::string(200, 'p')) << "the fallback is cut too";
}

}  // namespace
}  // namespace tavrosen::net::security
