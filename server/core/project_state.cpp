// Construction of the parts and the document's host.
#include "core/project_state.h"

#include <utility>

#include "core/document/client_document.h"
#include "core/document/load_gate.h"

namespace tavrosen::core {

using nlohmann::json;

// The records an item's media change takes out of the show.
struct ProjectDocument::Host::TakenRecords {
    std::vector<SequencedItem> records;
};

class ProjectState::DocumentHost final : public ProjectDocument::Host {
public:
    explicit DocumentHost(ProjectState& state) : state_(state) {}

    TransportMutex& transport() override { return state_.show_control_.transport(); }
    void queue_load(LoadRequest request) override { state_.loader_.queue(std::move(request)); }
    bool load_pending(const std::string& item_uuid) const override { return state_.loader_.pending(item_uuid); }
    std::size_t pending_loads() const override { return state_.loader_.pending_items(); }
    bool drop_loads_and_wait(std::chrono::steady_clock::time_point deadline) override {
        return state_.loader_.drop_queue_and_wait(deadline);
    }
    const LoadFailureMap& load_failures_locked() const override { return state_.loader_.failures_locked(); }
    void record_load_failure_locked(const std::string& item_uuid, AudioLoadFailure failure) override {
        state_.loader_.record_failure_locked(item_uuid, std::move(failure));
    }
    void clear_load_failure_locked(const std::string& item_uuid) override {
        state_.loader_.clear_failure_locked(item_uuid);
    }
    void keep_load_failures_locked(const std::function<bool(const std::string&)>& keep) override {
        state_.loader_.keep_failures_locked(keep);
    }
    LoadFailureMap replace_load_failures_locked(LoadFailureMap failures) override {
        return state_.loader_.replace_failures_locked(std::move(failures));
    }

    audio::CueId take_preview_cue() override { return state_.preview_.take_cue(); }
    void preview_device_changed() override { state_.preview_.device_changed(); }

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
        if (taken) state_.show_control_.release_records(taken->records);
    }
    void item_edited(const std::string& item_uuid, const json& item, const audio::CueId& cue_id, double cue_duration,
                     bool loop_changed, bool end_patched) override {
        state_.show_control_.item_edited(item_uuid, item, cue_id, cue_duration, loop_changed, end_patched);
    }
    OperatorReset reset_operator_locked() override {
        const ShowControl::OperatorReset before = state_.show_control_.reset_operator_locked();
        return OperatorReset{before.was_armed, before.was_selected};
    }
    void announce_fresh_operator_state(const OperatorReset& before) override {
        state_.show_control_.announce_fresh_operator_state(
            ShowControl::OperatorReset{before.was_armed, before.was_selected});
    }
    void arm_first_item_on_open() override { state_.show_control_.arm_first_item_on_open(); }

    OperatorView operator_view_locked() const override {
        const ShowControl& show = state_.show_control_;
        const OperatorState& operator_state = show.operator_state_locked();
        return OperatorView{show.armed_item_locked(), operator_state.selection(), operator_state.show_mode(),
                            operator_state.locale()};
    }
    std::string preview_item_uuid() const override { return state_.preview_.item_uuid(); }
    std::uint64_t preview_changes() const override { return state_.preview_.changes(); }
    std::optional<std::uint64_t> item_trigger_seq_locked(const std::string& item_uuid) const override {
        return state_.show_control_.item_trigger_seq_locked(item_uuid);
    }

private:
    ProjectState& state_;
};

ProjectState::ProjectState(audio::AudioEngine& engine)
    : engine_(engine), host_(std::make_unique<DocumentHost>(*this)), document_(engine, *host_) {
    // A build without test hooks says once, at start, that it ignores the gate.
    (void)load_gate::gate_path();
    show_control_.start_sequencer();
    try {
        loader_.start([this](const LoadRequest& request) { document_.run_load_request(request); });
    } catch (...) {
        stop_sequencer();
        throw;
    }
}

ProjectState::~ProjectState() {
    stop_sequencer();
    loader_.stop();
    document_.join_background_mirror();
    document_.clear_diagnostic_cues();
    preview_.release();
}

void ProjectState::stop_sequencer() { show_control_.stop_sequencer(); }

void ProjectState::tick_sequencer() { show_control_.tick_sequencer(); }

json ProjectState::default_empty_document() { return core::default_empty_document(); }

// The Preview starts under its own lock and reads the item from the
// document under the state mutex.
bool ProjectState::start_preview(const std::string& item_uuid) {
    return preview_.start(item_uuid, [&] { return document_.preview_source(item_uuid); });
}

}  // namespace tavrosen::core
