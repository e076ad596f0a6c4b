/*
 * Turns the edited routing tables into a render snapshot, resolving text ids to mixer indices and
 * sizing the buffers up front. Mixers are numbered first, because cue sends and master sends both
 * refer to those numbers. Walking the cues then marks which mixer lanes carry LTC and which carry
 * sound; the master pass reads those marks, so it has to come last.
 */
#include "audio/engine/topology.h"

#include <algorithm>

#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {
namespace {

// Lane 0 or 1 gives one send, both lanes two, any other lane none.
template <typename Out>
void add_lane_sends(Out& out, std::uint64_t mixer, std::uint32_t lane, float gain) {
    if (lane == 0 || lane == 1) {
        out.push_back({mixer, lane, gain});
    } else if (lane == kAllMixerLanes) {
        out.push_back({mixer, 0, gain});
        out.push_back({mixer, 1, gain});
    }
}

}  // namespace

std::shared_ptr<Topology> build_topology(
    const std::unordered_map<std::string, std::shared_ptr<PlaybackItem>>& cues,
    const std::unordered_map<std::string, std::shared_ptr<MixerChannel>>& mixers, const PendingRoute& pending,
    std::uint32_t master_count, std::uint64_t block_frames) {
    auto topo = std::make_shared<Topology>();
    std::unordered_map<std::string, std::uint64_t> mixer_index;
    mixer_index.reserve(mixers.size());
    topo->mixers.reserve(mixers.size());
    for (const auto& [id, mixer] : mixers) {
        // The index is taken before the push, so it equals the position in topo->mixers. It
        // follows hash order and holds for this topology only.
        mixer_index.emplace(id, topo->mixers.size());
        topo->mixers.push_back(mixer);
    }
    // Two lanes per mixer, laid out flat: mixer 3, lane 1 is buffer 2 * 3 + 1 = 7.
    topo->mixer_buffers.assign(2 * topo->mixers.size(), std::vector<float>(block_frames, 0.0f));

    // What each mixer lane carries: LTC channels, decoded ones.
    std::vector<bool> lane_timecode(2 * topo->mixers.size(), false), lane_sound(2 * topo->mixers.size(), false);
    topo->items.reserve(cues.size());
    std::uint32_t widest = 1;
    for (const auto& [id, item] : cues) {
        ItemRouteEntry entry;
        entry.item = item;
        const std::uint32_t n = item->source_channel_count();
        const std::uint32_t decoded = item->decoded_channel_count();
        entry.sends.resize(n);
        entry.scratch_channels = decoded + 1;
        widest = std::max(widest, entry.scratch_channels);
        if (auto routes = pending.item_routes.find(id); routes != pending.item_routes.end()) {
            // The route table may be longer or shorter than the cue: extra rows are ignored, and
            // channels without a row keep an empty send list.
            const std::size_t covered = std::min<std::size_t>(n, routes->second.size());
            for (std::size_t c = 0; c < covered; ++c) {
                for (const auto& send : routes->second[c]) {
                    auto m = mixer_index.find(send.mixer.str());
                    if (m != mixer_index.end()) add_lane_sends(entry.sends[c], m->second, send.lane, send.gain);
                }
                // The slot after the decoded channels is the LTC one.
                for (const auto& send : entry.sends[c])
                    (c == decoded ? lane_timecode : lane_sound)[2 * send.mixer + send.lane] = true;
            }
        }
        topo->items.push_back(std::move(entry));
    }

    topo->item_buffers.assign(widest, std::vector<float>(block_frames, 0.0f));
    // The pointers are taken once item_buffers has its final size; resizing it or one of its
    // buffers later would leave them dangling.
    for (auto& b : topo->item_buffers) topo->item_channels.push_back(b.data());

    topo->masters.resize(master_count);
    for (std::uint32_t i = 0; i < master_count; ++i) {
        topo->masters[i].master = i;
        if (i < pending.destinations.size()) topo->masters[i].destination = pending.destinations[i];
    }
    topo->master_buffers.assign(master_count, std::vector<float>(block_frames, 0.0f));

    for (const auto& [id, sends] : pending.master_sends) {
        auto m = mixer_index.find(id);
        if (m == mixer_index.end()) continue;
        // Sends to masters beyond master_count are dropped, like cue sends to unknown mixers.
        for (const auto& send : sends)
            if (send.master < master_count) add_lane_sends(topo->masters[send.master].sends, m->second, send.lane, send.gain);
    }
    for (MasterRouteEntry& master : topo->masters) {
        // A lane no cue feeds sets neither flag, so a master with no sends, or with unfed lanes
        // only, stays false. One lane with sound clears the result, whatever its gain.
        bool timecode = false, sound = false;
        for (const auto& send : master.sends) {
            timecode = timecode || lane_timecode[2 * send.mixer + send.lane];
            sound = sound || lane_sound[2 * send.mixer + send.lane];
        }
        master.timecode_only = timecode && !sound;
    }
    return topo;
}

}  // namespace tavrosen::audio
