/*
 * Records host calls under a mutex and runs the loader's requests through the document.
 */
#include "support/core_document_fake.h"

#include <utility>

namespace tavrosen::test {

std::vector<std::string> FakeDocumentHost::take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
}

void FakeDocumentHost::note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

LoneDocument::LoneDocument(audio::AudioEngine& engine) : document(engine, data, host) {
    host.loader.start([this](const core::LoadRequest& request) { document.run_load_request(request); });
}

// The document member is destroyed before host, so the loader, whose callback uses the document,
// has to stop here first.
LoneDocument::~LoneDocument() {
    host.loader.stop();
    document.join_background_mirror();
    document.clear_diagnostic_cues();
}

}  // namespace tavrosen::test
