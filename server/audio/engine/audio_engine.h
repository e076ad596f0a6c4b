#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/lockfree/atomic_shared_ptr.h"
#include "audio/backend/audio_backend.h"
#include "audio/engine/engine_config.h"
#include "audio/dsp/engine_ids.h"
#include "audio/dsp/level_meter.h"
#include "audio/dsp/meter_ballistics.h"
#include "audio/engine/output_device.h"
#include "audio/lockfree/retire_list.h"
#include "audio/engine/topology.h"

namespace tavrosen::audio {

class Limiter;
class MixerChannel;
class PlaybackItem;

// The real-time engine: loaded cues, mixer channels, limited master channels
// and output devices. Every public operation may be called from any thread.
// Locks: the default-routing lock, then the device mutex, then the engine
// mutex; the render thread and the device callbacks take none of them.
//
// Errors in the audio layer: an operation reports failure by its result (an
// empty id, false, a Result or BackendResult code) and one log line that
// names its origin first ("AudioEngine: ...", "PlaybackItem[id] ..."); ids
// that are not loaded and out-of-range indexes change nothing and report
// nothing. Control threads never let an exception of a library escape
// unlogged. The render thread and device callbacks never log and never
// throw: what they cannot report (an exception caught in a render turn, a
// non-finite sample dropped) is counted, and a control or watchdog thread
// reports the counts, at most once a second.
class AudioEngine {
public:
    using Device = OutputDevice;
    using DeviceList = std::vector<std::shared_ptr<Device>>;

    struct MasterChannelState {
        std::unique_ptr<Limiter> limiter;
        std::unique_ptr<Meter> meter;
    };

    // Audio system from TAVROSEN_AUDIO_BACKEND (see make_audio_backend_from_environment).
    explicit AudioEngine(EngineConfig config = {});
    // Runs on the given audio system; null means none (start then fails).
    AudioEngine(EngineConfig config, std::unique_ptr<AudioBackend> backend);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Threads and default routing. False when there is no audio system.
    bool start();
    // Joins the render, decode and watchdog threads; later calls do nothing.
    void stop();
    bool is_running() const { return running_.load(); }
    // The render thread waits for a device callback and has seen every one
    // so far: nothing is left to render (simulated device clocks step on it).
    bool render_waiting() const {
        return signals_.render_parked.load() == (EngineSignals::kRenderParked | signals_.wake_counter.load());
    }
    const EngineConfig& config() const { return config_; }

    // Cues.
    // Blocks the caller while the file opens and its first blocks decode
    // (seconds for a large or remote file), without holding an engine lock.
    CueId load_cue(const std::filesystem::path& path, std::optional<CueId> id = std::nullopt);
    // Registers without rebuilding or routing (bulk loading routes afterwards);
    // blocks as load_cue does.
    CueId load_cue_no_route(const std::filesystem::path& path, std::optional<CueId> id = std::nullopt);
    CueId new_cue_id() const;
    void unload_cue(const CueId& id);
    // As unload_cue for each, with one rebuild of the topology for them all:
    // closing a show of thousands of cues is not thousands of rebuilds.
    void unload_cues(const std::vector<CueId>& ids);
    std::shared_ptr<PlaybackItem> find_cue(const CueId& id) const;
    void play(const CueId& id);
    void stop(const CueId& id);
    void stop_all(std::int64_t fade_ms, bool force);
    // The cues about to be played (the armed one, what follows those that
    // sound) keep their decoders open while idle, so that after a GO the
    // head plays from memory with the file already open behind it; a cue
    // hinted before and not now lets its decoder go. Replaces the last call's.
    void set_decoder_hints(const std::vector<CueId>& ids);
    // The open decoders stopped cues may add to: past it the decode thread
    // closes hinted ones first. A sounding cue always gets one.
    static constexpr std::size_t kDefaultOpenDecoderBound = 128;
    void set_open_decoder_bound(std::size_t bound) { open_decoder_bound_.store(bound, std::memory_order_relaxed); }
    std::size_t open_decoder_bound() const { return open_decoder_bound_.load(std::memory_order_relaxed); }
    void ensure_default_routing();
    void ensure_default_routing_for_cue(const CueId& id);
    // The "Main" mixer default routing made and uses (empty before it did).
    MixerChannelId main_mixer_id() const;

    // Mixer channels and routing; each change publishes a new topology.
    MixerChannelId create_mixer_channel(const std::string& name);
    void remove_mixer_channel(const MixerChannelId& id);
    std::shared_ptr<MixerChannel> find_mixer_channel(const MixerChannelId& id) const;
    // Refused (with a warning) for a source channel beyond the cue's channel slots.
    void route_item_source_to_mixer(const CueId& cue, std::uint32_t source_channel, const MixerChannelId& mixer,
                                    float gain_db, std::uint32_t lane);
    void unroute_item_source_from_mixer(const CueId& cue, std::uint32_t source_channel, const MixerChannelId& mixer);
    void unroute_item_from_all_mixers(const CueId& cue);
    // Every send of the cue becomes these, indexed by source channel (sends
    // to a mixer the engine does not hold, or from a channel the cue does
    // not have, are left out) in one topology change, so a playing cue never
    // renders a block half routed; no change when they are its sends already.
    void replace_item_routes(const CueId& cue, PendingRoute::ItemSourceRoutes routes);
    void route_mixer_to_master(const MixerChannelId& mixer, std::uint32_t master, float gain_db, std::uint32_t lane);
    void unroute_mixer_from_master(const MixerChannelId& mixer, std::uint32_t master);
    void assign_master_to_device(std::uint32_t master, const DeviceId& device, std::uint32_t device_channel);
    void clear_master_assignment(std::uint32_t master);
    std::shared_ptr<const Topology> snapshot_topology() const { return topology_.load(); }
    // Copy of one master's destination.
    std::optional<MasterDestination> master_destination(std::uint32_t master) const;

    // Output devices.
    // Blocks under the device lock while the audio system opens and starts
    // the stream, and may query the system's device list first (at most once
    // per watchdog turn): up to seconds on a busy sound server.
    DeviceId open_device_matching(const std::string& name, std::uint32_t channels);
    DeviceId open_default_device(std::uint32_t channels);
    void close_device(const DeviceId& id);
    // The cached system list merged with the live fields of open devices.
    std::vector<DeviceInfo> enumerate_devices() const;
    // Queries the audio system now instead of waiting for the watchdog's refresh.
    void refresh_device_list();
    std::optional<std::uint64_t> request_device_recovery(const DeviceId& id);
    // Test hook: while held, the watchdog leaves requested recoveries
    // pending, untouched, so that a test sees one at a known point; it
    // watches the devices as ever. Released, they go ahead.
    void hold_requested_recoveries(bool held);
    std::shared_ptr<const DeviceList> snapshot_devices() const { return device_snapshot_.load(); }
    // The device latency each device asks its audio system for. A device
    // whose figure changes is reopened in place by the watchdog (same
    // DeviceId, routing kept, a dropout of some ms); devices opened later
    // take theirs when they open.
    void set_device_latency(DeviceLatencySettings settings);
    DeviceLatencySettings device_latency() const;

    // Master bus and meters.
    void set_master_ceiling_db(float db);
    void set_limiter_enabled(bool on) { limiter_switch_.store(on, std::memory_order_relaxed); }
    bool limiter_enabled() const { return limiter_switch_.load(std::memory_order_relaxed); }
    void set_master_gain_db(float db);
    float master_gain_db() const;
    void set_output_channel_gain_db(std::uint32_t master, float db);
    float output_channel_gain_db(std::uint32_t master) const;
    void set_meter_ballistics(const MeterBallistics& ballistics);
    void set_true_peak_metering(bool on);
    void set_loudness_metering(bool on);
    MeterSnapshot read_master_meter(std::uint32_t master) const;
    MeterSnapshot read_master_meter_consume(std::uint32_t master);
    float read_master_gain_reduction_db(std::uint32_t master) const;
    std::uint32_t master_channel_count() const { return config_.master_channels; }
    // NaN or infinite samples the render thread dropped (replaced by silence)
    // on a master before its limiter (0 for an index out of range), and on
    // the mixer channels, all together.
    std::uint64_t read_master_dropped_samples(std::uint32_t master) const;
    std::uint64_t mixer_dropped_samples() const { return mixer_dropped_samples_.load(std::memory_order_relaxed); }
    // Blocks rendered for the other devices while the clock master had stopped calling back.
    std::uint64_t master_stall_blocks() const { return master_stall_blocks_.load(std::memory_order_relaxed); }
    // Blocks the clock master's callback did not render while its host
    // refilled after an xrun, as a follower's ring had no room for them.
    std::uint64_t master_held_blocks() const { return master_held_blocks_.load(std::memory_order_relaxed); }

    // One block from a topology into the running devices' rings: the whole
    // mix (every sounding cue, the mixer, the limiters, the meters). Its
    // one renderer is the clock master's callback, which calls it once per
    // block it plays; the render thread does so only while no master calls
    // back. Public so benchmarks can drive it with the engine stopped.
    void render_one_block(const Topology& topo);

private:
    CueId load_cue_impl(const std::filesystem::path& path, std::optional<CueId> id, bool route);
    void default_routing(const CueId* only);

    void rebuild_topology_locked();
    void publish_device_snapshot_locked();
    void drain_retired_locked();

    DeviceId open_device_locked(const std::string& request, std::uint32_t channels);
    std::unique_ptr<BackendStream> open_stream(Device& device, BackendResult& result);
    bool refresh_system_devices_locked() const;
    void release_device_resources(Device& device);

    void render_loop();
    // As render_one_block, into the devices of the snapshot the caller holds.
    // skip: a device that gets nothing this block (a clock master that stopped calling back).
    // caller: the device whose callback renders (it reset its ring itself).
    void render_one_block(const Topology& topo, const DeviceList& devices, const Device* skip = nullptr,
                          const Device* caller = nullptr);
    // The clock master's callback, holding the render token: one block
    // (see output_device.h), so each of its callbacks pays for a whole mix
    // of every block it plays. Device callback: no allocation, no locks.
    bool render_for_master(Device& caller, bool hold_for_followers);
    bool followers_take_a_block(const DeviceList& devices, const Device& caller) const;
    void decode_loop();
    void device_watchdog_loop();
    void poll_devices(const DeviceList& devices);
    void watchdog_turn();
    void report_render_failures();
    // Logs the device's new underruns and xruns (watchdog, device mutex).
    void report_dropouts(Device& device, std::int64_t now_ns);
    // A stream closed and opened again in place: for a recovery request
    // (settled by its outcome) or a new device latency (requested false).
    void recover_device(Device& device, bool requested = true);
    void fail_inflight_recovery(Device& device);

    EngineConfig config_;
    std::unique_ptr<AudioBackend> backend_;
    std::atomic<float> master_gain_{1.0f};
    std::atomic<bool> limiter_switch_{true};
    std::unique_ptr<std::atomic<float>[]> output_gains_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> master_dropped_samples_;
    std::atomic<std::uint64_t> mixer_dropped_samples_{0};

    std::mutex default_routing_mutex_;
    mutable std::mutex device_mutex_;
    std::uint64_t next_recovery_id_ = 1;
    std::atomic<bool> recoveries_held_{false};
    DeviceLatencySettings device_latency_;  // device mutex
    // System device list, refreshed by the watchdog and on demand (device mutex).
    mutable std::vector<BackendDeviceInfo> system_devices_;
    mutable bool system_devices_ok_ = false;
    mutable bool system_devices_fetched_ = false;
    mutable std::int64_t system_devices_time_ns_ = 0;
    static constexpr std::int64_t kWatchdogTurnNs = 10000000;
    // The watchdog refreshes the system list this often.
    static constexpr std::int64_t kDeviceListRefreshNs = 1500000000;

    mutable std::mutex engine_mutex_;
    std::unordered_map<std::string, std::shared_ptr<PlaybackItem>> cues_;
    std::unordered_set<std::string> decoder_hints_;  // engine mutex
    std::atomic<std::size_t> open_decoder_bound_{kDefaultOpenDecoderBound};
    std::unordered_map<std::string, std::shared_ptr<MixerChannel>> mixers_;
    MixerChannelId main_mixer_;  // the mixer default routing created
    DeviceList devices_;
    detail::AtomicSharedPtr<DeviceList> device_snapshot_;
    PendingRoute pending_;
    detail::AtomicSharedPtr<Topology> topology_;
    RetireList retired_;
    std::vector<MasterChannelState> masters_;
    // The render's meters, fed eight channels at a time (render thread, or
    // the master's callback holding the render token).
    MeterBatch render_meters_{config_.block_frames};
    MeterBallistics ballistics_{};
    bool true_peak_metering_ = false;
    bool loudness_metering_ = false;

    // A clock master silent this many periods no longer holds the others back.
    static constexpr std::int64_t kMasterStallPeriods = 2;
    std::atomic<std::uint64_t> master_stall_blocks_{0};
    // Blocks the master's callback left unrendered for a follower's full ring.
    std::atomic<std::uint64_t> master_held_blocks_{0};
    // Render turns that ended in an exception, reported by the watchdog.
    std::atomic<std::uint64_t> render_failures_{0};
    std::uint64_t render_failures_reported_ = 0;
    std::int64_t render_failures_report_ns_ = 0;

    std::atomic<bool> running_{false};
    std::thread render_thread_, decode_thread_, watchdog_thread_;
    std::condition_variable decode_cv_;
    std::mutex decode_mutex_;
    EngineSignals signals_;
};

}  // namespace tavrosen::audio
