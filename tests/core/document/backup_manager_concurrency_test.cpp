/*
 * Stresses a BackupManager on a 1 ms period while its project path and its running state change
 * under it, then inspects the copies left on disk. The contents of the two projects are chosen so
 * that a torn copy can be told from a whole one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "support/audio_engine_null.h"
#include "core/document/backup_manager.h"
#include "core/document/project_document.h"
#include "support/core_document_fake.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Races the backup thread's reads of the project file path against a
// control thread that keeps switching the open project, and start/stop
// from two threads. Every backup must be a whole copy of one project.
TEST(BackupManagerConcurrency, PathChangesWhileBackingUp) {
    test::TempDir dir;
    // Each project is 64 KiB of a single digit, so a copy that is cut short or mixed equals
    // neither string.
    const std::string one(64 * 1024, '1');
    const std::string two(64 * 1024, '2');
    test::write_text_file(dir / "a/one.vexor", one);
    test::write_text_file(dir / "b/two.vexor", two);

    test::NullEngine null_engine;

    audio::AudioEngine& engine = *null_engine.engine;
    test::LoneDocument lone(engine);
    ProjectDocument& state = lone.document;
    std::atomic<int> minute{0};
    BackupSchedule schedule;
    schedule.period = 1ms;
    schedule.poll_interval = 1ms;
    // Called once per attempt; the moving minute gives successive attempts different file names,
    // wrapping after 60.
    schedule.local_time = [&] {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mday = 1;
        t.tm_min = minute++ % 60;
        return t;
    };
    BackupManager manager(state, schedule);
    manager.start();

    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) {
            // Every third step closes the project with an empty path; the others pick by parity,
            // so the order runs two, one, none, one, two, none.
            state.set_project_file_path(i % 3 == 2 ? fs::path() : (i % 2 ? dir / "a/one.vexor" : dir / "b/two.vexor"));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread restarter([&] {
        for (int i = 0; i < 20; ++i) {
            manager.stop();
            manager.start();
            std::this_thread::sleep_for(2ms);
        }
    });
    // The restarter's last act is a start, so the manager is running during the wait that follows.
    restarter.join();
    test::wait_until([&] { return minute.load() >= 40; }, 30s);
    // Must come before the join, as the switcher loops until it sees the flag.
    done = true;
    switcher.join();
    // Stopped before the folders are read, so that no copy is under way during the check for
    // temporary files.
    manager.stop();

    int copies = 0;
    for (const char* folder : {"a/backups", "b/backups"}) {
        if (!fs::exists(dir / folder)) continue;
        for (const auto& entry : fs::directory_iterator(dir / folder)) {
            const std::string text = test::read_text_file(entry.path());
            EXPECT_TRUE(text == one || text == two) << entry.path();
            EXPECT_EQ(entry.path().extension(), ".vexor") << "no temporary file is left behind";
            ++copies;
        }
    }
    // Guards against passing on empty folders.
    EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace tavrosen::core
