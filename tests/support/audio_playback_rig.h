#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/playback_item.h"
#include "support/audio_fake_media.h"
#include "support/common_temp_dir.h"

namespace tavrosen::test {

using audio::CueId;
using audio::PlaybackItem;
using audio::PlaybackItemDesc;

// A loaded PlaybackItem over fake media, driven by hand: the test plays the
// decode thread (pump) and the render thread (render) itself, in any order,
// with no threads and no device.
class PlaybackRig {
public:
    // desc supplies fades, LTC and block size; its path is set here, and its
    // backends unless it names one of the fake ones.
    explicit PlaybackRig(const FakeMedia& media, PlaybackItemDesc desc = {});

    PlaybackItem& item() { return *item_; }
    std::shared_ptr<PlaybackItem> shared() { return item_; }

    // One decode-thread turn: up to blocks blocks of read-ahead.
    bool pump(std::uint64_t blocks = 1) { return item_->service_read_ahead(blocks); }
    // One render cycle into `outputs` buffers (default: the item's channel
    // count); returns the source frames rendered.
    std::uint64_t render(std::uint32_t outputs = 0);
    // A decode turn, then a render cycle, as the engine's threads would.
    std::uint64_t step(std::uint32_t outputs = 0) {
        pump();
        return render(outputs);
    }

    // Sample j of output buffer c from the last render.
    float out(std::uint32_t c, std::uint64_t j) const { return buffers_.at(c).at(j); }
    const std::vector<float>& output(std::uint32_t c) const { return buffers_.at(c); }
    std::uint64_t block_frames() const { return block_; }

private:
    test::TempDir dir_;
    std::shared_ptr<PlaybackItem> item_;
    std::uint64_t block_;
    std::vector<std::vector<float>> buffers_;
    std::vector<float*> pointers_;
};

}  // namespace tavrosen::test
