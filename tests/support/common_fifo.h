#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace tavrosen::test {

// A FIFO in place of a file: the stand-in for a file whose open never
// returns. Whatever opens it to read without O_NONBLOCK waits for a writer
// for ever; release() is that writer for a moment (its end opened and
// closed at once), so such an open returns and reads the end. The
// destructor releases every reader still waiting, so a test that failed
// because something waited still ends.
class TrapFifo {
public:
    explicit TrapFifo(std::filesystem::path path);
    ~TrapFifo();
    TrapFifo(const TrapFifo&) = delete;
    TrapFifo& operator=(const TrapFifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // True when a reader was waiting and has been let go.
    bool release();

private:
    std::filesystem::path path_;
};

// Runs work on a thread of its own and tells whether it returned within
// the wait: a test checks that something never waits on a file. When this
// goes, unblock runs until the work has ended (a TrapFifo's release), and
// the thread is joined.
class Bounded {
public:
    Bounded(std::function<void()> work, std::function<void()> unblock);
    ~Bounded();
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;
    // Waits for the work to end (up to ten seconds).
    bool returned();

private:
    std::atomic<bool> done_{false};
    std::function<void()> unblock_;
    std::thread thread_;
};

}  // namespace tavrosen::test
