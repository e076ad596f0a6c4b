/*
 * Starts the shared data as an empty project and does the parts of an exclusive hold that need
 * more than a plain lock. An edit hold waits until no pin is left, then opens the document and its
 * index for change. Once it is let go, asking for either ends the process.
 */
#include "core/document/show_data.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/document/client_document.h"

namespace tavrosen::core {

namespace {

std::filesystem::path initial_media_root() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path("media") : cwd / "media";
}

}  // namespace

ShowData::ShowData() : document_(core::default_empty_document()) { project_.media_root = initial_media_root(); }

std::optional<std::uint64_t> ShowData::StartNumbers::of(const std::string& item_uuid) const {
    auto it = numbers_.find(item_uuid);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

ShowData::Writing::Writing(ShowData& data, Edit) : View(data), lock_(data.state_) {
    // The wait frees the state mutex meanwhile, since the end of a pin must take it to lower
    // pins_.
    data.unpinned_.wait(lock_, [&data] { return data.pins_ == 0; });
    ++data.document_changes_;
    editing_ = true;
}

nlohmann::json& ShowData::Writing::edit_document() {
    if (!editing_) {
        // A document changed under a pin would be read torn: never go on.
        std::fputs("ShowData: the document edited without an edit hold\n", stderr);
        std::abort();
    }
    return data().document_;
}

ItemUuidIndex& ShowData::Writing::edit_uuids() {
    if (!editing_) {
        std::fputs("ShowData: the uuid index edited without an edit hold\n", stderr);
        std::abort();
    }
    return data().uuids_;
}

ShowData::OperatorReset ShowData::Writing::reset_operator() {
    OperatorState& operator_state = data().operator_;
    OperatorReset before{!operator_state.arm().empty(), !operator_state.selection().empty()};
    operator_state.disarm();
    operator_state.clear_selection();
    // The counter itself stays: after starts 1 to 3 and a reset the next start is 4, so an old
    // number does not come back.
    data().start_numbers_.clear();
    return before;
}

void ShowData::Writing::hand_over() {
    editing_ = false;
    // release() gives up the mutex still locked, so the call below unlocks it just once; the
    // deferred lock then lets lock() take it again.
    StateMutex* mutex = lock_.release();
    mutex->unlock_and_hand_over();
    lock_ = std::unique_lock<StateMutex>(*mutex, std::defer_lock);
}

}  // namespace tavrosen::core
