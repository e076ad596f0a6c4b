#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/device_routing.h"
#include "core/document/cue_model.h"
#include "core/document/diagnostic_cues.h"
#include "core/document/document_repair.h"
#include "core/document/item_uuid_index.h"
#include "core/document/item_walk.h"
#include "core/document/load_records.h"
#include "core/document/prepared_document.h"
#include "core/document/preview_source.h"
#include "core/document/show_document.h"
#include "core/document/show_limits.h"
#include "core/ranked_mutex.h"
#include "core/view_cache.h"

namespace tavrosen::audio {
class AudioEngine;
class PlaybackItem;
}

namespace tavrosen::test {
class ProjectStateProbe;
}

namespace tavrosen::core {

// The project's document side: the live client document and the server cue
// model with their paths, the item-to-cue bindings and the loads that fill
// them, editing, the mirrors that bring the document into the engine, the
// device routings, the views and save. It owns the state mutex, which
// guards all of it, the save, document, mirror and routing locks and the
// views locks of its view caches (the lock order and the errors are as
// ProjectState's header states them). ShowControl reads it through
// ShowDocument.
//
// What a change of the document asks of the parts above it (the loader's
// queue and failure records, the preview's cue, the show's records and
// operator state) goes through Host, which the facade that composes those
// parts implements by forwarding: this part includes nothing of loading/,
// preview/ or show/.
//
// A method whose name ends in _locked expects its caller to hold the state
// mutex: a shared hold (ReadingHold) for a const one, exclusive for the
// others.
class ProjectDocument : public ShowDocument {
public:
    // What the document side asks of the loader, the preview and the show.
    // The _locked calls are made with the state mutex held (exclusive, but
    // shared for a const one), the others with it free.
    class Host {
    public:
        // The show's transport lock: every document change that reaches a
        // cue the show may be running holds it.
        virtual TransportMutex& transport() = 0;

        // The loader's queue: a load queued, pending for an item or at all,
        // and the queue dropped with a running load waited for (false when
        // the deadline passed first).
        virtual void queue_load(LoadRequest request) = 0;
        virtual bool load_pending(const std::string& item_uuid) const = 0;
        virtual std::size_t pending_loads() const = 0;
        virtual bool drop_loads_and_wait(std::chrono::steady_clock::time_point deadline) = 0;
        // The loader's failure records, at most one per item uuid.
        virtual const LoadFailureMap& load_failures_locked() const = 0;
        virtual void record_load_failure_locked(const std::string& item_uuid, AudioLoadFailure failure) = 0;
        virtual void clear_load_failure_locked(const std::string& item_uuid) = 0;
        virtual void keep_load_failures_locked(const std::function<bool(const std::string&)>& keep) = 0;
        virtual LoadFailureMap replace_load_failures_locked(LoadFailureMap failures) = 0;

        // The preview's cue, taken for a close to stop and unload, and a
        // change of the preview device.
        virtual audio::CueId take_preview_cue() = 0;
        virtual void preview_device_changed() = 0;

        // What a change of the document does to the show (ShowControl says
        // what each does); the transport lock is held for each.
        virtual void clear_show() = 0;
        virtual void drop_item_playback(const std::string& item_uuid) = 0;
        virtual void cancel_group_runs_for_item(const std::string& item_uuid) = 0;
        virtual void disarm_if_gone() = 0;
        // The records of an item whose media changed, out of the show until
        // released (null releases nothing).
        struct TakenRecords;
        virtual std::shared_ptr<TakenRecords> take_item_records(const std::string& item_uuid) = 0;
        virtual void release_records(const std::shared_ptr<TakenRecords>& taken) = 0;
        virtual void item_edited(const std::string& item_uuid, const nlohmann::json& item, const audio::CueId& cue_id,
                                 double cue_duration, bool loop_changed, bool end_patched) = 0;
        // A new show's clear operator state, what was set before, and its
        // announcement once the new show is in; then the open's arm.
        struct OperatorReset {
            bool was_armed = false;
            bool was_selected = false;
        };
        virtual OperatorReset reset_operator_locked() = 0;
        virtual void announce_fresh_operator_state(const OperatorReset& before) = 0;
        virtual void arm_first_item_on_open() = 0;

        // What the summary shows of the operator state, and of the preview,
        // which is read apart from the state mutex, as the cues' playback is.
        struct OperatorView {
            std::string armed;
            std::string selection;
            bool show_mode = false;
            std::string locale;
        };
        virtual OperatorView operator_view_locked() const = 0;
        virtual std::string preview_item_uuid() const = 0;
        // Counts the changes of the preview's item (read it first).
        virtual std::uint64_t preview_changes() const = 0;
        virtual std::optional<std::uint64_t> item_trigger_seq_locked(const std::string& item_uuid) const = 0;

    protected:
        ~Host() = default;
    };

    // An empty project; nothing runs until the host starts its parts.
    ProjectDocument(audio::AudioEngine& engine, Host& host);
    // Joins the background mirror.
    ~ProjectDocument();

    ProjectDocument(const ProjectDocument&) = delete;
    ProjectDocument& operator=(const ProjectDocument&) = delete;

    // A background mirror pass is running (read without a lock).
    bool is_audio_loading() const { return audio_loading_.load(std::memory_order_acquire); }

    // --- Document side ---

    // Copies taken under the state mutex.
    std::filesystem::path media_root() const;
    std::filesystem::path project_file_path() const;
    void set_media_root(std::filesystem::path path);
    void set_project_file_path(std::filesystem::path path);

    // The media file of the first item with this uuid that has one.
    std::optional<std::filesystem::path> resolve_item_path(const std::string& uuid) const;

    // The uuid at an index path through the show; empty when none.
    std::string item_uuid_by_index(const std::vector<int>& index_path) const;

    // What a preview of the item plays, read under the state mutex: the
    // first media file of an item with the uuid, that item's in and out
    // points and loop, and the "previewDevice" setting.
    PreviewSource preview_source(const std::string& item_uuid) const;

    // The server cue model as a "schema_version" 2 document.
    nlohmann::json to_json() const;

    // The legacy 1.x server document test and its upgrade to the cue model
    // form (the current media root stands in for a missing "media_root").
    bool is_legacy_document(const nlohmann::json& document) const;
    nlohmann::json upgrade_legacy_document(const nlohmann::json& document) const;

    // --- Loading and saving (project_document_persistence.cpp) ---

    // Reads a ".vexor" file and adopts what it holds: a client document, a
    // server cue model or a legacy 1.x server document. On success the file
    // is the project file; any failure is one error line and leaves the live
    // project, its cues and its project file path as they were.
    // Blocks the caller while the file is read and parsed, a running mirror
    // pass ends and the previous show's cues unload; a cue model's media then
    // load before it returns, a client document's in the background.
    // A show larger than the server takes is refused before any of its
    // media opens, with the reason in refusal when one is given; one with a
    // media path that cannot name a file raises MediaPathRefused, both with
    // nothing changed (load_from_json alike).
    bool load(const std::filesystem::path& path, std::string* refusal = nullptr);
    // Adopts a parsed document; the project file path stays. False, with
    // nothing changed, for a client document that preparation refuses; a
    // mistyped member raises the JSON type error, also with nothing changed.
    bool load_from_json(const nlohmann::json& document, std::string* refusal = nullptr);
    // The repair report of the last client-document adoption, once.
    project_file::DocumentRepair consume_repair_info();
    // Repairs the live document in place; the report says what changed.
    project_file::DocumentRepair repair_project();
    // Writes the live document (after adopting the given one) to path, or to
    // the project file when path is empty, with media paths inside the
    // folder made relative. Durable: a full sibling file is synced and
    // renamed over the target. Refuses the file a server cue model or legacy
    // document was loaded from: that needs a new path.
    // The project file is read once, under the save lock that a load and a
    // close also take: a save runs wholly before or after either, and one
    // that finds no project file (closed meanwhile) says so.
    // A document larger than the server takes fails, nothing adopted or
    // written, with the reason in refusal.
    enum class SaveResult { Saved, NoProjectFile, Failed };
    SaveResult save(const std::filesystem::path& path, const nlohmann::json* document = nullptr,
                    std::filesystem::path* saved_path = nullptr, std::string* refusal = nullptr);
    // Whether save refuses path (empty: the project file) because it is the
    // file a server cue model or legacy document was loaded from.
    bool save_needs_new_path(const std::filesystem::path& path) const;
    // The object becomes the live client document (cart migrated, missing
    // settings and theme filled in); false only for a non-object or a value
    // nested too deeply, or a show larger than the server takes (the reason
    // then in refusal); a member that opening the show could not read raises
    // the JSON type error, nothing changed. The project file path stays.
    bool replace_full_document(nlohmann::json document, std::string* refusal = nullptr);
    // How many items and cart items the live document holds.
    ShowSize show_size() const;

    // What the crash handler keeps for a restart.
    struct PlaybackSnapshot {
        std::string project_file;  // empty when no project file is open
        // The first item found playing or fading in, else the first paused;
        // empty when none.
        std::string item_uuid;
        double position_sec = 0.0;
        bool paused = false;
    };
    PlaybackSnapshot current_playback_snapshot() const;

    // --- Document views (project_document_views.cpp) ---

    // Copies taken under the state mutex and completed without it: audio
    // items carry their bound "cueId", "settings" the current output target's
    // levels. The full view and the header add the "server" state object.
    nlohmann::json full_document() const;
    // Every top-level member but "items", with "itemCount" and "hasOpenProject".
    nlohmann::json header_document() const;
    // {"items", "offset", "limit", "total"}: at most limit top-level items from offset.
    nlohmann::json items_page(std::uint64_t offset, std::uint64_t limit) const;

    // --- Cart slots, theme and settings (project_document_patches.cpp) ---

    // The item bound to the slot: the first "cartItems" entry of the slot,
    // else the one-shot whose order is the slot (a binding that a reload
    // migrated into one); empty when none.
    std::string cart_slot_item_uuid(int slot) const;
    // Slots 0..63; the uuid is stored as given. False, the reason in
    // refusal, when the one-shot the binding becomes as the show opens again
    // takes the cart past its limit.
    bool set_cart_slot(int slot, std::string item_uuid, std::string* refusal = nullptr);
    bool clear_cart_slot(int slot);
    // Copies every member of the object into "theme".
    bool patch_theme(const nlohmann::json& patch);
    // Validates, merges into "settings" and applies the changed keys to the
    // routing, the preview and the engine. False, with nothing changed, for
    // a non-object, a "limiterCeilingDb" outside -60..0 or a "cartSlotCount"
    // outside 1..64.
    bool patch_settings(const nlohmann::json& patch);

    // --- Loader and readiness ---

    // No load of the item is queued or running and the engine holds its cue.
    bool item_ready_to_play(const std::string& item_uuid) const override;
    // {"ready", "loading", "loaded", "total", "pendingCount", "failedCount",
    // "failures"}: the load progress the control API serves.
    nlohmann::json audio_readiness() const;
    // The bindings between document items and engine cues; a queued item is
    // bound from the moment its load is queued.
    std::optional<audio::CueId> item_to_cue_id(const std::string& item_uuid) const;
    std::optional<std::string> cue_to_item_uuid(const audio::CueId& cue_id) const;

    // --- Mirroring ---

    // Closes the project: waits (at most 20 s) for a running load and joins
    // the background mirror, stops and unloads every cue the project loaded,
    // clears the playback records, diagnostic cues and device routings, and
    // installs the default empty document under a new generation.
    void reset();

    // --- Device routing ---

    // The "Output: <name>" mixer of that device, made on first use; empty
    // when the device cannot be opened or no master pair is left.
    audio::MixerChannelId ensure_device_routing(const std::string& device_name);
    // The bound items without a "deviceOverride" routed to the
    // "defaultOutputDevice" of the settings (nothing when none is set); and
    // every routing gone: its mixer removed, its masters cleared, its device
    // closed, the master pairs counted from 2 again.
    void apply_default_device_routing();
    void release_device_routings();

    // --- Engine cues (addressed by CueId; the cue and mixer routes) ---

    // The cue of that file: an existing model cue of the same file (weakly
    // canonical paths compared), else a new engine cue with default routing;
    // empty when the file is no regular file or cannot be loaded.
    audio::CueId add_cue_from_file(const std::filesystem::path& file, std::string display_name);
    // A looping, primed, unstarted cue of the file on the requested device
    // ("" or "default": the default output device setting, else the
    // engine's default routing). cleanup_file is deleted with the cue when it
    // lies inside diagnostics_staging_folder(). Holds the transport lock.
    DiagnosticCueResult add_av_sync_diagnostic_cue(const std::filesystem::path& file,
                                                   const std::string& output_device_id,
                                                   std::filesystem::path cleanup_file);
    // Stops, unloads and forgets every diagnostic cue; deletes their files.
    void clear_diagnostic_cues();
    // Unloads and forgets a cue that no item is bound to; nothing otherwise.
    void remove_cue(const audio::CueId& cue_id);
    void rename_cue(const audio::CueId& cue_id, std::string name);
    // The setters change the engine's cue when it holds one and the model's
    // record when it has one; an id naming neither changes nothing.
    void set_cue_gain_db(const audio::CueId& cue_id, float db);
    void set_cue_fade_in(const audio::CueId& cue_id, std::int64_t ms);
    void set_cue_fade_out(const audio::CueId& cue_id, std::int64_t ms);
    // The engine gets the frame-rate code when it is 0..3, else 4; the
    // record keeps the code as passed. No routing changes.
    void set_cue_ltc(const audio::CueId& cue_id, bool enabled, int frame_rate_code, std::int64_t offset_ns);
    // Copies taken under the state mutex, in the model's table order.
    std::vector<CueMeta> list_cues() const;
    std::optional<CueMeta> find_cue(const audio::CueId& cue_id) const;
    std::vector<MixerChannelMeta> list_mixer_channels() const;

    // --- State summary (project_document_summary.cpp) ---

    // {"project", "playing", "next", "selection", "ui", "master", "cart",
    // "preview"}: the live show at a glance. An item member of the wrong
    // JSON type raises the library's type error.
    nlohmann::json state_summary() const;
    // The same, shared: every caller gets the one object built while
    // nothing it shows has changed (what plays and where included), so
    // pollers of an unchanged show build nothing and can keep what they
    // made of it by its address.
    std::shared_ptr<const nlohmann::json> shared_state_summary() const;

    // --- Item tree editing (project_document_editing.cpp) ---

    // Appends a copy of the item to "cartOnlyItems" (cart_only), to the
    // children of the group parent_uuid, else to "items", and queues the
    // load of each audio item it brings (itself, or a new group's audio
    // members) that has no cue yet; their media files are looked up with the
    // state mutex free. The new item's cue id as text; "" for a refused
    // item, a group or a non-audio item. A used uuid adds nothing and gives
    // that item's cue id. An item that would take the show past its limits
    // as it opens again is refused, the reason in refusal; one with a member
    // that opening could not read raises the JSON type error (nothing added).
    std::string add_item(const nlohmann::json& item, const std::string& parent_uuid, bool cart_only,
                         std::string* refusal = nullptr);
    // Shallow-merges the patch into every item of the uuid (not into those
    // its own "children" bring): a new media file reloads it under a new
    // cue, other changes reach its loaded cue and its running record. False
    // when the patch is no object or no item has the uuid, and, the reason
    // in refusal, when the show would pass its limits as it opens again; a
    // patch nested too deeply or with a member opening could not read
    // raises, with nothing changed, as does one whose children (its own, or
    // those a type change to a group brings into the show) hold a media
    // path that cannot name a file (MediaPathRefused).
    bool update_item(const std::string& item_uuid, const nlohmann::json& patch, std::string* refusal = nullptr);
    // Removes the first item with the uuid (and its cart entries) and
    // unloads the cues of what it took out; false when no item has it, and,
    // the reason in refusal, nothing changed, when the show would pass its
    // limits as it opens again (a binding of a uuid that several items
    // share goes to the first of them, which the removal may change).
    bool remove_item(const std::string& item_uuid, std::string* refusal = nullptr);
    // Puts the named elements of the show's top level (parent "") or of a
    // group first, in the order named; the others follow in their own
    // order. The engine is not touched. False when there is no such list,
    // and, the reason in refusal, nothing changed, when the new order would
    // take the show past its limits as it opens again (the cart a binding
    // of a uuid that several items share makes follows their order).
    bool reorder_items(const std::vector<std::string>& uuids, const std::string& parent_uuid,
                       std::string* refusal = nullptr);

    // --- Loader (project_document_loader.cpp) ---

    // The loader's load of one queued item: runs on its thread, never throws.
    void run_load_request(const LoadRequest& request);
    // Waits for the running background pass (mirror lock).
    void join_background_mirror();

    // --- ShowDocument: what the show reads of the document ---

    StateMutex& state_mutex() const override { return state_mutex_; }
    const nlohmann::json& document_locked() const override { return doc_; }
    const std::unordered_map<std::string, audio::CueId>& bindings_locked() const override { return item_cue_ids_; }
    const CueMetaMap& cue_model_locked() const override { return cues_; }
    // The index answers for the walk of for_each_item: the arm is read by GO
    // and by every copy of the summary, which should not walk the show.
    bool item_exists_locked(const std::string& item_uuid) const override {
        return !item_uuid.empty() && item_uuids_.contains(item_uuid);
    }
    std::string resolve_index_path_locked(const std::vector<int>& index_path) const override;
    std::string first_playable_item_uuid_locked() const override;
    std::vector<std::string> flat_item_uuids_locked() const override;
    // The routing kept under key for the device of that name (opened and
    // routed when there is none), refused when it opens as another device
    // than required_id; ensure_device_routing keys it by the name.
    audio::MixerChannelId ensure_keyed_device_routing(const std::string& key, const std::string& device_name,
                                                      std::optional<audio::DeviceId> required_id) override;
    // Replaces every send of the cue by sends of its audio channels to the
    // mixer, in one topology change (none when it is routed so already).
    void route_cue_to_mixer(const audio::CueId& cue_id, const audio::MixerChannelId& mixer) override;
    // The same to the engine's main mixer, as default routing sends a cue;
    // before there is one, default routing makes it.
    void route_cue_to_main_mixer(const audio::CueId& cue_id) override;
    void apply_ltc_device_routing() override;

private:
    friend class test::ProjectStateProbe;

    using SaveMutex = RankedMutex<LockRank::Save>;
    using DocumentMutex = RankedMutex<LockRank::Document>;
    using MirrorMutex = RankedMutex<LockRank::Mirror>;
    using RoutingMutex = RankedMutex<LockRank::Routing>;
    using StateLock = std::unique_lock<StateMutex>;

    // --- Document side (project_document.cpp) ---

    // Media root follows a non-empty "folderPath" of the live document.
    void update_media_root_from_folder_locked();
    // Every change of the live document waits here, with the state mutex
    // released, while a save or a mirror reads it without the lock, and is
    // counted in document_changes_.
    void await_unpinned_document_locked(StateLock& lock);
    // Runs read on the live document pinned, with the state mutex released:
    // edits wait, readers read along. Entered and left with lock held; no
    // change falls between the read and the return.
    void read_pinned_document(StateLock& lock, const std::function<void(const nlohmann::json&)>& read);

    // --- Loading and saving (project_document_persistence.cpp) ---

    // Adoption of a document read in full beforehand (exactly one of the
    // two): the previous project's cues, records, routings and model go, the
    // new document or model comes in under a new generation, with the
    // project file (when given) recorded in the same hold of the state mutex.
    void adopt_document(project_file::PreparedDocument* client, CueModelDocument* model,
                        const std::filesystem::path* project_file, bool project_file_foreign);

    // --- Document views (project_document_views.cpp) ---

    struct ServerStateCopy;
    void copy_server_state_locked(ServerStateCopy& out) const;
    // The load progress of it, which changes without the state mutex.
    void copy_load_progress(ServerStateCopy& out) const;

    // What the header view and the summary read of the project, copied
    // under the state mutex at most once per change (view_cache.h).
    struct HeaderSnapshot;
    struct SummarySnapshot;
    // What the summary reads of the document alone, kept until the
    // document changes, so that a change of the operator state or of what
    // plays copies no item under the state mutex.
    struct SummaryDocument;
    static std::shared_ptr<const SummaryDocument> read_summary_document(const nlohmann::json& document,
                                                                        std::uint64_t changes);
    // The item-to-cue bindings as the summary read them last.
    struct SummaryBindings;
    bool summary_bindings_current_locked(const SummaryBindings& read) const;
    // Readings a copy replaced, freed by the caller after the state mutex.
    struct SummaryRetired {
        std::shared_ptr<const SummaryDocument> document;
        std::shared_ptr<const SummaryBindings> bindings;
    };
    // Run by the summary cache's copy alone: the state mutex held shared and
    // the cache's views lock held, which is what lets it renew the readings
    // below while other readers hold the state mutex beside it.
    void copy_summary_locked(SummarySnapshot& out, SummaryRetired& retired) const;
    // What the summary reads live, beside its snapshot, and the last
    // summary with the readings it was built from.
    struct SummaryReadings;
    struct BuiltSummary;
    SummaryReadings read_summary_live(const SummarySnapshot& snapshot) const;
    static nlohmann::json build_summary(const SummarySnapshot& snapshot, const SummaryReadings& readings,
                                        const std::string& preview_uuid);

    // --- Loader (project_document_loader.cpp) ---

    // Records "missing_media_path" for an empty path; otherwise makes the
    // item's cue record, binds the item to a new cue id and queues its load.
    // The id, or empty when nothing was queued.
    audio::CueId begin_item_load_locked(const std::string& item_uuid, const std::filesystem::path& media_path,
                                        const nlohmann::json& item);
    nlohmann::json audio_readiness_locked() const;

    // --- Mirroring (project_document_mirror.cpp) ---

    // Joins the running background pass and starts one for the current
    // document. May be called with the document and transport locks held.
    void start_async_mirror();
    void background_mirror_pass(std::uint64_t generation) noexcept;
    // Mirrors the whole document now and returns when every load has
    // finished. Entered and left with the state mutex held through lock; it
    // is released while files are opened and decoded, so the caller must not
    // keep references into the document across the call.
    void mirror_items_to_engine_locked(StateLock& lock);
    // Pushes an item's volume, fades, out point and LTC into its loaded cue.
    // A mistyped "ltcEnabled", "ltcStartTimecode" or "ltcFrameRate" raises
    // the JSON library's type error.
    void apply_item_properties_locked(const nlohmann::json& item, const audio::CueId& cue_id);
    // The LTC part of it: switch, rate and offset into the cue and its record.
    void apply_item_ltc_locked(const nlohmann::json& item, const audio::CueId& cue_id, audio::PlaybackItem& cue,
                               bool clear_record_when_off);
    // Loads the server cue model into the engine. Entered and left with the
    // state mutex held; it is released while the model's files are loaded.
    void apply_to_engine_locked(StateLock& lock);
    // Every engine cue the project loaded (bound items, the cue model with
    // the engine-cue operations' cues); the caller unloads them once the
    // tables are cleared.
    std::vector<audio::CueId> project_cue_ids_locked() const;

    // --- Members, in declaration order ---

    audio::AudioEngine& engine_;
    Host& host_;
    mutable StateMutex state_mutex_;
    // Each copies under its own views lock with a shared hold of the state
    // mutex, and is read without a lock while the mutex counts no change.
    ViewCache<HeaderSnapshot> header_cache_;
    ViewCache<SummarySnapshot> summary_cache_;
    // The last summary built, with the snapshot and readings it came from:
    // no lock, swapped whole; two builders at once each store a whole one.
    mutable std::atomic<std::shared_ptr<const BuiltSummary>> built_summary_;
    // Guards only the joining and starting of mirror_thread_.
    MirrorMutex mirror_mutex_;
    // Raised by every adoption of a document and by reset; stale background
    // work compares it (state mutex, as everything down to the next lock).
    std::uint64_t doc_generation_ = 0;
    // The server cue model; also the record of every cue the loader and the
    // mirrors load.
    CueMetaMap cues_;
    MixerChannelMetaMap mixer_channels_;
    std::vector<RouteSendV2> item_routes_;
    std::vector<MixerToMasterV2> mixer_routes_;
    std::vector<MasterAssignment> master_assignments_;
    std::filesystem::path media_root_;
    std::string project_name_ = "Untitled";
    std::filesystem::path project_file_path_;
    // Changed under the state mutex while no pin is held; read under the
    // state mutex or under a pin.
    nlohmann::json doc_;
    // The uuids of doc_'s items, kept with every change of them.
    ItemUuidIndex item_uuids_;
    // Saves and mirrors reading doc_ without the state mutex, and their end.
    std::uint32_t document_pins_ = 0;
    // Raised by every change of doc_ (await_unpinned_document_locked), so
    // that what is read of the document alone can be kept until it moves,
    // and work on what a pinned read copied out can tell it is still current.
    std::uint64_t document_changes_ = 0;
    // The summary's reading of doc_ at document_changes_, and of
    // item_cue_ids_ while it matches: written only by copy_summary_locked,
    // under the summary cache's views lock with the state mutex held shared
    // (the views lock keeps two writers apart); read there alone.
    mutable std::shared_ptr<const SummaryDocument> summary_document_;
    mutable std::shared_ptr<const SummaryBindings> summary_bindings_;
    std::condition_variable_any document_unpinned_;
    project_file::DocumentRepair last_repair_;
    // The project file holds a server cue model or a legacy document, which
    // a save of the client document must not overwrite.
    bool project_file_foreign_ = false;
    // Item uuid -> its engine cue; at most one cue per item.
    std::unordered_map<std::string, audio::CueId> item_cue_ids_;
    // Diagnostic cue id text -> the file to delete with it (may be empty).
    std::unordered_map<std::string, std::filesystem::path> diagnostic_cues_;
    // Load progress, read without a lock; written by the background pass
    // alone while it runs, otherwise under the state mutex.
    std::atomic<bool> audio_loading_{false};
    std::atomic<std::uint64_t> audio_loaded_count_{0};
    std::atomic<std::uint64_t> audio_total_count_{0};
    // Raised (state mutex) whenever a pass or reset takes the progress
    // counters over, so an older bulk mirror leaves them alone.
    std::uint64_t progress_epoch_ = 0;
    std::thread mirror_thread_;  // mirror lock
    // Routing key -> device path; changed under the routing lock and the
    // state mutex, read under either.
    std::unordered_map<std::string, DeviceRouting> device_routings_;
    RoutingMutex routing_mutex_;
    std::uint32_t next_master_channel_ = 2;
    // Held for the whole of a document replacement or load.
    DocumentMutex doc_mutex_;
    // Held for the whole of a save.
    SaveMutex save_mutex_;
    // The size of the last text saved plus room (save lock).
    std::size_t save_size_hint_ = 0;
};

}  // namespace tavrosen::core
