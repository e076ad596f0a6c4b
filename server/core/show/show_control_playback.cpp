// Playing an item, GO, triggers, groups and their runs. Every operation here
// holds the recursive transport lock for its whole run (starts call each
// other through start behaviours and groups) and takes the state mutex and
// the sequencer lock one at a time beneath it; cues are driven with neither
// held.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/client_document.h"
#include "core/document/item_place.h"
#include "core/document/item_walk.h"
#include "core/show/item_playback.h"
#include "core/document/json_read.h"
#include "core/operator_events.h"
#include "core/show/play_guards.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// At most this many play_item calls nest on one thread (start behaviours
// starting each other).
constexpr std::size_t kMaxStartChain = 32;
constexpr double kPrerollSec = 2.0;

// Cues started by the play-all dispatches running on this thread. Children
// of one "play-all" group are meant to sound together, so they neither stop
// nor duck each other; everything else is stopped or ducked as usual.
thread_local std::vector<audio::CueId> t_play_all_cues;
thread_local int t_play_all_depth = 0;

// A crash resume of a paused item starts its cue paused: paused in the same
// breath as it is started, before the render thread can play a block of it.
// Only that item: what its start starts in turn plays as usual.
thread_local const std::string* t_start_paused = nullptr;

// See ShowControl::FileWaitScope.
thread_local int t_file_wait_depth = 0;
thread_local std::string t_start_failure;

void note_start_failure(audio::Result result) {
    t_start_failure = std::string("item media could not be opened: ") + audio::result_description(result);
}

class PlayAllScope {
public:
    PlayAllScope() { ++t_play_all_depth; }
    ~PlayAllScope() {
        if (--t_play_all_depth == 0) t_play_all_cues.clear();
    }
    PlayAllScope(const PlayAllScope&) = delete;
    PlayAllScope& operator=(const PlayAllScope&) = delete;
};

bool started_alongside(const audio::CueId& cue) {
    return std::find(t_play_all_cues.begin(), t_play_all_cues.end(), cue) != t_play_all_cues.end();
}

// Where a start begins: within the in point and the end (the out point when
// it lies after the in point, else the cue's duration).
double start_position(double requested, const ItemPlayback& p, double duration_sec) {
    if (!std::isfinite(requested) || requested < 0.0) return p.in_point;
    double end = p.out_point > p.in_point ? p.out_point : duration_sec;
    end = std::max(end, p.in_point);
    return requested < p.in_point ? p.in_point : std::min(requested, end);
}

// What a trigger needs of its item.
struct TriggerTarget {
    std::string type;
    std::string start_action;
    std::vector<std::string> children;  // direct, in array order
    std::vector<std::string> members;   // everything below, depth first
    std::vector<std::string> starters;  // for "play-all"
    ItemBehaviour end;
};

TriggerTarget read_trigger_target(const json& item) {
    TriggerTarget t;
    t.type = keyed_string(item, "type");
    if (t.type != "group") return t;
    t.start_action = group_start_action(item);
    t.children = group_child_uuids(item);
    t.members = group_member_uuids(item);
    if (auto behaviour = item.find("endBehavior"); behaviour != item.end() && behaviour->is_object()) {
        t.end.action = behaviour->contains("action") ? keyed_string(*behaviour, "action") : std::string("nothing");
        t.end.target_uuid = keyed_string(*behaviour, "targetUuid");
        if (auto index = behaviour->find("targetIndex"); index != behaviour->end())
            t.end.target_index = index_path_of(*index);
    }
    if (t.start_action == "play-all") t.starters = play_all_starters(item);
    return t;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// What a start reads of the document in one hold: the cue, the item's
// properties and the other cues. Nothing for an item without a cue.
struct StartReading {
    audio::CueId cue_id;
    ItemPlayback props;
    bool in_show = false;
    std::string play_next_target;
    std::vector<audio::CueId> others;
};

std::optional<StartReading> read_start(const ShowDocument& document, StateMutex& state_mutex,
                                       const std::string& uuid) {
    StartReading r;
    ReadingHold lock(state_mutex);
    auto binding = document.bindings_locked().find(uuid);
    if (binding == document.bindings_locked().end()) return std::nullopt;
    r.cue_id = binding->second;
    if (const ItemPlace place = find_item_place(document.document_locked(), uuid)) {
        r.props = read_item_playback(*place.item);
        r.in_show = place.in_show;
        if (r.props.start.action == "play-next" && place.in_show) r.play_next_target = follower_uuid(place);
    }
    r.others.reserve(document.cue_model_locked().size());
    for (const auto& [key, record] : document.cue_model_locked())
        if (key != r.cue_id.str()) r.others.emplace_back(key);
    return r;
}

// The sequencer's record of a start. played_on is the running record of a
// cue that plays on (its fired windows and actions carry over); earlier
// ducks, those of the running record when there is one, stay claimed.
SequencedItem start_record(const std::string& uuid, const audio::CueId& cue_id, std::uint64_t generation,
                           ItemPlayback& props, double duration_sec, std::vector<DuckedEntry> ducked,
                           const SequencedItem* played_on, const std::vector<DuckedEntry>* earlier_ducks) {
    const bool loop = props.end.action == "loop";
    const bool start_next = props.start_next_enabled && props.start_next_time > 0.0 && !loop;
    SequencedItem record;
    record.item_uuid = uuid;
    record.cue_id = cue_id;
    record.generation = generation;
    record.cross_fade_sec = (loop || start_next) ? 0.0 : props.cross_fade;
    record.stop_fade_sec = loop ? 0.0 : props.stop_fade;
    record.end_sec = loop ? 0.0 : (props.out_point > 0.0 ? props.out_point : duration_sec);
    record.start_next_sec = start_next ? props.start_next_time : 0.0;
    record.start_next_fade_out_sec = (start_next && props.start_next_fade_out) ? props.fade_out : 0.0;
    record.end_action = props.end.action;
    record.end_target_uuid = props.end.target_uuid;
    record.end_target_index.assign(props.end.target_index.begin(), props.end.target_index.end());
    record.ducked_cues = std::move(ducked);
    record.duck_fade_out_sec = props.duck_fade_out;
    record.custom_actions = std::move(props.custom_actions);
    if (earlier_ducks) {
        for (const DuckedEntry& entry : *earlier_ducks) {
            const bool listed = std::any_of(record.ducked_cues.begin(), record.ducked_cues.end(),
                                            [&](const DuckedEntry& e) { return e.cue_id == entry.cue_id; });
            if (!listed) record.ducked_cues.push_back(entry);
        }
    }
    if (played_on) {
        const SequencedItem& running = *played_on;
        record.crossfade_fired = running.crossfade_fired;
        record.stopping = running.stopping;
        record.start_next_fired = running.start_next_fired;
        record.early_advance_fired = running.early_advance_fired;
        // A loop left by cue-to-continue goes on to its target.
        if (running.continue_pending) {
            record.continue_pending = true;
            record.continue_target_uuid = running.continue_target_uuid;
            record.cross_fade_sec = 0.0;
            record.stop_fade_sec = 0.0;
            record.end_sec = 0.0;
            record.start_next_sec = 0.0;
            record.start_next_fade_out_sec = 0.0;
        }
        // An action the item still has where it was counts as fired.
        const std::size_t n = std::min(record.custom_actions.size(), running.custom_actions.size());
        for (std::size_t i = 0; i < n; ++i) {
            const ScheduledCustomAction& before = running.custom_actions[i];
            ScheduledCustomAction& now = record.custom_actions[i];
            if (before.time_point_sec == now.time_point_sec && before.action == now.action) now.fired = before.fired;
        }
    }
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Playing an item

ShowControl::FileWaitScope::FileWaitScope() { ++t_file_wait_depth; }

ShowControl::FileWaitScope::~FileWaitScope() { --t_file_wait_depth; }

std::string ShowControl::take_start_failure() { return std::exchange(t_start_failure, std::string()); }

bool ShowControl::play_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                             double start_sec) {
    // Only the outermost start of a thread that may wait: beneath the
    // transport lock nothing waits for a file.
    const bool waits = t_file_wait_depth > 0 && !TransportMutex::held_here();
    audio::CueId prepared;
    if (waits) {
        t_start_failure.clear();
        if (!prepare_start(item_uuid, start_sec, prepared)) return false;
    }
    bool started = false;
    {
        std::lock_guard transport(transport_mutex_);
        if (!document_.item_ready_to_play(item_uuid)) return false;
        try {
            const std::vector<std::string>& chain = detail::start_chain();
            if (chain.size() >= kMaxStartChain || contains(chain, item_uuid)) {
                Logger::warn("START BEHAVIOUR cycle suppressed at item '{}'", item_uuid);
                return false;
            }
            detail::StartChainEntry entry(item_uuid);
            started = start_item(item_uuid, fade_in_sec, spared_cue, start_sec);
        } catch (const std::exception& e) {
            Logger::error("ProjectState::play_item('{}') failed: {}", item_uuid, e.what());
            return false;
        }
    }
    if (started && waits && !prepared.empty()) return confirm_start(prepared);
    return started;
}

bool ShowControl::prepare_start(const std::string& uuid, double start_sec, audio::CueId& cue_id) {
    // Whatever else stands in the way, the start itself finds and says.
    if (!document_.item_ready_to_play(uuid)) return true;
    std::optional<StartReading> reading;
    try {
        reading = read_start(document_, state_mutex_, uuid);
    } catch (const std::exception&) {
        return true;
    }
    if (!reading) return true;
    const auto cue = engine_.find_cue(reading->cue_id);
    if (!cue) return true;
    cue_id = reading->cue_id;
    if (cue->transport_state() != audio::TransportState::Stopped) return true;
    const ItemPlayback& props = reading->props;
    double duration_sec = 0.0;
    {
        ReadingHold lock(state_mutex_);
        if (auto record = document_.cue_model_locked().find(cue_id.str()); record != document_.cue_model_locked().end())
            duration_sec = record->second.duration_sec;
    }
    // As the start sets them (it finds them set, and its head read).
    cue->set_out_point_seconds(std::max(props.out_point, 0.0));
    cue->set_loop(props.end.action == "loop", props.in_point);
    if (cue->prime(kPrerollSec, start_position(start_sec, props, duration_sec))) return true;
    const audio::Result failure = cue->last_open_failure();
    if (failure == audio::Result::Success) return true;  // not loaded: the start refuses it
    note_start_failure(failure);
    Logger::warn("PLAY item '{}' refused: {}", uuid, t_start_failure);
    return false;
}

bool ShowControl::confirm_start(const audio::CueId& cue_id) {
    const auto cue = engine_.find_cue(cue_id);
    if (!cue) return true;
    if (t_start_failure.empty()) {
        const audio::Result outcome = cue->open_outcome();
        if (outcome == audio::Result::Success || outcome == audio::Result::Busy) return true;
        note_start_failure(outcome);
    }
    Logger::warn("PLAY cue '{}' stopped: {}", cue_id.str(), t_start_failure);
    stop_cue(cue_id);
    return false;
}

bool ShowControl::start_item(const std::string& uuid, double fade_in_sec, const audio::CueId& spared,
                              double start_sec) {
    // A mistyped property raises here, before anything has changed.
    std::optional<StartReading> reading = read_start(document_, state_mutex_, uuid);
    if (!reading) return false;
    const audio::CueId cue_id = reading->cue_id;
    ItemPlayback& props = reading->props;

    // A cue that still sounds is not started again, only played on: its
    // running record carries on under its generation, with the windows and
    // actions it has fired (a "play-item" action aimed at its own item must
    // not fire again every tick). Anything else is a new start under a new
    // generation, which makes every pending action of the old one stale.
    // The record stays out of the list until it is put back below, so the
    // scan sees nothing of it meanwhile.
    ShowSequencer::Start begun;
    {
        const auto cue = engine_.find_cue(cue_id);
        const bool sounding = cue && cue->transport_state() != audio::TransportState::Stopped;
        begun = show_.begin_start(uuid, cue_id, sounding);
    }
    std::uint64_t generation = begun.generation;
    const std::optional<SequencedItem>& running = begun.running;
    for (const SequencedItem& record : begun.previous) show_.release_ducks(record);

    std::vector<DuckedEntry> ducked = duck_or_stop_others(generation, props, reading->others, spared);
    route_started_cue(cue_id, props);

    double duration_sec = 0.0;
    {
        ReadingHold lock(state_mutex_);
        if (auto record = document_.cue_model_locked().find(cue_id.str()); record != document_.cue_model_locked().end()) duration_sec = record->second.duration_sec;
    }
    const bool started_over = play_started_cue(uuid, cue_id, props, running.has_value(), fade_in_sec,
                                               start_position(start_sec, props, duration_sec));

    {
        std::lock_guard lock(state_mutex_);
        item_trigger_seqs_[uuid] = ++trigger_seq_counter_;
    }

    if (running && started_over) {
        // It ended just now, so this start begins it again after all: a new
        // generation, and its duck claims move there with it.
        const std::uint64_t fresh = show_.renew_generation(uuid);
        show_.move_duck_claims(generation, fresh);
        generation = fresh;
    }
    show_.record(start_record(uuid, cue_id, generation, props, duration_sec, std::move(ducked),
                              started_over ? nullptr : &*running, running ? &running->ducked_cues : nullptr));

    use_up_arm(uuid, props.one_shot, reading->in_show);
    // What this start leads on to opens its file before it is due.
    refresh_decoder_hints();
    run_start_behaviour(uuid, cue_id, props.start, reading->play_next_target);
    return true;
}

std::vector<DuckedEntry> ShowControl::duck_or_stop_others(std::uint64_t generation, const ItemPlayback& props,
                                                          const std::vector<audio::CueId>& others,
                                                          const audio::CueId& spared) {
    // The other cues: ducked under this start, or stopped with its fade-out.
    std::vector<DuckedEntry> ducked;
    const auto passed_over = [&](const audio::CueId& other) {
        return (!spared.empty() && other == spared) || started_alongside(other);
    };
    if (props.duck_mode == "duck-others") {
        const float level = std::clamp(props.duck_level, 0.0f, 1.0f);
        for (const audio::CueId& other : others) {
            if (passed_over(other) || !engine_.find_cue(other)) continue;
            ducked.push_back(DuckedEntry{other});
            show_.claim_duck(generation, other, level, props.duck_fade_in, props.duck_fade_out);
        }
    } else if (props.duck_mode == "stop-all") {
        const std::int64_t fade_ms = whole_ms(props.fade_out);
        std::vector<audio::CueId> stopped;
        for (const audio::CueId& other : others) {
            if (passed_over(other)) continue;
            const auto cue = engine_.find_cue(other);
            if (!cue || cue->transport_state() == audio::TransportState::Stopped) continue;
            cue->stop(fade_ms);
            stopped.push_back(other);
        }
        // What this start stopped is no longer the sequencer's to follow.
        drop_playback_of_cues(stopped);
    }
    return ducked;
}

void ShowControl::route_started_cue(const audio::CueId& cue_id, const ItemPlayback& props) {
    // The item's own device, else the default output device, else the
    // engine's main mixer.
    if (!props.device_override.empty()) {
        const audio::MixerChannelId mixer =
            document_.ensure_keyed_device_routing(props.device_override, props.device_override, std::nullopt);
        if (!mixer.empty()) document_.route_cue_to_mixer(cue_id, mixer);
        else engine_.ensure_default_routing();
    } else {
        std::string device;
        {
            ReadingHold lock(state_mutex_);
            device = settings_string(document_.document_locked(), "defaultOutputDevice");
        }
        const audio::MixerChannelId mixer =
            device.empty() ? audio::MixerChannelId() : document_.ensure_keyed_device_routing(device, device, std::nullopt);
        if (!mixer.empty()) document_.route_cue_to_mixer(cue_id, mixer);
        else document_.route_cue_to_main_mixer(cue_id);
    }
    document_.apply_ltc_device_routing();  // routing a cue drops its timecode send
}

bool ShowControl::play_started_cue(const std::string& uuid, const audio::CueId& cue_id, const ItemPlayback& props,
                                   bool has_running_record, double fade_in_sec, double position_sec) {
    const bool loop = props.end.action == "loop";
    bool started_over = !has_running_record;
    const auto cue = engine_.find_cue(cue_id);
    if (!cue) {
        engine_.play(cue_id);  // logs that there is no such cue
        return started_over;
    }
    started_over = started_over || cue->transport_state() == audio::TransportState::Stopped;
    // A cue that plays on keeps its out point and loop: an edit has set
    // them already (or cue-to-continue released the loop), and setting
    // them again would cost it what it has read ahead.
    if (started_over) {
        cue->set_out_point_seconds(std::max(props.out_point, 0.0));
        cue->set_loop(loop, props.in_point);
    }
    show_.settle_held_ducks(&cue_id);
    // Under the transport lock: never waits for the file (a start that may
    // wait primed it before taking the lock).
    cue->prime(kPrerollSec, position_sec, audio::PlaybackItem::FileWait::Never);
    bool played = false;
    if (t_start_paused != nullptr && *t_start_paused == uuid) {
        if (fade_in_sec >= 0.0) played = cue->play_paused(whole_ms(fade_in_sec));
        else played = cue->play_paused();
    } else if (fade_in_sec >= 0.0) {
        played = cue->play(whole_ms(fade_in_sec));
    } else {
        played = cue->play();
    }
    if (!played && cue->last_open_failure() != audio::Result::Success) note_start_failure(cue->last_open_failure());
    if (t_play_all_depth > 0) t_play_all_cues.push_back(cue_id);
    return started_over;
}

void ShowControl::use_up_arm(const std::string& uuid, bool one_shot, bool in_show) {
    // A start of the armed item uses up its arm, whoever armed it and
    // however it was started: left armed, the next GO or its own end would
    // start it again. A show item starting makes an automatic arm pointing
    // elsewhere stale.
    std::string armed;
    bool manual = false;
    {
        ReadingHold lock(state_mutex_);
        armed = operator_.arm();
        manual = operator_.arm_is_manual();
    }
    if (armed == uuid) clear_next_item_if(armed, false);
    else if (!armed.empty() && !manual && !one_shot && in_show) clear_next_item_if(armed, true);
}

void ShowControl::run_start_behaviour(const std::string& uuid, const audio::CueId& cue_id,
                                      const ItemBehaviour& start, const std::string& play_next_target) {
    std::string target;
    if (start.action == "play-index") {
        if (!start.target_index.empty()) {
            ReadingHold lock(state_mutex_);
            target = document_.resolve_index_path_locked(start.target_index);
        }
    } else if (start.action == "play-next") {
        target = play_next_target;
    } else if (start.action == "play-item") {
        target = start.target_uuid;
    } else {
        return;
    }
    // The primary is spared, so a "stop-all" secondary leaves it playing.
    if (!sequence_step(uuid, target, -1.0, cue_id)) {
        Logger::warn("START BEHAVIOUR: secondary item '{}' was not ready; primary '{}' remains playing", target, uuid);
        report_sequence_target_invalid(events::kStartTargetUnavailable, uuid, target);
    }
}

void ShowControl::stop_cue(const audio::CueId& cue_id) {
    std::lock_guard transport(transport_mutex_);
    engine_.stop(cue_id);
    drop_playback_of_cues({cue_id});
}

template <typename Drive>
bool ShowControl::drive_cue(const audio::CueId& cue_id, Drive&& drive) {
    const auto cue = engine_.find_cue(cue_id);
    if (!cue) return false;
    drive(*cue);
    return true;
}

bool ShowControl::pause_cue(const audio::CueId& cue_id) {
    return drive_cue(cue_id, [](audio::PlaybackItem& cue) { cue.pause(); });
}

bool ShowControl::resume_cue(const audio::CueId& cue_id) {
    return drive_cue(cue_id, [](audio::PlaybackItem& cue) { cue.resume(); });
}

bool ShowControl::seek_cue(const audio::CueId& cue_id, double seconds) {
    return drive_cue(cue_id, [seconds](audio::PlaybackItem& cue) { cue.seek_seconds(seconds); });
}

bool ShowControl::play_cue(const audio::CueId& cue_id) {
    if (!engine_.find_cue(cue_id)) return false;
    engine_.play(cue_id);
    return true;
}

void ShowControl::drop_playback_of_cues(const std::vector<audio::CueId>& cue_ids) {
    if (cue_ids.empty()) return;
    const std::vector<SequencedItem> dropped = show_.drop_cues(cue_ids);
    for (const SequencedItem& record : dropped) show_.release_ducks(record);
}

void ShowControl::drop_item_playback(const std::string& item_uuid) {
    const std::vector<SequencedItem> dropped = show_.drop_item(item_uuid);
    for (const SequencedItem& record : dropped) show_.release_ducks(record);
}

std::optional<std::uint64_t> ShowControl::item_trigger_seq(const std::string& item_uuid) const {
    ReadingHold lock(state_mutex_);
    return item_trigger_seq_locked(item_uuid);
}

std::optional<std::uint64_t> ShowControl::item_trigger_seq_locked(const std::string& item_uuid) const {
    auto it = item_trigger_seqs_.find(item_uuid);
    if (it == item_trigger_seqs_.end()) return std::nullopt;
    return it->second;
}

void ShowControl::report_sequence_target_invalid(std::string_view message, const std::string& item_uuid,
                                                  const std::string& target_uuid) {
    notify_ui_state(events::sequence_target_invalid(message, item_uuid, target_uuid));
}

// ---------------------------------------------------------------------------
// GO and triggers

std::string ShowControl::go() {
    // One run from the arm to its clearing: the views copy the project once
    // for the whole GO, not between its holds.
    std::lock_guard transport(transport_mutex_);
    std::string armed;
    std::vector<std::pair<std::string, audio::CueId>> bound;
    std::unordered_map<std::string, std::uint64_t> seqs;
    {
        ReadingHold lock(state_mutex_);
        armed = armed_item_locked();
        if (armed.empty()) {
            bound.assign(document_.bindings_locked().begin(), document_.bindings_locked().end());
            seqs = item_trigger_seqs_;
        }
    }
    std::string target = armed;
    if (target.empty()) {
        std::vector<std::pair<std::uint64_t, std::string>> on_air;
        for (const auto& [uuid, cue_id] : bound) {
            const auto cue = engine_.find_cue(cue_id);
            if (!cue || !core::on_air(cue->transport_state())) continue;
            auto seq = seqs.find(uuid);
            on_air.emplace_back(seq != seqs.end() ? seq->second : 0, uuid);
        }
        if (on_air.empty()) return {};
        // As the state summary announces "next".
        ReadingHold lock(state_mutex_);
        target = follower_of_items_on_air_locked(std::move(on_air));
    }
    if (target.empty()) return {};
    if (!trigger_item_keeping_runs(target, -1.0, {}, false, {})) return {};
    // Compare-and-clear: an arm set meanwhile by someone else survives.
    if (!armed.empty()) clear_next_item_if(armed, false);
    return target;
}

bool ShowControl::trigger_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                                bool consume_arm) {
    return trigger_item_keeping_runs(item_uuid, fade_in_sec, spared_cue, consume_arm, {});
}

bool ShowControl::trigger_item_keeping_runs(const std::string& uuid, double fade_in_sec,
                                             const audio::CueId& spared, bool consume_arm,
                                             const std::vector<std::uint64_t>& keep_run_ids) {
    std::lock_guard transport(transport_mutex_);
    try {
        // Children started by a group dispatch keep the runs they belong to.
        if (detail::group_dispatch_depth() == 0) cancel_group_runs_for_item(uuid, keep_run_ids);
        TriggerTarget target;
        {
            ReadingHold lock(state_mutex_);
            const ItemPlace place = find_item_place(document_.document_locked(), uuid);
            if (!place) return false;
            target = read_trigger_target(*place.item);
        }
        if (target.type == "audio") {
            const bool ok = play_item(uuid, fade_in_sec, spared, -1.0);
            if (ok && consume_arm) clear_next_item_if(uuid, false);
            return ok;
        }
        if (target.type != "group" || target.children.empty()) return false;

        detail::GroupDispatchScope dispatch;
        bool ok = false;
        if (target.start_action == "play-all") {
            for (const std::string& starter : target.starters)
                if (!document_.item_ready_to_play(starter)) return false;
            PlayAllScope together;
            for (const std::string& child : target.children)
                ok = trigger_item_keeping_runs(child, fade_in_sec, spared, false, {}) || ok;
        } else {
            ok = trigger_item_keeping_runs(target.children.front(), fade_in_sec, spared, false, {});
        }
        if (!ok) return false;
        {
            GroupRun run;
            run.group_uuid = uuid;
            run.member_uuids = std::move(target.members);
            run.end_action = std::move(target.end.action);
            run.end_target_uuid = std::move(target.end.target_uuid);
            run.end_target_index.assign(target.end.target_index.begin(), target.end.target_index.end());
            show_.start_group_run(std::move(run));
        }
        if (consume_arm) clear_next_item_if(uuid, false);
        return true;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::trigger_item('{}') failed: {}", uuid, e.what());
        return false;
    }
}

bool ShowControl::resume_item(const std::string& uuid, std::optional<double> position_sec, bool paused) {
    std::lock_guard transport(transport_mutex_);
    try {
        // The groups the item stands in, outermost first.
        std::vector<GroupRun> runs;
        {
            ReadingHold lock(state_mutex_);
            std::vector<const json*> groups;
            const json& document = document_.document_locked();
            if (document.is_object())
                if (auto items = document.find("items"); items != document.end()) {
                    walk_item_arrays(*items, [&](const json& element, const std::vector<ItemFrame<const json>>& frames) {
                        if (keyed_string(element, "uuid") == uuid) {
                            for (std::size_t i = 1; i < frames.size(); ++i) groups.push_back(frames[i].group);
                            return WalkOn<const json>::stop();
                        }
                        if (keyed_string(element, "type") != "group") return WalkOn<const json>::next();
                        auto children = element.find("children");
                        return WalkOn<const json>::into(children != element.end() ? &*children : nullptr);
                    });
                }
            for (const json* group : groups) {
                TriggerTarget target = read_trigger_target(*group);
                GroupRun run;
                run.group_uuid = keyed_string(*group, "uuid");
                run.member_uuids = std::move(target.members);
                run.end_action = std::move(target.end.action);
                run.end_target_uuid = std::move(target.end.target_uuid);
                run.end_target_index.assign(target.end.target_index.begin(), target.end.target_index.end());
                runs.push_back(std::move(run));
            }
        }
        // Primed where it was and, when it was paused, paused as it starts:
        // a seek or a pause after the start let it sound for a few blocks.
        struct PausedStart {
            PausedStart(const std::string* uuid) { t_start_paused = uuid; }
            ~PausedStart() { t_start_paused = nullptr; }
        } paused_start(paused ? &uuid : nullptr);
        if (!play_item(uuid, -1.0, {}, position_sec.value_or(-1.0))) return false;
        for (GroupRun& run : runs) show_.start_group_run(std::move(run));
        return true;
    } catch (const std::exception& e) {
        Logger::error("ProjectState::resume_item('{}') failed: {}", uuid, e.what());
        return false;
    }
}

bool ShowControl::trigger_sequence_item(const std::string& source_uuid, const std::string& target_uuid,
                                         double fade_in_sec, const audio::CueId& spared_cue) {
    std::lock_guard transport(transport_mutex_);
    if (sequence_step(source_uuid, target_uuid, fade_in_sec, spared_cue)) return true;
    Logger::warn("SEQUENCE: target '{}' of item '{}' did not start", target_uuid, source_uuid);
    report_sequence_target_invalid(events::kSequenceTargetUnavailable, source_uuid, target_uuid);
    return false;
}

bool ShowControl::sequence_step(const std::string& source_uuid, const std::string& target_uuid, double fade_in_sec,
                                 const audio::CueId& spared_cue) {
    if (target_uuid.empty()) return false;
    std::lock_guard transport(transport_mutex_);
    const std::vector<std::uint64_t> keep = prepare_group_sequence_transition(source_uuid, target_uuid);
    return trigger_item_keeping_runs(target_uuid, fade_in_sec, spared_cue, true, keep);
}

std::string ShowControl::follower_of_items_on_air_locked(
    std::vector<std::pair<std::uint64_t, std::string>> on_air) const {
    // The newest first: what GO goes on from is what the operator started
    // last. A follower already on air (it was GO'd to while the one before
    // it fades out) is not started again.
    std::stable_sort(on_air.begin(), on_air.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [seq, uuid] : on_air) {
        std::string follower = resolve_next_item_locked(uuid);
        if (follower.empty()) continue;
        const bool follower_on_air =
            std::any_of(on_air.begin(), on_air.end(), [&](const auto& entry) { return entry.second == follower; });
        if (!follower_on_air) return follower;
    }
    return {};
}

std::string ShowControl::resolve_next_item_locked(const std::string& item_uuid) const {
    const ItemPlace place = find_item_place(document_.document_locked(), item_uuid);
    if (!place) return {};
    auto behaviour = place.item->find("endBehavior");
    if (behaviour == place.item->end() || !behaviour->is_object()) return {};
    const std::string& action = keyed_string(*behaviour, "action");
    const std::string& target = keyed_string(*behaviour, "targetUuid");
    if (action == "next") return place.in_show ? follower_uuid(place) : std::string();
    if (action == "goto-item") return target;
    return {};
}

// ---------------------------------------------------------------------------
// Group runs

void ShowControl::cancel_group_runs_for_item(const std::string& item_uuid,
                                              const std::vector<std::uint64_t>& keep_run_ids) {
    show_.cancel_group_runs(item_uuid, keep_run_ids);
}

std::vector<std::uint64_t> ShowControl::prepare_group_sequence_transition(const std::string& source_uuid,
                                                                           const std::string& target_uuid) {
    return show_.prepare_transition(source_uuid, target_uuid);
}

}  // namespace tavrosen::core
