#pragma once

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
// Locks: start, stop and device_changed run one at a time under the preview
// lock, taken before any other lock. What others read (the cue, its item,
// the cue a start has loaded and not yet published) lives under the
// project's state mutex, held only for short reads and writes, never across
// an engine call. Thread: any control thread.
class Preview {
public:
    using StateMutex = core::StateMutex;

    // What a start needs of the document.
    using Source = PreviewSource;

    Preview(audio::AudioEngine& engine, StateMutex& state_mutex);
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

    // Copies under the state mutex.
    audio::CueId cue() const;
    std::string item_uuid() const;
    // The same with the state mutex held by the caller (shared is enough;
    // take_cue_locked needs it exclusive); the starting cue is
    // the one a start has loaded and not yet published, which stop all
    // leaves alone.
    const audio::CueId& cue_locked() const { return cue_id_; }
    const std::string& item_uuid_locked() const { return item_uuid_; }
    const audio::CueId& starting_cue_locked() const { return starting_cue_id_; }
    // Forgets the published cue and returns it, for the caller to unload.
    audio::CueId take_cue_locked();

private:
    using PreviewMutex = RankedMutex<LockRank::Preview>;

    audio::AudioEngine& engine_;
    StateMutex& state_mutex_;
    PreviewMutex preview_mutex_;
    // State mutex, down to starting_cue_id_.
    audio::CueId cue_id_;
    std::string item_uuid_;
    audio::MixerChannelId mixer_id_;
    audio::DeviceId device_id_;
    std::string device_name_;
    audio::CueId starting_cue_id_;
};

}  // namespace tavrosen::core
