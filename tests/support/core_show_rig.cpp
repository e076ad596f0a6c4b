/*
 * Plays a show in simulated time and keeps what it sounded like and what it reported. A rig hands
 * its ShowControl to take_over, loads a document, calls begin() and then moves on with run_for,
 * which advances the audio and ticks the sequencer from the test's own thread. Teardown runs the
 * other way: the clock is let go, the rig's show parts are destroyed, and the base destructor
 * stops the engine last.
 */
#include "support/core_show_rig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/engine/playback_item.h"
#include "core/document/json_read.h"
#include "support/common_wait.h"
#include "support/core_show_media.h"

namespace tavrosen::test {

using nlohmann::json;

ShowStage::ShowStage(const std::string& devices) : engine(devices, {}, NullClock::Simulated) {
    recorder_ = std::make_unique<CaptureRecorder>(engine, "Main Out");
    engine->set_limiter_enabled(false);
    engine->start();
}

ShowStage::~ShowStage() { engine->stop(); }

// The callbacks capture this stage, so the control must not outlive it. Both rigs own their
// control, which is therefore destroyed before the base's mutex and event lists.
void ShowStage::take_over(core::ShowControl& control) {
    show = &control;
    // With its own thread stopped, the sequencer is ticked by run_for alone.
    control.stop_sequencer();
    control.set_ui_state_broadcaster([this](const json& event) {
        std::lock_guard lock(mutex_);
        ui_events_.push_back(event);
    });
    control.set_next_item_broadcaster([this](const std::string& uuid) {
        std::lock_guard lock(mutex_);
        arm_events_.push_back(uuid);
    });
}

bool ShowStage::begin() {
    // Until the watchdog has seen the device run, its ring may still be reset.
    const auto main = engine->master_destination(0);
    if (!main || !engine.wait_state(main->device, "running")) return false;
    return recorder_->begin();
}

// Goes from one grid point to the next and ticks at each. The grid counts from the start of the
// recording, not from this call, so splitting a run into several calls keeps the same grid. At
// 48000 Hz a tick is 2400 frames: a run of 0.12 s from frame 0 aims at 2400, 4800 and 5760, and
// ticks after the first two.
bool ShowStage::run_for(double seconds) {
    const double rate = recorder_->rate();
    const auto tick = static_cast<std::uint64_t>(std::llround(kSequencerTickSec * rate));
    const std::uint64_t target = recorder_->frames() + static_cast<std::uint64_t>(std::llround(seconds * rate));
    // The position is read again each round because a block can carry it past the point asked for.
    for (std::uint64_t at = recorder_->frames(); at < target; at = recorder_->frames()) {
        // The clock holds at the first block at or after the point asked for.
        const std::uint64_t next_tick = (at / tick + 1) * tick;
        const std::uint64_t stop = std::min(next_tick, target);
        if (!recorder_->run_for(static_cast<double>(stop - at) / rate)) return false;
        // False when the target came before the grid point; a later call then reaches that point
        // and ticks.
        if (recorder_->frames() >= next_tick) show->tick_sequencer();
    }
    return true;
}

std::optional<double> ShowStage::onset(double hz, double from) const {
    return envelope(hz, 0.001).onset(kToneLevel, from);
}

std::optional<double> ShowStage::silent_from(double hz, double from) const {
    // The threshold is 0.5 / 50 = 0.01, or -40 dBFS.
    return envelope(hz, 0.001).first_at_or_below(kToneLevel / 50.0, from);
}

std::string ShowStage::tone(double hz, double seconds) {
    // The lookup inserts an empty path for a new pair, which marks the file as still to be made.
    // The map has no lock, unlike the event lists.
    auto& path = tones_[{hz, seconds}];
    if (path.empty())
        path = make_wav(dir.path(), fmt::format("tone-{:.0f}-{:.3f}.wav", hz, seconds), seconds, 1, hz).string();
    return path;
}

std::vector<json> ShowStage::ui_events() const {
    std::lock_guard lock(mutex_);
    return ui_events_;
}

std::vector<std::string> ShowStage::arm_events() const {
    std::lock_guard lock(mutex_);
    return arm_events_;
}

std::size_t ShowStage::events_with_code(const std::string& code) const {
    std::size_t n = 0;
    // Works on a copy, so callbacks can go on adding events during the count. An event without a
    // "code" counts as having an empty one.
    for (const json& event : ui_events())
        if (core::json_get_or(event, "code", "") == code) ++n;
    return n;
}

// An unbound item and one whose cue the engine no longer has both read as Stopped, so this alone
// does not prove that a cue exists.
audio::TransportState ShowStage::transport(const std::string& item_uuid) const {
    const auto cue = item_to_cue_id(item_uuid);
    const auto item = cue ? engine->find_cue(*cue) : nullptr;
    return item ? item->transport_state() : audio::TransportState::Stopped;
}

double ShowStage::position(const std::string& item_uuid) const {
    const auto cue = item_to_cue_id(item_uuid);
    const auto item = cue ? engine->find_cue(*cue) : nullptr;
    // Here -1.0 tells a missing cue from one that stands at 0.
    return item ? item->stats().position_seconds : -1.0;
}

// ---------------------------------------------------------------------------
// ShowControl alone

ShowControlRig::ShowControlRig(const std::string& devices)
    : ShowStage(devices), lone(*engine.engine), data(lone.data), document(lone.document), preview(lone.preview) {
    take_over(lone.control);
}

// The member lone is destroyed after this body, so the clock already runs by then.
ShowControlRig::~ShowControlRig() { run_free(); }

bool ShowControlRig::load(json document) {
    const bool loaded = lone.load(std::move(document));
    // The document's audio settings switched it on again.
    engine->set_limiter_enabled(false);
    return loaded;
}

// ---------------------------------------------------------------------------
// The whole project

ShowRig::ShowRig(const std::string& devices) : ShowStage(devices) {
    state = std::make_unique<core::ProjectState>(*engine.engine);
    probe = std::make_unique<DocumentProbe>(state->document());
    take_over(state->show_control());
}

ShowRig::~ShowRig() {
    run_free();
    // The project uses the engine, so it must go before the base destructor stops it.
    state.reset();
}

namespace {

std::vector<std::string> audio_uuids(const json& document) {
    std::vector<std::string> audio;
    core::ProjectState::for_each_item(document, [&](const json& item, const std::string&) {
        if (core::json_get_or(item, "type", "") == "audio") audio.push_back(core::json_get_or(item, "uuid", ""));
    });
    return audio;
}

}  // namespace

bool ShowRig::load(json document) {
    // The uuids are read first because the next line moves the document away.
    const std::vector<std::string> audio = audio_uuids(document);
    probe->adopt_document(std::move(document));
    return settle_load(audio);
}

bool ShowRig::open(json document) {
    const std::vector<std::string> audio = audio_uuids(document);
    // A refused document returns at once, with no wait for items that will not come.
    if (!state->load_from_json(document)) return false;
    return settle_load(audio);
}

// Joining the mirror comes first: the limiter switched off any earlier could be switched on again
// by the settings it applies. Readiness is then polled for every uuid, and a show without audio
// items passes at once.
bool ShowRig::settle_load(const std::vector<std::string>& audio) {
    state->document().join_background_mirror();
    // The document's audio settings switched it on again.
    engine->set_limiter_enabled(false);
    return wait_until([&] {
        for (const std::string& uuid : audio)
            if (!state->item_ready_to_play(uuid)) return false;
        return true;
    });
}

}  // namespace tavrosen::test
