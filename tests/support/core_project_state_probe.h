#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/project_state.h"

namespace tavrosen::test {

// Reaches what a ProjectState's document part keeps to itself (the
// document, the item bindings and their loads, the mirror, the device
// routing) as its own operations do, taking the same locks in the same
// order. The other parts are tested on their own and reached through their
// own interfaces (ProjectState::show(), ProjectState::show_control(),
// ProjectState::document()), not through this.
class ProjectStateProbe {
public:
    explicit ProjectStateProbe(core::ProjectState& state) : state_(state) {}

    // As a whole-document replacement: document lock, transport lock, the
    // document swapped in under a new generation, then the background mirror.
    void adopt_document(nlohmann::json document);
    // Edits the live document under an edit hold (its uuids counted again);
    // nothing else happens.
    void edit_document(const std::function<void(nlohmann::json&)>& edit);
    // As an item edit that queues a load: the item's media path resolved
    // against "folderPath", then begin_item_load.
    audio::CueId queue_item_load(const std::string& item_uuid);
    // The same for every audio item of the document that has no cue yet.
    void queue_all_item_loads();
    // As an item removal or a media change: transport lock, a writing hold,
    // then the bulk mirror.
    void mirror_now();
    // Waits for the running background pass (the mirror lock's join).
    void join_mirror();
    std::uint64_t generation() const;

    // The device routings by key (the document routes through its own
    // interface, ProjectState::document()).
    std::unordered_map<std::string, core::DeviceRouting> routings() const;
    // The load failures the show's data records, copied under a hold.
    core::LoadFailureMap load_failures() const;
    // The project's loader, for its own interface.
    core::ItemLoader& loader();

    // Records an item as playing, as a start would, without playing it: a
    // show of items that all play at once whatever their start behaviour.
    void add_sequenced_item(core::SequencedItem item);

private:
    core::ProjectState& state_;
};

}  // namespace tavrosen::test
