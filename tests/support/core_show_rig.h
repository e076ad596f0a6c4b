#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/audio_engine_null.h"
#include "support/audio_envelope.h"
#include "support/common_temp_dir.h"
#include "support/core_document_probe.h"
#include "support/core_show_control_fake.h"

namespace tavrosen::test {

// A show on the real engine over simulated null devices (the first one the
// default): mono tone files of exact lengths, each item at its own frequency
// with amplitude kToneLevel on "Main Out"; the capture of "Main Out" is
// recorded from begin() on, with the simulated clock held between the
// test's steps. The limiter is off, so tones that sound together add up
// unchanged. The UI-state and next-item callbacks are recorded. The
// sequencer runs on the simulated clock: its thread is stopped, and run_for
// ticks it at every 50 ms of recorded audio, with the clock held, so every
// window fires at a known block whatever the machine's load. What drives
// the show is the rig's: ShowControlRig (ShowControl alone) or ShowRig (the
// whole project).
class ShowStage {
public:
    static constexpr double kToneLevel = 0.5;
    static constexpr double kSequencerTickSec = 0.05;

    ShowStage(const ShowStage&) = delete;
    ShowStage& operator=(const ShowStage&) = delete;

    // A mono tone file of that frequency and length (made once per pair).
    std::string tone(double hz, double seconds);

    // Once "Main Out" runs, holds the clock and starts recording; then each
    // run_for plays on. Keep holds short: a device that does not call back
    // for a second of real time counts as stalled.
    bool begin();
    // Plays on for seconds, ticking the sequencer on its grid on the way.
    bool run_for(double seconds);
    double now() const { return recorder_->now(); }
    ToneEnvelope envelope(double hz, double hop_sec = 0.010) const { return recorder_->envelope(hz, 0.010, hop_sec); }
    // Where the tone first reaches half of full level at or after from, and
    // where it first falls to a fiftieth of it, in 1 ms steps.
    std::optional<double> onset(double hz, double from = 0.0) const;
    std::optional<double> silent_from(double hz, double from) const;

    // What the callbacks received, in order.
    std::vector<nlohmann::json> ui_events() const;
    std::vector<std::string> arm_events() const;
    // The UI-state events whose "code" is this text.
    std::size_t events_with_code(const std::string& code) const;

    virtual std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const = 0;
    audio::TransportState transport(const std::string& item_uuid) const;
    double position(const std::string& item_uuid) const;

    TempDir dir;
    NullEngine engine;
    std::unique_ptr<CaptureRecorder> recorder_;
    // The show's verbs, which the show tests drive directly.
    core::ShowControl* show = nullptr;

protected:
    explicit ShowStage(const std::string& devices);
    // The engine stops here, after the rig's parts are gone.
    virtual ~ShowStage();
    // The sequencer's thread stopped and the callbacks recorded.
    void take_over(core::ShowControl& control);
    // The clock must run for the engine to close its streams: first in the
    // rig's destructor.
    void run_free() { recorder_->run_free(); }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> ui_events_;
    std::vector<std::string> arm_events_;
    std::map<std::pair<double, double>, std::string> tones_;
};

// ShowControl on its own (LoneShow): the show's data, a fake of the document
// part and a preview. load() loads the cues as the document's background
// mirror would.
class ShowControlRig : public ShowStage {
public:
    explicit ShowControlRig(const std::string& devices = "Main Out,default");
    ~ShowControlRig() override;

    // Adopts the document; every audio item in it can play once it returns
    // true. Call before begin().
    bool load(nlohmann::json document);
    void edit_document(const std::function<void(nlohmann::json&)>& edit) { lone.edit_document(edit); }
    std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const override {
        return lone.item_to_cue_id(item_uuid);
    }

    LoneShow lone;
    core::ShowData& data;
    FakeShowDocument& document;
    core::Preview& preview;
};

// The whole project (ProjectState), the document loaded through its
// background mirror: what a change of the document does to the show.
class ShowRig : public ShowStage {
public:
    explicit ShowRig(const std::string& devices = "Main Out,default");
    ~ShowRig() override;

    // Adopts the document and waits until every audio item in it can play.
    // The clock runs free meanwhile; call before begin().
    bool load(nlohmann::json document);
    // The same through load_from_json, as a client's load of a show does:
    // what the open show played, armed and loaded goes, and the new show's
    // first item may be armed.
    bool open(nlohmann::json document);
    std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const override {
        return state->item_to_cue_id(item_uuid);
    }

    std::unique_ptr<core::ProjectState> state;
    std::unique_ptr<DocumentProbe> probe;

private:
    bool settle_load(const std::vector<std::string>& audio);
};

}  // namespace tavrosen::test
