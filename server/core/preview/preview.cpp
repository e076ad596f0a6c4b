/*
 * Plays one item at a time on a separate preview device, through its own mixer channel and pair of
 * masters. start resolves the source, ends the previous preview, sets up or reuses the device,
 * then loads, routes, primes and plays the cue. preview_mutex_ makes start, stop and
 * device_changed run one after another, while published_mutex_ guards the ids that readers ask
 * for. The second is held only to copy or swap those fields, not across engine calls, so readers
 * need not wait for a device to open.
 */
#include "core/preview/preview.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "audio/decode/local_media_file.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/cue_range.h"

namespace tavrosen::core {

namespace {

// The two masters are reserved for the preview: start assigns them to device channels 0 and 1 and
// clears them again when the device changes.
constexpr std::uint32_t kPreviewLeftMaster = 30;
constexpr std::uint32_t kPreviewRightMaster = 31;
constexpr std::uint32_t kPreviewChannels = 2;
constexpr double kPrerollSec = 2.0;

}  // namespace

Preview::Preview(audio::AudioEngine& engine) : engine_(engine) {}

bool Preview::start(const std::string& item_uuid, const std::function<Source()>& resolve) {
    if (item_uuid.empty()) return false;
    std::lock_guard preview(preview_mutex_);

    const Source source = resolve();
    std::string device = source.device;
    // The setting may hold a device id; a matching one is replaced by its display name, and
    // anything else is kept as it is. Both the comparison with device_name_ and the opening below
    // then work on the name.
    if (!device.empty()) {
        for (const audio::DeviceInfo& info : engine_.enumerate_devices()) {
            if (info.id != device) continue;
            device = info.display_name;
            break;
        }
    }
    // Checked before anything changes: a missing file leaves the running
    // preview playing.
    if (source.media.empty() || !audio::is_local_media_file(source.media)) {
        Logger::warn("preview: item '{}' has no resolvable file path", item_uuid);
        return false;
    }

    // From here on the old preview is gone, even when start returns false further down.
    const audio::CueId previous = take_cue();
    if (!previous.empty()) {
        engine_.stop(previous);
        engine_.unload_cue(previous);
    }
    if (device.empty()) {
        Logger::warn("preview: no preview device configured in settings");
        return false;
    }

    audio::DeviceId device_id;
    audio::MixerChannelId mixer;
    std::string set_up_for;
    {
        std::lock_guard lock(published_mutex_);
        device_id = device_id_;
        mixer = mixer_id_;
        set_up_for = device_name_;
    }
    // Also true after device_changed, which clears device_name_ but leaves the ids: the old device
    // is then closed here and opened afresh, even under the same name.
    if (device != set_up_for && !device_id.empty()) {
        engine_.close_device(device_id);
        if (!mixer.empty()) engine_.remove_mixer_channel(mixer);
        engine_.clear_master_assignment(kPreviewLeftMaster);
        engine_.clear_master_assignment(kPreviewRightMaster);
        // The local copies are cleared along with the members, so that the block below opens the
        // new device.
        device_id = {};
        mixer = {};
        std::lock_guard lock(published_mutex_);
        device_id_ = {};
        mixer_id_ = {};
        device_name_.clear();
    }
    if (device_id.empty()) {
        device_id = engine_.open_device_matching(device, kPreviewChannels);
        if (device_id.empty()) {
            Logger::warn("preview: could not open device '{}'", device);
            return false;
        }
        // Done once per opened device; later starts on the same device reuse the mixer and its
        // routes.
        mixer = engine_.create_mixer_channel("Preview");
        engine_.assign_master_to_device(kPreviewLeftMaster, device_id, 0);
        engine_.assign_master_to_device(kPreviewRightMaster, device_id, 1);
        engine_.route_mixer_to_master(mixer, kPreviewLeftMaster, 0.0f, 0);
        engine_.route_mixer_to_master(mixer, kPreviewRightMaster, 0.0f, 1);
        std::lock_guard lock(published_mutex_);
        device_id_ = device_id;
        mixer_id_ = mixer;
        device_name_ = device;
    }

    const audio::CueId cue_id = engine_.load_cue_no_route(source.media);
    if (cue_id.empty()) return false;
    {
        // A stop all from here on leaves it alone.
        std::lock_guard lock(published_mutex_);
        starting_cue_id_ = cue_id;
    }
    if (const auto cue = engine_.find_cue(cue_id)) {
        // Never on the main mixer, not even for a moment: whatever a default
        // routing pass gave it goes before its own sends are added, and
        // again after, for a pass that ran in between.
        engine_.unroute_item_from_all_mixers(cue_id);
        // Channels 0 and 1 go to lanes 0 and 1, and further channels are not sent: a six-channel
        // source is heard by its first two. A source with fewer than two sends channel 0 with
        // kAllMixerLanes.
        if (cue->source_channel_count() >= 2) {
            engine_.route_item_source_to_mixer(cue_id, 0, mixer, 0.0f, 0);
            engine_.route_item_source_to_mixer(cue_id, 1, mixer, 0.0f, 1);
        } else {
            engine_.route_item_source_to_mixer(cue_id, 0, mixer, 0.0f, audio::kAllMixerLanes);
        }
        if (const audio::MixerChannelId main = engine_.main_mixer_id(); !main.empty()) {
            for (std::uint32_t c = 0; c < cue->source_channel_count(); ++c)
                engine_.unroute_item_source_from_mixer(cue_id, c, main);
        }
        // An out point not past the in point is passed as 0.0: in 5 and out 3 give 0.0, in 5 and
        // out 8 give 8.
        set_cue_range(*cue, CueRange{.out_point = source.out_sec > source.in_sec ? source.out_sec : 0.0,
                                     .loop = source.loop,
                                     .loop_start = source.in_sec});
        // Primed from the in point before play, so the range must already be set.
        cue->prime(kPrerollSec, source.in_sec);
    }
    engine_.play(cue_id);
    {
        // The cue moves from starting_cue_id_ to cue_id_ in one hold, so cues() sees it under one
        // or the other without a gap.
        std::lock_guard lock(published_mutex_);
        cue_id_ = cue_id;
        item_uuid_ = item_uuid;
        starting_cue_id_ = {};
        changes_.fetch_add(1, std::memory_order_release);
    }
    Logger::info("preview: started for item '{}' on '{}'", item_uuid, device);
    return true;
}

bool Preview::stop() {
    std::lock_guard preview(preview_mutex_);
    return stop_published();
}

bool Preview::stop_published() {
    // The id is taken out before the engine is told, so readers no longer get a cue that is being
    // unloaded, and two callers cannot both unload it.
    const audio::CueId cue_id = take_cue();
    if (cue_id.empty()) return false;
    engine_.stop(cue_id);
    engine_.unload_cue(cue_id);
    Logger::info("preview: stopped");
    return true;
}

void Preview::device_changed() {
    // As a preview operation: never between a start's checks and its cue.
    std::lock_guard serial(preview_mutex_);
    audio::CueId preview;
    {
        std::lock_guard lock(published_mutex_);
        preview = take_cue_locked();
        // Forgetting the name makes the next start rebuild the device; the ids stay so that it can
        // close the old one.
        device_name_.clear();
    }
    if (preview.empty()) return;
    engine_.stop(preview);
    engine_.unload_cue(preview);
}

void Preview::release() {
    audio::CueId cue;
    audio::MixerChannelId mixer;
    audio::DeviceId device;
    {
        // All three ids leave in one hold, then the parts are taken down from the cue to the
        // device. device_name_ may stay, because an empty device_id_ alone makes the next start
        // open the device again.
        std::lock_guard lock(published_mutex_);
        cue = take_cue_locked();
        mixer = std::exchange(mixer_id_, {});
        device = std::exchange(device_id_, {});
    }
    if (!cue.empty()) {
        engine_.stop(cue);
        engine_.unload_cue(cue);
    }
    if (!mixer.empty()) engine_.remove_mixer_channel(mixer);
    if (!device.empty()) engine_.close_device(device);
}

Preview::RangeResult Preview::set_range(double in_sec, double out_sec, const std::function<bool()>& loop) {
    // Works on a copy of the id without preview_mutex_, so the cue may be unloaded meanwhile;
    // find_cue then decides between NotLoaded and going on.
    const audio::CueId id = cue();
    if (id.empty()) return RangeResult::NoPreview;
    // Finiteness is tested separately because an infinite out point would pass the comparisons.
    // Equal points, such as 2 and 2, are refused.
    if (!std::isfinite(in_sec) || !std::isfinite(out_sec) || in_sec < 0.0 || !(out_sec > in_sec))
        return RangeResult::InvalidRange;
    const auto item = engine_.find_cue(id);
    if (!item) return RangeResult::NotLoaded;
    set_cue_range(*item, CueRange{.out_point = out_sec}, CueRangePart::OutPoint);
    // loop() is asked only after the range has been accepted and the out point set.
    set_cue_range(*item, CueRange{.loop = loop(), .loop_start = in_sec}, CueRangePart::Loop);
    return RangeResult::Set;
}

audio::CueId Preview::cue() const {
    std::lock_guard lock(published_mutex_);
    return cue_id_;
}

std::string Preview::item_uuid() const {
    std::lock_guard lock(published_mutex_);
    return item_uuid_;
}

Preview::Cues Preview::cues() const {
    std::lock_guard lock(published_mutex_);
    // Both ids are read in one hold, so they belong to the same moment.
    return Cues{cue_id_, starting_cue_id_};
}

audio::CueId Preview::take_cue() {
    std::lock_guard lock(published_mutex_);
    return take_cue_locked();
}

audio::CueId Preview::take_cue_locked() {
    // The change count moves only when an item was published, so stopping with no preview leaves
    // it alone. published_mutex_ must be held by the caller.
    if (!item_uuid_.empty()) {
        item_uuid_.clear();
        changes_.fetch_add(1, std::memory_order_release);
    }
    return std::exchange(cue_id_, {});
}

}  // namespace tavrosen::core
