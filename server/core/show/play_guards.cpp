/*
 * Keeps two thread-local values for the play path: a vector used as a stack of item uuids and a
 * dispatch counter. Scope objects change them in pairs, so those on one thread must end in reverse
 * order of creation.
 */
#include "core/show/play_guards.h"

#include <utility>

namespace tavrosen::core::detail {

namespace {

thread_local std::vector<std::string> t_start_chain;
thread_local int t_group_dispatch_depth = 0;

}  // namespace

std::vector<std::string>& start_chain() { return t_start_chain; }

StartChainEntry::StartChainEntry(std::string item_uuid) { t_start_chain.push_back(std::move(item_uuid)); }

StartChainEntry::~StartChainEntry() { t_start_chain.pop_back(); }

int& group_dispatch_depth() { return t_group_dispatch_depth; }

GroupDispatchScope::GroupDispatchScope() { ++t_group_dispatch_depth; }

GroupDispatchScope::~GroupDispatchScope() { --t_group_dispatch_depth; }

}  // namespace tavrosen::core::detail
