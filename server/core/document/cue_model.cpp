/*
 * Turns the server cue model into JSON and back, and lifts legacy documents into the same form. A
 * legacy document passes is_legacy_cue_document, upgrade_legacy_cue_document rewrites it with the
 * keys that read_cue_model_document expects, and cue_model_to_json writes those keys again. The
 * reader fills a value of its own and returns it only when complete, so a type error leaves the
 * caller's model untouched. Key names and defaults are repeated in the writers, the readers and
 * the upgrade, and have to stay in step.
 */
#include "core/document/cue_model.h"

#include <cmath>
#include <initializer_list>

#include "core/document/json_read.h"
#include "core/document/prepared_document.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// JSON numbers are held as double, so the float's exact value is written: 0.1f comes out as
// 0.10000000149011612 and reads back as the same float.
json widen(float value) {
    return json(static_cast<double>(value));
}

// The array member, or null when it is missing or no array.
const json* array_member(const json& document, const char* key) {
    // For a document that is no object, find() gives end(), so the result is null and nothing is
    // raised. The pointer leads into document and must not outlive it.
    auto it = document.find(key);
    return (it != document.end() && it->is_array()) ? &*it : nullptr;
}

// The first of the keys that is present, read as a string; the fallback
// when none is.
std::string first_present_string(const json& record, std::initializer_list<const char*> keys,
                                 const char* fallback) {
    // Presence decides, not content: with "name" set to "" and "title" to "Intro", the keys
    // {"name", "title"} give "", and "title" is not looked at.
    for (const char* key : keys) {
        if (record.contains(key)) return keyed_string(record, key);
    }
    return fallback;
}

double first_present_number(const json& record, std::initializer_list<const char*> keys, double fallback) {
    for (const char* key : keys) {
        if (record.contains(key)) return keyed_number<double>(record, key, fallback);
    }
    return fallback;
}

// A cue read without an id (or with the empty id, which means "none") gets
// a fresh one: otherwise every such cue would share the key "" and all but
// the first would be dropped.
audio::CueId id_or_new(const std::string& id) {
    return id.empty() ? audio::CueId(audio::detail::gen_uuid_like()) : audio::CueId(id);
}

}  // namespace

// The keys have to match those in read_cue_meta. Since the reader takes a missing key as its
// default, a key renamed on one side only would lose the value without an error.
void to_json(json& out, const CueMeta& cue) {
    out = json{
        {"id", cue.id.str()},
        {"display_name", cue.display_name},
        {"file_path", cue.file_path.native()},
        {"artist", cue.artist},
        {"title", cue.title},
        {"duration_sec", cue.duration_sec},
        {"gain_db", widen(cue.gain_db)},
        {"fade_in_ms", cue.fade_in_ms},
        {"fade_out_ms", cue.fade_out_ms},
        {"ltc_enabled", cue.ltc_enabled},
        {"ltc_fps", cue.ltc_fps},
        {"ltc_offset_ns", cue.ltc_offset_ns},
        {"ltc_start_timecode", cue.ltc_start_timecode},
    };
}

void to_json(json& out, const MixerChannelMeta& mixer) {
    out = json{
        {"id", mixer.id.str()},
        {"display_name", mixer.display_name},
        {"gain_db", widen(mixer.gain_db)},
        {"muted", mixer.muted},
        {"soloed", mixer.soloed},
    };
}

void to_json(json& out, const RouteSendV2& route) {
    out = json{
        {"source_channel", route.source_channel},
        {"destination_mixer", route.destination_mixer},
        {"gain_db", widen(route.gain_db)},
        {"lane", route.lane},
    };
}

void to_json(json& out, const MixerToMasterV2& route) {
    out = json{
        {"mixer", route.mixer},
        {"master_channel", route.master_channel},
        {"gain_db", widen(route.gain_db)},
        {"lane", route.lane},
    };
}

void to_json(json& out, const MasterAssignment& assignment) {
    out = json{
        {"master_channel", assignment.master_channel},
        {"device", assignment.device},
        {"hw_channel", assignment.hw_channel},
    };
}

CueMeta read_cue_meta(const json& record) {
    CueMeta cue;
    cue.id = id_or_new(keyed_string(record, "id"));
    cue.display_name = keyed_string(record, "display_name");
    cue.file_path = keyed_string(record, "file_path");
    cue.artist = keyed_string(record, "artist");
    cue.title = keyed_string(record, "title");
    cue.duration_sec = keyed_number<double>(record, "duration_sec", 0.0);
    cue.gain_db = keyed_number<float>(record, "gain_db", 0.0f);
    cue.fade_in_ms = keyed_number<std::int64_t>(record, "fade_in_ms", 0);
    cue.fade_out_ms = keyed_number<std::int64_t>(record, "fade_out_ms", 0);
    // value() gives false only for a missing key; a member that is present but no boolean, null
    // included, raises.
    cue.ltc_enabled = record.value("ltc_enabled", false);
    cue.ltc_fps = keyed_number<int>(record, "ltc_fps", 4);
    cue.ltc_offset_ns = keyed_number<std::int64_t>(record, "ltc_offset_ns", 0);
    // Without the key the struct's own "00:00:00:00" stays; an unconditional read would replace it
    // with an empty string.
    if (record.contains("ltc_start_timecode")) cue.ltc_start_timecode = keyed_string(record, "ltc_start_timecode");
    return cue;
}

MixerChannelMeta read_mixer_channel_meta(const json& record) {
    MixerChannelMeta mixer;
    // Kept as read, even when empty, unlike a cue's id: routes name their mixer by this text, so a
    // generated id would match none of them.
    mixer.id = audio::MixerChannelId(keyed_string(record, "id"));
    mixer.display_name = keyed_string(record, "display_name");
    mixer.gain_db = keyed_number<float>(record, "gain_db", 0.0f);
    mixer.muted = record.value("muted", false);
    mixer.soloed = record.value("soloed", false);
    return mixer;
}

RouteSendV2 read_route_send(const json& record) {
    RouteSendV2 route;
    route.source_channel = keyed_number<std::uint32_t>(record, "source_channel", 0);
    route.destination_mixer = keyed_string(record, "destination_mixer");
    route.gain_db = keyed_number<float>(record, "gain_db", 0.0f);
    // A route without a "lane" gets kAllMixerLanes, the same default as the struct, and not lane
    // 0.
    route.lane = keyed_number<std::uint32_t>(record, "lane", audio::kAllMixerLanes);
    return route;
}

MixerToMasterV2 read_mixer_to_master(const json& record) {
    MixerToMasterV2 route;
    route.mixer = keyed_string(record, "mixer");
    route.master_channel = keyed_number<std::uint32_t>(record, "master_channel", 0);
    route.gain_db = keyed_number<float>(record, "gain_db", 0.0f);
    route.lane = keyed_number<std::uint32_t>(record, "lane", audio::kAllMixerLanes);
    return route;
}

MasterAssignment read_master_assignment(const json& record) {
    MasterAssignment assignment;
    assignment.master_channel = keyed_number<std::uint32_t>(record, "master_channel", 0);
    assignment.device = keyed_string(record, "device");
    assignment.hw_channel = keyed_number<std::uint32_t>(record, "hw_channel", 0);
    return assignment;
}

std::optional<std::filesystem::path> CueModelDocument::effective_media_root() const {
    // The folder wins over a stored root: with folder_path "/shows/a" and media_root "/old" the
    // result is "/shows/a/media". A "media_root" that is present but empty still counts and gives
    // an empty path.
    if (!folder_path.empty()) return std::filesystem::path(folder_path) / "media";
    if (media_root) return std::filesystem::path(*media_root);
    return std::nullopt;
}

CueModelDocument read_cue_model_document(const json& document) {
    CueModelDocument read;
    // This call also rejects a document that is no object, because value() raises there. The
    // find() calls below would only report their members as missing.
    read.project_name = document.value("project_name", std::string("Untitled"));
    // A "media_root" or "folderPath" of another type is passed over and does not raise, unlike
    // "project_name" above.
    if (auto it = document.find("media_root"); it != document.end() && it->is_string()) read.media_root = *it;
    if (auto it = document.find("folderPath"); it != document.end() && it->is_string())
        read.folder_path = it->get<std::string>();

    CueModelDocument& model = read;
    if (const json* cues = array_member(document, "cues")) {
        for (const json& record : *cues) {
            CueMeta cue = read_cue_meta(record);
            // The key is copied in a statement of its own because the next line moves the cue, id
            // included. try_emplace leaves an existing entry alone, so of the ids "a", "b", "a"
            // the third record is dropped.
            std::string key = cue.id.str();
            model.cues.try_emplace(std::move(key), std::move(cue));
        }
    }
    if (const json* mixers = array_member(document, "mixer_channels")) {
        for (const json& record : *mixers) {
            MixerChannelMeta mixer = read_mixer_channel_meta(record);
            std::string key = mixer.id.str();
            model.mixer_channels.try_emplace(std::move(key), std::move(mixer));
        }
    }
    if (const json* routes = array_member(document, "item_routes")) {
        for (const json& record : *routes) model.item_routes.push_back(read_route_send(record));
    }
    if (const json* routes = array_member(document, "mixer_routes")) {
        for (const json& record : *routes) model.mixer_routes.push_back(read_mixer_to_master(record));
    }
    if (const json* assignments = array_member(document, "master_assignments")) {
        for (const json& record : *assignments) model.master_assignments.push_back(read_master_assignment(record));
    }
    return read;
}

json cue_model_to_json(const std::string& project_name, const std::filesystem::path& media_root,
                       const CueMetaMap& cue_map, const MixerChannelMetaMap& mixer_map,
                       const std::vector<RouteSendV2>& item_routes, const std::vector<MixerToMasterV2>& mixer_routes,
                       const std::vector<MasterAssignment>& master_assignments) {
    json cues = json::array();
    // Pushing a record converts it through its to_json. The map key is not written: the id in the
    // output is the record's own, which for a mixer can differ from its key once
    // apply_cue_model_to_engine has run.
    for (const auto& [id, cue] : cue_map) cues.push_back(cue);
    json mixers = json::array();
    for (const auto& [id, mixer] : mixer_map) mixers.push_back(mixer);
    return json{
        {"schema_version", 2},
        {"project_name", project_name},
        {"media_root", media_root.native()},
        {"cues", std::move(cues)},
        {"mixer_channels", std::move(mixers)},
        {"item_routes", item_routes},
        {"mixer_routes", mixer_routes},
        {"master_assignments", master_assignments},
    };
}

bool is_legacy_cue_document(const json& document) {
    if (!document.is_object() || project_file::is_client_document(document)) return false;
    if (auto version = document.find("schema_version"); version != document.end() && version->is_number()) {
        // The fraction is cut off before comparing, so 1.9 still counts as version 1 while 2.0
        // does not. A version stored as text, such as "2", is not a number and leaves the decision
        // to the members below.
        if (std::trunc(version->get<double>()) > 1.0) return false;
    }
    // Only presence is tested. A "carts" that is null qualifies too, and the upgrade then takes no
    // cues from it because array_member gives null.
    return document.contains("carts") || document.contains("playlist") || document.contains("cues_legacy");
}

json upgrade_legacy_cue_document(const json& legacy, const std::string& current_media_root) {
    json cues = json::array();
    // The order matters for duplicates: every entry is copied, and read_cue_model_document later
    // keeps the first cue of an id, so one in "carts" beats the same id in "playlist".
    for (const char* list : {"carts", "playlist", "cues_legacy"}) {
        const json* entries = array_member(legacy, list);
        if (entries == nullptr) continue;
        for (const json& entry : *entries) {
            json cue = {{"id", id_or_new(keyed_string(entry, "id")).str()}};  // raises for an entry that is no object
            // An entry with only "title" set to "Intro" gets "Intro" both as display name, by this
            // fallback, and as title below.
            cue["display_name"] = first_present_string(entry, {"name", "title"}, "Cue");
            cue["file_path"] = first_present_string(entry, {"path", "file"}, "");
            cue["artist"] = keyed_string(entry, "artist");
            cue["title"] = keyed_string(entry, "title");
            cue["duration_sec"] = keyed_number<double>(entry, "duration", 0.0);
            // "volume_db" counts only when "gain_db" is missing: -6 and -3 under those names give
            // -3.
            cue["gain_db"] = first_present_number(entry, {"gain_db", "volume_db"}, 0.0);
            cue["fade_in_ms"] = keyed_number<std::int64_t>(entry, "fade_in_ms", 0);
            cue["fade_out_ms"] = keyed_number<std::int64_t>(entry, "fade_out_ms", 0);
            // The four LTC values are the defaults of CueMeta; nothing about LTC is taken over
            // from the legacy entry.
            cue["ltc_enabled"] = false;
            cue["ltc_fps"] = 4;
            cue["ltc_offset_ns"] = 0;
            cue["ltc_start_timecode"] = "00:00:00:00";
            cues.push_back(std::move(cue));
        }
    }
    // No "folderPath" is written, so effective_media_root falls back to the "media_root" given
    // here: the legacy document's own, else the current one. Both master assignments have an empty
    // device, which apply_cue_model_to_engine skips until a device is named.
    return json{
        {"schema_version", 2},
        {"project_name", legacy.value("name", std::string("Untitled (upgraded)"))},
        {"media_root", legacy.value("media_root", current_media_root)},
        {"cues", std::move(cues)},
        {"mixer_channels", json::array()},
        {"item_routes", json::array()},
        {"mixer_routes", json::array()},
        {"master_assignments", json::array({
             {{"master_channel", 0}, {"device", ""}, {"hw_channel", 0}},
             {{"master_channel", 1}, {"device", ""}, {"hw_channel", 1}},
         })},
    };
}

}  // namespace tavrosen::core
