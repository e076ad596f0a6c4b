/*
 * Gives the item a numbered fake media path in the rig's own directory, loads it, then renders on
 * demand into buffers that the test reads back.
 */
#include "support/audio_playback_rig.h"

#include <atomic>
#include <stdexcept>

namespace tavrosen::test {

namespace {
std::atomic<int> g_rigs{0};
}  // namespace

PlaybackRig::PlaybackRig(const FakeMedia& media, PlaybackItemDesc desc) : block_(desc.block_frames) {
    desc.path = add_fake_media(dir_.path(), "rig" + std::to_string(g_rigs.fetch_add(1)) + ".fake", media);
    if (desc.decoding_backends.empty()) desc.decoding_backends = {&fake_backend()};
    if (desc.id.empty()) desc.id = CueId("rig");
    item_ = std::make_shared<PlaybackItem>(std::move(desc));
    if (!item_->load()) throw std::runtime_error("PlaybackRig: the fake media did not load");
}

std::uint64_t PlaybackRig::render(std::uint32_t outputs) {
    const std::uint32_t n = outputs != 0 ? outputs : item_->source_channel_count();
    // Refilled before each render with a value far outside full scale, so samples the item did not
    // write stand out.
    buffers_.assign(n, std::vector<float>(block_, -99.0f));
    pointers_.clear();
    for (auto& b : buffers_) pointers_.push_back(b.data());
    return item_->render_block(pointers_.data(), n, block_);
}

}  // namespace tavrosen::test
