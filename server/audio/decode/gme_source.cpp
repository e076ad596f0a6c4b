/*
 * Plays the first track of a chip-music file by emulating it and hands the sound out as 48000 Hz
 * stereo float. Opening tests the extension, reads the whole file into memory, starts the track
 * and fixes its length; the source built from this owns the emulator from then on. A read renders
 * 16-bit samples into a buffer and converts them with a gain taken from the cursor. Reads and
 * seeks therefore have to keep the cursor in step with the emulator's own position, or the fade
 * and the end would fall in the wrong place.
 */
#include "audio/decode/gme_source.h"

#include <algorithm>
#include <new>
#include <vector>

#include <gme/gme.h>

#include "base/util.h"
#include "audio/decode/backend_guard.h"
#include "audio/decode/whole_media_file.h"

namespace tavrosen::audio {

namespace {

constexpr int kGmeRate = 48000;
constexpr std::uint64_t kRenderFrames = 4096;
// 5000 ms at 48 frames per millisecond make 240000 frames.
constexpr std::uint64_t kFadeFrames = 5000 * kGmeRate / 1000;
constexpr std::uint64_t kMaxSeekFrame = 1073741823;  // twice this still fits the emulator's int

// The comparison is exact, so ext has to come in lower case and with its dot.
bool is_chip_music_extension(const std::string& ext) {
    static const char* const kExtensions[] = {".ay",  ".gbs",  ".gym", ".hes", ".kss", ".nsf",
                                              ".nsfe", ".sap", ".spc", ".vgm", ".vgz"};
    return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// Track 0 of a chip-music file for its play length, then a 5 s fade done
// here on the float output (the library's own fade is fixed at 8 s).
class GmeSource final : public DataSource {
public:
    GmeSource(Music_Emu* emu, std::uint64_t play_frames)
        : emu_(emu), fade_start_(play_frames), length_frames_(play_frames + kFadeFrames) {}
    ~GmeSource() override { gme_delete(emu_); }

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        // The emulator may report the end of the track before the computed length is reached; the
        // read then stops there.
        while (frames_read < frame_count && cursor_ < length_frames_ && !gme_track_ended(emu_)) {
            // A piece has to fit the render buffer: a request for 10000 frames far from the end is
            // rendered as 4096, 4096 and 1808.
            const std::uint64_t want = std::min({frame_count - frames_read, length_frames_ - cursor_, kRenderFrames});
            render_buffer_.resize(kRenderFrames * 2);
            // The library counts single samples, two for each stereo frame, and returns null on
            // success.
            if (gme_play(emu_, static_cast<int>(want * 2), render_buffer_.data()) != nullptr) return Result::Error;
            // Without an output buffer the piece is still rendered, so that the emulator moves on
            // with the cursor. The conversion has to come before the cursor moves, as the gain is
            // worked out from it.
            if (out) convert(out + frames_read * 2, want);
            cursor_ += want;
            frames_read += want;
        }
        // A read cut short by the end is still a success; the next one, which gets no frame,
        // reports the end.
        return frames_read > 0 ? Result::Success : Result::AtEnd;
    }

    // Seeking emulates from the start to the target, so it never goes past
    // the end of the cue.
    Result seek(std::uint64_t frame) override {
        // Tested before the clamp, so a target over the limit is refused however short the track
        // is.
        if (frame > kMaxSeekFrame) return Result::BadSeek;
        frame = std::min(frame, length_frames_);
        if (gme_seek_samples(emu_, static_cast<int>(frame * 2)) != nullptr) return Result::BadSeek;
        // Set after the emulator has accepted the seek, so a refused seek leaves the cursor as it
        // was.
        cursor_ = frame;
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{2, kGmeRate}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    bool length_is_exact() const override { return true; }
    Result length(std::uint64_t& frames) const override {
        frames = length_frames_;
        return Result::Success;
    }

private:
    void convert(float* out, std::uint64_t frames) const {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float gain = fade_gain(cursor_ + i);
            // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
            out[2 * i] = static_cast<float>(render_buffer_[2 * i]) / 32768.0f * gain;
            out[2 * i + 1] = static_cast<float>(render_buffer_[2 * i + 1]) / 32768.0f * gain;
        }
    }

    // Unity until the play length, then (1 - t)^2 down to silence at the end.
    float fade_gain(std::uint64_t frame) const {
        if (frame < fade_start_) return 1.0f;
        // Halfway through the fade, 120000 frames in, t is 0.5 and the gain 0.25.
        const double t = static_cast<double>(frame - fade_start_) / static_cast<double>(kFadeFrames);
        const double g = t >= 1.0 ? 0.0 : (1.0 - t);
        return static_cast<float>(g * g);
    }

    Music_Emu* emu_;
    std::vector<short> render_buffer_;
    std::uint64_t cursor_ = 0;
    std::uint64_t fade_start_;
    std::uint64_t length_frames_;
};

// The track's play length from its information (150000 ms without it),
// at least 1000 ms.
std::uint64_t play_length_ms(Music_Emu* emu) {
    long ms = 150000;
    gme_info_t* info = nullptr;
    if (gme_track_info(emu, &info, 0) == nullptr && info) ms = info->play_length;
    gme_free_info(info);
    // The floor also turns a zero or negative length into 1000 before the cast to unsigned.
    return static_cast<std::uint64_t>(std::max<long>(ms, 1000));
}

Result open_gme(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    if (!is_chip_music_extension(util::lower_extension(path))) return Result::NoBackend;
    std::vector<std::uint8_t> bytes;
    if (const Result r = read_whole_media_file(path, bytes); r != Result::Success) return r;

    Music_Emu* emu = nullptr;
    if (gme_open_data(bytes.data(), static_cast<long>(bytes.size()), &emu, kGmeRate) != nullptr || !emu) {
        return Result::InvalidFile;
    }
    // The length and fade are applied here; the library must not stop early.
    gme_set_autoload_playback_limit(emu, 0);
    if (gme_start_track(emu, 0) != nullptr) {
        // No source owns the emulator yet, so each failure from here on has to delete it.
        gme_delete(emu);
        return Result::InvalidFile;
    }
    // 150000 ms times 48 gives 7200000 frames, to which the source adds the fade.
    const std::uint64_t play_frames = play_length_ms(emu) * (kGmeRate / 1000);
    std::unique_ptr<GmeSource> gme(new (std::nothrow) GmeSource(emu, play_frames));
    if (!gme) {
        gme_delete(emu);
        return Result::OutOfMemory;
    }
    source = std::move(gme);
    return Result::Success;
}

Result open_file(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    return open_guarded([&] { return open_gme(path, source); });
}

constexpr DecodingBackend kBackend{"gme", &open_file};

}  // namespace

const DecodingBackend& gme_backend() { return kBackend; }

}  // namespace tavrosen::audio
