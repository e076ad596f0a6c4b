/*
 * Covers project backups from the file name up to the thread that makes them. The first tests call
 * backup_project_file directly with a fixed local time and check the "backups" folder beside the
 * project: what is copied, skipped, pruned, swept or left alone. The BackupManager tests then run
 * the real thread with short periods and use the schedule's two callbacks, the clock and the hook
 * before each wait, to see how far it has come. Time is supplied by the tests, so file names are
 * predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "support/audio_engine_null.h"
#include "core/document/backup_file.h"
#include "core/document/backup_manager.h"
#include "core/document/project_document.h"
#include "support/core_document_fake.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes calendar values and converts them to the offsets of std::tm: 2026 and March become tm_year
// 126 and tm_mon 2.
std::tm local_time(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// The stamp of most direct calls; it appears in names as 2026-03-05_21-07.
const std::tm kShowNight = local_time(2026, 3, 5, 21, 7);

// Sorted, because directory order is unspecified. Dot files are included, so a leftover temporary
// file breaks a comparison of names. The folder must exist, or the iterator throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BackupFileName, StemBackupAndLocalMinute) {
    EXPECT_EQ(backup_file_name("/shows/show.vexor", kShowNight), "show_backup_2026-03-05_21-07.vexor");
    // Just the last extension is taken off, so "gala.v2" survives. The year is padded to four
    // digits, which keeps names of one project in date order when sorted as text.
    EXPECT_EQ(backup_file_name("gala.v2.vexor", local_time(999, 12, 31, 0, 0)), "gala.v2_backup_0999-12-31_00-00.vexor");
}

TEST(BackupProjectFile, CopiesTheSavedFileBesideIt) {
    test::TempDir dir;
    test::write_text_file(dir / "show.vexor", "{\"name\": \"saved\"}");
    // There is no "backups" folder yet; the call has to create it.
    backup_project_file(dir / "show.vexor", kShowNight);
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{"show_backup_2026-03-05_21-07.vexor"});
    EXPECT_EQ(test::read_text_file(dir / "backups/show_backup_2026-03-05_21-07.vexor"), "{\"name\": \"saved\"}");
    EXPECT_NE(Logger::dump_history().find("Backup saved: show_backup_2026-03-05_21-07.vexor"), std::string::npos);

    // A second attempt in the same minute replaces the first; no temporary file is left.
    test::write_text_file(dir / "show.vexor", "{\"name\": \"saved again\"}");
    // The text has changed since the first copy, so the rule that skips unchanged files does not
    // apply; the same minute gives the same name.
    backup_project_file(dir / "show.vexor", kShowNight);
    EXPECT_EQ(names_in(dir / "backups"), std::vector<std::string>{"show_backup_2026-03-05_21-07.vexor"});
    EXPECT_EQ(test::read_text_file(dir / "backups/show_backup_2026-03-05_21-07.vexor"), "{\"name\": \"saved again\"}");
}

TEST(BackupProjectFile, NothingForAMissingFile) {
    test::TempDir dir;
    backup_project_file(dir / "gone.vexor", kShowNight);
    // Not even an empty folder is made when there is nothing to copy.
    EXPECT_FALSE(fs::exists(dir / "backups"));
}

// The limit is counted over the whole folder and old files go by name order, so backing up show-b
// can remove backups of show-a.
TEST(BackupProjectFile, PrunesTheFirstNamesOfEveryProjectInTheFolder) {
    test::TempDir dir;
    test::write_text_file(dir / "show-b.vexor", "b, saved since");
    const fs::path backups = dir / "backups";
    // 12 backups of each of two projects: show-a's all sort first.
    for (int i = 0; i < 12; ++i) {
        test::write_text_file(backups / backup_file_name("show-a.vexor", local_time(2026, 1, 1 + i, 9, 0)), "a");
        test::write_text_file(backups / backup_file_name("show-b.vexor", local_time(2026, 1, 1 + i, 9, 0)), "b");
    }
    test::write_text_file(backups / "notes.txt", "kept");
    test::write_text_file(backups / "README.VEXOR.md", "kept");
    // This folder and the link below sort ahead of every show-a backup, so pruning by name alone
    // would take them first.
    fs::create_directory(backups / "folder_backup_2000-01-01_00-00.vexor");
    test::write_text_file(dir / "precious.vexor", "not a backup");
    fs::create_symlink(dir / "precious.vexor", backups / "aaa-link.vexor");

    backup_project_file(dir / "show-b.vexor", kShowNight);

    std::vector<std::string> vexor_files;
    for (const auto& entry : fs::directory_iterator(backups)) {
        // is_regular_file follows links, so without the symlink test aaa-link.vexor would be
        // counted and the total would be one too high.
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".vexor")
            vexor_files.push_back(entry.path().filename().string());
    }
    std::sort(vexor_files.begin(), vexor_files.end());
    // An assertion that ends the test, since front and back need a vector that is not empty.
    ASSERT_EQ(vexor_files.size(), kMaxBackupFiles);
    // 24 old ones pruned to 19: the five that sort first are show-a's oldest.
    EXPECT_EQ(vexor_files.front(), "show-a_backup_2026-01-06_09-00.vexor");
    EXPECT_EQ(vexor_files.back(), "show-b_backup_2026-03-05_21-07.vexor");
    // January 1 to 5 are gone, which leaves January 6 as the first name.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(fs::exists(backups / backup_file_name("show-a.vexor", local_time(2026, 1, 1 + i, 9, 0))));
    // Other files, folders and links stay, and a link's target is never touched.
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(backups / "README.VEXOR.md"));
    EXPECT_TRUE(fs::is_directory(backups / "folder_backup_2000-01-01_00-00.vexor"));
    EXPECT_TRUE(fs::is_symlink(backups / "aaa-link.vexor"));
    EXPECT_EQ(test::read_text_file(dir / "precious.vexor"), "not a backup");
}

TEST(BackupProjectFile, NeverWritesThroughSymbolicLinks) {
    test::TempDir dir;
    test::write_text_file(dir / "show.vexor", "current");
    test::write_text_file(dir / "elsewhere/keep.txt", "x");

    // A "backups" that is a link is not used.
    fs::create_directory_symlink(dir / "elsewhere", dir / "backups");
    backup_project_file(dir / "show.vexor", kShowNight);
    // The listing would show a second name if the copy had gone through the link.
    EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"keep.txt"});
    EXPECT_NE(Logger::dump_history().find("it is a symbolic link; not used"), std::string::npos);

    // A link at the backup's own name is replaced, its target left alone.
    fs::remove(dir / "backups");
    fs::create_directory(dir / "backups");
    const std::string name = backup_file_name("show.vexor", kShowNight);
    // The link is planted under the exact name the next copy will take.
    fs::create_symlink(dir / "elsewhere/keep.txt", dir / "backups" / name);
    backup_project_file(dir / "show.vexor", kShowNight);
    EXPECT_FALSE(fs::is_symlink(dir / "backups" / name));
    EXPECT_EQ(test::read_text_file(dir / "backups" / name), "current");
    // Writing through the link would have turned this text into "current".
    EXPECT_EQ(test::read_text_file(dir / "elsewhere/keep.txt"), "x");
}

// The comparison is with the newest backup of the same project, by content and not by time, so
// going back to an older state counts as a change.
TEST(BackupProjectFile, AnUnchangedFileIsNotCopiedAgain) {
    test::TempDir dir;
    const fs::path show = dir / "show.vexor";
    // Another project of the folder holding the same bytes does not count.
    test::write_text_file(dir / "backups" / backup_file_name("other.vexor", local_time(2026, 3, 5, 23, 0)), "A");
    struct Step {
        const char* saved;
        int minute;
        bool copied;
    };
    const Step steps[] = {
        {"A", 0, true},
        {"A", 10, false},   // same size and bytes as the newest backup
        {"B", 20, true},
        {"C", 30, true},    // same size, other bytes
        {"A", 40, true},    // equal to an older backup, not to the newest
        {"A", 50, false},
    };
    // Each step saves the file and then backs it up at its own minute, so whether a copy was made
    // can be read from whether that minute's name exists.
    for (const Step& step : steps) {
        test::write_text_file(show, step.saved);
        backup_project_file(show, local_time(2026, 3, 5, 21, step.minute));
        const fs::path copy = dir / "backups" / backup_file_name(show, local_time(2026, 3, 5, 21, step.minute));
        EXPECT_EQ(fs::exists(copy), step.copied) << step.minute;
        if (step.copied) {
            EXPECT_EQ(test::read_text_file(copy), step.saved) << step.minute;
        }
    }
    // Four copies, from minutes 0, 20, 30 and 40, and the other project's backup.
    EXPECT_EQ(names_in(dir / "backups").size(), 5u);
}

TEST(BackupProjectFile, AFailedCopyPrunesNothing) {
    test::TempDir dir;
    const fs::path show = dir / "show.vexor";
    test::write_text_file(show, "current");
    // Fills the folder up to the limit, so that one more successful copy must push out the oldest.
    for (int day = 1; day <= static_cast<int>(kMaxBackupFiles); ++day)
        test::write_text_file(dir / "backups" / backup_file_name(show, local_time(2026, 1, day, 9, 0)), "old");
    // The copy cannot be renamed into place: a folder holds its name.
    const std::string target = backup_file_name(show, kShowNight);
    fs::create_directories(dir / "backups" / target / "inside");
    // Taken after the blocking folder is in place, so the listing includes it and can be compared
    // as a whole.
    const auto before = names_in(dir / "backups");

    backup_project_file(show, kShowNight);
    EXPECT_EQ(names_in(dir / "backups"), before) << "no old backup lost, no temporary file left";
    EXPECT_NE(Logger::dump_history().find("Backup: failed to write '" + (dir / "backups" / target).string() + "'"),
              std::string::npos);

    fs::remove_all(dir / "backups" / target);
    // With the name free again the same call succeeds: the limit plus one, less January 1, leaves
    // January 2 in front.
    backup_project_file(show, kShowNight);
    const auto after = names_in(dir / "backups");
    ASSERT_EQ(after.size(), kMaxBackupFiles);
    EXPECT_EQ(after.front(), backup_file_name(show, local_time(2026, 1, 2, 9, 0))) << "the oldest went";
    EXPECT_EQ(after.back(), target);
}

// A leftover is removed when two things hold: its name has the full temporary form, being a dot, a
// backup name, 16 hex digits and ".tmp", and it is old enough. Each kept case breaks one of these.
TEST(BackupProjectFile, SweepsTemporaryFilesOfInterruptedCopies) {
    test::TempDir dir;
    test::write_text_file(dir / "show.vexor", "current");
    const fs::path backups = dir / "backups";
    const std::string hex(16, 'a');
    struct Case {
        const char* name;
        std::string file;
        std::chrono::minutes age;
        bool kept;
    };
    const Case cases[] = {
        {"an hour old", ".show_backup_2026-01-01_09-00.vexor." + hex + ".tmp", 61min, false},
        {"a copy still running", ".show_backup_2026-01-01_09-10.vexor." + hex + ".tmp", 1min, true},
        {"not the temporary form", ".show_backup_2026-01-01_09-20.vexor.xyz.tmp", 61min, true},
        {"no project name inside", ".notes.txt." + hex + ".tmp", 61min, true},
    };
    for (const Case& c : cases) {
        test::write_text_file(backups / c.file, "partial");
        // Set after the write, which would otherwise reset the time to now.
        fs::last_write_time(backups / c.file, fs::file_time_type::clock::now() - c.age);
    }
    backup_project_file(dir / "show.vexor", kShowNight);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(backups / c.file), c.kept) << c.name;
}

TEST(BackupManager, BacksUpTheOpenProjectEveryPeriod) {
    test::TempDir dir;
    test::write_text_file(dir / "show.vexor", "saved");
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    test::LoneDocument lone(engine);
    ProjectDocument& state = lone.document;
    state.set_project_file_path(dir / "show.vexor");

    std::atomic<int> minute{0};
    BackupSchedule schedule;
    schedule.period = 20ms;
    schedule.poll_interval = 5ms;
    // A save between each two backups: unchanged files are not copied again.
    schedule.local_time = [&] {
        // The clock callback doubles as the save. A copy needs its time before it can be named, so
        // the new text is on disk before the copy is made, and each minute has its own content.
        const int now = minute++ % 60;
        test::write_text_file(dir / "show.vexor", "saved at minute " + std::to_string(now));
        return local_time(2026, 3, 5, 21, now);
    };
    // Declared after the counter, the schedule and the folder, so it is destroyed before the
    // things its callbacks refer to.
    BackupManager manager(state, schedule);
    manager.start();
    manager.start();  // a second start while running does nothing
    // Minute 2 belongs to the third attempt, so once it exists the copies of minutes 0 and 1 must
    // be there too.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(dir / "backups/show_backup_2026-03-05_21-02.vexor"); }, 30s));
    manager.stop();
    EXPECT_TRUE(fs::exists(dir / "backups/show_backup_2026-03-05_21-00.vexor"));
    EXPECT_TRUE(fs::exists(dir / "backups/show_backup_2026-03-05_21-01.vexor"));

    // Restartable after a stop.
    const int before = minute.load();
    manager.start();
    EXPECT_TRUE(test::wait_until([&] { return minute.load() > before; }, 30s));
}

TEST(BackupManager, NoBackupWithoutASavedNativeProjectFile) {
    test::TempDir dir;
    test::write_text_file(dir / "show.json", "{}");
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    test::LoneDocument lone(engine);
    ProjectDocument& state = lone.document;

    std::atomic<int> attempts{0};
    std::atomic<int> waits{0};
    BackupSchedule schedule;
    schedule.period = 1ms;
    schedule.poll_interval = 1ms;
    // Counts attempts: the clock is asked for the time when a backup is tried, so a count of 0
    // means the path was turned down earlier.
    schedule.local_time = [&] {
        ++attempts;
        return kShowNight;
    };
    schedule.before_wait = [&] { ++waits; };
    // Two more waits: a whole poll ran after this call.
    const auto polled_since = [&] {
        // One more wait is not enough, as it could end a poll that had read the path before it was
        // changed; the second closes a poll begun afterwards.
        const int from = waits.load();
        return test::wait_until([&] { return waits.load() >= from + 2; });
    };
    BackupManager manager(state, schedule);
    manager.start();
    // No path, then a path that is no project file: no attempt reaches the clock.
    ASSERT_TRUE(polled_since());
    state.set_project_file_path(dir / "show.json");
    ASSERT_TRUE(polled_since());
    EXPECT_EQ(attempts.load(), 0);
    // A project file that was never saved (or was deleted): attempts, no copies.
    state.set_project_file_path(dir / "unsaved.vexor");
    // Reaching three shows that an attempt with no file to copy does not end the thread.
    EXPECT_TRUE(test::wait_until([&] { return attempts.load() >= 3; }, 30s));
    manager.stop();
    // Checked after the stop, so no late attempt can add the folder.
    EXPECT_FALSE(fs::exists(dir / "backups"));
}

TEST(BackupManager, StopReturnsWithoutWaitingOutThePoll) {
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    test::LoneDocument lone(engine);
    ProjectDocument& state = lone.document;
    BackupSchedule schedule;
    // With both times at an hour, only being woken by stop can end the wait within the bound
    // below.
    schedule.period = 1h;
    schedule.poll_interval = 1h;
    std::atomic<bool> waiting{false};
    // Runs on the backup thread just before it waits, so the test does not call stop before the
    // thread has got that far.
    schedule.before_wait = [&] { waiting = true; };
    BackupManager manager(state, schedule);
    manager.start();
    ASSERT_TRUE(test::wait_until([&] { return waiting.load(); }));  // the thread has reached its wait
    const auto begun = std::chrono::steady_clock::now();
    manager.stop();
    // Far below the hour it would otherwise sleep; loose for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    manager.stop();  // harmless twice
}

}  // namespace
}  // namespace tavrosen::core
