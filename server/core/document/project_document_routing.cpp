// Device routing: one "Output: <device>" mixer per named output device on a
// pair of master channels from 2 upward, the LTC device and the default
// device. The routings are the routing lock's; the document is read in a
// reading hold, never across an engine call here.
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/engine/topology.h"
#include "core/document/client_document.h"
#include "core/document/json_read.h"
#include "core/document/project_document.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

constexpr std::uint32_t kDeviceChannels = 2;

}  // namespace

audio::MixerChannelId ProjectDocument::ensure_device_routing(const std::string& device_name) {
    return ensure_keyed_device_routing(device_name, device_name, std::nullopt);
}

audio::MixerChannelId ProjectDocument::ensure_keyed_device_routing(const std::string& key,
                                                                const std::string& device_name,
                                                                std::optional<audio::DeviceId> required_id) {
    if (key.empty() || device_name.empty()) return {};
    std::lock_guard routing(routing_mutex_);
    if (required_id) {
        for (const auto& [k, r] : device_routings_)
            if (r.device_id == *required_id) return r.mixer_id;
    } else if (auto it = device_routings_.find(key); it != device_routings_.end()) {
        return it->second.mixer_id;
    }

    const audio::DeviceId opened = engine_.open_device_matching(device_name, kDeviceChannels);
    if (opened.empty()) {
        Logger::warn("ensure_device_routing: could not open '{}'", device_name);
        return {};
    }
    if (required_id && opened != *required_id) {
        engine_.close_device(opened);
        Logger::warn("ensure_device_routing: '{}' did not resolve to required id '{}'", device_name,
                     required_id->str());
        return {};
    }

    // Another name of a device that has its path already shares it; the
    // open just taken is given back (the path keeps its own).
    audio::MixerChannelId shared;
    std::uint32_t left = 0;
    bool exhausted = false;
    std::uint32_t next = 0;
    std::uint32_t reserved_base = 0;
    const std::uint32_t width = engine_.master_channel_count();
    for (const auto& [k, r] : device_routings_)
        if (r.device_id == opened) {
            shared = r.mixer_id;
            break;
        }
    if (shared.empty()) {
        // The top pair stays with the preview player.
        reserved_base = width >= 2 ? width - 2 : 0;
        next = next_master_channel_;
        if (next + 1 >= reserved_base) {
            exhausted = true;
        } else {
            left = next;
            next_master_channel_ = next + 2;
        }
    }
    if (!shared.empty()) {
        engine_.close_device(opened);
        return shared;
    }
    if (exhausted) {
        Logger::error(
            "ensure_device_routing: out of master channels for '{}' (next={}, reserved_base={}, bus_width={}); item "
            "will use default routing instead of a dedicated device master",
            device_name, next, reserved_base, width);
        engine_.close_device(opened);
        return {};
    }

    const std::uint32_t right = left + 1;
    const audio::MixerChannelId mixer = engine_.create_mixer_channel("Output: " + device_name);
    engine_.assign_master_to_device(left, opened, 0);
    engine_.assign_master_to_device(right, opened, 1);
    engine_.route_mixer_to_master(mixer, left, 0.0f, 0);
    engine_.route_mixer_to_master(mixer, right, 0.0f, 1);
    device_routings_[key] = DeviceRouting{opened, mixer, left, right};
    Logger::info("ensure_device_routing: '{}' \u2192 mixer '{}' (masters {}/{})", device_name, mixer.str(), left,
                 right);
    return mixer;
}

void ProjectDocument::route_cue_to_mixer(const audio::CueId& cue_id, const audio::MixerChannelId& mixer) {
    const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
    if (!cue) return;
    // The audio channels are the decoded ones: the LTC channel, when on, is
    // the one after them. Reading the count alone keeps this out of the
    // race with the LTC switch.
    const std::uint32_t audio_channels = cue->decoded_channel_count();
    audio::PendingRoute::ItemSourceRoutes routes;
    if (audio_channels == 1) {
        routes = {{{mixer, audio::kAllMixerLanes, 1.0f}}};
    } else if (audio_channels >= 2) {
        routes = {{{mixer, 0, 1.0f}}, {{mixer, 1, 1.0f}}};
    }
    // One change for all of them (its LTC send goes too), none when the cue
    // is routed so already: a playing cue never misses a block.
    engine_.replace_item_routes(cue_id, std::move(routes));
}

void ProjectDocument::route_cue_to_main_mixer(const audio::CueId& cue_id) {
    const audio::MixerChannelId main = engine_.main_mixer_id();
    const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
    if (main.empty() || !cue) {
        engine_.unroute_item_from_all_mixers(cue_id);
        engine_.ensure_default_routing();
        return;
    }
    // As default routing sends a cue: every decoded channel, mono to both lanes.
    const std::uint32_t decoded = cue->decoded_channel_count();
    audio::PendingRoute::ItemSourceRoutes routes(decoded);
    for (std::uint32_t c = 0; c < decoded; ++c)
        routes[c].push_back({main, decoded == 1 ? audio::kAllMixerLanes : c % 2, 1.0f});
    engine_.replace_item_routes(cue_id, std::move(routes));
}

void ProjectDocument::apply_ltc_device_routing() {
    std::string device;
    std::vector<std::pair<audio::CueId, std::uint32_t>> ltc_cues;
    {
        const ShowData::Reading show = data_.read();
        device = settings_string(show.document(), "ltcDevice");
        if (device.empty()) return;
        for (const auto& [uuid, cue_id] : show.bindings()) {
            const std::shared_ptr<audio::PlaybackItem> cue = engine_.find_cue(cue_id);
            // One read of the switch: the LTC channel follows the decoded ones.
            if (cue && cue->ltc_enabled()) ltc_cues.emplace_back(cue_id, cue->decoded_channel_count());
        }
    }
    if (ltc_cues.empty()) return;
    const audio::MixerChannelId mixer = ensure_keyed_device_routing(device, device, std::nullopt);
    if (mixer.empty()) return;
    for (const auto& [cue_id, channel] : ltc_cues)
        engine_.route_item_source_to_mixer(cue_id, channel, mixer, 0.0f, audio::kAllMixerLanes);
}

void ProjectDocument::apply_default_device_routing() {
    std::string device;
    std::vector<audio::CueId> routed;
    {
        const ShowData::Reading show = data_.read();
        device = settings_string(show.document(), "defaultOutputDevice");
        if (device.empty()) return;
        for_each_item(show.document(), [&](const json& item, const std::string&) {
            const std::string uuid = json_get_or(item, "uuid", "");
            if (uuid.empty() || !json_get_or(item, "deviceOverride", "").empty()) return;
            if (auto binding = show.bindings().find(uuid); binding != show.bindings().end())
                routed.push_back(binding->second);
        });
    }
    if (routed.empty()) return;
    const audio::MixerChannelId mixer = ensure_keyed_device_routing(device, device, std::nullopt);
    if (mixer.empty()) return;
    for (const audio::CueId& cue : routed) route_cue_to_mixer(cue, mixer);
    apply_ltc_device_routing();
    Logger::info("apply_default_device_routing: routed {} cue(s) to '{}'", routed.size(), device);
}

void ProjectDocument::release_device_routings() {
    std::lock_guard routing(routing_mutex_);
    std::vector<DeviceRouting> released;
    released.reserve(device_routings_.size());
    for (auto& [key, r] : device_routings_) released.push_back(std::move(r));
    device_routings_.clear();
    next_master_channel_ = 2;
    for (const DeviceRouting& r : released) {
        engine_.remove_mixer_channel(r.mixer_id);
        engine_.clear_master_assignment(r.master_left);
        engine_.clear_master_assignment(r.master_right);
        engine_.close_device(r.device_id);
    }
}

std::unordered_map<std::string, DeviceRouting> ProjectDocument::device_routings() const {
    std::lock_guard routing(routing_mutex_);
    return device_routings_;
}

}  // namespace tavrosen::core
