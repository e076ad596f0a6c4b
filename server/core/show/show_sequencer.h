#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/show/playback_records.h"
#include "core/ranked_mutex.h"
#include "core/show/duck_table.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// What the show plays and watches: a playback record per playing item, the
// running groups, the generation fence (an action runs only while its
// item's start is still the one it was queued for), the duck claims, and
// the thread that scans the records every 50 ms and hands what is due to
// its host.
//
// Locks: all of it lives under the sequencer lock, which takes no other
// (its place in the order is core/ranked_mutex.h's). The scan reads the
// engine's cues under it; cue levels are set after it is released. Each
// call takes it once or twice.
//
// Threads: the sequencer thread runs tick() (a test may stop it and call
// tick itself); the host's actions run on that thread, each under the
// host's transport lock. Every other call comes from a control thread
// holding the transport lock, except the copies, which any thread may take.
// Costs: linear in the records or the group runs (a handful in a show),
// the ducking calls a hash lookup per cue they touch.
class ShowSequencer {
public:
    // What a scan saw due, in the order it runs.
    enum class ActionKind : std::int32_t {
        DecodeError = 0,
        NaturalEnd = 1,
        Crossfade = 2,
        StopFade = 3,
        FadedOut = 4,
        StartNext = 5,
        EarlyAdvance = 6,
        CueGone = 7,
        CustomAction = 8,
        // A crossfaded item, watched on for its actions, has faded out.
        CrossfadeDone = 9,
    };
    struct PendingAction {
        SequencedItem item;  // as the scan saw it
        ActionKind kind = ActionKind::CueGone;
        nlohmann::json action;            // CustomAction: the action object
        std::int32_t decoder_result = 0;  // DecodeError: the decoder's code
    };
    // A dropping kind ends the item's record at the scan and its fence entry
    // when it runs.
    static bool drops_record(ActionKind kind);
    // The kinds whose queued copy, not the live record, holds the start's
    // duck claims: the scan dropped the record or handed its ducks over.
    static bool copy_holds_ducks(ActionKind kind);

    // What the sequencer calls back into, on the sequencer thread.
    class Host {
    public:
        // Runs one action; takes the transport lock and must not throw.
        virtual void run_show_action(const PendingAction& pending) = 0;
        // Takes the transport lock and settles the held ducks.
        virtual void settle_show_ducks() = 0;

    protected:
        ~Host() = default;
    };

    ShowSequencer(audio::AudioEngine& engine, Host& host);
    ShowSequencer(const ShowSequencer&) = delete;
    ShowSequencer& operator=(const ShowSequencer&) = delete;
    ~ShowSequencer();

    // Starts the thread; the platform's error when it cannot be started.
    void start();
    // Ends and joins the thread (from the thread itself: ends it only); a
    // second call does nothing.
    void stop();
    // One scan of the records under the sequencer lock, then the host's run
    // of what it queued, one by one, then the settling of held ducks.
    void tick();

    // --- A start and the fence ---

    struct Start {
        // The item's records taken out (their claims are the caller's to release).
        std::vector<SequencedItem> previous;
        // The record of a start that still sounds and plays on, taken out too.
        std::optional<SequencedItem> running;
        std::uint64_t generation = 0;  // the running start's, else a new one
    };
    // Takes the item's records out until record() puts the new one back, so
    // the scan sees nothing of it meanwhile. sounding: the cue still sounds.
    Start begin_start(const std::string& item_uuid, const audio::CueId& cue_id, bool sounding);
    // A new generation for the item, in the fence.
    std::uint64_t renew_generation(const std::string& item_uuid);
    // The item's record, replacing any other of it.
    void record(SequencedItem item);
    // Whether a queued action is still current (its start is the fence's);
    // a current dropping action takes the fence entry with it.
    bool admit(const PendingAction& pending);

    // --- Records leaving ---

    // The records of these cues, their fence entries where they are current.
    std::vector<SequencedItem> drop_cues(const std::vector<audio::CueId>& cue_ids);
    // Every record of the item, and its fence entry.
    std::vector<SequencedItem> drop_item(const std::string& item_uuid);
    // The item's first record, and its fence entry.
    std::optional<SequencedItem> drop_first(const std::string& item_uuid);
    // Every record, fence entry and group run; the records are returned.
    std::vector<SequencedItem> take_all();
    // The same, and the duck table too.
    void clear();

    // --- One record ---

    std::optional<SequencedItem> find(const std::string& item_uuid) const;
    // Runs edit on the first record that match accepts; edit's result, or
    // false when none matched.
    bool edit_first(const std::function<bool(const SequencedItem&)>& match,
                    const std::function<bool(SequencedItem&)>& edit);
    // Runs edit on every record that match accepts.
    void edit_all(const std::function<bool(const SequencedItem&)>& match,
                  const std::function<void(SequencedItem&)>& edit);

    // --- Group runs ---

    // Records the run (replacing the group's) under a new run id.
    std::uint64_t start_group_run(GroupRun run);
    // Ends the runs of the item or listing it, except those kept.
    void cancel_group_runs(const std::string& item_uuid, const std::vector<std::uint64_t>& keep_run_ids);
    // Ends the runs a sequence step from source to target leaves; the ids of
    // the runs that list both.
    std::vector<std::uint64_t> prepare_transition(const std::string& source_uuid, const std::string& target_uuid);
    // The run with the fewest members that lists the item.
    std::optional<GroupRun> innermost_run_listing(const std::string& item_uuid) const;
    // Ends that run; false when it had ended already.
    bool end_group_run(const std::string& group_uuid, std::uint64_t run_id);

    // --- Ducking: the table decides, the cues are told after the lock ---

    // One start's claim on a cue; lowers the cue over fade_in_sec when its level falls.
    void claim_duck(std::uint64_t generation, const audio::CueId& cue_id, float level, double fade_in_sec,
                    double fade_out_sec);
    // The record's claims go; see DuckTable::release for what each cue does.
    void release_ducks(const SequencedItem& record);
    void move_duck_claims(std::uint64_t from_generation, std::uint64_t to_generation);
    // Held cues that stopped go back to their level at once, one that plays
    // again ramps there. only: that cue alone, whatever its state (it is
    // about to start). The caller holds the transport lock.
    void settle_held_ducks(const audio::CueId* only);

    // --- Copies ---

    std::vector<SequencedItem> records() const;
    std::vector<GroupRun> group_runs() const;
    DuckOwnerTable duck_claims() const;
    HeldDuckTable held_ducks() const;
    std::unordered_map<std::string, std::uint64_t> fence() const;

private:
    using SequencerMutex = RankedMutex<LockRank::Sequencer>;

    void loop();
    std::vector<PendingAction> scan(bool& settle);

    audio::AudioEngine& engine_;
    Host& host_;
    // Sequencer lock, down to ducks_.
    std::vector<SequencedItem> records_;
    std::vector<GroupRun> group_runs_;
    std::uint64_t next_group_run_id_ = 0;
    detail::PlaybackGenerationFence fence_;
    DuckTable ducks_;
    mutable SequencerMutex mutex_;
    // Wakes the 50 ms wait early when the thread must end.
    std::condition_variable_any wake_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tavrosen::core
