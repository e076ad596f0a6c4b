// The sequencer: one scan of the playback records every 50 ms, under the
// sequencer lock alone, and then the actions it queued, one by one under the
// transport lock, each only while its item's start is still the one the
// scan saw (the generation fence). Also the custom actions it fires.
#include <algorithm>
#include <exception>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/item_place.h"
#include "core/item_playback.h"
#include "core/json_read.h"
#include "core/operator_events.h"
#include "core/project_state.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// The early advance starts the follower this close to the end.
constexpr double kEarlyAdvanceSec = 0.1;
// At an end, actions up to this much past the last position fire too: an
// action set at the out point, which the play position reaches in whole
// frames, belongs to the play.
constexpr double kEndActionSlackSec = 0.001;

enum class PendingActionKind : std::int32_t {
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

// A dropping kind ends the item's record at the scan and its fence entry
// when it runs.
bool drops_record(PendingActionKind kind) {
    switch (kind) {
        case PendingActionKind::DecodeError:
        case PendingActionKind::NaturalEnd:
        case PendingActionKind::FadedOut:
        case PendingActionKind::CueGone:
        case PendingActionKind::CrossfadeDone: return true;
        default: return false;
    }
}

// The kinds whose queued copy, not the live record, holds the start's duck
// claims: the scan dropped the record or handed its ducks to the action.
bool copy_holds_ducks(PendingActionKind kind) {
    return kind != PendingActionKind::StopFade && kind != PendingActionKind::CustomAction;
}

bool leads_on(const std::string& end_action) {
    return end_action == "next" || end_action == "goto-item" || end_action == "goto-index";
}

}  // namespace

struct ProjectState::PendingAction {
    SequencedItem item;  // as the scan saw it
    PendingActionKind kind = PendingActionKind::CueGone;
    json action;                       // CustomAction: the action object
    std::int32_t decoder_result = 0;   // DecodeError: the decoder's code
};

void ProjectState::sequencer_tick() {
    std::vector<PendingAction> queued;
    bool settle = false;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        const auto queue = [&](const SequencedItem& r, PendingActionKind kind) -> PendingAction& {
            PendingAction& pending = queued.emplace_back();
            pending.item = r;
            pending.kind = kind;
            return pending;
        };
        // The actions due by pos, each once, in their order.
        const auto queue_actions = [&](SequencedItem& r, double pos) {
            for (ScheduledCustomAction& scheduled : r.custom_actions) {
                if (scheduled.fired || scheduled.time_point_sec > pos) continue;
                scheduled.fired = true;
                queue(r, PendingActionKind::CustomAction).action = scheduled.action;
            }
        };
        for (SequencedItem& r : sequenced_items_) {
            const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(r.cue_id);
            if (!cue) {
                queue(r, PendingActionKind::CueGone);
                continue;
            }
            // Taken whatever follows: a code of 0 is no error.
            if (cue->take_decode_error()) {
                if (const std::int32_t code = cue->decode_error_code(); code != 0) {
                    queue(r, PendingActionKind::DecodeError).decoder_result = code;
                    continue;
                }
            }
            // At its end an item first fires what it reached since the
            // last scan, then ends.
            if (cue->take_natural_end()) {
                queue_actions(r, cue->stats().position_seconds + kEndActionSlackSec);
                queue(r, r.crossfade_fired ? PendingActionKind::CrossfadeDone : PendingActionKind::NaturalEnd);
                continue;
            }
            const audio::PlaybackStats stats = cue->stats();
            if (stats.state == audio::TransportState::Stopped && (r.stopping || r.crossfade_fired)) {
                queue_actions(r, stats.position_seconds + kEndActionSlackSec);
                queue(r, r.crossfade_fired ? PendingActionKind::CrossfadeDone : PendingActionKind::FadedOut);
                continue;
            }
            const double pos = stats.position_seconds;
            queue_actions(r, pos);
            // Crossfading into what follows, it is watched on for its
            // actions only, until it has faded out.
            if (r.crossfade_fired) continue;

            if (!r.start_next_fired && r.start_next_sec > 0.0 && pos >= r.start_next_sec) {
                r.start_next_fired = true;
                queue(r, PendingActionKind::StartNext);
                // The queued copy keeps the ducks; the action releases them.
                r.ducked_cues.clear();
                if (r.start_next_fade_out_sec > 0.0) r.stopping = true;
            }

            if (r.end_sec <= 0.0) continue;
            const double rem = r.end_sec - pos;
            if (!(rem > 0.0)) continue;
            if (r.cross_fade_sec > 0.0 && rem <= r.cross_fade_sec) {
                r.crossfade_fired = true;
                queue(r, PendingActionKind::Crossfade);
                // The queued copy keeps the ducks; the action releases them.
                r.ducked_cues.clear();
            } else if (!r.stopping && r.stop_fade_sec > 0.0 && r.cross_fade_sec <= 0.0 && rem <= r.stop_fade_sec) {
                r.stopping = true;
                queue(r, PendingActionKind::StopFade);
            } else if (!r.early_advance_fired && !r.start_next_fired && r.cross_fade_sec <= 0.0 &&
                       r.stop_fade_sec <= 0.0 && r.start_next_sec <= 0.0 && leads_on(r.end_action) &&
                       rem <= kEarlyAdvanceSec) {
                r.early_advance_fired = true;
                r.start_next_fired = true;
                queue(r, PendingActionKind::EarlyAdvance);
                r.ducked_cues.clear();
            }
        }
        for (const PendingAction& pending : queued) {
            if (!drops_record(pending.kind)) continue;
            std::erase_if(sequenced_items_,
                          [&](const SequencedItem& r) { return r.item_uuid == pending.item.item_uuid; });
        }
        settle = !held_ducks_.empty();
    }

    for (const PendingAction& pending : queued) run_pending_action(pending);
    // Cues whose ducks were held while they faded out, once stopped.
    if (settle) settle_held_ducks(nullptr);
}

void ProjectState::run_pending_action(const PendingAction& pending) {
    std::lock_guard transport(transport_mutex_);
    const SequencedItem& item = pending.item;
    bool stale = false;
    {
        std::lock_guard sequencer(sequencer_mutex_);
        auto fence = generation_fence_.current.find(item.item_uuid);
        // Started again, stopped or cleared since the scan: stale.
        stale = fence == generation_fence_.current.end() || fence->second != item.generation;
        if (!stale && drops_record(pending.kind)) generation_fence_.current.erase(fence);
    }
    if (stale) {
        // The scan may have left this copy the only holder of the start's
        // claims (a dropped record, or one whose ducks the scan handed to
        // the action); no live record holds that generation any more.
        release_duck_owners(item);
        return;
    }
    try {
        switch (pending.kind) {
            case PendingActionKind::DecodeError: {
                cancel_group_runs_for_item(item.item_uuid, {});
                release_duck_owners(item);
                const auto cue = engine_.find_cue(item.cue_id);
                const double pos = cue ? cue->stats().position_seconds : 0.0;
                Logger::error(
                    "PLAYBACK ERROR: item='{}' cue='{}' decoder_result={} at {:.3f}s; follow action suppressed",
                    item.item_uuid, item.cue_id.str(), pending.decoder_result, pos);
                notify_ui_state(
                    events::decoder_read_failed(item.item_uuid, item.cue_id.str(), pos, pending.decoder_result));
                break;
            }
            case PendingActionKind::NaturalEnd:
            case PendingActionKind::FadedOut: handle_item_ended(item); break;
            case PendingActionKind::Crossfade: {
                if (const auto cue = engine_.find_cue(item.cue_id)) cue->stop_with_fade(whole_ms(item.cross_fade_sec));
                const FollowTarget next = resolve_window_target(item.item_uuid);
                FollowResult result = FollowResult::NotStarted;
                if (!next.uuid.empty()) {
                    result = follow_item(item.item_uuid, next, item.cross_fade_sec, item.cue_id);
                    if (result == FollowResult::OnAir)
                        Logger::playback("CROSSFADE: next item '{}' already on air \u2014 not restarting", next.uuid);
                }
                // Nothing took over, so this was the item's end: its group
                // may be done (it fades out, which is not on air), and what
                // follows the group takes the crossfade's place.
                if (result != FollowResult::Started)
                    complete_group_runs_for_item(item.item_uuid, item.cross_fade_sec, item.cue_id);
                release_duck_owners(item);
                break;
            }
            case PendingActionKind::StopFade:
                if (const auto cue = engine_.find_cue(item.cue_id)) cue->stop_with_fade(whole_ms(item.stop_fade_sec));
                break;
            case PendingActionKind::StartNext: {
                if (item.start_next_fade_out_sec > 0.0) {
                    if (const auto cue = engine_.find_cue(item.cue_id))
                        cue->stop_with_fade(whole_ms(item.start_next_fade_out_sec));
                }
                const FollowTarget next = resolve_window_target(item.item_uuid);
                if (!next.uuid.empty() && follow_item(item.item_uuid, next, -1.0, item.cue_id) == FollowResult::OnAir)
                    Logger::playback("START NEXT: next item '{}' already on air \u2014 not restarting", next.uuid);
                release_duck_owners(item);
                break;
            }
            case PendingActionKind::EarlyAdvance:
                if (advance_early(item)) release_duck_owners(item);
                break;
            case PendingActionKind::CueGone:
            case PendingActionKind::CrossfadeDone: release_duck_owners(item); break;
            case PendingActionKind::CustomAction: execute_custom_action(pending.action); break;
        }
    } catch (const std::exception& e) {
        Logger::warn("sequencer action (item '{}') threw: {}", item.item_uuid, e.what());
        // The claims the action was to release go all the same.
        if (copy_holds_ducks(pending.kind)) release_duck_owners(item);
    }
}

bool ProjectState::advance_early(const SequencedItem& item) {
    const std::optional<FollowTarget> target = resolve_advance_target(item.item_uuid);
    if (!target || target->uuid == item.item_uuid) {
        // Edited since the scan to lead nowhere else, or leading back to the
        // item, which cannot start over while it plays its last tenth: its
        // natural end runs the end behaviour, and its ducks stay until then.
        std::lock_guard sequencer(sequencer_mutex_);
        for (SequencedItem& r : sequenced_items_) {
            if (r.item_uuid != item.item_uuid || r.generation != item.generation) continue;
            r.start_next_fired = false;
            r.ducked_cues = item.ducked_cues;
        }
        return false;
    }
    if (!target->uuid.empty() && follow_item(item.item_uuid, *target, -1.0, item.cue_id) == FollowResult::OnAir)
        Logger::playback("SEAMLESS ADVANCE: next item '{}' already on air \u2014 not restarting", target->uuid);
    return true;
}

// ---------------------------------------------------------------------------
// Custom actions

void ProjectState::execute_custom_action(const json& action) {
    if (!action.is_object()) return;
    const std::string type = keyed_string(action, "type");
    if (type == "stop-all") {
        // What stop all does, each cue with its own fade-out: nothing it
        // stops runs a window or an end behaviour afterwards, and its duck
        // claims go. The preview, apart from the show, plays on.
        const std::size_t stopped = stop_show(std::nullopt);
        Logger::playback("CUSTOM ACTION stop-all: {} item(s) stopped with their own fade-out", stopped);
    } else if (type == "play-item") {
        const std::string uuid = keyed_string(action, "uuid");
        if (!uuid.empty()) trigger_item_impl(uuid, -1.0, {}, true, {});
    } else if (type == "play-index") {
        std::vector<int> path;
        if (auto index = action.find("index"); index != action.end() && index->is_array()) path = index_path_of(*index);
        std::string target;
        {
            std::lock_guard lock(state_mutex_);
            target = resolve_index_path_locked(path);
        }
        if (!target.empty()) trigger_item_impl(target, -1.0, {}, true, {});
    } else if (type == "http-request") {
        // The clients make the request; the server sends nothing itself,
        // and the object (it may carry credentials) is never logged.
        ExternalActionHandler handler;
        {
            std::lock_guard lock(state_mutex_);
            handler = external_action_handler_;
        }
        if (!handler) {
            Logger::warn("custom action http-request: no handler installed");
            return;
        }
        try {
            handler(action);
        } catch (...) {
            Logger::debug("custom action http-request: the handler failed");
        }
    } else {
        Logger::warn("custom action: unknown type '{}'", type);
    }
}

}  // namespace tavrosen::core
