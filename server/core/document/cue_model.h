#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"

namespace tavrosen::core {

// One engine cue of the server cue model.
struct CueMeta {
    audio::CueId id;
    std::string display_name;
    std::filesystem::path file_path;
    std::string artist;
    std::string title;
    double duration_sec = 0.0;
    float gain_db = 0.0f;
    std::int64_t fade_in_ms = 0;
    std::int64_t fade_out_ms = 0;
    bool ltc_enabled = false;
    std::int32_t ltc_fps = 4;  // LTC frame-rate code 0..4
    std::int64_t ltc_offset_ns = 0;
    std::string ltc_start_timecode = "00:00:00:00";
};

// One mixer channel of the server cue model.
struct MixerChannelMeta {
    audio::MixerChannelId id;
    std::string display_name;
    float gain_db = 0.0f;
    bool muted = false;
    bool soloed = false;
};

// A send of a cue's source channel to a mixer channel.
struct RouteSendV2 {
    std::uint32_t source_channel = 0;
    std::string destination_mixer;
    float gain_db = 0.0f;
    std::uint32_t lane = audio::kAllMixerLanes;
};

// A send of a mixer channel to a master channel.
struct MixerToMasterV2 {
    std::string mixer;
    std::uint32_t master_channel = 0;
    float gain_db = 0.0f;
    std::uint32_t lane = audio::kAllMixerLanes;
};

// A master channel routed to a device output channel; an empty device means unassigned.
struct MasterAssignment {
    std::uint32_t master_channel = 0;
    std::string device;
    std::uint32_t hw_channel = 0;
};

// Each record's object with exactly its keys (found by the JSON library
// through argument-dependent lookup).
void to_json(nlohmann::json& out, const CueMeta& cue);
void to_json(nlohmann::json& out, const MixerChannelMeta& mixer);
void to_json(nlohmann::json& out, const RouteSendV2& route);
void to_json(nlohmann::json& out, const MixerToMasterV2& route);
void to_json(nlohmann::json& out, const MasterAssignment& assignment);

// Keyed reads with the model's defaults; a member of the wrong JSON type, or
// a record that is no object, raises the library's type error. A cue without
// an "id" (or with an empty one) gets a new id.
CueMeta read_cue_meta(const nlohmann::json& record);
MixerChannelMeta read_mixer_channel_meta(const nlohmann::json& record);
RouteSendV2 read_route_send(const nlohmann::json& record);
MixerToMasterV2 read_mixer_to_master(const nlohmann::json& record);
MasterAssignment read_master_assignment(const nlohmann::json& record);

using CueMetaMap = std::unordered_map<std::string, CueMeta>;                   // keyed by cue id text
using MixerChannelMetaMap = std::unordered_map<std::string, MixerChannelMeta>;  // keyed by the id read

// A server cue model document read completely, before anything live changes.
struct CueModelDocument {
    std::string project_name;
    std::optional<std::string> media_root;  // a string "media_root"
    std::string folder_path;                 // a non-empty string "folderPath", else empty
    CueMetaMap cues;
    MixerChannelMetaMap mixer_channels;
    std::vector<RouteSendV2> item_routes;
    std::vector<MixerToMasterV2> mixer_routes;
    std::vector<MasterAssignment> master_assignments;

    // The media root the document asks for: "folderPath" joined with
    // "media", else "media_root"; nothing leaves the media root unchanged.
    std::optional<std::filesystem::path> effective_media_root() const;
};

// Reads a server cue model document (no "schema_version" check): the first
// cue or mixer of an id wins, routes and assignments keep document order,
// an array member that is missing or no array gives nothing. A value that
// is no object or a mistyped member raises the library's type error.
CueModelDocument read_cue_model_document(const nlohmann::json& document);

// The "schema_version" 2 document of a model: cues and mixers in the maps'
// iteration order, routes and assignments in order.
nlohmann::json cue_model_to_json(const std::string& project_name, const std::filesystem::path& media_root,
                                 const CueMetaMap& cues, const MixerChannelMetaMap& mixer_channels,
                                 const std::vector<RouteSendV2>& item_routes,
                                 const std::vector<MixerToMasterV2>& mixer_routes,
                                 const std::vector<MasterAssignment>& master_assignments);

// A legacy 1.x server document: no client document, a "schema_version" of 1
// or less (or none that is a number), and a "carts", "playlist" or
// "cues_legacy" member.
bool is_legacy_cue_document(const nlohmann::json& document);

// The "schema_version" 2 form of a legacy document; cues from "carts",
// "playlist" and "cues_legacy" in that order (one without an "id" gets a new
// one), two default master assignments. A legacy element that is no object raises the library's type
// error.
nlohmann::json upgrade_legacy_cue_document(const nlohmann::json& legacy, const std::string& current_media_root);

}  // namespace tavrosen::core
