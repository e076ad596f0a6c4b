// Stopping one item and stopping everything. Both end the show's watch over
// what they stop (records, fence entries, group runs, duck claims) under the
// transport lock, so no sequencer action or start interleaves, and hand the
// stop to the engine with only that lock held.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/engine/topology.h"
#include "core/document/client_document.h"
#include "core/preview/preview.h"
#include "core/show/show_control.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

constexpr long long kDefaultStopAllFadeMs = 1000;

// "stopAllFadeMs": any JSON number, truncated toward zero (a value beyond
// the 64-bit range is held at its end); anything else the default.
long long stop_all_fade_setting(const json& document) {
    const json& settings = settings_of(document);
    auto it = settings.find("stopAllFadeMs");
    if (it == settings.end() || !it->is_number()) return kDefaultStopAllFadeMs;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<unsigned long long>();
        return value > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(value);
    }
    const double value = std::trunc(it->get<double>());
    if (!(value > -9.0e18)) return 0;  // negative beyond range (NaN cannot be stored in JSON)
    if (value > 9.0e18) return std::numeric_limits<long long>::max();
    return static_cast<long long>(value);
}

}  // namespace

bool ShowControl::stop_item(const std::string& item_uuid) {
    std::lock_guard transport(data_.transport());
    cancel_group_runs_for_item(item_uuid, {});
    audio::CueId cue_id;
    {
        const ShowData::Reading show = data_.read();
        auto binding = show.bindings().find(item_uuid);
        if (binding == show.bindings().end()) return false;
        cue_id = binding->second;
    }
    std::optional<SequencedItem> record;
    {
        record = show_.drop_first(item_uuid);
    }
    if (record) show_.release_ducks(*record);
    engine_.stop(cue_id);
    arm_next_after_stop(item_uuid, true);
    refresh_decoder_hints();
    return true;
}

void ShowControl::stop_all_cues(std::optional<long long> fade_ms) {
    // The preview is one of the engine's cues too; it goes first, without
    // the preview lock: the panic stop never waits behind a preview start,
    // which opens a device and loads. A preview still starting is spared
    // below and publishes its cue when it is done, as if it came after.
    preview_.stop_published();

    std::lock_guard transport(data_.transport());
    long long fade = 0;
    if (fade_ms) {
        fade = *fade_ms;
    } else {
        fade = stop_all_fade_setting(data_.read().document());
    }
    if (fade < 1) fade = 0;
    const std::size_t stopped = stop_show(static_cast<std::int64_t>(fade));
    Logger::playback("STOP ALL: {} item(s) stopped with a {} ms fade", stopped, fade);
}

std::size_t ShowControl::stop_show(std::optional<std::int64_t> fade_ms) {
    const std::vector<SequencedItem> records = show_.take_all();
    const Preview::Cues spared = preview_.cues();
    const audio::CueId& preview = spared.published;
    const audio::CueId& starting = spared.starting;
    // Every cue that can sound is in the render topology (one loaded but not
    // routed yet cannot, and nothing plays it).
    const auto topology = engine_.snapshot_topology();
    for (const audio::ItemRouteEntry& entry : topology->items) {
        const audio::CueId& id = entry.item->id();
        if ((!preview.empty() && id == preview) || (!starting.empty() && id == starting)) continue;
        if (!fade_ms) entry.item->stop();
        else entry.item->stop(*fade_ms > 0 ? *fade_ms : 0);
    }
    // The cues stop first: a claim released on a cue that now fades out is
    // held there, so a ducked bed does not swell while it dies away.
    for (const SequencedItem& record : records) show_.release_ducks(record);
    return records.size();
}

}  // namespace tavrosen::core
