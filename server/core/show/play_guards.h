#pragma once

#include <string>
#include <vector>

namespace tavrosen::core::detail {

// Thread-local guards of the play path; no lock needed.

// The items whose play_item runs on this thread, outermost first (nested
// when a start behaviour starts its target from inside play_item).
std::vector<std::string>& start_chain();

// Keeps one entry on this thread's start chain for its lifetime, so every
// return path of play_item removes it.
class StartChainEntry {
public:
    explicit StartChainEntry(std::string item_uuid);
    ~StartChainEntry();
    StartChainEntry(const StartChainEntry&) = delete;
    StartChainEntry& operator=(const StartChainEntry&) = delete;
};

// The group dispatches running on this thread; 0 outside any group trigger.
int& group_dispatch_depth();

// Counts one group dispatch for its lifetime (also when it ends by an exception).
class GroupDispatchScope {
public:
    GroupDispatchScope();
    ~GroupDispatchScope();
    GroupDispatchScope(const GroupDispatchScope&) = delete;
    GroupDispatchScope& operator=(const GroupDispatchScope&) = delete;
};

}  // namespace tavrosen::core::detail
