/*
 * Serves synthetic audio through the decoding backend interface, with delays, stalls and errors on
 * request. Registration stores a description under the file's path; opening looks that path up and
 * gives the new source its own copy, from which it computes samples by position. Gates let a test
 * stop an open or a seek on another thread and release it later. The registry is guarded by a
 * mutex, and the open and seek counts are atomics shared by all sources.
 */
#include "support/audio_fake_media.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "audio/decode/read_deferral.h"

namespace tavrosen::test {

namespace {

// Guards g_media only; the counters are atomic and need no lock.
std::mutex g_mutex;
std::map<std::string, FakeMedia> g_media;
std::atomic<std::uint64_t> g_opens{0};
std::atomic<std::uint64_t> g_seeks{0};

class FakeSource final : public DataSource {
public:
    explicit FakeSource(const FakeMedia& media) : m_(media) {}

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override {
        frames_read = 0;
        std::uint64_t want = frame_count;
        if (m_.max_frames_per_read != 0) want = std::min(want, m_.max_frames_per_read);
        // A seek may leave the cursor past the end; the comparison keeps the unsigned subtraction
        // from wrapping, and such a read returns AtEnd.
        const std::uint64_t left = cursor_ < m_.frames ? m_.frames - cursor_ : 0;
        want = std::min(want, left);
        // With busy_at_frame 100, a read of 512 from 0 delivers 100 frames with Busy. The next
        // read starts at frame 100 and, with busy_times 2, gets Busy again with 0 frames; after
        // that the frame is delivered.
        if (m_.busy_at_frame && *m_.busy_at_frame >= cursor_ && *m_.busy_at_frame < cursor_ + want &&
            busy_replies_ < m_.busy_times && audio::reads_are_deferrable()) {
            ++busy_replies_;
            want = *m_.busy_at_frame - cursor_;
            fill(out, want);
            cursor_ += want;
            frames_read = want;
            return Result::Busy;
        }
        bool failing = false;
        // The cursor stops at the failing frame, so a repeated read fails there again with 0
        // frames until fail_times is used up or a seek moves past it.
        if (m_.fail_at_frame && *m_.fail_at_frame >= cursor_ && *m_.fail_at_frame < cursor_ + want &&
            (m_.fail_times == 0 || failures_ < m_.fail_times)) {
            want = *m_.fail_at_frame - cursor_;
            failing = true;
            ++failures_;
        }
        fill(out, want);
        cursor_ += want;
        frames_read = want;
        if (failing) return m_.read_error;
        return want > 0 ? Result::Success : Result::AtEnd;
    }

    Result seek(std::uint64_t frame) override {
        // Counted before the gate, so a seek still waiting there, or one that then fails, is
        // included.
        g_seeks.fetch_add(1);
        if (m_.seek_gate) m_.seek_gate->pass();
        if (m_.seek_fails) return Result::BadSeek;
        cursor_ = frame;
        return Result::Success;
    }

    DataFormat format() const override { return DataFormat{m_.channels, m_.sample_rate}; }

    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }

    bool length_is_exact() const override { return m_.length_known && !m_.length_estimated; }
    Result length(std::uint64_t& frames) const override {
        if (!m_.length_known) return Result::NotImplemented;
        // Only the reported length is halved; reads still run to the full frame count.
        frames = m_.length_estimated ? m_.frames / 2 : m_.frames;
        return Result::Success;
    }

private:
    void fill(float* out, std::uint64_t frames) const {
        // Without a buffer nothing is written, yet the caller still advances the cursor, so the
        // frames are skipped.
        if (out == nullptr) return;
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < m_.channels; ++c) out[f * m_.channels + c] = value(cursor_ + f, c);
    }

    float value(std::uint64_t frame, std::uint32_t channel) const {
        // The phase comes from the absolute frame, so the wave is the same after a seek as in a
        // straight read.
        if (m_.sine_hz > 0.0)
            return static_cast<float>(
                std::sin(2.0 * std::numbers::pi * m_.sine_hz * static_cast<double>(frame) / m_.sample_rate));
        return m_.constant != 0.0f ? m_.constant : fake_sample(frame, channel);
    }

    FakeMedia m_;
    std::uint64_t cursor_ = 0;
    std::uint32_t failures_ = 0;
    std::uint32_t busy_replies_ = 0;
};

Result open_fake(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    FakeMedia media;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_media.find(path.string());
        if (it == g_media.end()) return Result::NoBackend;
        // Copied so that the lock is released before the delay and the gate below; a stalled open
        // then holds up no other open or registration. The copy still shares its gates with the
        // test.
        media = it->second;
    }
    g_opens.fetch_add(1);
    std::this_thread::sleep_for(media.open_delay);
    if (media.open_gate) media.open_gate->pass();
    source = std::make_unique<FakeSource>(media);
    return Result::Success;
}

constexpr DecodingBackend kFake{"fake", &open_fake};
constexpr DecodingBackend kFakeSlowKind{"fake-slow-kind", &open_fake, true};

}  // namespace

const DecodingBackend& fake_backend() { return kFake; }

const DecodingBackend& fake_slow_kind_backend() { return kFakeSlowKind; }

void FakeGate::pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    // An open gate lets every caller through at once until close is called.
    cv_.wait(lock, [this] { return open_; });
}

void FakeGate::wait_until_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
}

void FakeGate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
}

void FakeGate::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    // Forgets earlier arrivals, so wait_until_entered waits for a new one.
    entered_ = false;
}

std::filesystem::path add_fake_media(const std::filesystem::path& dir, const std::string& name,
                                     const FakeMedia& media) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary).flush();
    std::lock_guard lock(g_mutex);
    // Lookup compares the path text, so the file must be opened with the same spelling.
    // Registering a path again replaces the entry for later opens only.
    g_media[path.string()] = media;
    return path;
}

FakeMediaCounters fake_media_counters() { return FakeMediaCounters{g_opens.load(), g_seeks.load()}; }

}  // namespace tavrosen::test
