// Control threads: construction, destruction and the master bus settings.
#include "audio/engine/audio_engine.h"

#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "audio/dsp/gain.h"
#include "audio/dsp/limiter.h"
#include "audio/dsp/mixer_channel.h"
#include "audio/engine/playback_item.h"

namespace tavrosen::audio {
namespace {

// A null backend is logged here but still handed on, so construction goes ahead without one.
std::unique_ptr<AudioBackend> backend_from_environment() {
    std::string error;
    auto backend = make_audio_backend_from_environment(error);
    if (backend == nullptr) Logger::error("AudioEngine: no audio system: {}", error);
    return backend;
}

}  // namespace

AudioEngine::AudioEngine(EngineConfig config) : AudioEngine(config, backend_from_environment()) {}

// Zero fields of the config take their defaults first, because every per-master array below is
// sized from the resulting master_channels.
AudioEngine::AudioEngine(EngineConfig config, std::unique_ptr<AudioBackend> backend)
    : config_(with_defaults_for_zeros(config)), backend_(std::move(backend)) {
    output_gains_ = std::make_unique<std::atomic<float>[]>(config_.master_channels);
    // make_unique leaves the atomics at zero, which as a linear gain would be silence, so each
    // output starts at unity.
    for (std::uint32_t i = 0; i < config_.master_channels; ++i) output_gains_[i].store(1.0f);
    master_dropped_samples_ = std::make_unique<std::atomic<std::uint64_t>[]>(config_.master_channels);
    masters_.resize(config_.master_channels);
    for (auto& m : masters_) {
        m.limiter = std::make_unique<Limiter>();
        m.limiter->configure(config_.sample_rate, config_.ceiling_db, 5.0f, 50.0f);
        m.meter = std::make_unique<Meter>();
        m.meter->configure(config_.sample_rate, 1.0f, 300.0f, 300.0f);
    }
    pending_.destinations.resize(config_.master_channels);
    signals_.render_engine = this;
    // The lambda captures nothing and gets the engine back through the untyped pointer stored just
    // above, so that pointer is valid only while this object lives.
    signals_.master_render = [](void* engine, OutputDevice& caller, bool hold_for_followers) {
        return static_cast<AudioEngine*>(engine)->render_for_master(caller, hold_for_followers);
    };
    // Both calls below expect engine_mutex_ to be held; they put a first topology and device list
    // in place before the constructor returns.
    std::lock_guard lock(engine_mutex_);
    rebuild_topology_locked();
    publish_device_snapshot_locked();
}

// Stops first, then takes device_mutex_ before engine_mutex_. The devices are released with only
// device_mutex_ held, after an empty list has replaced the published one.
AudioEngine::~AudioEngine() {
    stop();
    std::lock_guard device_lock(device_mutex_);
    DeviceList closing;
    {
        std::lock_guard lock(engine_mutex_);
        // The swap empties devices_, so the snapshot published next lists none, while closing
        // still holds the devices for the loop below.
        closing.swap(devices_);
        publish_device_snapshot_locked();
    }
    for (auto& d : closing) {
        // The flag and the state are set before the resources go, so whoever checks them sees the
        // device closing first.
        d->closing.store(true);
        d->set_state(DeviceState::Closing);
        release_device_resources(*d);
    }
    std::lock_guard lock(engine_mutex_);
    retired_.clear();
}

// The caller holds engine_mutex_. Both published pointers are reclaimed before the retired list is
// drained.
void AudioEngine::drain_retired_locked() {
    topology_.reclaim();
    device_snapshot_.reclaim();
    retired_.drain();
}

// Publishes a copy, so later edits to devices_ do not alter a list a reader already has. The
// outgoing list goes to retired_ before the store replaces it. The caller holds engine_mutex_.
void AudioEngine::publish_device_snapshot_locked() {
    auto next = std::make_shared<const DeviceList>(devices_);
    retired_.retire(device_snapshot_.load());
    device_snapshot_.store(std::move(next));
    drain_retired_locked();
}

// Master bus.

void AudioEngine::set_master_ceiling_db(float db) {
    // Tested before the clamp, since std::clamp would pass NaN through. Infinities are ignored
    // too, while finite values are limited: 3 becomes 0 and -80 becomes -60.
    if (!std::isfinite(db)) return;
    db = std::clamp(db, -60.0f, 0.0f);
    std::lock_guard lock(engine_mutex_);
    config_.ceiling_db = db;
    for (auto& m : masters_) m.limiter->set_ceiling_db(db);
}

void AudioEngine::set_master_gain_db(float db) {
    // A refused value leaves the current gain in place. The result is a single atomic, so no mutex
    // is taken.
    if (!bounded_gain_db(db, db, kSilenceDb, 12.0f)) return;
    master_gain_.store(gain_db_to_linear(db), std::memory_order_relaxed);
}

// The gain is kept in linear form, so the dB value read back can differ from the one set by
// rounding.
float AudioEngine::master_gain_db() const { return gain_linear_to_db(master_gain_.load(std::memory_order_relaxed)); }

void AudioEngine::set_output_channel_gain_db(std::uint32_t master, float db) {
    // The index is tested first because output_gains_ has exactly master_channels entries. The
    // upper bound is 40 dB here, against 12 dB for the master gain.
    if (master >= config_.master_channels || !bounded_gain_db(db, db, kSilenceDb, 40.0f)) return;
    output_gains_[master].store(gain_db_to_linear(db), std::memory_order_relaxed);
}

float AudioEngine::output_channel_gain_db(std::uint32_t master) const {
    // An unknown master reads as 0 dB, the same as an output at unity gain.
    if (master >= config_.master_channels) return 0.0f;
    return gain_linear_to_db(output_gains_[master].load(std::memory_order_relaxed));
}

void AudioEngine::set_meter_ballistics(const MeterBallistics& b) {
    std::lock_guard lock(engine_mutex_);
    ballistics_ = b;
    for (auto& m : masters_) m.meter->configure(config_.sample_rate, b.attack_ms, b.release_ms, b.rms_window_ms);
    // Mixers use their own stored rate, which configure can set apart from the engine's; the time
    // constants are the same everywhere.
    for (auto& [id, mixer] : mixers_)
        for (auto& meter : mixer->meters)
            meter.configure(mixer->sample_rate.load(), b.attack_ms, b.release_ms, b.rms_window_ms);
    for (auto& [id, item] : cues_) item->set_meter_ballistics(b);
}

void AudioEngine::set_true_peak_metering(bool on) {
    // Held throughout, so the stored setting and the masters, mixers and cues it is copied to
    // change together with respect to other holders of the mutex.
    std::lock_guard lock(engine_mutex_);
    true_peak_metering_ = on;
    for (auto& m : masters_) m.meter->true_peak_enabled.store(on);
    for (auto& [id, mixer] : mixers_)
        for (auto& meter : mixer->meters) meter.true_peak_enabled.store(on);
    for (auto& [id, item] : cues_) item->set_true_peak_metering(on);
}

void AudioEngine::set_loudness_metering(bool on) {
    std::lock_guard lock(engine_mutex_);
    loudness_metering_ = on;
    for (auto& m : masters_) m.meter->set_loudness_enabled(on);
    for (auto& [id, mixer] : mixers_)
        for (auto& meter : mixer->meters) meter.set_loudness_enabled(on);
    for (auto& [id, item] : cues_) item->set_loudness_metering(on);
}

MeterSnapshot AudioEngine::read_master_meter(std::uint32_t master) const {
    if (master >= config_.master_channels) return MeterSnapshot{};
    return masters_[master].meter->snapshot();
}

MeterSnapshot AudioEngine::read_master_meter_consume(std::uint32_t master) {
    if (master >= config_.master_channels) return MeterSnapshot{};
    return masters_[master].meter->snapshot_consume_max();
}

std::uint64_t AudioEngine::read_master_dropped_samples(std::uint32_t master) const {
    if (master >= config_.master_channels) return 0;
    return master_dropped_samples_[master].load(std::memory_order_relaxed);
}

float AudioEngine::read_master_gain_reduction_db(std::uint32_t master) const {
    // With the limiter off this reports 0 rather than the last reduction value the limiter stored.
    if (master >= config_.master_channels || !limiter_enabled()) return 0.0f;
    return masters_[master].limiter->gain_reduction_db.load(std::memory_order_relaxed);
}

}  // namespace tavrosen::audio
