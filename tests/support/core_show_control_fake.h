#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/document/show_data.h"
#include "core/document/show_document.h"
#include "core/preview/preview.h"
#include "core/show/show_control.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::test {

// What ShowControl asks of the document part, with no document part: an
// item is ready once it is bound in the show's data and the engine holds
// its cue; no device routing is had, so a cue meant for a device takes the
// engine's default routing, and one meant for the main mixer is routed
// there as default routing routes it. Counts every call; any thread.
class FakeShowDocument : public core::ShowDocument {
public:
    FakeShowDocument(audio::AudioEngine& engine, const core::ShowData& data) : engine_(engine), data_(data) {}

    bool item_ready_to_play(const std::string& item_uuid) const override;
    audio::MixerChannelId ensure_keyed_device_routing(const std::string& key, const std::string& device_name,
                                                      std::optional<audio::DeviceId> required_id) override;
    void route_cue_to_mixer(const audio::CueId& cue_id, const audio::MixerChannelId& mixer) override;
    void route_cue_to_main_mixer(const audio::CueId& cue_id) override;
    void apply_ltc_device_routing() override { ++ltc_routings; }
    // While loading, the item is not ready, as while its load is queued or runs.
    void set_loading(const std::string& item_uuid, bool loading);

    std::atomic<std::size_t> device_routings{0};
    std::atomic<std::size_t> main_mixer_routings{0};
    std::atomic<std::size_t> ltc_routings{0};

private:
    audio::AudioEngine& engine_;
    const core::ShowData& data_;
    mutable std::mutex mutex_;
    std::set<std::string> loading_;
};

// ShowControl on its own over an engine: the show's data, the fake document
// part, a preview and the verbs, with nothing else of a project. The
// sequencer's thread is not started.
struct LoneShow {
    explicit LoneShow(audio::AudioEngine& engine);
    ~LoneShow();
    LoneShow(const LoneShow&) = delete;
    LoneShow& operator=(const LoneShow&) = delete;

    // The document becomes the live one, and each audio item's media is
    // loaded into a cue and bound, as the document part's background mirror
    // does it: the engine's default routing, the first item of each uuid
    // bound, its "volume", "playFade", "fadeOutDuration" and "outPoint"
    // given to the cue when the item has them, the cue's length read from
    // the file, and the document's audio settings applied. False when an
    // audio item's media does not load (the others are bound).
    bool load(nlohmann::json document);
    // Edits the live document in an edit hold (its uuid index made again).
    void edit_document(const std::function<void(nlohmann::json&)>& edit);
    std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const;

    audio::AudioEngine& engine;
    core::ShowData data;
    FakeShowDocument document;
    core::Preview preview;
    core::ShowControl control;
};

}  // namespace tavrosen::test
