// Races: several threads logging at once against one file, the console and
// the history ring, and against the file's rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "thread T line I xxx..." from each thread at once; what the console got.
std::string log_from_threads(int threads, int per_thread) {
    testing::internal::CaptureStdout();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([t, per_thread] {
            for (int i = 0; i < per_thread; ++i) Logger::info("thread {} line {} {}", t, i, std::string(40, 'x'));
        });
    }
    for (auto& th : running) th.join();
    return testing::internal::GetCapturedStdout();
}

// Checks that every line is a whole entry of log_from_threads and that each
// thread's lines follow one another (from its line 0 when from_start);
// returns the number of the line each thread would write next.
std::vector<int> follow_threads(const std::vector<std::string>& lines, int threads, bool from_start) {
    const std::regex whole(R"(\[[0-9: -]{19}\] \[INFO\] thread (\d) line (\d+) x{40})");
    std::vector<int> next(threads, from_start ? 0 : -1);
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, whole)) {
            ADD_FAILURE() << "not whole: " << line;
            continue;
        }
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        if (next[t] >= 0) {
            EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        }
        next[t] = i + 1;
    }
    return next;
}

TEST(LoggerConcurrency, LinesFromManyThreadsStayWholeAndInOneOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    test::TempDir dir;
    const auto path = dir / "server.log";
    Logger::set_log_file(path, 10485760);
    const std::string console = log_from_threads(kThreads, kPerThread);
    Logger::set_log_file({}, 0);

    const std::vector<std::string> file = lines_of(test::read_text_file(path));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kThreads * kPerThread));
    follow_threads(file, kThreads, true);

    // The ring and the console saw the same order as the file.
    const std::vector<std::string> ring = lines_of(Logger::dump_history());
    ASSERT_GE(ring.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), ring.end() - static_cast<std::ptrdiff_t>(file.size())));
    EXPECT_EQ(lines_of(console), file);
}

// The file rotates many times while four threads log: every kept line is
// whole, and the kept files, oldest first, hold each thread's lines in
// order with none missing in between.
TEST(LoggerConcurrency, RotationWhileThreadsLogLosesAndTearsNothingKept) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    test::TempDir dir;
    const auto path = dir / "server.log";
    Logger::set_log_file(path, 16384);
    log_from_threads(kThreads, kPerThread);
    Logger::set_log_file({}, 0);

    std::vector<std::string> kept;
    for (int n = Logger::kOldLogFiles; n >= 1; --n) {
        const auto older = lines_of(test::read_text_file(dir / fmt::format("server.log.{}", n)));
        ASSERT_FALSE(older.empty()) << n;
        kept.insert(kept.end(), older.begin(), older.end());
    }
    const auto current = lines_of(test::read_text_file(path));
    kept.insert(kept.end(), current.begin(), current.end());
    const std::vector<int> next = follow_threads(kept, kThreads, false);
    EXPECT_NE(std::find(next.begin(), next.end(), kPerThread), next.end()) << "the last line written is kept";
}

}  // namespace
}  // namespace tavrosen
