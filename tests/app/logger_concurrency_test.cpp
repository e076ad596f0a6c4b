// Races: several threads logging at once against one file, the console and
// the history ring.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

// Splits at newlines; a newline at the very end adds no empty entry, so the size of the result is
// the number of logged lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LoggerConcurrency, LinesFromManyThreadsStayWholeAndInOneOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    test::TempDir dir;
    const auto path = dir / "server.log";
    Logger::set_log_file(path, 10485760);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) Logger::info("thread {} line {} {}", t, i, std::string(40, 'x'));
        });
    }
    // The threads must have ended before the captured output is taken and the file is read, or
    // late lines would be missing from one of them.
    for (auto& th : threads) th.join();
    const std::string console = testing::internal::GetCapturedStdout();
    Logger::set_log_file({}, 0);

    const std::vector<std::string> file = lines_of(test::read_text_file(path));
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kThreads * kPerThread));
    const std::regex whole(R"(\[[0-9: -]{19}\] \[INFO\] thread (\d) line (\d+) x{40})");
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : file) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        // Threads may interleave freely, but each thread's own numbers must run 0, 1, 2 up to
        // 1499, so a lost, doubled or swapped line shows here.
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t << " out of order";
    }

    // The ring and the console saw the same order as the file.
    const std::vector<std::string> ring = lines_of(Logger::dump_history());
    // The ring may hold more than this test's lines, so only its last 6000 entries are compared
    // with the file.
    ASSERT_GE(ring.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), ring.end() - static_cast<std::ptrdiff_t>(file.size())));
    EXPECT_EQ(lines_of(console), file);
}

}  // namespace
}  // namespace tavrosen
