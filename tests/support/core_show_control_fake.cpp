/*
 * Supplies show control with a simple document and builds a show without the background loader.
 * LoneShow::load reads the media on the calling thread, prepares cues and bindings off to the
 * side, and then swaps them in with the document under one edit hold. The fake document reads the
 * same show data and engine, so a loaded item is ready as soon as load returns, unless a test
 * marks it as loading.
 */
#include "support/core_show_control_fake.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/audio_settings.h"
#include "core/document/client_document.h"
#include "core/document/cue_range.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"
#include "core/document/project_document_detail.h"
#include "meta/metadata_reader.h"
#include "support/core_edit_document.h"

namespace tavrosen::test {

using nlohmann::json;

// An item is ready when it is not marked as loading, has a bound cue, and the engine still knows
// that cue. The mutex and the data hold are taken one after the other, never together, and the
// engine is asked after both are released.
bool FakeShowDocument::item_ready_to_play(const std::string& item_uuid) const {
    {
        std::lock_guard lock(mutex_);
        if (loading_.count(item_uuid) != 0) return false;
    }
    std::optional<audio::CueId> cue;
    {
        const core::ShowData::Reading show = data_.read();
        if (auto binding = show.bindings().find(item_uuid); binding != show.bindings().end()) cue = binding->second;
    }
    return cue && engine_.find_cue(*cue) != nullptr;
}

// Changes only the mark that item_ready_to_play checks first; a cue already bound stays bound.
void FakeShowDocument::set_loading(const std::string& item_uuid, bool loading) {
    std::lock_guard lock(mutex_);
    if (loading) loading_.insert(item_uuid);
    else loading_.erase(item_uuid);
}

audio::MixerChannelId FakeShowDocument::ensure_keyed_device_routing(const std::string&, const std::string&,
                                                                    std::optional<audio::DeviceId>) {
    // Just counted: no device is opened and the returned id is a default one.
    ++device_routings;
    return {};
}

void FakeShowDocument::route_cue_to_mixer(const audio::CueId&, const audio::MixerChannelId&) {}

void FakeShowDocument::route_cue_to_main_mixer(const audio::CueId& cue_id) {
    // Counted like the device routings, but the cue really is routed, through the engine's default
    // routing.
    ++main_mixer_routings;
    engine_.ensure_default_routing_for_cue(cue_id);
}

LoneShow::LoneShow(audio::AudioEngine& engine)
    : engine(engine), document(engine, data), preview(engine), control(engine, data, document, preview) {}

// The sequencer stops and the preview is released while all members still exist.
LoneShow::~LoneShow() {
    control.stop_sequencer();
    preview.release();
}

namespace {

// The first audio item of each uuid, in walk order.
std::vector<std::pair<std::string, json>> audio_items(const json& document) {
    std::vector<std::pair<std::string, json>> found;
    core::for_each_item(document, [&](const json& item, const std::string&) {
        const std::string uuid = core::json_get_or(item, "uuid", "");
        if (core::json_get_or(item, "type", "") != "audio" || uuid.empty()) return;
        // A linear search keeps walk order; a later item with a uuid already seen is dropped, so
        // each uuid gets one cue.
        for (const auto& [seen, first] : found)
            if (seen == uuid) return;
        found.emplace_back(uuid, item);
    });
    return found;
}

void set_properties(audio::PlaybackItem& cue, const json& item) {
    namespace detail = core::detail;
    // Properties absent from the item leave the cue's own values in place. The volume is converted
    // to decibels first.
    if (auto v = detail::number_at(item, "volume")) cue.set_gain_db(detail::volume_to_db(*v));
    // The document holds seconds and the cue takes whole milliseconds: 1.5 becomes 1500, and any
    // fraction of a millisecond is cut off.
    if (auto v = detail::number_at(item, "playFade")) cue.set_fade_in_ms(static_cast<std::int64_t>(*v * 1000.0));
    if (auto v = detail::number_at(item, "fadeOutDuration"))
        cue.set_fade_out_ms(static_cast<std::int64_t>(*v * 1000.0));
    if (auto v = detail::number_at(item, "outPoint"))
        core::set_cue_range(cue, core::CueRange{.out_point = *v}, core::CueRangePart::OutPoint);
}

}  // namespace

// Returns false when any audio item could not be loaded, yet the document and the cues that did
// load are still put in place.
bool LoneShow::load(json doc) {
    core::apply_audio_settings(engine, core::settings_of(doc));
    const std::string folder = core::json_get_or(doc, "folderPath", "");
    core::ItemBindings bindings;
    core::CueMetaMap cues;
    bool all = true;
    for (const auto& [uuid, item] : audio_items(doc)) {
        const std::filesystem::path path = core::resolve_media_path(item, folder);
        // Loaded without routing; the default routing is made once after the loop.
        const audio::CueId id = path.empty() ? audio::CueId() : engine.load_cue_no_route(path);
        const auto cue = id.empty() ? nullptr : engine.find_cue(id);
        if (!cue) {
            // The item stays unbound, so item_ready_to_play is false for it.
            all = false;
            continue;
        }
        set_properties(*cue, item);
        const meta::AudioFileMetadata metadata = meta::read_metadata(path);
        core::CueMeta record;
        record.id = id;
        record.file_path = path;
        // The file name stands in when the metadata has no title.
        record.display_name = !metadata.title.empty() ? metadata.title : path.filename().string();
        record.duration_sec = static_cast<double>(metadata.duration_ms) / 1000.0;
        cues.insert_or_assign(id.str(), std::move(record));
        bindings[uuid] = id;
    }
    engine.ensure_default_routing();
    std::vector<audio::CueId> replaced;
    {
        core::ShowData::Writing show = data.edit();
        // The old cue ids are copied before the bindings are overwritten below, as they are needed
        // for unloading.
        for (const auto& [uuid, cue] : show.bindings()) replaced.push_back(cue);
        // Must come before the next line, which moves doc away.
        show.edit_uuids() = core::ItemUuidIndex::of_document(doc);
        show.edit_document() = std::move(doc);
        show.bindings() = std::move(bindings);
        show.cue_model().cues = std::move(cues);
        ++show.project().generation;
    }
    // Unloaded only after the swap, when the show's bindings no longer name these cues, and
    // outside the edit hold.
    engine.unload_cues(replaced);
    return all;
}

void LoneShow::edit_document(const std::function<void(json&)>& edit) { test::edit_document(data, edit); }

std::optional<audio::CueId> LoneShow::item_to_cue_id(const std::string& item_uuid) const {
    const core::ShowData::Reading show = data.read();
    auto binding = show.bindings().find(item_uuid);
    if (binding == show.bindings().end()) return std::nullopt;
    // Returned by value, so the id stays valid after the hold ends.
    return binding->second;
}

}  // namespace tavrosen::test
