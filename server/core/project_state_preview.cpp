// Preview: an item heard on its own output device (the operator's
// headphones) through a "Preview" mixer on the last two master channels,
// apart from the show: no routing, sequencing, ducking or arming sees it.
// The preview operations run one at a time under the preview lock, which is
// taken before any other lock; the state mutex is held only for the short
// reads and writes, never across an engine call.
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/dsp/engine_ids.h"
#include "audio/engine/playback_item.h"
#include "audio/decode/local_media_file.h"
#include "core/json_read.h"
#include "core/media_path.h"
#include "core/project_state.h"
#include "core/project_state_detail.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

constexpr std::uint32_t kPreviewLeftMaster = 30;
constexpr std::uint32_t kPreviewRightMaster = 31;
constexpr std::uint32_t kPreviewChannels = 2;
constexpr double kPrerollSec = 2.0;

}  // namespace

bool ProjectState::start_preview(const std::string& item_uuid) {
    if (item_uuid.empty()) return false;
    std::lock_guard preview(preview_mutex_);

    std::filesystem::path media;
    double in = 0.0;
    double out = 0.0;
    bool loop = false;
    std::string device;
    {
        std::lock_guard lock(state_mutex_);
        const std::string folder = json_get_or(doc_, "folderPath", "");
        bool found = false;
        for_each_item(doc_, [&](const json& item, const std::string&) {
            if (json_get_or(item, "uuid", "") != item_uuid) return true;
            std::filesystem::path path = resolve_media_path(item, folder);
            if (path.empty()) return true;  // a later item of that uuid may have one
            found = true;
            media = std::move(path);
            in = json_get_or(item, "inPoint", 0.0);
            out = json_get_or(item, "outPoint", 0.0);
            if (auto behaviour = item.find("endBehavior"); behaviour != item.end() && behaviour->is_object())
                loop = json_get_or(*behaviour, "action", "") == "loop";
            return false;
        });
        if (!found) media.clear();
        device = detail::settings_string(doc_, "previewDevice");
    }
    if (!device.empty()) {
        for (const audio::DeviceInfo& info : engine_.enumerate_devices()) {
            if (info.id != device) continue;
            device = info.display_name;
            break;
        }
    }
    // Checked before anything changes: a missing file leaves the running
    // preview playing.
    if (media.empty() || !audio::is_local_media_file(media)) {
        Logger::warn("preview: item '{}' has no resolvable file path", item_uuid);
        return false;
    }

    audio::CueId previous;
    {
        std::lock_guard lock(state_mutex_);
        previous = std::exchange(preview_cue_id_, {});
        preview_item_uuid_.clear();
    }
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
        std::lock_guard lock(state_mutex_);
        device_id = preview_device_id_;
        mixer = preview_mixer_id_;
        set_up_for = preview_device_name_;
    }
    if (device != set_up_for && !device_id.empty()) {
        engine_.close_device(device_id);
        if (!mixer.empty()) engine_.remove_mixer_channel(mixer);
        engine_.clear_master_assignment(kPreviewLeftMaster);
        engine_.clear_master_assignment(kPreviewRightMaster);
        device_id = {};
        mixer = {};
        std::lock_guard lock(state_mutex_);
        preview_device_id_ = {};
        preview_mixer_id_ = {};
        preview_device_name_.clear();
    }
    if (device_id.empty()) {
        device_id = engine_.open_device_matching(device, kPreviewChannels);
        if (device_id.empty()) {
            Logger::warn("preview: could not open device '{}'", device);
            return false;
        }
        mixer = engine_.create_mixer_channel("Preview");
        engine_.assign_master_to_device(kPreviewLeftMaster, device_id, 0);
        engine_.assign_master_to_device(kPreviewRightMaster, device_id, 1);
        engine_.route_mixer_to_master(mixer, kPreviewLeftMaster, 0.0f, 0);
        engine_.route_mixer_to_master(mixer, kPreviewRightMaster, 0.0f, 1);
        std::lock_guard lock(state_mutex_);
        preview_device_id_ = device_id;
        preview_mixer_id_ = mixer;
        preview_device_name_ = device;
    }

    const audio::CueId cue_id = engine_.load_cue_no_route(media);
    if (cue_id.empty()) return false;
    {
        // A stop all from here on leaves it alone.
        std::lock_guard lock(state_mutex_);
        preview_starting_cue_id_ = cue_id;
    }
    if (const auto cue = engine_.find_cue(cue_id)) {
        // Never on the main mixer, not even for a moment: whatever a default
        // routing pass gave it goes before its own sends are added, and
        // again after, for a pass that ran in between.
        engine_.unroute_item_from_all_mixers(cue_id);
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
        cue->set_out_point_seconds(out > in ? out : 0.0);
        cue->set_loop(loop, in);
        cue->prime(kPrerollSec, in);
    }
    engine_.play(cue_id);
    {
        std::lock_guard lock(state_mutex_);
        preview_cue_id_ = cue_id;
        preview_item_uuid_ = item_uuid;
        preview_starting_cue_id_ = {};
    }
    Logger::info("preview: started for item '{}' on '{}'", item_uuid, device);
    return true;
}

bool ProjectState::stop_preview() {
    std::lock_guard preview(preview_mutex_);
    return stop_preview_impl();
}

bool ProjectState::stop_preview_impl() {
    audio::CueId cue_id;
    {
        std::lock_guard lock(state_mutex_);
        cue_id = std::exchange(preview_cue_id_, {});
        preview_item_uuid_.clear();
    }
    if (cue_id.empty()) return false;
    engine_.stop(cue_id);
    engine_.unload_cue(cue_id);
    Logger::info("preview: stopped");
    return true;
}

audio::CueId ProjectState::current_preview_cue_id() const {
    std::lock_guard lock(state_mutex_);
    return preview_cue_id_;
}

std::string ProjectState::current_preview_item_uuid() const {
    std::lock_guard lock(state_mutex_);
    return preview_item_uuid_;
}

}  // namespace tavrosen::core
