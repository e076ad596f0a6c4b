/*
 * Exercises the replacing of a file through a temporary that is renamed over it, and the
 * publishing of a file already written under another name. Each test works in its own temporary
 * folder and looks at three things: the Result with its failed step and error number, the content
 * left under the final name, and the names left in the folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/durable_file.h"
#include "support/common_temp_dir.h"

namespace tavrosen::durable_file {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

bool fill_then_fail(int fd, const void*) {
    (void)write_fully(fd, "half", 4);
    // Set after the partial write, so that no call in between can change the value that replace_at
    // is expected to report.
    errno = ENOSPC;
    return false;
}

// The callback is a plain function pointer, so the steps go into a global, which a test has to
// clear before it calls replace.
std::vector<Step> g_steps;
void note_step(Step step, const void*) { g_steps.push_back(step); }

TEST(DurableFile, ReplacesTheContentAndLeavesOnlyTheFile) {
    test::TempDir dir;
    const fs::path file = dir / "show.vexor";
    write_text_file(file, "old");
    g_steps.clear();
    const Result result = replace(file, "show.vexor.tmp", "new", {.completed = note_step});
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.folder_error, 0);
    EXPECT_EQ(read_text_file(file), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"show.vexor"});
    // The order is what makes the replacement durable: the content is synced before the rename, so
    // the final name never points at unsynced data, and the folder is synced after it, so the
    // rename itself survives a crash.
    EXPECT_EQ(g_steps, (std::vector<Step>{Step::Create, Step::Restrict, Step::Write, Step::Sync, Step::Close,
                                          Step::Rename, Step::SyncFolder}));
}

// Each failure names its step, keeps the old file and leaves no temporary.
TEST(DurableFile, AFailedReplaceLeavesTheOldFile) {
    struct Case {
        const char* name;
        Step failed;
        int error;
    };
    const Case cases[] = {
        {"a write that fails", Step::Write, ENOSPC},
        {"a name that is a folder", Step::Rename, EISDIR},
        {"a folder that is not there", Step::Create, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::path file = dir / "state.json";
        write_text_file(file, "old");
        Result result;
        if (c.failed == Step::Write) {
            // replace_at takes both names relative to this open folder. O_PATH is enough to name
            // files beneath it.
            const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(folder, 0);
            result = replace_at(folder, "state.json.tmp", "state.json", fill_then_fail, nullptr);
            ::close(folder);
        } else if (c.failed == Step::Rename) {
            // A regular file cannot be renamed over a directory, so every step up to the rename
            // succeeds and the rename then fails with EISDIR.
            fs::create_directory(dir / "taken");
            result = replace(dir / "taken", "taken.tmp", "new");
        } else {
            result = replace(dir / "gone" / "state.json", "state.json.tmp", "new");
        }
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(result.error, c.error) << result.error_code().message();
        EXPECT_EQ(read_text_file(file), "old");
        for (const std::string& name : names_in(dir.path()))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// A link planted at the temporary's name is removed, never written through.
TEST(DurableFile, ALinkAtTheTemporaryNameIsNotFollowed) {
    test::TempDir dir;
    const fs::path victim = dir / "victim";
    write_text_file(victim, "untouched");
    const fs::path file = dir / "pid";
    fs::create_symlink(victim, dir / "pid.tmp");
    const Result result = replace(file, "pid.tmp", "4242", {.mode = 0600, .exact_mode = true});
    ASSERT_TRUE(result.ok()) << result.error_code().message();
    EXPECT_EQ(read_text_file(victim), "untouched");
    EXPECT_EQ(read_text_file(file), "4242");
    // symlink_status looks at the entry itself. A status that follows links would describe the
    // target and hide a link left in place.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "pid.tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so a stray one of those fails the
    // check as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the exact mode, whatever the umask";
}

TEST(DurableFile, ACommitPublishesAFileWrittenElsewhere) {
    test::TempDir dir;
    const fs::path staged = dir / ".export.part";
    const fs::path archive = dir / "show.vexorpack";
    write_text_file(staged, "zip");
    write_text_file(archive, "older");
    EXPECT_TRUE(commit(staged, archive).ok());
    EXPECT_EQ(read_text_file(archive), "zip");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"show.vexorpack"});
    // Nothing staged: the old archive stays.
    const Result missing = commit(staged, archive);
    // The first commit renamed the staged file away, so the second finds no source and fails at
    // the rename with ENOENT, before the archive is touched.
    EXPECT_EQ(missing.failed, Step::Rename);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(read_text_file(archive), "zip");
}

}  // namespace
}  // namespace tavrosen::durable_file
