/*
 * Admits connections against the caps and takes their places back. try_admit picks a kind, counts
 * a shared Entry and hands it out in a ConnectionSlot; the slot's release or an eviction then
 * marks that entry released and uncounts it once. The counters, the waiting queue and the changing
 * fields of the entries share the limits' mutex, which callers of the _locked helpers must already
 * hold. An eviction can come at any moment before settle, whose result tells the connection
 * whether it still has its place.
 */
#include "net/http/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace tavrosen::net {

// Guarded by the limits' mutex.
struct ConnectionSlot::Entry {
    std::string peer;
    bool peer_counted = false;  // in per_peer_ (not on loopback)
    Kind kind = Kind::General;
    bool released = false;
    bool waiting = true;  // no request head yet
    std::function<void()> evict;
};

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        limits_ = other.limits_;
        entry_ = std::move(other.entry_);
        other.limits_ = nullptr;
    }
    return *this;
}

ConnectionSlot::Kind ConnectionSlot::kind() const {
    // Fixed at admission: no lock needed.
    return entry_ ? entry_->kind : Kind::Refusal;
}

void ConnectionSlot::release() {
    if (limits_ == nullptr || entry_ == nullptr) return;
    limits_->release(*entry_);
    entry_.reset();
    limits_ = nullptr;
}

void ConnectionSlot::on_evicted(std::function<void()> evict) {
    if (limits_ == nullptr || entry_ == nullptr) return;
    std::lock_guard<std::mutex> lock(limits_->mutex_);
    // An entry evicted before this call drops the action uncalled; settle then returns false.
    if (!entry_->released) entry_->evict = std::move(evict);
}

bool ConnectionSlot::settle() {
    if (limits_ == nullptr || entry_ == nullptr) return false;
    std::lock_guard<std::mutex> lock(limits_->mutex_);
    entry_->waiting = false;
    entry_->evict = nullptr;
    return !entry_->released;
}

ConnectionLimits::ConnectionLimits(Caps caps) : caps_(caps) {}

// Counts are unsigned, so an entry must be uncounted only once and with the kind it was counted
// under, or they wrap.
void ConnectionLimits::count_locked(ConnectionSlot::Entry& entry, int delta) {
    const auto step = [delta](std::size_t& n) { n = delta > 0 ? n + 1 : n - 1; };
    switch (entry.kind) {
    case ConnectionSlot::Kind::General: step(general_); break;
    case ConnectionSlot::Kind::Reserve: step(reserve_); break;
    case ConnectionSlot::Kind::Refusal: step(refusals_); break;
    }
    if (!entry.peer_counted) return;
    auto& count = per_peer_[entry.peer];
    step(count);
    // Erased at zero, so the map holds only peers with a counted connection.
    if (count == 0) per_peer_.erase(entry.peer);
}

std::shared_ptr<ConnectionSlot::Entry> ConnectionLimits::evict_oldest_waiting_locked(std::function<void()>& evict) {
    while (!waiting_.empty()) {
        std::shared_ptr<ConnectionSlot::Entry> victim = waiting_.front().lock();
        waiting_.pop_front();
        // Settled and released entries stay queued until they are met here or in try_admit.
        if (!victim || victim->released || !victim->waiting) continue;
        count_locked(*victim, -1);
        victim->released = true;
        victim->waiting = false;
        evict = std::move(victim->evict);
        return victim;
    }
    return nullptr;
}

ConnectionLimits::Verdict ConnectionLimits::try_admit(const std::string& peer, bool loopback, ConnectionSlot& slot) {
    // Gives back any place the slot held, before the lock: release takes the same mutex.
    slot = ConnectionSlot();
    auto entry = std::make_shared<ConnectionSlot::Entry>();
    entry->peer = peer;
    entry->peer_counted = !loopback;
    std::function<void()> evict;
    Verdict verdict = Verdict::Admitted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries that spoke or went since: the queue stays as long as the
        // connections of the last head deadline.
        while (!waiting_.empty()) {
            const auto front = waiting_.front().lock();
            if (front && front->waiting && !front->released) break;
            waiting_.pop_front();
        }
        const auto peer_count = per_peer_.find(peer);
        const bool peer_full =
            entry->peer_counted && peer_count != per_peer_.end() && peer_count->second >= caps_.per_peer;
        // With total 1024 and reserve 256, 768 places are general; a reserve above the total
        // leaves none general, and the reserve is then cut to the total.
        const std::size_t general_cap = caps_.total - std::min(caps_.reserve, caps_.total);
        if (peer_full) {
            verdict = Verdict::OverPeer;
        } else if (general_ < general_cap) {
            entry->kind = ConnectionSlot::Kind::General;
        } else if (reserve_ < std::min(caps_.reserve, caps_.total)) {
            entry->kind = ConnectionSlot::Kind::Reserve;
            verdict = Verdict::Reserve;
        } else if (auto victim = evict_oldest_waiting_locked(evict)) {
            // The newcomer inherits the victim's kind, so one count down and one up leave both
            // totals unchanged.
            entry->kind = victim->kind;
            verdict = victim->kind == ConnectionSlot::Kind::Reserve ? Verdict::Reserve : Verdict::Admitted;
        } else {
            verdict = Verdict::OverTotal;
        }
        if (verdict == Verdict::OverPeer || verdict == Verdict::OverTotal) {
            entry->kind = ConnectionSlot::Kind::Refusal;
            // A refusal does not count towards its peer's cap and never enters the waiting queue.
            entry->peer_counted = false;
            entry->waiting = false;
            if (refusals_ >= caps_.refusals) return verdict;
        } else {
            waiting_.push_back(entry);
        }
        count_locked(*entry, +1);
    }
    // Runs after the lock is dropped, since an action that releases a slot would lock the mutex
    // again.
    if (evict) evict();
    slot = ConnectionSlot(*this, std::move(entry));
    return verdict;
}

void ConnectionLimits::release(ConnectionSlot::Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An evicted entry was uncounted already; its slot still comes through here later.
    if (entry.released) return;
    entry.released = true;
    entry.evict = nullptr;
    count_locked(entry, -1);
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return general_ + reserve_;
}

std::size_t connection_cap(std::uint64_t open_file_limit, std::size_t configured, std::size_t reserve) {
    const std::uint64_t room = open_file_limit > reserve ? open_file_limit - reserve : 0;
    // With 256 reserved, a limit of 1024 gives 768; a limit of 300 leaves room for 44, so its
    // quarter, 75, wins. The result is at least 1.
    const std::uint64_t cap = std::max<std::uint64_t>(room, open_file_limit / 4);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(configured, cap)));
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    // An unlimited or unreadable limit becomes the largest value, so connection_cap is then
    // bounded by the configured cap.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tavrosen::net
