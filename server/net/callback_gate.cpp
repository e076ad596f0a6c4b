/*
 * Clears the open flag under the mutex that guards the count, then sleeps until leave() brings it
 * to zero.
 */
#include "net/callback_gate.h"

namespace tavrosen::net {

void CallbackGate::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
}

void CallbackGate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
    }
    idle_.notify_all();
}

}  // namespace tavrosen::net
