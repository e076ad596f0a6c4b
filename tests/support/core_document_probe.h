#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "audio/dsp/engine_ids.h"
#include "core/document/project_document.h"
#include "core/document/show_data.h"

namespace tavrosen::test {

// Reaches the three steps of the document part that no interface offers on
// their own, as its own operations take them, with the same locks in the
// same order. Everything else a test reads or changes through the part's
// interface or the show's data.
class DocumentProbe {
public:
    explicit DocumentProbe(core::ProjectDocument& document) : document_(document) {}

    // A whole-document replacement without the preparation a replace or a
    // load gives it: document lock, transport lock, the document swapped in
    // under a new generation, then the background mirror.
    void adopt_document(nlohmann::json document);
    // As an item edit that queues a load: the item's media path resolved
    // against "folderPath", then the load begun (the item bound to a new
    // cue, the load queued).
    audio::CueId queue_item_load(const std::string& item_uuid);
    // The same for every audio item of the document that has no cue yet.
    void queue_all_item_loads();
    // As an item removal or a media change: transport lock, a writing hold,
    // then the bulk mirror.
    void mirror_now();

private:
    core::ProjectDocument& document_;
};

}  // namespace tavrosen::test
