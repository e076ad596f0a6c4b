#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/document/cue_model.h"
#include "core/ranked_mutex.h"

namespace tavrosen::core {

// What the show reads of the project's document and asks of its routing:
// the one way ShowControl reaches the part that owns the live document, the
// item-to-cue bindings, the cue model and the device routings.
//
// Lock words: a call whose name ends in _locked expects the caller to hold
// state_mutex(), a shared hold (ReadingHold) being enough, as every one of
// them only reads; what it returns is valid for as long as that hold. Every
// other call takes what it needs itself and is made with the state mutex
// free (the transport lock may be held).
class ShowDocument {
public:
    // The project's data lock: the document and its bindings are guarded by
    // it, and the show keeps its operator state and start numbers under it
    // too, so that a view copies them with the document in one hold.
    virtual StateMutex& state_mutex() const = 0;

    virtual const nlohmann::json& document_locked() const = 0;
    // Item uuid -> its engine cue; at most one cue per item.
    virtual const std::unordered_map<std::string, audio::CueId>& bindings_locked() const = 0;
    // The server cue model: every cue the project loaded, by id text.
    virtual const CueMetaMap& cue_model_locked() const = 0;
    // An item of the document has the uuid (an index, no walk).
    virtual bool item_exists_locked(const std::string& item_uuid) const = 0;
    // The uuid at an index path through the show; "" when none.
    virtual std::string resolve_index_path_locked(const std::vector<int>& index_path) const = 0;
    virtual std::string first_playable_item_uuid_locked() const = 0;
    // The show's items in the order a selection steps through them.
    virtual std::vector<std::string> flat_item_uuids_locked() const = 0;

    // No load of the item is queued or running and the engine holds its cue.
    virtual bool item_ready_to_play(const std::string& item_uuid) const = 0;
    // The routing kept under key for the device of that name (opened and
    // routed when there is none); empty when it cannot be had.
    virtual audio::MixerChannelId ensure_keyed_device_routing(const std::string& key, const std::string& device_name,
                                                              std::optional<audio::DeviceId> required_id) = 0;
    virtual void route_cue_to_mixer(const audio::CueId& cue_id, const audio::MixerChannelId& mixer) = 0;
    virtual void route_cue_to_main_mixer(const audio::CueId& cue_id) = 0;
    // Routing a cue drops its timecode send; this puts the sends back.
    virtual void apply_ltc_device_routing() = 0;

protected:
    ~ShowDocument() = default;
};

}  // namespace tavrosen::core
