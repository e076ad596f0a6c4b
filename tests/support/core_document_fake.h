#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/document/project_document.h"
#include "core/document/show_data.h"
#include "core/loading/item_loader.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::test {

// What the document part asks of the parts above it, with no show and no
// preview: the loads go to a real loader, whose thread runs them through
// the document; what a change asks of the show and the preview is recorded
// (a change of media takes no records; no preview runs). Any thread.
class FakeDocumentHost : public core::ProjectDocument::Host {
public:
    void queue_load(core::LoadRequest request) override { loader.queue(std::move(request)); }
    bool load_pending(const std::string& item_uuid) const override { return loader.pending(item_uuid); }
    std::size_t pending_loads() const override { return loader.pending_items(); }
    bool drop_loads_and_wait(std::chrono::steady_clock::time_point deadline) override {
        return loader.drop_queue_and_wait(deadline);
    }

    audio::CueId take_preview_cue() override { return {}; }
    void preview_device_changed() override { note("preview_device_changed"); }
    std::string preview_item_uuid() const override { return {}; }
    std::uint64_t preview_changes() const override { return 0; }

    void clear_show() override { note("clear_show"); }
    void drop_item_playback(const std::string& item_uuid) override { note("drop_item_playback " + item_uuid); }
    void cancel_group_runs_for_item(const std::string& item_uuid) override {
        note("cancel_group_runs_for_item " + item_uuid);
    }
    void disarm_if_gone() override { note("disarm_if_gone"); }
    std::shared_ptr<TakenRecords> take_item_records(const std::string& item_uuid) override {
        note("take_item_records " + item_uuid);
        return nullptr;
    }
    void release_records(const std::shared_ptr<TakenRecords>&) override {}
    void item_edited(const std::string& item_uuid, const nlohmann::json&, const core::ItemEdit&) override {
        note("item_edited " + item_uuid);
    }
    void announce_fresh_operator_state(const core::ShowData::OperatorReset&) override {
        note("announce_fresh_operator_state");
    }
    void arm_first_item_on_open() override { note("arm_first_item_on_open"); }

    // What was asked of the show and the preview, in order, and forgotten.
    std::vector<std::string> take_calls();

    core::ItemLoader loader;

private:
    void note(std::string call);

    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The document part on its own over an engine: the show's data, the fake
// host and its loader, running.
struct LoneDocument {
    explicit LoneDocument(audio::AudioEngine& engine);
    // The loader stops, the background mirror is joined and the diagnostic
    // cues go, as the project's close does.
    ~LoneDocument();
    LoneDocument(const LoneDocument&) = delete;
    LoneDocument& operator=(const LoneDocument&) = delete;

    // Copies of what the show's data records, each in a hold of its own.
    core::LoadFailureMap load_failures() const { return data.read().loads().failures; }
    std::uint64_t generation() const { return data.read().project().generation; }

    core::ShowData data;
    FakeDocumentHost host;
    core::ProjectDocument document;
};

}  // namespace tavrosen::test
