#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "audio/dsp/engine_ids.h"
#include "core/document/preview_source.h"
#include "core/ranked_mutex.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::core {

// An item heard on its own output device (the operator's headphones)
// through a "Preview" mixer on masters 30 and 31 only, apart from the show:
// no routing, sequencing, ducking or arming sees it. One at a time.
//
// Locks (their place in the order is core/ranked_mutex.h's): start, stop
// and device_changed run one at a time under the preview lock. What others
// read (the cue, its item, the cue a start has loaded and not yet
// published) and the device set up live under the preview state lock, a
// leaf held only for short reads and writes, never across an engine call.
// Thread: any control thread.
class Preview {
public:
    // What a start needs of the document.
    using Source = PreviewSource;

    explicit Preview(audio::AudioEngine& engine);
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // Blocks while the device opens and the file loads (tens of ms, seconds
    // on a slow disk). resolve is called under the preview lock alone. False
    // for no existing media file (a running preview plays on), no device,
    // a device that does not open, or a load that fails (the running
    // preview has then gone).
    bool start(const std::string& item_uuid, const std::function<Source()>& resolve);
    // Stops and unloads the preview cue; false when there was none. The
    // device and mixer stay for the next preview. Preview lock.
    bool stop();
    // stop without the preview lock (stop all never waits behind a start):
    // the published cue goes, a start in progress publishes its own after.
    bool stop_published();
    // The preview device setting changed: the running preview stops and the
    // next start sets the new device up. Preview lock.
    void device_changed();
    // Stops and unloads the cue, removes the mixer and closes the device;
    // for the owner's destruction, when nothing starts any more.
    void release();

    // The running preview plays from in_sec to out_sec (finite, 0 <= in <
    // out), looping there when loop says so, which is asked only once the
    // range is taken. Not under the preview lock: a range sent while a
    // start runs trims the preview the operator hears.
    enum class RangeResult { Set, NoPreview, InvalidRange, NotLoaded };
    RangeResult set_range(double in_sec, double out_sec, const std::function<bool()>& loop);

    // Copies under the preview state lock.
    audio::CueId cue() const;
    std::string item_uuid() const;
    // The published cue and the one a start has loaded and not yet
    // published, which stop all leaves alone.
    struct Cues {
        audio::CueId published;
        audio::CueId starting;
    };
    Cues cues() const;
    // Forgets the published cue and returns it, for the caller to unload.
    audio::CueId take_cue();
    // Counts every change of the published item: a reader that saw the same
    // count has its item still (read the count first, then the item).
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

private:
    using PreviewMutex = RankedMutex<LockRank::Preview>;
    using PublishedMutex = RankedMutex<LockRank::PreviewState>;

    audio::CueId take_cue_locked();

    audio::AudioEngine& engine_;
    PreviewMutex preview_mutex_;
    mutable PublishedMutex published_mutex_;
    // Preview state lock, down to starting_cue_id_.
    audio::CueId cue_id_;
    std::string item_uuid_;
    audio::MixerChannelId mixer_id_;
    audio::DeviceId device_id_;
    std::string device_name_;
    audio::CueId starting_cue_id_;
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace tavrosen::core
