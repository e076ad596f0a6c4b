#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/document/item_walk.h"
#include "core/document/project_document.h"
#include "core/loading/item_loader.h"
#include "core/preview/preview.h"
#include "core/show/playback_records.h"
#include "core/show/show_control.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::test {
class ProjectStateProbe;
}

namespace tavrosen::core {

// The live project over one engine: a facade that composes the parts, each
// keeping its own data and lock, and forwards to them:
//   ProjectDocument  the client document, the server cue model and paths,
//                    the item-to-cue bindings, editing, the mirrors, device
//                    routing, the views and save (state mutex; document,
//                    save, mirror, routing and views locks)
//   ShowControl      the show's verbs (GO, play, trigger, stop, stop all,
//                    resume, cue to continue, end behaviours) with the
//                    transport lock, and in it
//     ShowSequencer  playback records, group runs, generation fence, duck
//                    table and the 50 ms tick (sequencer lock, its thread)
//     OperatorState  arm, selection, show mode and locale (state mutex)
//   ItemLoader       load queue, pending counts and its thread (loader
//                    lock), failure records (state mutex)
//   Preview          the preview cue, device and mixer (preview lock; what
//                    others read of it under its preview state lock)
// ShowControl reads the document through ShowDocument, which
// ProjectDocument implements; what a change of the document asks of the
// loader, the preview and the show goes through ProjectDocument::Host,
// which this class implements by forwarding (DocumentHost). It keeps no data of its own.
//
// Locks, outermost first; a lock is only taken while every lock held stands
// above it (checked, with both names on abort, in builds with
// VEXOR_LOCK_CHECKS):
//   preview lock, save lock, document lock, transport lock (recursive),
//   [sequencer lock], mirror lock, routing lock, views lock, state mutex,
//   loader lock, preview state lock.
// The sequencer lock is taken alone or under the transport (and document)
// lock, never with the mirror, routing, state or loader lock; the mirror and
// routing locks are never held together; the loader lock and the preview
// state lock are leaves. The
// engine's locks stand below all of these and the engine never calls back.
// A method whose name ends in _locked expects its caller to hold the state
// mutex (ProjectDocument's): a shared hold (ReadingHold) for a const one,
// exclusive for the others. Callbacks are copied under the state mutex and
// called after it is released.
//
// Errors in this layer: tolerant document reads never throw; keyed reads
// raise the JSON type error to the caller (a load reports
// "ProjectState::load failed: {}", a route answers 500). project_file
// functions report by their result, with a client-facing text or an
// error_code, and never log. Files are written beside their target under an
// exclusive temporary name, synced, renamed and the folder synced, so a
// failure leaves the old file, never a partial one. Background work logs one
// warning naming its origin and goes on; no exception leaves a thread.
class ProjectState {
public:
    using SaveResult = ProjectDocument::SaveResult;
    using PlaybackSnapshot = ProjectDocument::PlaybackSnapshot;

    // --- Construction and the parts ---

    // Starts the sequencer and loader threads; a thread that cannot be
    // started fails the construction with the platform's error.
    explicit ProjectState(audio::AudioEngine& engine);
    // Joins the sequencer, loader and mirror threads (a running load or pass
    // is waited for), drops the diagnostic cues and the preview's engine
    // objects. The document's cues and device routings go with the engine.
    ~ProjectState();

    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;

    // Ends and joins the sequencer thread; a second call does nothing.
    void stop_sequencer();
    // One scan of the show and the actions it finds due, on the calling
    // thread: for a caller that stopped the sequencer thread to pace the
    // show by a clock of its own.
    void tick_sequencer();
    // The show's playback records, group runs, fence and duck claims; its
    // copies may be taken on any thread.
    const ShowSequencer& show() const { return show_control_.sequencer(); }
    // The show's verbs and operator state, for callers that drive the show
    // itself; the forwards below are the same calls.
    ShowControl& show_control() { return show_control_; }
    const ShowControl& show_control() const { return show_control_; }
    // The document side, which says what each of its forwards below does.
    ProjectDocument& document() { return document_; }
    const ProjectDocument& document() const { return document_; }
    bool is_audio_loading() const { return document_.is_audio_loading(); }

    // --- Document side (ProjectDocument) ---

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

    std::filesystem::path media_root() const { return document_.media_root(); }
    std::filesystem::path project_file_path() const { return document_.project_file_path(); }
    void set_media_root(std::filesystem::path path) { document_.set_media_root(std::move(path)); }
    void set_project_file_path(std::filesystem::path path) { document_.set_project_file_path(std::move(path)); }
    std::optional<std::filesystem::path> resolve_item_path(const std::string& uuid) const {
        return document_.resolve_item_path(uuid);
    }
    std::string item_uuid_by_index(const std::vector<int>& index_path) const {
        return document_.item_uuid_by_index(index_path);
    }
    nlohmann::json to_json() const { return document_.to_json(); }

    // Loading and saving.
    bool load(const std::filesystem::path& path, std::string* refusal = nullptr) { return document_.load(path, refusal); }
    bool load_from_json(const nlohmann::json& document, std::string* refusal = nullptr) {
        return document_.load_from_json(document, refusal);
    }
    project_file::DocumentRepair consume_repair_info() { return document_.consume_repair_info(); }
    project_file::DocumentRepair repair_project() { return document_.repair_project(); }
    SaveResult save(const std::filesystem::path& path, const nlohmann::json* document = nullptr,
                    std::filesystem::path* saved_path = nullptr, std::string* refusal = nullptr) {
        return document_.save(path, document, saved_path, refusal);
    }
    bool save_needs_new_path(const std::filesystem::path& path) const { return document_.save_needs_new_path(path); }
    bool replace_full_document(nlohmann::json document, std::string* refusal = nullptr) {
        return document_.replace_full_document(std::move(document), refusal);
    }
    ShowSize show_size() const { return document_.show_size(); }
    PlaybackSnapshot current_playback_snapshot() const { return document_.current_playback_snapshot(); }
    // The crash resume's start of an item (ShowControl::resume_item).
    bool resume_item(const std::string& item_uuid, std::optional<double> position_sec, bool paused) {
        return show_control_.resume_item(item_uuid, position_sec, paused);
    }

    // Views, cart slots, theme and settings.
    nlohmann::json full_document() const { return document_.full_document(); }
    nlohmann::json header_document() const { return document_.header_document(); }
    nlohmann::json items_page(std::uint64_t offset, std::uint64_t limit) const {
        return document_.items_page(offset, limit);
    }
    std::string cart_slot_item_uuid(int slot) const { return document_.cart_slot_item_uuid(slot); }
    bool set_cart_slot(int slot, std::string item_uuid, std::string* refusal = nullptr) {
        return document_.set_cart_slot(slot, std::move(item_uuid), refusal);
    }
    bool clear_cart_slot(int slot) { return document_.clear_cart_slot(slot); }
    bool patch_theme(const nlohmann::json& patch) { return document_.patch_theme(patch); }
    bool patch_settings(const nlohmann::json& patch) { return document_.patch_settings(patch); }

    // Loads, bindings and closing.
    bool item_ready_to_play(const std::string& item_uuid) const { return document_.item_ready_to_play(item_uuid); }
    nlohmann::json audio_readiness() const { return document_.audio_readiness(); }
    std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const {
        return document_.item_to_cue_id(item_uuid);
    }
    std::optional<std::string> cue_to_item_uuid(const audio::CueId& cue_id) const {
        return document_.cue_to_item_uuid(cue_id);
    }
    void reset() { document_.reset(); }

    // Engine cues, addressed by CueId.
    audio::CueId add_cue_from_file(const std::filesystem::path& file, std::string display_name) {
        return document_.add_cue_from_file(file, std::move(display_name));
    }
    DiagnosticCueResult add_av_sync_diagnostic_cue(const std::filesystem::path& file,
                                                   const std::string& output_device_id,
                                                   std::filesystem::path cleanup_file) {
        return document_.add_av_sync_diagnostic_cue(file, output_device_id, std::move(cleanup_file));
    }
    void remove_cue(const audio::CueId& cue_id) { document_.remove_cue(cue_id); }
    void set_cue_gain_db(const audio::CueId& cue_id, float db) { document_.set_cue_gain_db(cue_id, db); }
    void set_cue_fade_in(const audio::CueId& cue_id, std::int64_t ms) { document_.set_cue_fade_in(cue_id, ms); }
    void set_cue_fade_out(const audio::CueId& cue_id, std::int64_t ms) { document_.set_cue_fade_out(cue_id, ms); }
    void set_cue_ltc(const audio::CueId& cue_id, bool enabled, int frame_rate_code, std::int64_t offset_ns) {
        document_.set_cue_ltc(cue_id, enabled, frame_rate_code, offset_ns);
    }
    std::vector<CueMeta> list_cues() const { return document_.list_cues(); }
    std::optional<CueMeta> find_cue(const audio::CueId& cue_id) const { return document_.find_cue(cue_id); }
    std::vector<MixerChannelMeta> list_mixer_channels() const { return document_.list_mixer_channels(); }

    // State summary and item tree editing.
    nlohmann::json state_summary() const { return document_.state_summary(); }
    std::shared_ptr<const nlohmann::json> shared_state_summary() const { return document_.shared_state_summary(); }
    std::string add_item(const nlohmann::json& item, const std::string& parent_uuid, bool cart_only,
                         std::string* refusal = nullptr) {
        return document_.add_item(item, parent_uuid, cart_only, refusal);
    }
    bool update_item(const std::string& item_uuid, const nlohmann::json& patch, std::string* refusal = nullptr) {
        return document_.update_item(item_uuid, patch, refusal);
    }
    bool remove_item(const std::string& item_uuid, std::string* refusal = nullptr) {
        return document_.remove_item(item_uuid, refusal);
    }
    bool reorder_items(const std::vector<std::string>& uuids, const std::string& parent_uuid,
                       std::string* refusal = nullptr) {
        return document_.reorder_items(uuids, parent_uuid, refusal);
    }

    // --- Callbacks (kept by ShowControl) ---

    // Each replaces its slot under the state mutex; an empty callback clears it.
    void set_external_action_handler(ExternalActionHandler h) { show_control_.set_external_action_handler(std::move(h)); }
    void set_next_item_broadcaster(NextItemBroadcaster b) { show_control_.set_next_item_broadcaster(std::move(b)); }
    void set_ui_state_broadcaster(UiStateBroadcaster b) { show_control_.set_ui_state_broadcaster(std::move(b)); }

    // --- The show's verbs (ShowControl, which says what each does) ---

    bool play_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                   double start_sec) {
        return show_control_.play_item(item_uuid, fade_in_sec, spared_cue, start_sec);
    }
    std::string go() { return show_control_.go(); }
    bool trigger_item(const std::string& item_uuid, double fade_in_sec, const audio::CueId& spared_cue,
                      bool consume_arm) {
        return show_control_.trigger_item(item_uuid, fade_in_sec, spared_cue, consume_arm);
    }
    bool trigger_sequence_item(const std::string& source_uuid, const std::string& target_uuid, double fade_in_sec,
                               const audio::CueId& spared_cue) {
        return show_control_.trigger_sequence_item(source_uuid, target_uuid, fade_in_sec, spared_cue);
    }
    std::optional<std::uint64_t> item_trigger_seq(const std::string& uuid) const { return show_control_.item_trigger_seq(uuid); }
    void stop_cue(const audio::CueId& cue_id) { show_control_.stop_cue(cue_id); }
    bool pause_cue(const audio::CueId& cue_id) { return show_control_.pause_cue(cue_id); }
    bool resume_cue(const audio::CueId& cue_id) { return show_control_.resume_cue(cue_id); }
    bool seek_cue(const audio::CueId& cue_id, double seconds) { return show_control_.seek_cue(cue_id, seconds); }
    bool play_cue(const audio::CueId& cue_id) { return show_control_.play_cue(cue_id); }
    bool cue_to_continue(const std::string& item_uuid) { return show_control_.cue_to_continue(item_uuid); }
    bool stop_item(const std::string& item_uuid) { return show_control_.stop_item(item_uuid); }
    void stop_all_cues(std::optional<long long> fade_ms = std::nullopt) { show_control_.stop_all_cues(fade_ms); }

    // --- Preview (Preview, which says what each does) ---
    // One at a time (the preview lock, taken before any other lock): an item
    // heard from its in point on the "previewDevice" of the settings,
    // through a "Preview" mixer on masters 30 and 31 only. False for an
    // unknown item, else as Preview::start (ProjectDocument::preview_source).
    bool start_preview(const std::string& item_uuid);
    bool stop_preview() { return preview_.stop(); }
    audio::CueId current_preview_cue_id() const { return preview_.cue(); }
    std::string current_preview_item_uuid() const { return preview_.item_uuid(); }

    // --- Operator state (ShowControl) ---

    static constexpr std::size_t kMaxItemUuidBytes = ShowControl::kMaxItemUuidBytes;
    static constexpr std::size_t kMaxLocaleBytes = ShowControl::kMaxLocaleBytes;
    using SelectionChange = ShowControl::SelectionChange;

    std::string next_item_override() const { return show_control_.next_item_override(); }
    bool set_next_item_override(const std::string& item_uuid, bool manual) {
        return show_control_.set_next_item_override(item_uuid, manual);
    }
    std::string selected_item_uuid() const { return show_control_.selected_item_uuid(); }
    SelectionChange set_selected_item(const std::string& item_uuid) { return show_control_.set_selected_item(item_uuid); }
    std::string step_selection(std::int32_t delta, const std::vector<std::string>& anchors) {
        return show_control_.step_selection(delta, anchors);
    }
    bool show_mode() const { return show_control_.show_mode(); }
    void set_show_mode(bool enabled) { show_control_.set_show_mode(enabled); }
    bool toggle_show_mode() { return show_control_.toggle_show_mode(); }
    std::string ui_locale() const { return show_control_.ui_locale(); }
    bool set_ui_locale(const std::string& locale) { return show_control_.set_ui_locale(locale); }

private:
    friend class test::ProjectStateProbe;

    // What the document asks of the loader, the preview and the show,
    // forwarded to them (project_state.cpp).
    class DocumentHost;

    // --- The parts, in construction order ---

    audio::AudioEngine& engine_;
    std::unique_ptr<DocumentHost> host_;
    ProjectDocument document_;
    Preview preview_{engine_};
    // Reads the document through ShowDocument.
    ShowControl show_control_{engine_, document_, preview_};
    ItemLoader loader_;
};

}  // namespace tavrosen::core
