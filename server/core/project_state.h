#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cue_model.h"
#include "core/document_repair.h"
#include "core/item_walk.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// Hands an "http-request" custom action to whoever performs it.
using ExternalActionHandler = std::function<void(const nlohmann::json&)>;
// The newly armed next item's uuid, or "" when the arming was cleared.
using NextItemBroadcaster = std::function<void(const std::string&)>;
// An event object passed on unchanged to the clients.
using UiStateBroadcaster = std::function<void(const nlohmann::json&)>;

// The live project over one engine: the document side (client document,
// server cue model, paths, document and save locks) and the runtime side.
//
// Lock order, outermost first; a lock is only taken while holding locks
// above it: save lock, document lock, transport lock, mirror lock, routing
// lock, state mutex, loader lock. A method whose name ends in _locked
// expects its caller to hold the state mutex.
class ProjectState {
public:
    explicit ProjectState(audio::AudioEngine& engine);
    ~ProjectState();

    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;

    // A fresh client document with every default.
    static nlohmann::json default_empty_document();

    // Depth-first over "items" and group children, then "cartOnlyItems";
    // the callback takes (item&, parent uuid). No lock: callers hold the
    // state mutex when the document is the live one.
    template <typename Visit>
    static void for_each_item(nlohmann::json& document, Visit&& visit) {
        core::for_each_item(document, std::forward<Visit>(visit));
    }
    template <typename Visit>
    static void for_each_item(const nlohmann::json& document, Visit&& visit) {
        core::for_each_item(document, std::forward<Visit>(visit));
    }

    // Copies taken under the state mutex.
    std::filesystem::path media_root() const;
    std::filesystem::path project_file_path() const;
    void set_media_root(std::filesystem::path path);
    void set_project_file_path(std::filesystem::path path);

    // The media file of the first item with this uuid that has one.
    std::optional<std::filesystem::path> resolve_item_path(const std::string& uuid) const;

    // The uuid at an index path through the show; empty when none.
    std::string item_uuid_by_index(const std::vector<int>& index_path) const;

    // The server cue model as a "schema_version" 2 document.
    nlohmann::json to_json() const;

    // The legacy 1.x server document test and its upgrade to the cue model
    // form (the current media root stands in for a missing "media_root").
    bool is_legacy_document(const nlohmann::json& document) const;
    nlohmann::json upgrade_legacy_document(const nlohmann::json& document) const;

    // Each replaces its slot under the state mutex; an empty callback clears it.
    void set_external_action_handler(ExternalActionHandler handler);
    void set_next_item_broadcaster(NextItemBroadcaster broadcaster);
    void set_ui_state_broadcaster(UiStateBroadcaster broadcaster);

private:
    // Media root follows a non-empty "folderPath" of the live document.
    void update_media_root_from_folder_locked();

    // Loads the server cue model into the engine (mixer records take the
    // engine's new ids).
    void apply_to_engine_locked();

    // Show-order walkers over the live document.
    std::string resolve_index_path_locked(const std::vector<int>& index_path) const;
    std::string first_playable_item_uuid_locked() const;
    std::vector<std::string> flat_item_uuids_locked() const;

    audio::AudioEngine& engine_;
    // Guards every member below but the locks (and the runtime's small state).
    mutable std::mutex state_mutex_;
    // (runtime: the mirror lock)
    // Raised by every adoption of a document; stale background work compares it.
    std::uint64_t doc_generation_ = 0;
    // The server cue model.
    CueMetaMap cues_;
    MixerChannelMetaMap mixer_channels_;
    std::vector<RouteSendV2> item_routes_;
    std::vector<MixerToMasterV2> mixer_routes_;
    std::vector<MasterAssignment> master_assignments_;
    std::filesystem::path media_root_;
    std::string project_name_ = "Untitled";
    std::filesystem::path project_file_path_;
    nlohmann::json doc_;
    project_file::DocumentRepair last_repair_;
    // (runtime: cue bindings, operator state, load progress, mirror thread,
    // device routings, preview, sequencer records and the sequencer lock)
    // Held for the whole of a document replacement or load.
    std::mutex doc_mutex_;
    // (runtime: the transport lock)
    // Held for the whole of a save.
    std::mutex save_mutex_;
    // (runtime: generation fence, sequencer thread)
    ExternalActionHandler external_action_handler_;
    NextItemBroadcaster next_item_broadcaster_;
    UiStateBroadcaster ui_state_broadcaster_;
    // (runtime: load queue, loader lock and thread)
};

}  // namespace tavrosen::core
