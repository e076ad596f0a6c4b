#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::audio {

class MixerChannel;
class PlaybackItem;

// Where a master channel goes: one channel of one open device.
struct MasterDestination {
    DeviceId device;
    std::uint32_t channel = 0;
    friend bool operator==(const MasterDestination&, const MasterDestination&) = default;
};

// The routing as edited, ids by text, gains linear.
struct PendingRoute {
    struct ItemMixerSend {
        MixerChannelId mixer;
        std::uint32_t lane = 0;  // 0, 1 or kAllMixerLanes; others are kept but never rendered
        float gain = 1.0f;
    };
    // Indexed by source channel.
    using ItemSourceRoutes = std::vector<std::vector<ItemMixerSend>>;
    struct MasterSend {
        std::uint32_t master = 0;
        std::uint32_t lane = 0;  // which lane of the mixer channel is sent
        float gain = 1.0f;
    };

    std::unordered_map<std::string, ItemSourceRoutes> item_routes;
    std::unordered_map<std::string, std::vector<MasterSend>> master_sends;
    std::vector<std::optional<MasterDestination>> destinations;  // one per master
};

// One loaded cue in a render snapshot.
struct ItemRouteEntry {
    struct Send {
        std::uint64_t mixer = 0;  // mixer index in the topology
        std::uint32_t lane = 0;   // 0 or 1
        float gain = 1.0f;
    };
    using SendList = std::vector<Send>;

    std::shared_ptr<PlaybackItem> item;
    std::vector<SendList> sends;  // one per source channel
    // Buffers of the topology's item scratch it renders into: one per
    // decoded channel plus one for LTC.
    std::uint32_t scratch_channels = 1;
};

struct MasterRouteEntry {
    using Send = ItemRouteEntry::Send;
    std::uint32_t master = 0;
    std::vector<Send> sends;
    std::optional<MasterDestination> destination;
    // Every mixer lane it takes carries cues' LTC channels and nothing else:
    // a follower plays it without interpolating, so its edges stay steps.
    bool timecode_only = false;
};

// Immutable render snapshot of the whole routing. Published atomically; the
// render thread reads it without a lock and uses its buffers as scratch.
struct Topology {
    std::vector<ItemRouteEntry> items;
    std::vector<MasterRouteEntry> masters;
    std::vector<std::shared_ptr<MixerChannel>> mixers;  // position = mixer index
    mutable std::vector<std::vector<float>> mixer_buffers;   // 2 per mixer: 2 * mixer + lane
    mutable std::vector<std::vector<float>> master_buffers;  // 1 per master
    // The scratch every cue renders into in turn (its sends are added before
    // the next one renders): as many buffers as the widest cue needs, so an
    // idle show of thousands of cues carries one set, not one a cue.
    mutable std::vector<std::vector<float>> item_buffers;
    std::vector<float*> item_channels;  // starts of item_buffers
};

// Builds a topology from the tables: cues and mixers in their tables'
// iteration order, masters 0 .. master_count - 1. Allocates everything the
// render thread will touch.
std::shared_ptr<Topology> build_topology(
    const std::unordered_map<std::string, std::shared_ptr<PlaybackItem>>& cues,
    const std::unordered_map<std::string, std::shared_ptr<MixerChannel>>& mixers, const PendingRoute& pending,
    std::uint32_t master_count, std::uint64_t block_frames);

}  // namespace tavrosen::audio
