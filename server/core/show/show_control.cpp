// The show's own lifecycle (the sequencer, the callbacks) and what the
// document's changes do to what plays: records dropped or taken, an edited
// item's record following the edit, a new show's clear slate.
#include "core/show/show_control.h"

#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/cue_range.h"
#include "core/document/item_place.h"
#include "core/document/json_read.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// What the running record of an item follows, read from the item.
struct RecordTiming {
    double in_point = 0.0;
    double out_point = 0.0;
    double cross_fade = 0.0;
    double stop_fade = 0.0;
    bool start_next_enabled = false;
    double start_next_time = 0.0;
    bool start_next_fade_out = false;
    double fade_out = 1.0;
    std::string end_action;
    std::string end_target_uuid;
    std::vector<int> end_target_index;
};

// Reads the timing with a default for each absent key. Without an "endBehavior" object the action
// and targets stay empty, which item_edited treats as an end that does not loop.
RecordTiming read_record_timing(const json& item) {
    RecordTiming t;
    t.in_point = json_get_or(item, "inPoint", 0.0);
    t.out_point = json_get_or(item, "outPoint", 0.0);
    t.cross_fade = json_get_or(item, "crossFade", 0.0);
    t.stop_fade = json_get_or(item, "stopFade", 0.0);
    t.start_next_enabled = json_get_or(item, "startNextEnabled", false);
    t.start_next_time = json_get_or(item, "startNextTime", 0.0);
    t.start_next_fade_out = json_get_or(item, "startNextFadeOut", false);
    t.fade_out = json_get_or(item, "fadeOutDuration", 1.0);
    if (auto behaviour = item.find("endBehavior"); behaviour != item.end() && behaviour->is_object()) {
        t.end_action = json_get_or(*behaviour, "action", "");
        t.end_target_uuid = json_get_or(*behaviour, "targetUuid", "");
        if (auto index = behaviour->find("targetIndex"); index != behaviour->end() && index->is_array())
            t.end_target_index = index_path_of(*index);
    }
    return t;
}

}  // namespace

// callbacks_ starts as an empty set rather than null, because replace_callbacks copies from the
// current set without a null check.
ShowControl::ShowControl(audio::AudioEngine& engine, ShowData& data, ShowDocument& document, Preview& preview)
    : engine_(engine),
      data_(data),
      document_(document),
      preview_(preview),
      callbacks_(std::make_shared<const Callbacks>()),
      show_(engine, *this) {}

void ShowControl::start_sequencer() { show_.start(); }

void ShowControl::stop_sequencer() { show_.stop(); }

void ShowControl::tick_sequencer() { show_.tick(); }

// Changes one slot by copying the whole set, editing the copy and swapping it in, so a reader
// holding the old set keeps it intact. set may run more than once and must give the same result
// each time.
template <typename Set>
void ShowControl::replace_callbacks(Set&& set) {
    std::shared_ptr<const Callbacks> current = callbacks();
    for (;;) {
        auto next = std::make_shared<Callbacks>(*current);
        set(*next);
        // When another thread swapped first, or the weak exchange failed for no reason, current is
        // loaded anew and the loop copies from that. The other thread's slot therefore survives.
        if (callbacks_.compare_exchange_weak(current, std::shared_ptr<const Callbacks>(std::move(next)),
                                             std::memory_order_acq_rel, std::memory_order_acquire))
            return;
    }
}

void ShowControl::set_external_action_handler(ExternalActionHandler handler) {
    // The handler is copied, not moved, into the slot: a repeated attempt after a failed swap
    // would otherwise store an empty one.
    replace_callbacks([&](Callbacks& c) { c.external_action = handler; });
}

void ShowControl::set_next_item_broadcaster(NextItemBroadcaster broadcaster) {
    replace_callbacks([&](Callbacks& c) { c.next_item = broadcaster; });
}

void ShowControl::set_ui_state_broadcaster(UiStateBroadcaster broadcaster) {
    replace_callbacks([&](Callbacks& c) { c.ui_state = broadcaster; });
}

// ---------------------------------------------------------------------------
// What the document's changes do to the show

std::vector<SequencedItem> ShowControl::take_item_records(const std::string& item_uuid) {
    return show_.drop_item(item_uuid);
}

void ShowControl::release_records(const std::vector<SequencedItem>& records) {
    for (const SequencedItem& record : records) show_.release_ducks(record);
}

void ShowControl::clear_show() { show_.clear(); }

// Applies an edit in two places: the running record, which decides what the sequencer does, and
// the loaded cue, which holds the out point and loop. Without a loaded cue the record is still
// updated; without a record the cue still is.
void ShowControl::item_edited(const std::string& item_uuid, const json& item, const ItemEdit& edit) {
    const audio::CueId& cue_id = edit.cue_id;
    const double cue_duration = edit.cue_duration;
    const bool loop_changed = edit.loop_changed;
    const bool end_patched = edit.end_patched;
    const std::shared_ptr<audio::PlaybackItem> loaded = cue_id.empty() ? nullptr : engine_.find_cue(cue_id);
    if (loaded && edit.out_point) set_cue_range(*loaded, CueRange{.out_point = *edit.out_point}, CueRangePart::OutPoint);
    const RecordTiming t = read_record_timing(item);
    const bool loop = t.end_action == "loop";
    // A loop rules out start-next, and so does a time of 0 even when it is enabled.
    const bool start_next = !loop && t.start_next_enabled && t.start_next_time > 0.0;
    bool continuing = false;
    bool continuation_cancelled = false;
    // The two flags above are set inside the edit and stay false when the item has no record, so
    // the loop change below then goes by loop_changed alone.
    show_.edit_first([&](const SequencedItem& r) { return r.item_uuid == item_uuid; }, [&](SequencedItem& record) {
        // What its end does follows the edit: a loop patched in can be
        // cued to continue, a new target is the one its windows take.
        record.end_action = t.end_action;
        record.end_target_uuid = t.end_target_uuid;
        record.end_target_index.assign(t.end_target_index.begin(), t.end_target_index.end());
        // The end set to "loop" again is the operator taking the cue to
        // continue back: the item loops on and can be cued once more.
        if (record.continue_pending && loop && end_patched) {
            record.continue_pending = false;
            record.continue_target_uuid.clear();
            continuation_cancelled = true;
        }
        // Read after the cancellation above, so a continuation just taken back gets its normal
        // timing in the else branch.
        continuing = record.continue_pending;
        if (continuing) {
            // During a continuation the windows and the end stay at 0, so edited times do not take
            // effect on the pass being played out.
            record.cross_fade_sec = 0.0;
            record.stop_fade_sec = 0.0;
            record.end_sec = 0.0;
            record.start_next_sec = 0.0;
            record.start_next_fade_out_sec = 0.0;
        } else {
            // Start-next replaces the crossfade: with "crossFade" 3 and an enabled "startNextTime"
            // of 20, cross_fade_sec becomes 0 and start_next_sec 20.
            record.cross_fade_sec = (start_next || loop) ? 0.0 : t.cross_fade;
            record.stop_fade_sec = loop ? 0.0 : t.stop_fade;
            record.start_next_sec = start_next ? t.start_next_time : 0.0;
            record.start_next_fade_out_sec = (start_next && t.start_next_fade_out) ? t.fade_out : 0.0;
            // An out point of 95 gives 95; an out point of 0 on a cue lasting 180 seconds gives
            // 180; a loop gives 0.
            record.end_sec = loop ? 0.0 : (t.out_point > 0.0 ? t.out_point : cue_duration);
        }
        return true;
    });
    // A pending continuation leaves the cue's loop alone, since setting it again could keep the
    // cue from playing out. A cancelled one needs the loop set even when loop_changed is false, as
    // the document may have said "loop" both before and after the edit.
    if (!continuing && (loop_changed || continuation_cancelled) && loaded)
        set_cue_range(*loaded, CueRange{.loop = loop, .loop_start = t.in_point}, CueRangePart::Loop);
    if (continuation_cancelled) Logger::playback("CUE TO CONTINUE cancelled: item '{}' loops again", item_uuid);
}

}  // namespace tavrosen::core
