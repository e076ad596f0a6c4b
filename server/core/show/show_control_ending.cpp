// What happens when an item ends: its end behaviour, the completion of its
// group runs, the automatic arming of what follows, and cue-to-continue.
// Run by the sequencer's actions under the transport lock; the state mutex
// and the sequencer lock are taken one at a time and never across a start.
#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/show/item_playback.h"
#include "core/document/client_document.h"
#include "core/document/cue_range.h"
#include "core/document/item_place.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"
#include "core/operator_events.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// The "endBehavior" of an item as it stands in the document.
struct EndBehaviour {
    std::string action;
    std::string target_uuid;
    std::vector<int> target_index;
};

// A missing item or "endBehavior" reads as an empty action; an "action" or
// "targetUuid" of another type than string raises the type error.
EndBehaviour read_end_behaviour(const json& document, const std::string& uuid) {
    EndBehaviour end;
    const ItemPlace place = find_item_place(document, uuid);
    if (!place) return end;
    auto behaviour = place.item->find("endBehavior");
    if (behaviour == place.item->end() || !behaviour->is_object()) return end;
    end.action = keyed_string(*behaviour, "action");
    end.target_uuid = keyed_string(*behaviour, "targetUuid");
    if (auto index = behaviour->find("targetIndex"); index != behaviour->end() && index->is_array())
        end.target_index = index_path_of(*index);
    return end;
}

// Only a boolean false in the settings switches automatic arming off.
bool auto_arming_off(const json& document) {
    const json& settings = settings_of(document);
    auto it = settings.find("autoCueNextWithoutEndBehavior");
    return it != settings.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries and the sequence step

bool ShowControl::item_on_air(const std::string& item_uuid) const {
    audio::CueId cue_id;
    {
        const ShowData::Reading show = data_.read();
        auto binding = show.bindings().find(item_uuid);
        if (binding == show.bindings().end()) return false;
        cue_id = binding->second;
    }
    const auto cue = engine_.find_cue(cue_id);
    return cue && on_air(cue->transport_state());
}

ShowControl::FollowTarget ShowControl::end_target(const View& show, const std::string& item_uuid,
                                                   std::string& action) {
    FollowTarget target;
    const EndBehaviour end = read_end_behaviour(show.document(), item_uuid);
    action = end.action;
    if (end.action == "goto-index") {
        if (!end.target_index.empty()) target.uuid = resolve_index_path(show.document(), end.target_index);
        target.mode = FollowMode::Restart;
    } else if (end.action == "goto-item") {
        target.uuid = end.target_uuid;
        target.mode = FollowMode::Restart;
    } else {
        // "next", and any item without a target of its own: the armed item,
        // else the item after it.
        target.uuid = handover_target(show, item_uuid);
    }
    return target;
}

std::optional<ShowControl::FollowTarget> ShowControl::resolve_advance_target(const std::string& item_uuid) const {
    std::string action;
    FollowTarget target = end_target(data_.read(), item_uuid, action);
    if (action != "goto-index" && action != "goto-item" && action != "next") return std::nullopt;
    return target;
}

std::string ShowControl::handover_target(const View& show, const std::string& item_uuid) {
    // An arm of the item handing over is not where it goes: it would only
    // start itself again.
    std::string armed = show.armed_item();
    if (!armed.empty() && armed != item_uuid) return armed;
    return resolve_next_item(show, item_uuid);
}

ShowControl::FollowTarget ShowControl::resolve_window_target(const std::string& item_uuid) const {
    std::string action;
    FollowTarget target = end_target(data_.read(), item_uuid, action);
    // An item handing over to itself can only start over.
    if (target.uuid == item_uuid) target.mode = FollowMode::Restart;
    return target;
}

void ShowControl::cut_sounding_cue(const std::string& item_uuid) {
    // A start of a sounding cue would only let it play on.
    std::optional<audio::CueId> cue_id;
    {
        const ShowData::Reading show = data_.read();
        if (auto binding = show.bindings().find(item_uuid); binding != show.bindings().end()) cue_id = binding->second;
    }
    const auto cue = cue_id ? engine_.find_cue(*cue_id) : nullptr;
    if (cue && cue->transport_state() != audio::TransportState::Stopped) cue->stop_now();
}

ShowControl::FollowResult ShowControl::follow_item(const std::string& source_uuid, const FollowTarget& target,
                                                     double fade_in_sec, const audio::CueId& spared_cue) {
    if (target.uuid.empty()) return FollowResult::NotStarted;
    if (target.mode == FollowMode::Restart) {
        cut_sounding_cue(target.uuid);
    } else if (item_on_air(target.uuid)) {
        return FollowResult::OnAir;
    }
    return trigger_sequence_item(source_uuid, target.uuid, fade_in_sec, spared_cue) ? FollowResult::Started
                                                                                    : FollowResult::NotStarted;
}

// ---------------------------------------------------------------------------
// The end of an item

void ShowControl::handle_item_ended(const SequencedItem& item) {
    engine_.stop(item.cue_id);
    follow_ended_item(item);
    // After whatever follows has started: a cue that start fades out is held
    // at its duck level, not swelled.
    show_.release_ducks(item);
}

void ShowControl::follow_ended_item(const SequencedItem& item) {
    const std::string& uuid = item.item_uuid;
    if (item.start_next_fired) {
        Logger::playback("END BEHAVIOUR suppressed for '{}' (Start Next marker already fired)", uuid);
        complete_group_runs_for_item(uuid);
        return;
    }
    if (item.continue_pending) {
        Logger::playback("CUE TO CONTINUE END: item '{}' target='{}'", uuid, item.continue_target_uuid);
        if (!item.continue_target_uuid.empty() &&
            follow_item(uuid, FollowTarget{item.continue_target_uuid, FollowMode::KeepOnAir}, -1.0, {}) ==
                FollowResult::OnAir)
            Logger::playback("CUE TO CONTINUE: target '{}' already on air \u2014 not restarting",
                             item.continue_target_uuid);
        complete_group_runs_for_item(uuid);
        return;
    }

    const EndBehaviour end = read_end_behaviour(data_.read().document(), uuid);
    Logger::playback("END BEHAVIOUR: item '{}' action='{}' targetUuid='{}' targetIndexLen={}", uuid, end.action,
                     end.target_uuid, end.target_index.size());

    if (end.action == "goto-index") {
        if (end.target_index.empty()) {
            arm_next_after_stop(uuid, false);
        } else {
            const std::string target = resolve_index_path(data_.read().document(), end.target_index);
            if (target.empty())
                Logger::warn("END BEHAVIOUR goto-index: index path did not resolve to any item (item '{}')", uuid);
            else
                follow_item(uuid, FollowTarget{target, FollowMode::Restart}, -1.0, {});
        }
    } else if (end.action == "goto-item") {
        if (end.target_uuid.empty()) arm_next_after_stop(uuid, false);
        else follow_item(uuid, FollowTarget{end.target_uuid, FollowMode::Restart}, -1.0, {});
    } else if (end.action == "loop") {
        play_item(uuid, -1.0, {}, -1.0);
    } else if (end.action == "next") {
        const std::string target = handover_target(data_.read(), uuid);
        if (!target.empty() &&
            follow_item(uuid, FollowTarget{target, FollowMode::KeepOnAir}, -1.0, {}) == FollowResult::OnAir)
            Logger::playback("END BEHAVIOUR next: item '{}' already on air \u2014 not restarting", target);
    } else {
        arm_next_after_stop(uuid, false);
    }
    complete_group_runs_for_item(uuid);
}

// ---------------------------------------------------------------------------
// Automatic arming

void ShowControl::arm_next_after_stop(const std::string& item_uuid, bool manual_stop) {
    if (item_uuid.empty()) return;
    std::string target;
    {
        const ShowData::Reading show = data_.read();
        const json& document = show.document();
        if (auto_arming_off(document)) return;
        if (show.operator_state().arm_is_manual() && !show.armed_item().empty()) return;
        audio::CueId own;
        if (auto binding = show.bindings().find(item_uuid); binding != show.bindings().end()) own = binding->second;
        for (const auto& [key, record] : show.cue_model().cues) {
            if (key == own.str()) continue;
            const auto cue = engine_.find_cue(record.id);
            if (cue && cue->transport_state() != audio::TransportState::Stopped) return;
        }
        // Cart-only items are never followed.
        const json* item = nullptr;
        std::vector<int> path;
        walk_show_paths(document, [&](const json& candidate, const std::vector<int>& at) {
            if (json_string_or_empty(candidate, "uuid") != item_uuid) return true;
            item = &candidate;
            path = at;
            return false;
        });
        if (item == nullptr) return;
        if (auto one_shot = item->find("oneShot"); one_shot != item->end() && one_shot->is_object()) return;
        std::string action = "nothing";
        if (auto behaviour = item->find("endBehavior"); behaviour != item->end() && behaviour->is_object())
            action = json_get_or(*behaviour, "action", "nothing");
        if (action != "nothing") return;
        const bool top_level = path.size() == 1;
        ++path.back();
        target = resolve_index_path(document, path);
        // Only the show's last item wraps to the top: after a group's last
        // child the group's own end decides what follows.
        if (target.empty() && !manual_stop && top_level) target = first_playable_item_uuid(document);
    }
    if (!target.empty()) set_next_item_override(target, false);
}

void ShowControl::arm_first_item_on_open() {
    std::string target;
    {
        const ShowData::Reading show = data_.read();
        if (auto_arming_off(show.document())) return;
        if (!show.armed_item().empty()) return;
        for (const auto& [key, record] : show.cue_model().cues) {
            const auto cue = engine_.find_cue(record.id);
            if (cue && cue->transport_state() != audio::TransportState::Stopped) return;
        }
        target = first_playable_item_uuid(show.document());
    }
    if (!target.empty()) set_next_item_override(target, false);
}

// ---------------------------------------------------------------------------
// Cue-to-continue

std::string ShowControl::resolve_loop_continuation_target(const View& show, const std::string& item_uuid) {
    const ItemPlace place = find_item_place(show.document(), item_uuid);
    if (!place) return {};
    if (auto behaviour = place.item->find("endBehavior"); behaviour != place.item->end() && behaviour->is_object()) {
        const std::string& target = keyed_string(*behaviour, "targetUuid");
        if (!target.empty()) return target;
        if (auto index = behaviour->find("targetIndex"); index != behaviour->end() && index->is_array())
            return resolve_index_path(show.document(), index_path_of(*index));
    }
    // The element after it in its group, or in the show's top level.
    return place.in_show ? follower_uuid(place) : std::string();
}

bool ShowControl::cue_to_continue(const std::string& item_uuid) {
    std::lock_guard transport(data_.transport());
    if (item_uuid.empty()) return false;
    const std::string target = resolve_loop_continuation_target(data_.read(), item_uuid);
    const auto loops_on = [](const SequencedItem& r) { return r.end_action == "loop" && !r.continue_pending; };
    const std::optional<SequencedItem> found = show_.find(item_uuid);
    if (!found || !loops_on(*found)) return false;
    const audio::CueId cue_id = found->cue_id;
    const auto cue = engine_.find_cue(cue_id);
    if (!cue || !on_air(cue->transport_state())) return false;
    const bool cued = show_.edit_first(
        [&](const SequencedItem& r) { return r.item_uuid == item_uuid && r.cue_id == cue_id; },
        [&](SequencedItem& record) {
            if (!loops_on(record)) return false;
            record.continue_target_uuid = target;
            record.continue_pending = true;
            // No window fires for the rest of this play.
            record.cross_fade_sec = 0.0;
            record.stop_fade_sec = 0.0;
            record.end_sec = 0.0;
            record.start_next_sec = 0.0;
            record.start_next_fade_out_sec = 0.0;
            return true;
        });
    if (!cued) return false;
    // The pass now playing is the last; its natural end goes on to the target.
    set_cue_range(*cue, CueRange{.loop = false}, CueRangePart::Loop);
    Logger::playback("CUE TO CONTINUE: item '{}' target='{}'", item_uuid, target);
    return true;
}

// ---------------------------------------------------------------------------
// Group completion

void ShowControl::complete_group_runs_for_item(const std::string& item_uuid, double fade_in_sec,
                                                const audio::CueId& spared_cue) {
    std::string current = item_uuid;
    for (;;) {
        const std::optional<GroupRun> innermost = show_.innermost_run_listing(current);
        if (!innermost) return;
        const GroupRun& run = *innermost;
        for (const std::string& member : run.member_uuids)
            if (item_on_air(member)) return;  // the group goes on
        if (!show_.end_group_run(run.group_uuid, run.run_id)) return;  // it ended meanwhile

        std::string target;
        FollowMode mode = FollowMode::KeepOnAir;
        if (run.end_action == "goto-index") {
            mode = FollowMode::Restart;
            if (!run.end_target_index.empty()) {
                const std::vector<int> path(run.end_target_index.begin(), run.end_target_index.end());
                target = resolve_index_path(data_.read().document(), path);
            }
        } else if (run.end_action == "goto-item") {
            mode = FollowMode::Restart;
            target = run.end_target_uuid;
        } else if (run.end_action == "next") {
            // Only the operator's arm: an automatic one was made by a member's
            // end (the member after it), which is not what follows the group.
            const ShowData::Reading show = data_.read();
            if (show.operator_state().arm_is_manual()) target = show.armed_item();
            if (target.empty()) {
                const ItemPlace place = find_item_place(show.document(), run.group_uuid);
                if (place && place.in_show) target = follower_uuid(place);
            }
        }

        const bool goto_action = run.end_action == "goto-index" || run.end_action == "goto-item";
        bool invalid = (goto_action && target.empty()) || (!target.empty() && target == run.group_uuid);
        if (!invalid && !target.empty()) {
            if (mode == FollowMode::Restart) cut_sounding_cue(target);
            // A step to a sibling inside an enclosing group keeps that
            // group's run, so the parent can still complete.
            const std::vector<std::uint64_t> keep = prepare_group_sequence_transition(run.group_uuid, target);
            invalid = !trigger_item_keeping_runs(target, fade_in_sec, spared_cue, true, keep);
        }
        if (invalid) {
            Logger::warn("GROUP END: target '{}' was not ready; group '{}' completed", target, run.group_uuid);
            notify_ui_state(events::sequence_target_invalid(events::kGroupEndTargetUnavailable, run.group_uuid, target));
        }
        current = run.group_uuid;
    }
}

}  // namespace tavrosen::core
