// A save killed at any moment: a child process saves the project in a loop
// and is killed with SIGKILL at a random point, 200 times. Each time the
// project file must hold a whole document that some save wrote, never a
// part of one, and the next save must go through whatever was left beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/document/project_document.h"
#include "support/core_document_fake.h"
#include "support/audio_engine_null.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The show every save writes: few items (little work before a save) with
// long notes, about 200 KB in all, so that a kill often lands inside the
// write. Saves are told apart by the theme's "save" mark.
json base_document() {
    std::vector<json> items;
    for (int i = 0; i < 40; ++i)
        items.push_back(test::audio_item(test::numbered("item-", i), test::numbered("media/cue-", i, ".wav"),
                                         {{"displayName", test::numbered("Cue ", i)},
                                          {"notes", std::string(5000, static_cast<char>('a' + i % 26))}}));
    return test::show_document(items);
}

// The parts a save does not stamp.
json comparable(json doc) {
    doc.erase("lastModified");
    doc.erase("folderPath");
    return doc;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// In the child: marks and saves "<round>-<n>" for n = 0, 1, ... until
// killed, writing one byte to ready after the first save.
[[noreturn]] void save_forever(const fs::path& file, int round, int ready) {
    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    if (!state.load_from_json(base_document())) ::_exit(2);
    for (int n = 0;; ++n) {
        state.patch_theme({{"save", test::numbered(test::numbered("", round, "-"), n)}});
        if (state.save(file) != ProjectDocument::SaveResult::Saved) ::_exit(3);
        if (n == 0) {
            const char byte = 1;
            if (::write(ready, &byte, 1) != 1) ::_exit(4);
        }
    }
}

// The Release build only (tests/CMakeLists.txt): the durable replace's tests
// (a write killed at any step, a failed write) run under the sanitizers.
TEST(SaveDurability, AKillAtAnyMomentLeavesAWholeDocumentThatASaveWrote) {
    // The children are forked from this thread alone.
    ASSERT_EQ(thread_count(), 1u) << "the test must fork before any thread exists";
    test::TempDir dir;
    const fs::path file = dir / "show.vexor";
    std::mt19937 random(20260305);
    std::uniform_int_distribution<int> delay_us(0, 12000);
    int landed_mid_save = 0;
    const json base = base_document();

    for (int round = 0; round < 200; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            save_forever(file, round, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        const bool ready = ::read(pipe_fds[0], &byte, 1) == 1;
        ::close(pipe_fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(ready) << "round " << round << ": the saver ended with status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

        const std::string text = test::read_text_file(file);
        json doc;
        ASSERT_NO_THROW(doc = json::parse(text)) << "round " << round << ": " << text.size() << " bytes";
        const std::string mark = doc["theme"].value("save", std::string());
        ASSERT_TRUE(mark.starts_with(test::numbered("", round, "-"))) << "round " << round << ": " << mark;
        json expected = base;
        expected["theme"]["save"] = mark;
        EXPECT_EQ(comparable(doc), comparable(expected)) << "round " << round;
        if (fs::exists(dir / "show.vexor.tmp")) ++landed_mid_save;
    }
    std::printf("kills that left a partial temporary beside the project: %d of 200\n", landed_mid_save);

    // The next save goes through what was left, and leaves nothing beside.
    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    ASSERT_TRUE(state.load(file));
    ASSERT_EQ(state.save({}), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(comparable(json::parse(test::read_text_file(file)))["items"], base["items"]);
    EXPECT_FALSE(fs::exists(dir / "show.vexor.tmp"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"show.vexor"});
}

}  // namespace
}  // namespace tavrosen::core
