#include "audio/decode/midi_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <fluidsynth.h>

#include "base/util.h"
#include "audio/decode/backend_guard.h"
#include "audio/decode/background_work.h"
#include "audio/decode/midi_file.h"
#include "audio/decode/read_deferral.h"
#include "audio/decode/soundfont.h"
#include "audio/decode/whole_media_file.h"

namespace tavrosen::audio {

namespace {

constexpr std::uint64_t kRenderFrames = 1024;
// At most this much of a release is rendered away when the player restarts.
constexpr std::uint64_t kMaxDrainFrames = 2 * kMidiSampleRate;

bool is_midi_extension(const std::string& ext) {
    return ext == ".mid" || ext == ".midi" || ext == ".smf" || ext == ".kar" || ext == ".rmi";
}

// FluidSynth finds out only while playing that it cannot play a file: it
// would play silence (SMPTE timing) or hang notes forever (division 0).
// Such files are refused now, so the item reports it.
bool playable_by_fluidsynth(const std::vector<std::uint8_t>& smf) {
    if (smf.size() < 14 || std::memcmp(smf.data(), "MThd", 4) != 0) return false;
    const unsigned division = (unsigned{smf[12]} << 8) | smf[13];
    return division != 0 && (division & 0x8000) == 0;
}

// A Standard MIDI File played by a FluidSynth file player that is timed by
// the rendered samples (no driver, no timer thread), pulled as 48000 Hz
// stereo float. Every FluidSynth call holds the font's lock: the decode
// thread only tries it (a miss is Busy, for the next turn), other threads
// wait for it piece by piece, so a long render never holds it for long.
class MidiSource final : public DataSource {
public:
    MidiSource(std::shared_ptr<SoundFont> font, std::vector<std::uint8_t> midi)
        : font_(std::move(font)), midi_(std::move(midi)) {}

    ~MidiSource() override {
        std::lock_guard lifecycle(fluidsynth_lifecycle_mutex());
        std::lock_guard lock(font_->synth_lock());
        delete_player();
        if (synth_) {
            if (font_added_) fluid_synth_remove_sfont(synth_, font_->sfont());
            delete_fluid_synth(synth_);
        }
        if (settings_) delete_fluid_settings(settings_);
    }

    bool init() {
        std::lock_guard lifecycle(fluidsynth_lifecycle_mutex());
        std::lock_guard lock(font_->synth_lock());
        settings_ = new_fluid_settings();
        if (!settings_) return false;
        fluid_settings_setnum(settings_, "synth.sample-rate", kMidiSampleRate);
        fluid_settings_setstr(settings_, "player.timing-source", "sample");
        fluid_settings_setint(settings_, "synth.lock-memory", 0);
        synth_ = new_fluid_synth(settings_);
        if (!synth_) return false;
        if (fluid_synth_add_sfont(synth_, font_->sfont()) == FLUID_FAILED) return false;
        font_added_ = true;
        length_frames_ = midi_length_frames(midi_);
        tempo_map_ = midi_tempo_map(midi_);
        return reset_player();
    }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        const bool deferrable = reads_are_deferrable();
        while (frames_read < frame_count) {
            // Per piece, so a long read elsewhere never holds up the decode thread for long.
            SoundFontLock& synth_lock = font_->synth_lock();
            if (deferrable && !synth_lock.try_lock_for_playback()) return Result::Busy;
            std::unique_lock lock = deferrable ? std::unique_lock(synth_lock, std::adopt_lock) : std::unique_lock(synth_lock);
            std::uint64_t want = std::min(frame_count - frames_read, kRenderFrames);
            if (length_frames_ > 0) {
                want = std::min(want, length_frames_ - std::min(cursor_, length_frames_));
            } else if (finished()) {
                want = 0;
            }
            if (want == 0) break;
            float* dst = out ? out + frames_read * 2 : scratch();
            if (!render(dst, want)) return Result::Error;
            frames_read += want;
        }
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    // As a MIDI player seeks: the file's controller, program and tempo
    // events up to the target are played to the synth without its notes,
    // and playback starts there (a note struck before the target sounds
    // from its next strike). Costs a pass over the events, however far the
    // target. A file without a readable tempo map re-renders silently from
    // the start instead, so one far seek must not render for minutes: the
    // target is clamped to the file's end, and without a known end it may
    // not pass the furthest point played so far. A background job that is
    // no longer wanted stops early (BadSeek).
    Result seek(std::uint64_t frame) override {
        if (length_frames_ > 0) frame = std::min(frame, length_frames_);
        else if (frame > furthest_) return Result::BadSeek;
        {
            std::lock_guard lock(font_->synth_lock());
            if (tempo_map_ && frame > 0) {
                // The player seeks only to a tick before the file's last
                // event: past it, it ends there.
                const std::uint64_t last = tempo_map_->end_tick > 0 ? tempo_map_->end_tick - 1 : 0;
                const std::uint64_t tick =
                    std::min(tempo_map_->tick_at(static_cast<double>(frame) / kMidiSampleRate), last);
                const int ticks = static_cast<int>(std::min<std::uint64_t>(tick, std::numeric_limits<int>::max()));
                if (!reset_player(ticks)) return Result::BadSeek;
                cursor_ = frame;
                furthest_ = std::max(furthest_, cursor_);
                return Result::Success;
            }
            if (!reset_player()) return Result::InvalidOperation;
            cursor_ = 0;
        }
        while (cursor_ < frame) {
            if (background_job_cancelled()) return Result::BadSeek;
            // The lock is taken per piece so other cues on this font go on.
            std::lock_guard lock(font_->synth_lock());
            if (length_frames_ == 0 && finished()) return Result::BadSeek;
            if (!render(scratch(), std::min(frame - cursor_, kRenderFrames))) return Result::BadSeek;
        }
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{2, kMidiSampleRate}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    bool length_is_exact() const override { return true; }
    Result length(std::uint64_t& frames) const override {
        frames = length_frames_;
        return length_frames_ > 0 ? Result::Success : Result::NotImplemented;
    }

private:
    // Callers hold the font's lock from here on.
    // A new player from the start, or from seek_ticks (set before it plays:
    // a playing one knows its length only once it has rendered).
    bool reset_player(int seek_ticks = -1) {
        delete_player();
        fluid_synth_system_reset(synth_);
        // A reset releases what sounded: it dies away here, unheard, so it
        // cannot ring on where the player starts now.
        for (std::uint64_t frames = 0; frames < kMaxDrainFrames && fluid_synth_get_active_voice_count(synth_) > 0;
             frames += kRenderFrames) {
            float* dst = scratch();
            if (fluid_synth_write_float(synth_, static_cast<int>(kRenderFrames), dst, 0, 2, dst, 1, 2) != FLUID_OK) break;
        }
        player_ = new_fluid_player(synth_);
        if (!player_) return false;
        if (fluid_player_add_mem(player_, midi_.data(), midi_.size()) != FLUID_OK) return false;
        if (seek_ticks > 0 && fluid_player_seek(player_, seek_ticks) != FLUID_OK) return false;
        return fluid_player_play(player_) == FLUID_OK;
    }

    void delete_player() {
        if (!player_) return;
        fluid_player_stop(player_);
        fluid_player_join(player_);
        delete_fluid_player(player_);
        player_ = nullptr;
    }

    bool finished() const {
        return fluid_player_get_status(player_) == FLUID_PLAYER_DONE && fluid_synth_get_active_voice_count(synth_) == 0;
    }

    bool render(float* dst, std::uint64_t frames) {
        const int n = static_cast<int>(frames);
        if (fluid_synth_write_float(synth_, n, dst, 0, 2, dst, 1, 2) != FLUID_OK) return false;
        cursor_ += frames;
        furthest_ = std::max(furthest_, cursor_);
        return true;
    }

    float* scratch() {
        scratch_.resize(kRenderFrames * 2);
        return scratch_.data();
    }

    std::shared_ptr<SoundFont> font_;
    fluid_settings_t* settings_ = nullptr;
    fluid_synth_t* synth_ = nullptr;
    fluid_player_t* player_ = nullptr;
    bool font_added_ = false;
    std::vector<std::uint8_t> midi_;
    std::vector<float> scratch_;
    std::uint64_t cursor_ = 0;
    std::uint64_t furthest_ = 0;
    std::uint64_t length_frames_ = 0;
    std::optional<MidiTempoMap> tempo_map_;
};

Result open_midi(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    const std::string ext = util::lower_extension(path);
    if (!is_midi_extension(ext)) return Result::NoBackend;
    const std::optional<std::filesystem::path> font_path = find_soundfont();
    if (!font_path) return Result::DoesNotExist;

    std::vector<std::uint8_t> bytes;
    if (const Result r = read_whole_media_file(path, bytes); r != Result::Success) return r;
    if (ext == ".rmi") {
        std::optional<std::vector<std::uint8_t>> inner = unwrap_rmi(bytes);
        if (!inner) return Result::InvalidFile;
        bytes = std::move(*inner);
    }
    if (!playable_by_fluidsynth(bytes)) return Result::InvalidFile;
    std::shared_ptr<SoundFont> font =
        private_soundfont_requested() ? private_soundfont(*font_path) : shared_soundfont(*font_path);
    if (!font) return Result::InvalidFile;
    std::unique_ptr<MidiSource> midi(new (std::nothrow) MidiSource(std::move(font), std::move(bytes)));
    if (!midi) return Result::OutOfMemory;
    if (!midi->init()) return Result::InvalidFile;
    source = std::move(midi);
    return Result::Success;
}

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    return open_guarded([&] { return open_midi(path, source); });
}

constexpr DecodingBackend kBackend{"midi", &open_file, true};

}  // namespace

const DecodingBackend& midi_backend() { return kBackend; }

}  // namespace tavrosen::audio
