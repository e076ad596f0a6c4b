#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/ranked_mutex.h"
#include "core/show/item_playback.h"
#include "core/show/operator_state.h"
#include "core/show/playback_records.h"
#include "core/document/show_document.h"
#include "core/show/show_sequencer.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::test {
class ProjectStateProbe;
}

namespace tavrosen::core {

class Preview;

// Hands an "http-request" custom action to whoever performs it.
using ExternalActionHandler = std::function<void(const nlohmann::json&)>;
// The newly armed next item's uuid, or "" when the arming was cleared.
using NextItemBroadcaster = std::function<void(const std::string&)>;
// An event object passed on unchanged to the clients.
using UiStateBroadcaster = std::function<void(const nlohmann::json&)>;

// The show's verbs: GO, triggers, play, stop, stop all, resume, cue to
// continue, what an item's end does and the actions the sequencer finds
// due. Owns the transport lock, the ShowSequencer (records, group runs,
// fence, ducks and the 50 ms tick) and the OperatorState (arm, selection,
// show mode, locale); reads the document and its bindings through
// ShowDocument alone.
//
// Locks: every verb holds the recursive transport lock for its whole run
// (starts call each other through start behaviours and groups) and takes
// the state mutex (ShowDocument::state_mutex) and the sequencer lock one at
// a time beneath it; cues are driven with neither held. The operator state,
// the start numbers and the callbacks are kept under the state mutex. A
// call whose name ends in _locked expects the caller to hold the state
// mutex: shared for a const one, exclusive for the others. Callbacks are
// copied under the state mutex and called after it is released.
class ShowControl : private ShowSequencer::Host {
public:
    static constexpr std::size_t kMaxItemUuidBytes = OperatorState::kMaxItemUuidBytes;
    static constexpr std::size_t kMaxLocaleBytes = OperatorState::kMaxLocaleBytes;
    using SelectionChange = OperatorState::SelectionChange;

    ShowControl(audio::AudioEngine& engine, ShowDocument& document, Preview& preview);
    ShowControl(const ShowControl&) = delete;
    ShowControl& operator=(const ShowControl&) = delete;

    // --- The sequencer ---

    // Starts the sequencer thread; its failure is the platform's error.
    void start_sequencer();
    // Ends and joins the sequencer thread; a second call does nothing.
    void stop_sequencer();
    // One scan and the actions it finds due, on the calling thread.
    void tick_sequencer();
    const ShowSequencer& sequencer() const { return show_; }
    // Held by every verb here, and by the document's changes that end what
    // plays (a replaced document, a load, a removal, an edit of an item).
    TransportMutex& transport() { return transport_mutex_; }

    // --- Playing, triggers and GO (show_control_playback.cpp) ---
    // Each holds the transport lock for its whole run.

    // Starts one audio item: stops (with the item's fade-out) or ducks the
    // other cues of the cue model, routes the cue to its device, sets its out
    // point and loop, primes it at start_sec and plays it, records it for the
    // sequencer and runs its start behaviour. start_sec: a finite position of
    // 0 or more, kept within the in and out points; anything else is the in
    // point. fade_in_sec of 0 or more replaces the cue's own fade-in for this
    // start. spared_cue is neither stopped nor ducked. A cue that still
    // sounds is not started again: it plays on (a paused one resumes) with
    // its out point and loop as they are, and keeps its record with what
    // has fired and a pending cue-to-continue. False when the item is not
    // ready, the start chain refuses it (a cycle, or 32 starts nested on
    // this thread) or an exception ended the call.
    bool play_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                   double start_sec);
    // While one lives on a thread, a play_item there (not nested in another
    // start) opens and reads its cue's file before it takes the transport
    // lock, waiting up to PlaybackItem::kFileWait for it with no lock held,
    // and after the start waits as long for a closed decoder to open again:
    // a file that no longer opens fails the play (take_start_failure says
    // why) and its cue stops. For a thread that answers for this start
    // alone (the play route's pool); elsewhere a start never waits for a
    // file: its cue opens it in the background and plays once it is open.
    class FileWaitScope {
    public:
        FileWaitScope();
        ~FileWaitScope();
        FileWaitScope(const FileWaitScope&) = delete;
        FileWaitScope& operator=(const FileWaitScope&) = delete;
    };
    // Why the last play_item on this thread failed for its file ("" when it
    // did not), and forgets it.
    static std::string take_start_failure();
    // Triggers the armed next item, else the follower of the newest item on
    // air (playing, fading in or paused) whose follower is not on air
    // itself; the uuid started, "" when nothing started. The arm is cleared
    // only while it still names what was started.
    std::string go();
    // An audio item plays; a group starts its first child or all of them and
    // is recorded as a group run. consume_arm clears an arm naming the item.
    bool trigger_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                      bool consume_arm);
    // Hands over from source to target, keeping the group runs that list
    // both. A target that does not start is logged and reported through the
    // UI-state callback as "sequence_target_invalid".
    bool trigger_sequence_item(const std::string& source_uuid, const std::string& target_uuid, double fade_in_sec,
                               const audio::CueId& spared_cue);
    // The crash resume's start of an item: played from its start point (then
    // at the position, and paused, when asked), inside the group runs of the
    // groups it stands in, as if its outermost group had been started and
    // had come to it, so that their end behaviours run when it is over.
    bool resume_item(const std::string& item_uuid, std::optional<double> position_sec, bool paused);
    // The number of the item's latest start (one counter for all items).
    std::optional<std::uint64_t> item_trigger_seq(const std::string& item_uuid) const;
    // Stops an engine cue with its own fade-out. An item bound to it leaves
    // the show's watch (record, fence entry, duck claims); nothing is armed.
    void stop_cue(const audio::CueId& cue_id);

    // --- Driving one cue as it is (show_control_playback.cpp) ---
    // Each takes no lock of the show: the cue's own transport changes
    // without one, and a pause sent on a network thread must never wait
    // behind a GO. False when the engine holds no such cue. Nothing of the
    // show's records changes: the sequencer's scan sees what the cue does.

    // A playing (or fading-in) cue pauses; a paused one resumes.
    bool pause_cue(const audio::CueId& cue_id);
    bool resume_cue(const audio::CueId& cue_id);
    // The cue's play position moves to seconds.
    bool seek_cue(const audio::CueId& cue_id, double seconds);
    // Plays a cue as it is loaded, with no item's rules (a cue no item is
    // bound to, or one driven through the cue routes).
    bool play_cue(const audio::CueId& cue_id);

    // --- Ending (show_control_ending.cpp) ---

    // Lets a looping item play out its current pass and then go on to its
    // continuation (its end behaviour's target, else the item after it).
    // False when the item does not loop, does not play, or already continues.
    bool cue_to_continue(const std::string& item_uuid);
    // Arms the item after one that ended or was stopped, when it has no end
    // behaviour of its own, nothing was armed by the operator and nothing
    // else plays.
    void arm_next_after_stop(const std::string& item_uuid, bool manual_stop);
    // Arms the first playable item after a project opened, when arming is
    // on and nothing is armed or playing.
    void arm_first_item_on_open();

    // --- Stopping (show_control_stopping.cpp) ---
    // Both hold the transport lock for their whole run.

    // Stops the item's cue with its own fade-out; the item leaves the show's
    // watch (record, fence entry, group runs, duck claims) and its follower
    // may be armed. False when no cue is bound (its group runs still end).
    bool stop_item(const std::string& item_uuid);
    // Stops every cue of the engine (the preview too, which is then
    // cleared) with one fade: fade_ms, else "stopAllFadeMs", else 1000 ms;
    // below 1 ms at once. Every record, group run and fence entry goes; the
    // arm stays. Never waits for a preview start: a preview still starting
    // (opening its device, loading) is left to start, as if it came after.
    void stop_all_cues(std::optional<long long> fade_ms = std::nullopt);

    // --- The sequencer's actions (show_control_sequencer.cpp) ---

    // Carries out one custom action under the transport lock.
    void execute_custom_action(const nlohmann::json& action);

    // --- What the document's changes do to the show ---

    // The records of the item (or those cues) go, with their fence entries
    // and duck claims; group runs and the arm are left alone. Call it after
    // the cues were stopped, so that claims released on cues now fading out
    // are held, not ramped up.
    void drop_item_playback(const std::string& item_uuid);
    void drop_playback_of_cues(const std::vector<audio::CueId>& cue_ids);
    // Ends the group runs of the item or listing it, except those kept.
    void cancel_group_runs_for_item(const std::string& item_uuid, const std::vector<std::uint64_t>& keep_run_ids);
    // The records of an item whose media changed, taken out of the show
    // before its cue goes; their claims are released by release_records
    // once the old cue is unloaded.
    std::vector<SequencedItem> take_item_records(const std::string& item_uuid);
    void release_records(const std::vector<SequencedItem>& records);
    // An edited item's record follows the edit: its end, windows and loop
    // (cue_duration: the cue's length, for an item without an out point;
    // end_patched: the patch set "endBehavior", which takes a cued
    // continuation back when it loops again). Transport lock held, state
    // mutex free.
    void item_edited(const std::string& item_uuid, const nlohmann::json& item, const audio::CueId& cue_id,
                     double cue_duration, bool loop_changed, bool end_patched);
    // Every record, group run and fence entry goes (a new show, a close).
    void clear_show();
    // The arm goes, announced, when its item is no longer in the document
    // (after a removal, a replaced document or a load).
    void disarm_if_gone();
    // A new show starts with a clear operator state and no start numbers;
    // what was set before, for announce_fresh_operator_state.
    struct OperatorReset {
        bool was_armed = false;
        bool was_selected = false;
    };
    OperatorReset reset_operator_locked();
    // After a load has cleared the arm and the selection: announces each
    // that was set before and is still clear (before the new show arms).
    void announce_fresh_operator_state(const OperatorReset& before);

    // --- Operator state (show_control_operator.cpp) ---
    // Notifications go out through the UI-state callback after the state
    // mutex is released; a callback that throws leaves the new state stored.

    // The armed next item, "" when none.
    std::string next_item_override() const;
    // Arms an item (manual: by the operator); "" disarms. False when the
    // uuid names no item of the document or is too long. The next-item
    // callback hears of a change only.
    bool set_next_item_override(const std::string& item_uuid, bool manual);
    std::string selected_item_uuid() const;
    // What a selection did: stored and announced, found already in place,
    // or refused for a uuid longer than kMaxItemUuidBytes (any other text
    // is taken, without looking it up). Decided under one lock, so a caller
    // never has to read the selection back to tell a refusal from a race.
    SelectionChange set_selected_item(const std::string& item_uuid);
    // Moves the selection delta places through the show's item list (from
    // the last anchor in the list when nothing valid is selected) and
    // returns it; "" when the show has no items.
    std::string step_selection(std::int32_t delta, const std::vector<std::string>& anchors);
    bool show_mode() const;
    void set_show_mode(bool enabled);
    // Inverts show mode and always announces it; the new value.
    bool toggle_show_mode();
    std::string ui_locale() const;
    // False when refused; an empty or unchanged locale changes nothing.
    bool set_ui_locale(const std::string& locale);

    // What the summary copies, under the state mutex (shared).
    const OperatorState& operator_state_locked() const { return operator_; }
    // The armed item while it names an item of the document; an arm whose
    // item has gone counts as none.
    std::string armed_item_locked() const;
    std::optional<std::uint64_t> item_trigger_seq_locked(const std::string& item_uuid) const;
    // The follower an item's end behaviour names ("next": the element after
    // it in its array; "goto-item": its target), "" when none.
    std::string resolve_next_item_locked(const std::string& item_uuid) const;
    // What GO starts without an arm, and the summary announces as "next":
    // of the items on air (each with the number of its latest start, 0 for
    // none), newest first, the follower of the first whose follower is not
    // on air itself; "" when none.
    std::string follower_of_items_on_air_locked(std::vector<std::pair<std::uint64_t, std::string>> on_air) const;

    // --- Callbacks ---

    // Each replaces its slot under the state mutex; an empty callback clears it.
    void set_external_action_handler(ExternalActionHandler handler);
    void set_next_item_broadcaster(NextItemBroadcaster broadcaster);
    void set_ui_state_broadcaster(UiStateBroadcaster broadcaster);

private:
    // Records an item as playing without playing it (add_sequenced_item).
    friend class test::ProjectStateProbe;

    // --- The show sequencer's host (show_control_sequencer.cpp) ---

    // One action the scan queued, under the transport lock, only while the
    // item's start is still the one the scan saw.
    void run_show_action(const ShowSequencer::PendingAction& pending) override;
    // Settles the held ducks under the transport lock.
    void settle_show_ducks() override;
    // The early advance's action: the target the item's end names starts.
    // False when it leads nowhere else now and the record has its ducks back.
    bool advance_early(const SequencedItem& item);

    // --- Playing (show_control_playback.cpp) ---

    // Under a FileWaitScope, before the transport lock: a stopped cue of the
    // item gets its out point and loop and is primed where the start will
    // begin, so that the start under the lock finds its head read. False
    // (take_start_failure says why) when its file no longer opens.
    bool prepare_start(const std::string& uuid, double start_sec, audio::CueId& cue_id);
    // After the start, the lock released: false (and the cue stopped) when
    // its file failed to open again behind the head.
    bool confirm_start(const audio::CueId& cue_id);

    // Runs drive on the engine's cue; false when the engine holds no such cue.
    template <typename Drive>
    bool drive_cue(const audio::CueId& cue_id, Drive&& drive);

    // play_item past its readiness and start-chain guards.
    bool start_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                    double start_sec);
    // The steps of a start, in order. The other cues are ducked under it or
    // stopped with its fade-out (the spared cue and those of its play-all
    // dispatch excepted); the ducks claimed.
    std::vector<DuckedEntry> duck_or_stop_others(std::uint64_t generation, const ItemPlayback& props,
                                                 const std::vector<audio::CueId>& others,
                                                 const audio::CueId& spared);
    void route_started_cue(const audio::CueId& cue_id, const ItemPlayback& props);
    // True when the cue starts over rather than playing on.
    bool play_started_cue(const std::string& item_uuid, const audio::CueId& cue_id, const ItemPlayback& props,
                          bool has_running_record, double fade_in_sec, double position_sec);
    void use_up_arm(const std::string& item_uuid, bool one_shot, bool in_show);
    void run_start_behaviour(const std::string& item_uuid, const audio::CueId& cue_id, const ItemBehaviour& start,
                             const std::string& play_next_target);
    // trigger_item, except that of the group runs the start ends (those of
    // the item's groups, outside a group's own dispatch) keep_run_ids stay.
    bool trigger_item_keeping_runs(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                                   bool consume_arm, const std::vector<std::uint64_t>& keep_run_ids);
    // trigger_sequence_item without its report: false for an empty target.
    bool sequence_step(const std::string& source_uuid, const std::string& target_uuid, double fade_in_sec,
                       const audio::CueId& spared_cue);
    // Ends the runs a sequence step from source to target leaves; the ids of
    // the runs that list both, kept alive for the target's trigger.
    std::vector<std::uint64_t> prepare_group_sequence_transition(const std::string& source_uuid,
                                                                 const std::string& target_uuid);
    // Where an item's "next" hands over: the armed item, unless the arm
    // names the item itself, else its follower.
    std::string handover_target_locked(const std::string& item_uuid) const;
    // What stop all does to the show: every record, fence entry and group
    // run goes, every engine cue but the preview's (published or starting)
    // stops with fade_ms (none: each with its own fade-out), and then the
    // records' duck claims go, so cues fading out are held, not swelled.
    // The number of records taken. Transport lock held.
    std::size_t stop_show(std::optional<std::int64_t> fade_ms);
    void report_sequence_target_invalid(std::string_view message, const std::string& item_uuid,
                                        const std::string& target_uuid);

    // --- End behaviours and group completion (show_control_ending.cpp) ---

    // How a sequence step treats a target that still sounds.
    enum class FollowMode {
        KeepOnAir,  // "next": a target on air plays on
        Restart,    // "goto-item", "goto-index": it starts over
    };
    enum class FollowResult { Started, OnAir, NotStarted };
    struct FollowTarget {
        std::string uuid;  // "" when the item leads nowhere
        FollowMode mode = FollowMode::KeepOnAir;
    };

    // Runs the end behaviour of an item the sequencer saw end, then lets its
    // group runs complete; its duck claims go after that. Transport lock held.
    void handle_item_ended(const SequencedItem& item);
    // handle_item_ended after the stop of the cue and before the claims go.
    void follow_ended_item(const SequencedItem& item);
    // The item's cue is playing, fading in or paused.
    bool item_on_air(const std::string& item_uuid) const;
    // The early advance's target, from the item's end behaviour as it stands
    // in the document now (an edit made while it plays wins); none when that
    // no longer leads on to another item.
    std::optional<FollowTarget> resolve_advance_target(const std::string& item_uuid) const;
    // What the item's end behaviour goes on to as it stands in the document
    // now: a "goto-index" or "goto-item" target, started over; for any other
    // action the handover target. action: the end's action.
    FollowTarget end_target_locked(const std::string& item_uuid, std::string& action) const;
    // The target of a crossfade or start-next point: the item's end
    // behaviour as it stands in the document now, else the armed item.
    FollowTarget resolve_window_target(const std::string& item_uuid) const;
    // Stops the item's cue at once when it still sounds, so that the next
    // start begins it again.
    void cut_sounding_cue(const std::string& item_uuid);
    // A sequence step from source to target (trigger_sequence_item); in
    // Restart mode an audio target that still sounds is stopped at once
    // first, in KeepOnAir mode a target on air is left alone.
    FollowResult follow_item(const std::string& source_uuid, const FollowTarget& target, double fade_in_sec,
                             const audio::CueId& spared_cue);
    std::string resolve_loop_continuation_target_locked(const std::string& item_uuid) const;
    // The innermost run listing the item completes once none of its members
    // is on air and runs its group's end behaviour; then its parent's. A
    // target started there gets fade_in_sec (negative: its own) and spares
    // spared_cue (a last member still fading out).
    void complete_group_runs_for_item(const std::string& item_uuid, double fade_in_sec = -1.0,
                                      const audio::CueId& spared_cue = {});

    // --- Operator state (show_control_operator.cpp) ---

    // Clears the arm only while it still names item_uuid (and, with
    // only_automatic, was not armed by the operator); announces the change.
    bool clear_next_item_if(const std::string& item_uuid, bool only_automatic);
    // The cues of the armed item and of what the sounding items lead on to
    // keep their decoders open while idle; every other cue lets its go.
    // After any change of the arm or of what sounds; takes the sequencer,
    // state and engine locks one after another, none held by the caller
    // but the transport lock.
    void refresh_decoder_hints();
    // Copies the UI-state callback under the state mutex and calls it after.
    void notify_ui_state(const nlohmann::json& event);
    // Calls a callback copied under the state mutex, after counting what the
    // calling thread's run has changed: whoever hears may read a view at once.
    template <typename Callback, typename... Args>
    void call_announcer(const Callback& announce, Args&&... args) {
        if (!announce) return;
        state_mutex_.count_run_changes();
        announce(std::forward<Args>(args)...);
    }

    audio::AudioEngine& engine_;
    ShowDocument& document_;
    Preview& preview_;
    StateMutex& state_mutex_;
    // One refresh_decoder_hints at a time, so that an older reading of the
    // arm never replaces a newer one; taken before any other lock.
    std::mutex decoder_hints_mutex_;
    // Held by the play, trigger and stop paths, which call each other.
    TransportMutex transport_mutex_;
    // The arm, selection, show mode and locale (state mutex).
    OperatorState operator_;
    // Item uuid -> the number of its latest start (state mutex).
    std::unordered_map<std::string, std::uint64_t> item_trigger_seqs_;
    std::uint64_t trigger_seq_counter_ = 0;
    // The callbacks (state mutex).
    ExternalActionHandler external_action_handler_;
    NextItemBroadcaster next_item_broadcaster_;
    UiStateBroadcaster ui_state_broadcaster_;
    // The playback records, group runs, fence, duck table and the 50 ms
    // tick, under the sequencer lock; it calls back through the host.
    ShowSequencer show_;
};

}  // namespace tavrosen::core
