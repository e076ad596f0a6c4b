#pragma once

#include <stdexcept>

namespace tavrosen {

// Set once the process is asked to stop (from a signal handler too). Long
// document work looks at it between steps and gives up, so that a show of
// many thousand items cannot hold the server past its signal.
void request_shutdown() noexcept;
bool shutdown_requested() noexcept;
// A test that asked for a stop takes it back.
void clear_shutdown_request() noexcept;

// Ends a long step part-way because the process is stopping; what it was
// working on is dropped, nothing half-done is adopted.
class ShutdownInProgress : public std::runtime_error {
public:
    ShutdownInProgress() : std::runtime_error("the server is shutting down") {}
};

// Throws ShutdownInProgress once a stop is asked for.
void throw_if_shutting_down();

}  // namespace tavrosen
