// The show sequencer's host: the actions its scan queued, one by one under
// the transport lock, each only while its item's start is still the one the
// scan saw (the generation fence). Also the custom actions it fires.
#include <algorithm>
#include <exception>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/item_place.h"
#include "core/show/item_playback.h"
#include "core/document/json_read.h"
#include "core/operator_events.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

using ActionKind = ShowSequencer::ActionKind;

void ShowControl::settle_show_ducks() {
    std::lock_guard transport(data_.transport());
    show_.settle_held_ducks(nullptr);
}

void ShowControl::run_show_action(const ShowSequencer::PendingAction& pending) {
    std::lock_guard transport(data_.transport());
    const SequencedItem& item = pending.item;
    // Started again, stopped or cleared since the scan: stale.
    if (!show_.admit(pending)) {
        // The scan may have left this copy the only holder of the start's
        // claims (a dropped record, or one whose ducks the scan handed to
        // the action); no live record holds that generation any more.
        show_.release_ducks(item);
        return;
    }
    try {
        switch (pending.kind) {
            case ActionKind::DecodeError: {
                cancel_group_runs_for_item(item.item_uuid, {});
                show_.release_ducks(item);
                const auto cue = engine_.find_cue(item.cue_id);
                const double pos = cue ? cue->stats().position_seconds : 0.0;
                Logger::error(
                    "PLAYBACK ERROR: item='{}' cue='{}' decoder_result={} at {:.3f}s; follow action suppressed",
                    item.item_uuid, item.cue_id.str(), pending.decoder_result, pos);
                notify_ui_state(
                    events::decoder_read_failed(item.item_uuid, item.cue_id.str(), pos, pending.decoder_result));
                break;
            }
            case ActionKind::NaturalEnd:
            case ActionKind::FadedOut: handle_item_ended(item); break;
            case ActionKind::Crossfade: {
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
                show_.release_ducks(item);
                break;
            }
            case ActionKind::StopFade:
                if (const auto cue = engine_.find_cue(item.cue_id)) cue->stop_with_fade(whole_ms(item.stop_fade_sec));
                break;
            case ActionKind::StartNext: {
                if (item.start_next_fade_out_sec > 0.0) {
                    if (const auto cue = engine_.find_cue(item.cue_id))
                        cue->stop_with_fade(whole_ms(item.start_next_fade_out_sec));
                }
                const FollowTarget next = resolve_window_target(item.item_uuid);
                if (!next.uuid.empty() && follow_item(item.item_uuid, next, -1.0, item.cue_id) == FollowResult::OnAir)
                    Logger::playback("START NEXT: next item '{}' already on air \u2014 not restarting", next.uuid);
                show_.release_ducks(item);
                break;
            }
            case ActionKind::EarlyAdvance:
                if (advance_early(item)) show_.release_ducks(item);
                break;
            case ActionKind::CueGone:
            case ActionKind::CrossfadeDone: show_.release_ducks(item); break;
            case ActionKind::CustomAction: execute_custom_action(pending.action); break;
        }
    } catch (const std::exception& e) {
        Logger::warn("sequencer action (item '{}') threw: {}", item.item_uuid, e.what());
        // The claims the action was to release go all the same.
        if (ShowSequencer::copy_holds_ducks(pending.kind)) show_.release_ducks(item);
    }
    // What sounds now, and so what comes next, may have changed.
    refresh_decoder_hints();
}

bool ShowControl::advance_early(const SequencedItem& item) {
    const std::optional<FollowTarget> target = resolve_advance_target(item.item_uuid);
    if (!target || target->uuid == item.item_uuid) {
        // Edited since the scan to lead nowhere else, or leading back to the
        // item, which cannot start over while it plays its last tenth: its
        // natural end runs the end behaviour, and its ducks stay until then.
        show_.edit_all(
            [&](const SequencedItem& r) { return r.item_uuid == item.item_uuid && r.generation == item.generation; },
            [&](SequencedItem& r) {
                r.start_next_fired = false;
                r.ducked_cues = item.ducked_cues;
            });
        return false;
    }
    if (!target->uuid.empty() && follow_item(item.item_uuid, *target, -1.0, item.cue_id) == FollowResult::OnAir)
        Logger::playback("SEAMLESS ADVANCE: next item '{}' already on air \u2014 not restarting", target->uuid);
    return true;
}

// ---------------------------------------------------------------------------
// Custom actions

void ShowControl::execute_custom_action(const json& action) {
    if (!action.is_object()) return;
    std::lock_guard transport(data_.transport());
    const std::string type = keyed_string(action, "type");
    if (type == "stop-all") {
        // What stop all does, each cue with its own fade-out: nothing it
        // stops runs a window or an end behaviour afterwards, and its duck
        // claims go. The preview, apart from the show, plays on.
        const std::size_t stopped = stop_show(std::nullopt);
        Logger::playback("CUSTOM ACTION stop-all: {} item(s) stopped with their own fade-out", stopped);
    } else if (type == "play-item") {
        const std::string uuid = keyed_string(action, "uuid");
        if (!uuid.empty()) trigger_item_keeping_runs(uuid, -1.0, {}, true, {});
    } else if (type == "play-index") {
        std::vector<int> path;
        if (auto index = action.find("index"); index != action.end() && index->is_array()) path = index_path_of(*index);
        const std::string target = resolve_index_path(data_.read().document(), path);
        if (!target.empty()) trigger_item_keeping_runs(target, -1.0, {}, true, {});
    } else if (type == "http-request") {
        // The clients make the request; the server sends nothing itself,
        // and the object (it may carry credentials) is never logged.
        const ExternalActionHandler handler = callbacks()->external_action;
        if (!handler) {
            Logger::warn("custom action http-request: no handler installed");
            return;
        }
        try {
            data_.count_run_changes();
            handler(action);
        } catch (...) {
            Logger::debug("custom action http-request: the handler failed");
        }
    } else {
        Logger::warn("custom action: unknown type '{}'", type);
    }
}

}  // namespace tavrosen::core
