#include "support/common_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "support/common_wait.h"

namespace tavrosen::test {

TrapFifo::TrapFifo(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

TrapFifo::~TrapFifo() {
    // A reader may be on its way into the open: give it a moment to arrive.
    for (int i = 0; i < 50; ++i) {
        if (release()) i = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

bool TrapFifo::release() {
    // Fails with ENXIO unless a reader has the FIFO open (or waits in its open).
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

Bounded::Bounded(std::function<void()> work, std::function<void()> unblock)
    : unblock_(std::move(unblock)), thread_([this, work = std::move(work)] {
          work();
          done_.store(true);
      }) {}

Bounded::~Bounded() {
    while (!done_.load()) {
        if (unblock_) unblock_();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    thread_.join();
}

bool Bounded::returned() {
    return wait_until([&] { return done_.load(); });
}

}  // namespace tavrosen::test
