/*
 * Checks the search for a SoundFont file and the cache of loaded ones. The search goes from the
 * environment variable to the folder of the running program and then to a fixed default; the
 * middle step needs a program in a folder the test controls, so one test runs a copy of this
 * binary as a child and reads its answer from a file. The cache test compares pointers to tell a
 * shared font from a reloaded one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/util.h"
#include "audio/decode/soundfont.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets a variable for one scope and unsets it at the end, whatever it held before. Only the
// pointer to the name is kept, so the name must outlive the object, as a string literal does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Without the environment variable and with nothing beside the test program,
// the fixed default is the answer.
fs::path fallback() { return VEXOR_DEFAULT_SOUNDFONT_PATH; }

TEST(SoundFontLookup, EnvironmentFirstWhenItNamesAFile) {
    if (!fs::is_regular_file(fallback())) GTEST_SKIP() << "no default SoundFont in this build";
    TempDir dir;
    test::write_text_file(dir / "mine.sf2", "x");
    struct Case {
        const char* name;
        std::string value;
        fs::path expected;
    };
    // A value that does not name a regular file is passed over without an error, and the search
    // goes on to the default.
    const Case cases[] = {
        {"regular file", (dir / "mine.sf2").string(), dir / "mine.sf2"},
        {"folder ignored", dir.path().string(), fallback()},
        {"missing file ignored", (dir / "none.sf2").string(), fallback()},
        {"empty ignored", "", fallback()},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TAVROSEN_SOUNDFONT", c.value);
        EXPECT_EQ(find_soundfont(), c.expected) << c.name;
    }
}

// Run in a copy of this program (see BesideTheExecutableBeforeTheFixedDefault).
TEST(SoundFontLookup, ProbeForParent) {
    const char* out = std::getenv("VEXOR_SOUNDFONT_PROBE_OUT");
    // In an ordinary run of the whole suite the variable is not set and this test has nothing to
    // do.
    if (!out) GTEST_SKIP() << "only run by the parent test";
    const auto found = find_soundfont();
    test::write_text_file(out, found ? found->string() : "none");
}

TEST(SoundFontLookup, BesideTheExecutableBeforeTheFixedDefault) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    const fs::path copy = dir / "bin" / "probe";
    fs::copy_file(util::executable_path(), copy);
    // Reached through a link: the link's target folder counts.
    fs::create_symlink(copy, dir / "link");
    // The lookup only needs a regular file of the right name, so one byte will do; it is not
    // loaded.
    test::write_text_file(dir / "bin" / VEXOR_DEFAULT_SOUNDFONT_NAME, "x");

    test::ChildSpec params;
    // The filter limits the child to the probe. Without it the copy would run the whole suite,
    // this test included, and start further copies.
    params.argv = {(dir / "link").string(), "--gtest_filter=SoundFontLookup.ProbeForParent"};
    params.env["VEXOR_SOUNDFONT_PROBE_OUT"] = (dir / "found.txt").string();
    // The environment comes first in the search, so a value inherited from the parent would hide
    // the file beside the program.
    params.env["TAVROSEN_SOUNDFONT"] = std::nullopt;
    const test::ChildRun run = test::run_child(params);
    ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.out << run.err;
    // A skipped probe also exits with 0, so it is the file's content that proves the lookup ran.
    // The path expected is in "bin", where the link leads, not in the folder holding the link.
    EXPECT_EQ(test::read_text_file(dir / "found.txt"), (dir / "bin" / VEXOR_DEFAULT_SOUNDFONT_NAME).string());
}

TEST(SharedSoundFontCache, LoadsEachFileOnceAndAgainWhenItChanges) {
    if (!fs::is_regular_file(fallback())) GTEST_SKIP() << "no default SoundFont in this build";
    TempDir dir;
    const fs::path copy = dir / "font.sf2";
    fs::copy_file(fallback(), copy);

    const auto first = shared_soundfont(copy);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->sfont(), nullptr);
    // Another spelling of the same path must find the font already loaded.
    EXPECT_EQ(shared_soundfont(dir.path() / "." / "font.sf2"), first);

    // The content stays the same; a moved modification time alone must cause a reload. As first
    // still holds the old font, its address cannot be reused, which makes the pointer comparison
    // below reliable.
    fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
    const auto reloaded = shared_soundfont(copy);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(shared_soundfont(copy), reloaded);

    test::write_text_file(dir / "bad.sf2", "not a soundfont");
    EXPECT_EQ(shared_soundfont(dir / "bad.sf2"), nullptr);
    EXPECT_EQ(shared_soundfont(dir / "missing.sf2"), nullptr);
}

}  // namespace
}  // namespace tavrosen::audio
