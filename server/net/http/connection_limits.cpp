#include "net/http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace tavrosen::net {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        peer_ = std::move(other.peer_);
        other.limits_ = nullptr;
    }
    return *this;
}

void ConnectionSlot::release() {
    if (limits_ == nullptr) return;
    limits_->release(peer_);
    limits_ = nullptr;
}

ConnectionLimits::Verdict ConnectionLimits::try_admit(const std::string& peer, ConnectionSlot& slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ >= total_cap_) return Verdict::OverTotal;
        auto& count = per_peer_[peer];
        if (count >= peer_cap_) {
            if (count == 0) per_peer_.erase(peer);
            return Verdict::OverPeer;
        }
        ++count;
        ++open_;
    }
    slot = ConnectionSlot(*this, peer);
    return Verdict::Admitted;
}

void ConnectionLimits::release(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::size_t connection_cap(std::uint64_t open_file_limit, std::size_t configured, std::size_t reserve) {
    const std::uint64_t room = open_file_limit > reserve ? open_file_limit - reserve : 0;
    const std::uint64_t cap = std::max<std::uint64_t>(room, open_file_limit / 4);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(configured, cap)));
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tavrosen::net
