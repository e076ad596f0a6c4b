/*
 * Pushes a cue model into the audio engine in a fixed order: cues, mixer channels, routes, then
 * device assignments. Mixers have to come before the routes, because creating one yields a new
 * engine id that is written into its record, and the routes look that id up through
 * engine_mixer_id. The caller's mixer map is therefore changed in place, and each call asks the
 * engine for new channels.
 */
#include "core/document/cue_model_engine.h"

#include <memory>

#include "audio/engine/audio_engine.h"
#include "audio/dsp/ltc_generator.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"
#include "core/document/project_document_detail.h"

namespace tavrosen::core {

namespace {

// A mixer named by a model id: the engine id it was given, else the text as it stands.
audio::MixerChannelId engine_mixer_id(const MixerChannelMetaMap& mixers, const std::string& model_id) {
    // Gives the engine's id only after the mixer loop below has run. If the record under "m1" then
    // holds the id "x7", a route to "m1" goes to "x7"; a name not in the map is passed on
    // unchanged.
    auto it = mixers.find(model_id);
    return it != mixers.end() ? it->second.id : audio::MixerChannelId(model_id);
}

}  // namespace

void apply_cue_model_to_engine(audio::AudioEngine& engine, const CueMetaMap& cues,
                               MixerChannelMetaMap& mixer_channels, const std::vector<RouteSendV2>& item_routes,
                               const std::vector<MixerToMasterV2>& mixer_routes,
                               const std::vector<MasterAssignment>& master_assignments) {
    for (const auto& [key, cue] : cues) {
        const audio::CueId id = engine.load_cue(cue.file_path, cue.id);
        // An empty id means the cue was not loaded; the loop goes on, so one bad file does not
        // keep the others out.
        if (id.empty()) continue;
        const std::shared_ptr<audio::PlaybackItem> item = engine.find_cue(id);
        if (!item) continue;
        item->set_gain_db(cue.gain_db);
        item->set_fade_in_ms(cue.fade_in_ms);
        item->set_fade_out_ms(cue.fade_out_ms);
        if (cue.ltc_enabled) {
            item->set_ltc_enabled(true);
            item->set_ltc_frame_rate(detail::ltc_rate_of(cue.ltc_fps));
            item->set_ltc_offset(cue.ltc_offset_ns);
        }
    }
    for (auto& [key, mixer] : mixer_channels) {
        // Only the record's id is replaced. The key stays the id that was read, which is what the
        // routes still name.
        mixer.id = engine.create_mixer_channel(mixer.display_name);
        if (const std::shared_ptr<audio::MixerChannel> channel = engine.find_mixer_channel(mixer.id)) {
            channel->set_gain_db(mixer.gain_db);
            channel->set_mute(mixer.muted);
            channel->set_solo(mixer.soloed);
        }
    }
    // A send names no cue, so the engine refuses it; kept for the model's completeness.
    for (const RouteSendV2& route : item_routes) {
        engine.route_item_source_to_mixer(audio::CueId(), route.source_channel,
                                          engine_mixer_id(mixer_channels, route.destination_mixer), route.gain_db,
                                          route.lane);
    }
    for (const MixerToMasterV2& route : mixer_routes) {
        engine.route_mixer_to_master(engine_mixer_id(mixer_channels, route.mixer), route.master_channel,
                                     route.gain_db, route.lane);
    }
    for (const MasterAssignment& assignment : master_assignments) {
        // An empty device means unassigned, as in the two assignments an upgraded legacy document
        // starts with.
        if (assignment.device.empty()) continue;
        engine.assign_master_to_device(assignment.master_channel, audio::DeviceId(assignment.device),
                                       assignment.hw_channel);
    }
}

}  // namespace tavrosen::core
