// The sequencer thread runs loop() and tick(); the other calls come from
// the control threads under the host's transport lock.
#include "core/show/show_sequencer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/show/item_playback.h"

namespace tavrosen::core {

namespace {

// A window is noticed at the first scan past its threshold, so about one period late at worst
// while ticks keep to the grid. The early advance window is twice this long, so a scan normally
// falls inside it before the item ends.
constexpr auto kTick = std::chrono::milliseconds(50);
// The early advance starts the follower this close to the end.
constexpr double kEarlyAdvanceSec = 0.1;
// At an end, actions up to this much past the last position fire too: an
// action set at the out point, which the play position reaches in whole
// frames, belongs to the play.
constexpr double kEndActionSlackSec = 0.001;

// Any other end action, the empty one included, gets no early advance; such an item is left to its
// natural end.
bool leads_on(const std::string& end_action) {
    return end_action == "next" || end_action == "goto-item" || end_action == "goto-index";
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Every state but Stopped and FadingOut counts as sounding. The duck calls run this without mutex_
// and hand the answers to the table afterwards.
DuckTable::CueSound sound_of(audio::AudioEngine& engine, const audio::CueId& cue_id) {
    const auto cue = engine.find_cue(cue_id);
    if (!cue) return {cue_id, DuckTable::Sound::Gone};
    switch (cue->transport_state()) {
        case audio::TransportState::Stopped: return {cue_id, DuckTable::Sound::Stopped};
        case audio::TransportState::FadingOut: return {cue_id, DuckTable::Sound::FadingOut};
        default: return {cue_id, DuckTable::Sound::Sounding};
    }
}

// Each cue is looked up afresh, since it may have left the engine after its ramp was worked out;
// its ramp is then skipped.
void apply_ramps(audio::AudioEngine& engine, const std::vector<DuckTable::Ramp>& ramps) {
    for (const DuckTable::Ramp& ramp : ramps) {
        if (const auto cue = engine.find_cue(ramp.cue_id)) cue->set_duck_gain_linear(ramp.level, ramp.ramp_ms);
    }
}

}  // namespace

// These kinds end the watch over a start: scan() erases the record and admit() the fence entry,
// both by this list. The other kinds leave the record in place for its later windows and its end.
bool ShowSequencer::drops_record(ActionKind kind) {
    switch (kind) {
        case ActionKind::DecodeError:
        case ActionKind::NaturalEnd:
        case ActionKind::FadedOut:
        case ActionKind::CueGone:
        case ActionKind::CrossfadeDone: return true;
        default: return false;
    }
}

// For the true kinds the scan either drops the record or clears its duck list, so the queued copy
// must release the claims. StopFade and CustomAction leave them with the live record; releasing
// from their copy would lift the ducks while the item still plays.
bool ShowSequencer::copy_holds_ducks(ActionKind kind) {
    return kind != ActionKind::StopFade && kind != ActionKind::CustomAction;
}

ShowSequencer::ShowSequencer(audio::AudioEngine& engine, Host& host) : engine_(engine), host_(host) {}

ShowSequencer::~ShowSequencer() { stop(); }

// ---------------------------------------------------------------------------
// The thread

void ShowSequencer::start() {
    // Set before the thread exists, or loop() could read false and return at once.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this] {
            util::install_thread_signal_stack();
            loop();
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;
    }
}

// The caller must not hold the transport lock: a tick under way may be waiting for it in
// run_show_action, and the join would then never return. A repeated call finds nothing left to
// join.
void ShowSequencer::stop() {
    {
        // Under the lock, so the loop cannot miss the wake-up between its
        // check and its wait.
        std::lock_guard lock(mutex_);
        running_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
    // A thread cannot join itself, so a call made from within an action only clears the flag, and
    // the loop returns after the current tick.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ShowSequencer::loop() {
    // Ticks on a fixed grid, so the work of one tick does not stretch the
    // period; a tick that overran starts the grid again from now instead of
    // bunching the ticks it missed.
    auto next = std::chrono::steady_clock::now() + kTick;
    while (running_.load(std::memory_order_acquire)) {
        {
            // The lock covers only the wait; tick() runs without it because scan() takes the same
            // mutex.
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, next, [this] { return !running_.load(std::memory_order_acquire); });
        }
        if (!running_.load(std::memory_order_acquire)) return;
        tick();
        next += kTick;
        // With a tick due at 50 ms, work ending at 70 leaves the next at 100; work ending at 170
        // moves it to 220 rather than running the one missed at 100.
        if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + kTick;
    }
}

void ShowSequencer::tick() {
    bool settle = false;
    const std::vector<PendingAction> queued = scan(settle);
    // The scan has let go of mutex_ by now. The host takes the transport lock first and then calls
    // back into methods that lock mutex_, so running actions under mutex_ would turn that order
    // round.
    for (const PendingAction& pending : queued) host_.run_show_action(pending);
    // Cues whose ducks were held while they faded out, once stopped.
    if (settle) host_.settle_show_ducks();
}

std::vector<ShowSequencer::PendingAction> ShowSequencer::scan(bool& settle) {
    // Each record passes through the checks in a fixed order: cue gone, decode error, natural end,
    // stopped after a fade, then the timed windows. An ending skips the rest, so a record gets at
    // most one ending per scan. Actions carry copies, because records_ may change before they run.
    std::vector<PendingAction> queued;
    std::lock_guard sequencer(mutex_);
    const auto queue = [&](const SequencedItem& r, ActionKind kind) -> PendingAction& {
        PendingAction& pending = queued.emplace_back();
        // The copy is taken at this moment: flags set before the call travel with it, and a duck
        // list cleared after the call stays in it.
        pending.item = r;
        pending.kind = kind;
        return pending;
    };
    // The actions due by pos, each once, in their order.
    const auto queue_actions = [&](SequencedItem& r, double pos) {
        for (ScheduledCustomAction& scheduled : r.custom_actions) {
            // The whole list is walked, so a late entry does not hide an earlier time behind it.
            // An action set exactly at pos is due.
            if (scheduled.fired || scheduled.time_point_sec > pos) continue;
            scheduled.fired = true;
            queue(r, ActionKind::CustomAction).action = scheduled.action;
        }
    };
    for (SequencedItem& r : records_) {
        // The shared pointer keeps the cue alive for this pass even if the engine lets go of it
        // meanwhile.
        const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(r.cue_id);
        if (!cue) {
            queue(r, ActionKind::CueGone);
            continue;
        }
        // Taken whatever follows: a code of 0 is no error.
        if (cue->take_decode_error()) {
            // This comes before the natural end, so a cue that reports both is handled as an error
            // and starts no follower.
            if (const std::int32_t code = cue->decode_error_code(); code != 0) {
                queue(r, ActionKind::DecodeError).decoder_result = code;
                continue;
            }
        }
        // At its end an item first fires what it reached since the
        // last scan, then ends.
        if (cue->take_natural_end()) {
            // With a last position of 9.9995 s the limit is 10.0005, so an action at 10.0 still
            // fires. It is queued ahead of the end, which matters because admitting the end
            // removes the fence entry that the action needs.
            queue_actions(r, cue->stats().position_seconds + kEndActionSlackSec);
            // A crossfaded item has already handed over; a second NaturalEnd would run its end
            // behaviour again, so only its ducks are left to release.
            queue(r, r.crossfade_fired ? ActionKind::CrossfadeDone : ActionKind::NaturalEnd);
            continue;
        }
        const audio::PlaybackStats stats = cue->stats();
        // A stopped cue ends its record here only if a fade from this sequencer led to it. Without
        // either flag the record stays.
        if (stats.state == audio::TransportState::Stopped && (r.stopping || r.crossfade_fired)) {
            queue_actions(r, stats.position_seconds + kEndActionSlackSec);
            queue(r, r.crossfade_fired ? ActionKind::CrossfadeDone : ActionKind::FadedOut);
            continue;
        }
        const double pos = stats.position_seconds;
        // Queued before the windows below, so a custom action due in the same scan runs ahead of
        // the follower's start.
        queue_actions(r, pos);
        // Crossfading into what follows, it is watched on for its
        // actions only, until it has faded out.
        if (r.crossfade_fired) continue;

        // A start-next time of 0 means none is set. The item itself plays on, so its record stays
        // and only this flag keeps the window from firing again.
        if (!r.start_next_fired && r.start_next_sec > 0.0 && pos >= r.start_next_sec) {
            r.start_next_fired = true;
            queue(r, ActionKind::StartNext);
            // The queued copy keeps the ducks; the action releases them.
            r.ducked_cues.clear();
            // The action will fade the cue out. Marking it now lets a later scan report FadedOut
            // once it stops, and keeps the stop fade from being queued on top.
            if (r.start_next_fade_out_sec > 0.0) r.stopping = true;
        }

        // Without a known end there is no remaining time to measure, so the windows below cannot
        // apply.
        if (r.end_sec <= 0.0) continue;
        const double rem = r.end_sec - pos;
        // At or past the end it is too late for a window, and the cue's natural end takes over.
        // The negated test also skips a NaN.
        if (!(rem > 0.0)) continue;
        // With an end at 30 s and a crossfade of 5, position 25.02 leaves 4.98 and fires. A
        // crossfade rules out both the stop fade and the early advance, which require it to be
        // unset.
        if (r.cross_fade_sec > 0.0 && rem <= r.cross_fade_sec) {
            r.crossfade_fired = true;
            queue(r, ActionKind::Crossfade);
            // The queued copy keeps the ducks; the action releases them.
            r.ducked_cues.clear();
        } else if (!r.stopping && r.stop_fade_sec > 0.0 && r.cross_fade_sec <= 0.0 && rem <= r.stop_fade_sec) {
            r.stopping = true;
            // Only an item with no crossfade, stop fade or start-next time gets here, and only if
            // its end action leads on.
            queue(r, ActionKind::StopFade);
        } else if (!r.early_advance_fired && !r.start_next_fired && r.cross_fade_sec <= 0.0 &&
                   r.stop_fade_sec <= 0.0 && r.start_next_sec <= 0.0 && leads_on(r.end_action) &&
                   rem <= kEarlyAdvanceSec) {
            // advance_early() may set start_next_fired back to false when the target leads nowhere
            // else; this flag stays set, so the advance is tried once per record.
            r.early_advance_fired = true;
            r.start_next_fired = true;
            queue(r, ActionKind::EarlyAdvance);
            r.ducked_cues.clear();
        }
    }
    // Erasing waits until the loop over records_ is done, since it would invalidate the iteration.
    // The fence entry stays for admit(), which still has to compare the generation.
    for (const PendingAction& pending : queued) {
        if (!drops_record(pending.kind)) continue;
        std::erase_if(records_, [&](const SequencedItem& r) { return r.item_uuid == pending.item.item_uuid; });
    }
    settle = ducks_.any_held();
    return queued;
}

// ---------------------------------------------------------------------------
// A start and the fence

ShowSequencer::Start ShowSequencer::begin_start(const std::string& item_uuid, const audio::CueId& cue_id,
                                                bool sounding) {
    // Every record of the item leaves the list, and the caller takes over those in previous along
    // with their duck claims. A running record goes back to the caller too and is watched again
    // only once record() is called.
    Start start;
    std::lock_guard sequencer(mutex_);
    auto split = std::stable_partition(records_.begin(), records_.end(),
                                       [&](const SequencedItem& r) { return r.item_uuid != item_uuid; });
    std::move(split, records_.end(), std::back_inserter(start.previous));
    records_.erase(split, records_.end());
    auto fence = fence_.current.find(item_uuid);
    // Only a sounding item whose record has the same cue and the current generation continues.
    // With the fence at 7, a record of generation 7 keeps 7; otherwise the counter moves on, say
    // to 12, and actions still queued with 7 are refused by admit().
    if (sounding && fence != fence_.current.end()) {
        // A crossfading one is on its way out: starting it is a new start.
        auto it = std::find_if(start.previous.begin(), start.previous.end(), [&](const SequencedItem& r) {
            return r.cue_id == cue_id && r.generation == fence->second && !r.crossfade_fired;
        });
        if (it != start.previous.end()) {
            start.running = std::move(*it);
            start.previous.erase(it);
        }
    }
    if (start.running) {
        start.generation = start.running->generation;
    } else {
        // The counter only rises, and take_all() and clear() leave it alone, so an action queued
        // before either cannot match a later start.
        start.generation = ++fence_.counter;
        fence_.current[item_uuid] = start.generation;
    }
    return start;
}

// Makes the item's queued actions stale without touching its record. A record still carrying the
// old number has its actions refused too, until it is given the new one.
std::uint64_t ShowSequencer::renew_generation(const std::string& item_uuid) {
    std::lock_guard sequencer(mutex_);
    const std::uint64_t fresh = ++fence_.counter;
    fence_.current[item_uuid] = fresh;
    return fresh;
}

void ShowSequencer::record(SequencedItem item) {
    std::lock_guard sequencer(mutex_);
    // Keeps one record per item. Duck claims of a replaced record are not released here.
    std::erase_if(records_, [&](const SequencedItem& r) { return r.item_uuid == item.item_uuid; });
    records_.push_back(std::move(item));
}

bool ShowSequencer::admit(const PendingAction& pending) {
    std::lock_guard sequencer(mutex_);
    auto fence = fence_.current.find(pending.item.item_uuid);
    // Started again, stopped or cleared since the scan: stale.
    if (fence == fence_.current.end() || fence->second != pending.item.generation) return false;
    // The first ending admitted closes the start, so anything queued after it for the same
    // generation is refused.
    if (drops_record(pending.kind)) fence_.current.erase(fence);
    return true;
}

// ---------------------------------------------------------------------------
// Records leaving

std::vector<SequencedItem> ShowSequencer::drop_cues(const std::vector<audio::CueId>& cue_ids) {
    std::vector<SequencedItem> dropped;
    std::lock_guard sequencer(mutex_);
    auto split = std::stable_partition(records_.begin(), records_.end(), [&](const SequencedItem& r) {
        return std::find(cue_ids.begin(), cue_ids.end(), r.cue_id) == cue_ids.end();
    });
    for (auto it = split; it != records_.end(); ++it) {
        auto fence = fence_.current.find(it->item_uuid);
        // A newer start of the same item may own the entry by now; it must keep it, or its own
        // actions would be refused.
        if (fence != fence_.current.end() && fence->second == it->generation) fence_.current.erase(fence);
    }
    std::move(split, records_.end(), std::back_inserter(dropped));
    records_.erase(split, records_.end());
    return dropped;
}

std::vector<SequencedItem> ShowSequencer::drop_item(const std::string& item_uuid) {
    std::vector<SequencedItem> dropped;
    std::lock_guard sequencer(mutex_);
    // Erased even when no record is found: the scan may have dropped the record already while its
    // end action still waits, and that action must go stale.
    fence_.current.erase(item_uuid);
    auto split = std::stable_partition(records_.begin(), records_.end(),
                                       [&](const SequencedItem& r) { return r.item_uuid != item_uuid; });
    std::move(split, records_.end(), std::back_inserter(dropped));
    records_.erase(split, records_.end());
    return dropped;
}

std::optional<SequencedItem> ShowSequencer::drop_first(const std::string& item_uuid) {
    std::lock_guard sequencer(mutex_);
    // As in drop_item(), the fence goes whether or not a record exists. The caller gets the record
    // so that it can release its ducks.
    fence_.current.erase(item_uuid);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const SequencedItem& r) { return r.item_uuid == item_uuid; });
    if (it == records_.end()) return std::nullopt;
    SequencedItem record = std::move(*it);
    records_.erase(it);
    return record;
}

std::vector<SequencedItem> ShowSequencer::take_all() {
    std::lock_guard sequencer(mutex_);
    // The duck table is left as it is, because the caller still has to release the claims of the
    // records it receives.
    fence_.current.clear();
    group_runs_.clear();
    return std::exchange(records_, {});
}

void ShowSequencer::clear() {
    std::lock_guard sequencer(mutex_);
    records_.clear();
    // Claims are forgotten without a ramp, so this call changes no cue's gain.
    ducks_.clear();
    fence_.current.clear();
    group_runs_.clear();
}

// ---------------------------------------------------------------------------
// One record

std::optional<SequencedItem> ShowSequencer::find(const std::string& item_uuid) const {
    std::lock_guard sequencer(mutex_);
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const SequencedItem& r) { return r.item_uuid == item_uuid; });
    if (it == records_.end()) return std::nullopt;
    return *it;
}

bool ShowSequencer::edit_first(const std::function<bool(const SequencedItem&)>& match,
                               const std::function<bool(SequencedItem&)>& edit) {
    // Both callbacks run under mutex_ and hold up the scan meanwhile. False means either that
    // nothing matched or that the edit itself returned false.
    std::lock_guard sequencer(mutex_);
    auto it = std::find_if(records_.begin(), records_.end(), match);
    return it != records_.end() && edit(*it);
}

void ShowSequencer::edit_all(const std::function<bool(const SequencedItem&)>& match,
                             const std::function<void(SequencedItem&)>& edit) {
    std::lock_guard sequencer(mutex_);
    for (SequencedItem& r : records_)
        if (match(r)) edit(r);
}

// ---------------------------------------------------------------------------
// Group runs

std::uint64_t ShowSequencer::start_group_run(GroupRun run) {
    std::lock_guard sequencer(mutex_);
    std::erase_if(group_runs_, [&](const GroupRun& r) { return r.group_uuid == run.group_uuid; });
    // A restarted group gets a new id, so an end_group_run() call with the old id finds nothing.
    run.run_id = ++next_group_run_id_;
    group_runs_.push_back(std::move(run));
    return group_runs_.back().run_id;
}

void ShowSequencer::cancel_group_runs(const std::string& item_uuid, const std::vector<std::uint64_t>& keep_run_ids) {
    std::lock_guard sequencer(mutex_);
    std::erase_if(group_runs_, [&](const GroupRun& run) {
        // A run is concerned if the item is its group or one of its members. The ids to keep can
        // come from prepare_transition(), so a step inside a group does not cancel that group's
        // run.
        const bool concerned = run.group_uuid == item_uuid || contains(run.member_uuids, item_uuid);
        return concerned && std::find(keep_run_ids.begin(), keep_run_ids.end(), run.run_id) == keep_run_ids.end();
    });
}

std::vector<std::uint64_t> ShowSequencer::prepare_transition(const std::string& source_uuid,
                                                             const std::string& target_uuid) {
    // With an outer run listing A, B and C and an inner one listing A and B, a step from B to C
    // ends the inner run and returns the outer one's id. Runs that do not list the source stay,
    // but are not returned.
    std::vector<std::uint64_t> kept;
    std::lock_guard sequencer(mutex_);
    std::vector<GroupRun> remaining;
    remaining.reserve(group_runs_.size());
    for (GroupRun& run : group_runs_) {
        if (contains(run.member_uuids, source_uuid)) {
            // A step that leaves the group ends its run; its end behaviour does not run.
            if (!contains(run.member_uuids, target_uuid)) continue;
            kept.push_back(run.run_id);
        }
        remaining.push_back(std::move(run));
    }
    group_runs_ = std::move(remaining);
    return kept;
}

std::optional<GroupRun> ShowSequencer::innermost_run_listing(const std::string& item_uuid) const {
    std::lock_guard sequencer(mutex_);
    const GroupRun* innermost = nullptr;
    for (const GroupRun& r : group_runs_) {
        if (!contains(r.member_uuids, item_uuid)) continue;
        // The shortest member list counts as innermost; on a tie the earlier run wins. A copy is
        // returned because the pointer is good only under the lock.
        if (innermost == nullptr || r.member_uuids.size() < innermost->member_uuids.size()) innermost = &r;
    }
    if (innermost == nullptr) return std::nullopt;
    return *innermost;
}

bool ShowSequencer::end_group_run(const std::string& group_uuid, std::uint64_t run_id) {
    std::lock_guard sequencer(mutex_);
    // True goes to one caller per run: whoever removes it may act on the group's end, and a second
    // call gets false.
    return std::erase_if(group_runs_, [&](const GroupRun& r) {
               return r.group_uuid == group_uuid && r.run_id == run_id;
           }) != 0;
}

// ---------------------------------------------------------------------------
// Ducking

void ShowSequencer::claim_duck(std::uint64_t generation, const audio::CueId& cue_id, float level, double fade_in_sec,
                               double fade_out_sec) {
    std::optional<DuckTable::Ramp> ramp;
    {
        std::lock_guard sequencer(mutex_);
        ramp = ducks_.claim(generation, cue_id, level, whole_ms(fade_in_sec), fade_out_sec);
    }
    // Applied after mutex_ is released, as in the other duck calls. Without a ramp from the table
    // the cue's gain is left alone.
    if (ramp) apply_ramps(engine_, {*ramp});
}

void ShowSequencer::move_duck_claims(std::uint64_t from_generation, std::uint64_t to_generation) {
    std::lock_guard sequencer(mutex_);
    // Claims are filed by generation, and release_ducks() asks with the record's own, so an item
    // that gets a new number must take its claims along.
    ducks_.move_claims(from_generation, to_generation);
}

void ShowSequencer::release_ducks(const SequencedItem& record) {
    // A record whose list went to a queued action has nothing here, which keeps the same claims
    // from being released twice.
    if (record.ducked_cues.empty()) return;
    std::vector<DuckTable::CueSound> sounds;
    sounds.reserve(record.ducked_cues.size());
    for (const DuckedEntry& entry : record.ducked_cues) sounds.push_back(sound_of(engine_, entry.cue_id));
    std::vector<DuckTable::Ramp> ramps;
    {
        std::lock_guard sequencer(mutex_);
        // The sound states decide what happens to each cue; one that is fading out may be held
        // instead of ramped, and settle_held_ducks() deals with it later.
        ramps = ducks_.release(record.generation, sounds, whole_ms(record.duck_fade_out_sec));
    }
    apply_ramps(engine_, ramps);
}

void ShowSequencer::settle_held_ducks(const audio::CueId* only) {
    std::vector<audio::CueId> held;
    {
        std::lock_guard sequencer(mutex_);
        // A null pointer asks for all held cues, otherwise for the given one. The lock is dropped
        // while the engine is asked for their states, then taken again to settle.
        held = ducks_.held_cues(only);
    }
    if (held.empty()) return;
    std::vector<DuckTable::CueSound> sounds;
    sounds.reserve(held.size());
    for (const audio::CueId& cue_id : held) sounds.push_back(sound_of(engine_, cue_id));
    std::vector<DuckTable::Ramp> ramps;
    {
        std::lock_guard sequencer(mutex_);
        ramps = ducks_.settle(sounds, only != nullptr);
    }
    apply_ramps(engine_, ramps);
}

// ---------------------------------------------------------------------------
// Copies

std::vector<SequencedItem> ShowSequencer::records() const {
    std::lock_guard sequencer(mutex_);
    // This and the getters below return copies made under the lock; they may be out of date as
    // soon as they are returned.
    return records_;
}

std::vector<GroupRun> ShowSequencer::group_runs() const {
    std::lock_guard sequencer(mutex_);
    return group_runs_;
}

DuckOwnerTable ShowSequencer::duck_claims() const {
    std::lock_guard sequencer(mutex_);
    return ducks_.claims();
}

HeldDuckTable ShowSequencer::held_ducks() const {
    std::lock_guard sequencer(mutex_);
    return ducks_.held();
}

std::unordered_map<std::string, std::uint64_t> ShowSequencer::fence() const {
    std::lock_guard sequencer(mutex_);
    return fence_.current;
}

}  // namespace tavrosen::core
