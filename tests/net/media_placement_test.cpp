/*
 * Exercises the choice of a free name in a media folder and the life of a temporary upload file,
 * using real files in a new folder for each test. Bytes go to a staged file with a fixed-form
 * name, which is synced and closed and then placed under the wanted name or a numbered one. The
 * folder's contents afterwards show whether the staged name was given up, both after placing and
 * after destruction without it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "net/media_placement.h"
#include "support/common_temp_dir.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;

TEST(UnusedMediaPath, SkipsEveryNameThatIsTakenInAnyForm) {
    TempDir media;
    write_text_file(media / "take.wav", "1");
    write_text_file(media / "take (2).wav", "2");
    fs::create_directory(media / "folder.wav");
    // The link's target does not exist, so a plain exists() call, which follows links, would
    // report the name as free.
    fs::create_symlink(media / "nowhere", media / "dangling.wav");
    write_text_file(media / "mix.tar.gz", "x");
    write_text_file(media / ".cue", "x");
    write_text_file(media / "notes", "x");
    struct Case {
        const char* name;
        std::string expected;
    };
    // The number goes before the last extension only. A leading dot starts no extension, so ".cue"
    // gets its number at the end. "take (2).wav" is taken as well, which moves "take.wav" on to 3.
    const Case cases[] = {
        {"free.wav", "free.wav"},         {"take.wav", "take (3).wav"},  {"folder.wav", "folder (2).wav"},
        {"dangling.wav", "dangling (2).wav"}, {"mix.tar.gz", "mix.tar (2).gz"}, {".cue", ".cue (2)"},
        {"notes", "notes (2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(unused_media_path(media.path(), c.name), media / c.expected) << c.name;
}

TEST(UnusedMediaPath, ThrowsWhenNoCandidateCanBeUsed) {
    TempDir media;
    // Every candidate is too long to examine, so each one counts as taken.
    const std::string name = std::string(300, 'n') + ".wav";
    try {
        unused_media_path(media.path(), name);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "could not choose an unused media filename");
    }
}

TEST(StagedUploadName, IsTheFixedFormWithALowerCaseHexId) {
    const std::string id(64, 'a');
    EXPECT_EQ(staged_upload_name(id), ".vexor-upload-" + id + ".part");
    // 14 characters of prefix, 64 of id and 5 of suffix.
    EXPECT_EQ(staged_upload_name(id).size(), 83u);
    EXPECT_EQ(staged_upload_id(staged_upload_name(id)), id);
    EXPECT_EQ(staged_upload_id(".vexor-upload-" + std::string(64, 'A') + ".part"), "");
    EXPECT_EQ(staged_upload_id(".vexor-upload-" + std::string(63, 'a') + ".part"), "");
    EXPECT_EQ(staged_upload_id(".vexor-upload-" + std::string(64, 'a') + ".parts"), "");
    EXPECT_EQ(staged_upload_id("take.wav"), "");
}

TEST(StagedFile, IsPublishedUnderAFreeNameAndNeverReplacesAFile) {
    TempDir media;
    write_text_file(media / "a.wav", "the operator's own file");
    fs::path placed;
    {
        StagedFile staged = StagedFile::create(media.path());
        EXPECT_EQ(staged_upload_id(staged.path().filename().string()).size(), 64u);
        // The calls return an error that is false on success.
        ASSERT_FALSE(staged.write("new bytes"));
        ASSERT_FALSE(staged.sync_and_close());
        std::error_code ec;
        placed = staged.place(media.path(), "a.wav", ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(placed, media / "a (2).wav");
    EXPECT_EQ(read_text_file(placed), "new bytes");
    EXPECT_EQ(read_text_file(media / "a.wav"), "the operator's own file");
    // Two entries, the old file and the placed one, so the staged name is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(media.path()), fs::directory_iterator()), 2);
}

TEST(StagedFile, AStagedFileThatIsNotPlacedIsRemoved) {
    TempDir media;
    fs::path staged_path;
    {
        StagedFile staged = StagedFile::create(media.path());
        staged_path = staged.path();
        ASSERT_FALSE(staged.write("partial"));
        EXPECT_TRUE(fs::exists(staged_path));
    }
    EXPECT_FALSE(fs::exists(staged_path));
    write_text_file(media / "kept.wav", "k");
    {
        ScopedFileRemoval removal(media / "kept.wav");
        // Releasing disarms the guard, so the end of the scope leaves the file in place.
        removal.release();
    }
    EXPECT_TRUE(fs::exists(media / "kept.wav"));
}

}  // namespace
}  // namespace tavrosen::net
