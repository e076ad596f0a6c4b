// Construction of the parts and the document's host.
#include "core/project_state.h"

#include <utility>

#include "core/document/client_document.h"
#include "core/document/load_gate.h"

namespace tavrosen::core {

using nlohmann::json;

// The records an item's media change takes out of the show.
struct ProjectDocument::Host::TakenRecords {
    // Kept whole between take_item_records and release_records, so the document side can hold them
    // without seeing their type.
    std::vector<SequencedItem> records;
};

// Forwards only, through a reference to the state that owns it. The document gets this host while
// preview_, show_control_ and loader_ are not built yet, so ProjectDocument's constructor must not
// call it; host_ is declared before document_ and so outlives it.
class ProjectState::DocumentHost final : public ProjectDocument::Host {
public:
    explicit DocumentHost(ProjectState& state) : state_(state) {}

    void queue_load(LoadRequest request) override { state_.loader_.queue(std::move(request)); }
    bool load_pending(const std::string& item_uuid) const override { return state_.loader_.pending(item_uuid); }
    std::size_t pending_loads() const override { return state_.loader_.pending_items(); }
    bool drop_loads_and_wait(std::chrono::steady_clock::time_point deadline) override {
        return state_.loader_.drop_queue_and_wait(deadline);
    }

    audio::CueId take_preview_cue() override { return state_.preview_.take_cue(); }
    void preview_device_changed() override { state_.preview_.device_changed(); }
    std::string preview_item_uuid() const override { return state_.preview_.item_uuid(); }
    std::uint64_t preview_changes() const override { return state_.preview_.changes(); }

    void clear_show() override { state_.show_control_.clear_show(); }
    void drop_item_playback(const std::string& item_uuid) override {
        state_.show_control_.drop_item_playback(item_uuid);
    }
    void cancel_group_runs_for_item(const std::string& item_uuid) override {
        state_.show_control_.cancel_group_runs_for_item(item_uuid, {});
    }
    void disarm_if_gone() override { state_.show_control_.disarm_if_gone(); }
    std::shared_ptr<TakenRecords> take_item_records(const std::string& item_uuid) override {
        return std::make_shared<TakenRecords>(TakenRecords{state_.show_control_.take_item_records(item_uuid)});
    }
    void release_records(const std::shared_ptr<TakenRecords>& taken) override {
        // A null pointer is accepted and releases nothing.
        if (taken) state_.show_control_.release_records(taken->records);
    }
    void item_edited(const std::string& item_uuid, const json& item, const ItemEdit& edit) override {
        state_.show_control_.item_edited(item_uuid, item, edit);
    }
    void announce_fresh_operator_state(const ShowData::OperatorReset& before) override {
        state_.show_control_.announce_fresh_operator_state(before);
    }
    void arm_first_item_on_open() override { state_.show_control_.arm_first_item_on_open(); }

private:
    ProjectState& state_;
};

ProjectState::ProjectState(audio::AudioEngine& engine)
    : engine_(engine), host_(std::make_unique<DocumentHost>(*this)), document_(engine, data_, *host_) {
    // A build without test hooks says once, at start, that it ignores the gate.
    (void)load_gate::gate_path();
    // All members are built by now, so the sequencer thread may use them from its first tick.
    show_control_.start_sequencer();
    try {
        // Runs later on the loader's thread and captures this, so the loader has to stop before
        // the document goes.
        loader_.start([this](const LoadRequest& request) { document_.run_load_request(request); });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the sequencer thread started above
        // is joined here before the members go.
        stop_sequencer();
        throw;
    }
}

// Threads end before what they use is cleared: no tick, load or mirror pass runs any more when the
// diagnostic cues are dropped. The preview goes last, as its release expects that nothing starts
// any more.
ProjectState::~ProjectState() {
    stop_sequencer();
    loader_.stop();
    document_.join_background_mirror();
    document_.clear_diagnostic_cues();
    preview_.release();
}

void ProjectState::stop_sequencer() { show_control_.stop_sequencer(); }

void ProjectState::tick_sequencer() { show_control_.tick_sequencer(); }

// Without core:: the name would find this member and call itself without end.
json ProjectState::default_empty_document() { return core::default_empty_document(); }

// The Preview starts under its own lock and reads the item from the
// document under the state mutex.
bool ProjectState::start_preview(const std::string& item_uuid) {
    // The item is looked up when start calls back, not before. The lambda refers to the caller's
    // item_uuid, so it is good only while this call runs.
    return preview_.start(item_uuid, [&] { return document_.preview_source(item_uuid); });
}

}  // namespace tavrosen::core
