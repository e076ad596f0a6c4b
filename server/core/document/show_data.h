#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/document/cue_model.h"
#include "core/document/document_repair.h"
#include "core/document/item_uuid_index.h"
#include "core/document/load_records.h"
#include "core/document/operator_state.h"
#include "core/ranked_mutex.h"

namespace tavrosen::core {

// Item uuid -> its engine cue; at most one cue per item.
using ItemBindings = std::unordered_map<std::string, audio::CueId>;

// The live show's data, which the document part (ProjectDocument) and the
// show's verbs (ShowControl) both reach, with the two locks that guard it,
// owned here as a shared state owns its mutex: the transport lock
// (recursive; every verb of the show holds it, and every change of the
// document that ends what plays) and, beneath it, the state mutex, which
// guards every field. Their place in the order is core/ranked_mutex.h's.
//
// What it holds, and which part writes it:
//   the live client document, its uuid index, its pins and change count,
//     and the project it belongs to (file, media root, name, generation,
//     the last repair)                                 ProjectDocument
//   the server cue model and the item-to-cue bindings  ProjectDocument
//   the load failures and the load progress's epoch    ProjectDocument
//   the operator state and the start numbers           ShowControl, and
//     ProjectDocument clears them for a new show (reset_operator)
// The parts' headers say the same of themselves.
//
// Every field is reached through a hold:
//   Reading      a shared hold, for reads: it waits for no other reader.
//   Writing      an exclusive hold (write()): every field but the document
//                and its index. A save or a mirror reading the document
//                pinned never holds it back.
//   edit()       a Writing that first waits until no pin is held and counts
//                a change of the document: the document and its index too.
//   read_pinned  the document read with the state mutex free: edits wait
//                for the pin to go, readers read along.
// What a hold returns is valid for as long as the hold is held.
class ShowData {
public:
    // The project the document belongs to.
    struct Project {
        std::filesystem::path file;  // the project file; empty when none
        // The project file holds a server cue model or a legacy document,
        // which a save of the client document must not overwrite.
        bool file_foreign = false;
        std::filesystem::path media_root;
        std::string name = "Untitled";
        // Raised by every adoption of a document and by a close; stale
        // background work compares it.
        std::uint64_t generation = 0;
        project_file::DocumentRepair last_repair;
    };

    // The server cue model: every cue the project loaded (the loader's, the
    // mirrors' and the engine-cue operations'), with the model's mixers and
    // routes.
    struct CueModel {
        CueMetaMap cues;
        MixerChannelMetaMap mixer_channels;
        std::vector<RouteSendV2> item_routes;
        std::vector<MixerToMasterV2> mixer_routes;
        std::vector<MasterAssignment> master_assignments;
        // Diagnostic cue id text -> the file to delete with it (may be empty).
        std::unordered_map<std::string, std::filesystem::path> diagnostic_cues;
    };

    // The loads' records: why an item has no cue (at most one per uuid),
    // and the epoch of the load progress, raised whenever a pass or a close
    // takes the progress counters over.
    struct Loads {
        LoadFailureMap failures;
        std::uint64_t progress_epoch = 0;
    };

    // The number of each item's latest start: one counter for all items.
    class StartNumbers {
    public:
        std::optional<std::uint64_t> of(const std::string& item_uuid) const;
        const std::unordered_map<std::string, std::uint64_t>& all() const { return numbers_; }
        // The item starts: it takes the next number.
        void count_start(const std::string& item_uuid) { numbers_[item_uuid] = ++counter_; }
        void clear() { numbers_.clear(); }

    private:
        std::unordered_map<std::string, std::uint64_t> numbers_;
        std::uint64_t counter_ = 0;
    };

    // What a new show's clear operator state replaced.
    struct OperatorReset {
        bool was_armed = false;
        bool was_selected = false;
    };

    // Read access to every field, through a hold.
    class View {
    public:
        const nlohmann::json& document() const { return data_->document_; }
        const ItemUuidIndex& uuids() const { return data_->uuids_; }
        // An item of the document has the uuid (the index answers, no walk).
        bool item_exists(const std::string& item_uuid) const {
            return !item_uuid.empty() && data_->uuids_.contains(item_uuid);
        }
        // Raised by every edit hold, so that what is read of the document
        // alone can be kept until it moves.
        std::uint64_t document_changes() const { return data_->document_changes_; }
        const Project& project() const { return data_->project_; }
        const CueModel& cue_model() const { return data_->cue_model_; }
        const ItemBindings& bindings() const { return data_->bindings_; }
        const Loads& loads() const { return data_->loads_; }
        const OperatorState& operator_state() const { return data_->operator_; }
        // The armed item while it names an item of the document; an arm
        // whose item has gone counts as none.
        std::string armed_item() const {
            return data_->operator_.armed([this](const std::string& uuid) { return item_exists(uuid); });
        }
        const StartNumbers& start_numbers() const { return data_->start_numbers_; }

    protected:
        explicit View(const ShowData& data) : data_(&data) {}
        ~View() = default;
        View(const View&) = delete;
        View& operator=(const View&) = delete;

        const ShowData* data_;
    };

    class Reading : public View {
    public:
        explicit Reading(const ShowData& data) : View(data), hold_(data.state_) {}

    private:
        ReadingHold hold_;
    };

    class Writing : public View {
    public:
        // Exclusive; deferred leaves it to lock().
        explicit Writing(ShowData& data) : View(data), lock_(data.state_) {}
        Writing(ShowData& data, std::defer_lock_t) : View(data), lock_(data.state_, std::defer_lock) {}
        // What edit() makes.
        struct Edit {};
        Writing(ShowData& data, Edit);

        using View::bindings;
        using View::cue_model;
        using View::loads;
        using View::operator_state;
        using View::project;
        using View::start_numbers;
        Project& project() { return data().project_; }
        CueModel& cue_model() { return data().cue_model_; }
        ItemBindings& bindings() { return data().bindings_; }
        Loads& loads() { return data().loads_; }
        OperatorState& operator_state() { return data().operator_; }
        StartNumbers& start_numbers() { return data().start_numbers_; }
        // The document and its index, for a hold that edit() made and that
        // was not let go since.
        nlohmann::json& edit_document();
        ItemUuidIndex& edit_uuids();
        // A new show's clear operator state: no arm, no selection, no start
        // numbers; what was set before.
        OperatorReset reset_operator();

        // Entered and left with the hold: runs read on the document pinned,
        // with the state mutex released meanwhile; edits wait, readers read
        // along, and no edit falls between the read and the return.
        template <typename Read>
        void read_pinned(Read&& read);

        // A hold let go is no edit hold when it is taken again.
        void lock() { lock_.lock(); }
        void unlock() {
            editing_ = false;
            lock_.unlock();
        }
        bool owns_lock() const { return lock_.owns_lock(); }
        // Lets go between two holds of a long run of work, a waiter first
        // (StateMutex::unlock_and_hand_over); lock() takes it again.
        void hand_over();

    private:
        ShowData& data() { return const_cast<ShowData&>(*data_); }

        std::unique_lock<StateMutex> lock_;
        bool editing_ = false;
    };

    // An empty project: the default client document, the media folder
    // "media" of the working directory.
    ShowData();
    ShowData(const ShowData&) = delete;
    ShowData& operator=(const ShowData&) = delete;

    Reading read() const { return Reading(*this); }
    Writing write() { return Writing(*this); }
    // An exclusive hold once no pin is held, counted as a change of the
    // document: what every edit of it takes.
    Writing edit() { return Writing(*this, Writing::Edit{}); }
    // Runs read on the document pinned, with no hold: edits wait for the
    // pin to go, readers read along.
    template <typename Read>
    void read_pinned(Read&& read) {
        Writing hold(*this);
        hold.read_pinned(std::forward<Read>(read));
    }

    // Held by every verb of the show and by the document's changes that end
    // what plays.
    TransportMutex& transport() { return transport_; }
    // The state mutex's count of the changes its exclusive holds made (see
    // StateMutex): a view built at a count is current while it stands.
    std::uint64_t changes() const { return state_.changes(); }
    // How many holds of the state mutex were taken so far: what shows that
    // a read took none.
    std::uint64_t holds() const { return state_.holds(); }
    // Counts what the calling thread's run has changed so far, before anyone
    // outside hears of it.
    void count_run_changes() { state_.count_run_changes(); }

private:
    mutable StateMutex state_;
    TransportMutex transport_{state_};

    // --- State mutex, down to the end ---

    nlohmann::json document_;
    ItemUuidIndex uuids_;
    // Saves and mirrors reading document_ without the state mutex, and their end.
    std::uint32_t pins_ = 0;
    std::condition_variable_any unpinned_;
    std::uint64_t document_changes_ = 0;
    Project project_;
    CueModel cue_model_;
    ItemBindings bindings_;
    Loads loads_;
    OperatorState operator_;
    StartNumbers start_numbers_;
};

template <typename Read>
void ShowData::Writing::read_pinned(Read&& read) {
    ShowData& shared = data();
    ++shared.pins_;
    unlock();
    struct Unpin {
        Writing& hold;
        ~Unpin() {
            hold.lock();
            if (--hold.data().pins_ == 0) hold.data().unpinned_.notify_all();
        }
    } unpin{*this};
    read(std::as_const(shared.document_));
}

}  // namespace tavrosen::core
