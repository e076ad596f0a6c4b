// Control threads: opening, closing and listing output devices, and recovery requests.
#include <algorithm>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"

namespace tavrosen::audio {

// Opens, shares, closes and lists output devices, and takes latency and recovery requests. An open
// looks the request up in a cached system list, shares the device that already has that key, or
// builds a new one: stream, ring, clock and adapter first, then start, then publication. The last
// close goes the other way: unpublish, wait for the render code, drop the stream, retire the
// object. device_mutex_ serializes this work and is taken before engine_mutex_, which guards
// publication; the reverse order could deadlock. Latency and recovery requests only set flags and
// wake the watchdog.
bool AudioEngine::refresh_system_devices_locked() const {
    if (backend_ == nullptr) return false;
    std::vector<BackendDeviceInfo> list;
    std::string error;
    const bool ok = backend_->enumerate(list, error);
    // Must run before the flags change below: it warns on a first failed query or on one that
    // follows a success, so repeated failures log once.
    if (!ok && (system_devices_ok_ || !system_devices_fetched_))
        Logger::warn("AudioEngine: the audio system refused the device list: {}", error);
    if (ok) system_devices_ = std::move(list);
    else system_devices_.clear();
    system_devices_ok_ = ok;
    system_devices_fetched_ = true;
    // Stamped after a failure too, so a burst of opens does not repeat a failing query within one
    // watchdog turn.
    system_devices_time_ns_ = steady_now_ns();
    return ok;
}

void AudioEngine::refresh_device_list() {
    std::lock_guard lock(device_mutex_);
    refresh_system_devices_locked();
}

DeviceId AudioEngine::open_default_device(std::uint32_t channels) { return open_device_matching("", channels); }

DeviceId AudioEngine::open_device_matching(const std::string& name, std::uint32_t channels) {
    std::lock_guard lock(device_mutex_);
    // A channel count of 0 means stereo.
    return open_device_locked(name, channels == 0 ? 2 : channels);
}

// Reads the key, format and latency from the device, so those fields must be filled in first. On
// failure the pointer is null and the reason is in result.
std::unique_ptr<BackendStream> AudioEngine::open_stream(Device& d, BackendResult& result) {
    BackendStreamConfig config;
    config.key = d.key;
    config.channels = d.channels;
    config.sample_rate = d.sample_rate;
    config.period_frames = d.block_frames;
    // The backend takes seconds: 20 ms becomes 0.02, and 0 stays 0.
    config.latency_s = d.latency_ms / 1000.0;
    config.data = &output_device_data_callback;
    config.notify = &output_device_notification_callback;
    config.xrun = &output_device_xrun_callback;
    config.heard = &output_device_heard_callback;
    // The callbacks get a raw pointer, so the Device must keep its address and outlive the stream.
    config.user = &d;
    return backend_->open(config, result);
}

DeviceId AudioEngine::open_device_locked(const std::string& request, std::uint32_t channels) {
    const std::string label = request.empty() ? "Default Output" : request;
    if (backend_ == nullptr) {
        Logger::error(device_log::kInitFailed, label);
        return {};
    }
    // Names from clients only ever select among listed devices; the system
    // is then asked for that device by its own key. A burst of opens (a show
    // loading its cues) shares one query per watchdog turn: with no stream
    // open, each query restarts the whole audio system.
    if (!system_devices_fetched_ || steady_now_ns() - system_devices_time_ns_ >= kWatchdogTurnNs)
        refresh_system_devices_locked();
    std::string key, system_name;
    if (request.empty()) {
        // With no default flagged in the list, the key stays empty and the open still goes ahead,
        // unlike a named request without a match.
        for (const auto& d : system_devices_)
            if (d.is_default) {
                key = d.key;
                system_name = d.name;
                break;
            }
    } else {
        // Matches any part of the name, ignoring ASCII case, and the first hit in list order wins:
        // "out" picks "Line Out" if it is listed before "Output 3".
        const std::string wanted = util::ascii_lower(request);
        for (const auto& d : system_devices_)
            if (util::ascii_lower(d.name).find(wanted) != std::string::npos) {
                key = d.key;
                system_name = d.name;
                break;
            }
        // After a failed query the list is empty, so named requests end here.
        if (key.empty()) {
            Logger::warn(device_log::kNotFound, request);
            return {};
        }
    }
    // Hardware devices are exclusive: an open device is shared before the
    // system is asked a second time.
    {
        std::lock_guard lock(engine_mutex_);
        for (auto& d : devices_) {
            if (!d->closing.load() && d->key == key) {
                // Balanced by close_device. The sharer gets the device as it is: asking for 8
                // channels on one opened with 2 still returns the 2-channel device.
                ++d->open_count;
                Logger::info("AudioEngine: device '{}' already open \u2192 DeviceId {} ({} opens)", d->name,
                             d->id.str(), d->open_count);
                return d->id;
            }
        }
    }
    // Private to this call until it joins devices_, so the early returns below simply discard it.
    // device_mutex_ stays held meanwhile, so no other open can claim the same key.
    auto device = std::make_shared<Device>();
    Device& d = *device;
    d.id = DeviceId(detail::gen_uuid_like());
    d.channels = channels;
    d.sample_rate = config_.sample_rate;
    d.block_frames = static_cast<std::uint32_t>(config_.block_frames);
    d.name = system_name.empty() ? label : system_name;
    d.key = key;
    d.signals = &signals_;
    d.clock_source = backend_.get();
    // Looked up by name, so it follows the name and comes before open_stream, which passes it on.
    d.latency_ms = device_latency_.for_device(d.name);

    BackendResult result = BackendResult::Ok;
    d.stream = open_stream(d, result);
    if (d.stream == nullptr) {
        Logger::error(device_log::kInitFailed, d.name);
        Logger::debug("AudioEngine: audio system said: {}", backend_->result_text(result));
        return {};
    }
    if (const std::string reported = d.stream->device_name(); !reported.empty()) d.name = reported;
    d.reported_latency_ms.store(d.stream->output_latency_s() * 1000.0);
    // Known only once the stream is open, and the ring capacity depends on it; hence the ring is
    // made between opening and starting.
    d.host_period_frames = d.stream->host_period_frames();
    const std::uint32_t capacity = device_ring_frames(d.host_period_frames, d.block_frames);
    try {
        d.ring.init(channels, capacity);
        // Holds one interleaved block: 2 channels of 480 frames take 960 samples. The render code
        // skips a device whose buffer is smaller than that.
        d.interleave.assign(static_cast<std::size_t>(channels) * d.block_frames, 0.0f);
    } catch (const std::bad_alloc&) {
        Logger::error(device_log::kRingFailed, d.name);
        return {};
    }
    d.clock.configure(capacity, d.block_frames, device_ring_headroom_frames(d.host_period_frames, d.block_frames));
    d.clock.sample_rate = d.sample_rate;
    d.rate.start(d.sample_rate);
    Logger::info("AudioEngine: device '{}' ring {} frames ({} blocks, follower target {}) for a host period of {} "
                 "frames; device latency {:.1f} ms ({})",
                 d.name, capacity, capacity / d.block_frames, d.clock.target, d.host_period_frames,
                 d.reported_latency_ms.load(), d.latency_ms > 0.0 ? fmt::format("{:g} ms asked", d.latency_ms)
                                                                  : std::string("the default"));
    try {
        d.adapter = std::make_unique<ClockAdapter>(channels);
    } catch (const std::bad_alloc&) {
        Logger::error(device_log::kAdapterFailed, d.name);
        return {};
    }
    d.adapter_ready.store(true);
    // Taken from the backend's clock just before the start, so the time spent on setup does not
    // count as lack of progress.
    d.set_progress_baseline(StallPhase::None, backend_->clock_now_ns());
    // Ring, clock and adapter must be complete by now, as callbacks can arrive as soon as the
    // stream starts.
    if (const BackendResult rc = d.stream->start(); rc != BackendResult::Ok) {
        Logger::error(device_log::kStartFailed, d.name);
        Logger::debug("AudioEngine: audio system said: {}", backend_->result_text(rc));
        return {};
    }
    d.started.store(true);
    {
        std::lock_guard lock(engine_mutex_);
        devices_.push_back(device);
        publish_device_snapshot_locked();
    }
    // Comes after publication, so a woken render loop finds the new device in the snapshot it
    // loads.
    signals_.bump_all();
    signals_.wake_watchdog();
    Logger::success(device_log::kOpened, d.name, channels,
                    config_.sample_rate, d.id.str());
    return d.id;
}

// The caller must have set closing first. The render code counts itself in render_users and then
// checks closing again, so after the wait a late pass turns away before it touches the stream.
void AudioEngine::release_device_resources(Device& d) {
    wait_while_set(d.render_users);
    // Closing the stream returns after its last callback; the ring and the
    // adapter go with the device once nothing can reach it.
    d.stream.reset();
    d.started.store(false);
    d.adapter_ready.store(false);
}

void AudioEngine::close_device(const DeviceId& id) {
    std::lock_guard device_lock(device_mutex_);
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(engine_mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const std::shared_ptr<Device>& d) { return d->id == id; });
        if (it == devices_.end()) return;
        // With a count of 3, two calls only lower it to 1 and the third releases the device. An
        // unknown id is ignored.
        if ((*it)->open_count > 1) {
            --(*it)->open_count;
            return;
        }
        device = *it;
        // Set before the new snapshot goes out: a thread still holding the old one sees the flag
        // and leaves the device alone.
        device->closing.store(true);
        device->set_state(DeviceState::Closing);
        devices_.erase(it);
        publish_device_snapshot_locked();
        // Destinations are cleared before the rebuild, so the new topology sends nothing to this
        // device.
        for (auto& dest : pending_.destinations)
            if (dest && dest->device == id) dest.reset();
        rebuild_topology_locked();
    }
    // Runs without engine_mutex_, because it may have to wait for a render pass. device_mutex_ is
    // still held, so the hardware cannot be reopened before its stream is gone.
    release_device_resources(*device);
    const std::string name = device->name;
    {
        std::lock_guard lock(engine_mutex_);
        // Older snapshots may still refer to the device. Retiring it keeps the render thread from
        // dropping the last reference and freeing memory there.
        retired_.retire(std::move(device));
        drain_retired_locked();
    }
    Logger::info(device_log::kClosed, name);
    signals_.bump_all();
}

// Joins the cached system list with the open devices by key. It queries the system only if that
// has never been done; refresh_device_list brings the cache up to date.
std::vector<DeviceInfo> AudioEngine::enumerate_devices() const {
    std::lock_guard lock(device_mutex_);
    if (!system_devices_fetched_) refresh_system_devices_locked();
    const auto open = device_snapshot_.load();
    std::vector<bool> seen(open->size(), false);
    auto apply_open = [](DeviceInfo& info, const Device& d) {
        info.id = d.id.str();
        info.is_open = true;
        info.recovery_request_id = d.recovery_request_id.load();
        info.recovery_status = std::string(recovery_status_text(d.recovery_status.load()));
        // Read once, so the state text and the master flag below describe the same moment.
        const auto s = d.state.load();
        info.runtime_state = std::string(device_state_text(s));
        // The master flag can outlast the Running state until the render loop's next turn, so it
        // counts only together with that state.
        info.is_clock_master = s == static_cast<std::uint8_t>(DeviceState::Running) && d.is_clock_master.load();
        info.callback_entry_count = d.callback_entry_count.load();
        info.ring_occupancy_frames = d.ring_occupancy_frames.load();
        info.clock_correction_ppm = d.clock_correction_ppm.load();
        info.underrun_count += d.underrun_count.load();
        info.underrun_frames += d.underrun_frames.load();
        info.overrun_count += d.overrun_count.load();
        info.hard_resync_count += d.hard_resync_count.load();
        info.device_loss_count += d.device_loss_count.load();
        info.device_recovery_count += d.device_recovery_count.load();
        info.stream_recovery_count += d.stream_recovery_count.load();
        info.reroute_count += d.reroute_count.load();
        info.interruption_count += d.interruption_count.load();
        info.correction_limit_count += d.correction_limit_count.load();
        info.xrun_count += d.xrun_count.load();
        info.last_underrun_unix_ms = d.last_underrun_unix_ms.load();
        info.last_xrun_unix_ms = d.last_xrun_unix_ms.load();
        info.device_latency_ms = d.reported_latency_ms.load();
        // A plain field, not an atomic: device_mutex_ protects it here and in set_device_latency.
        info.requested_latency_ms = d.latency_ms;
    };
    std::vector<DeviceInfo> out;
    out.reserve(system_devices_.size() + open->size());
    for (const auto& sys : system_devices_) {
        DeviceInfo info;
        // A device that is not open has no DeviceId, so its name stands in; apply_open replaces it
        // for an open one.
        info.id = sys.name;
        info.display_name = sys.name;
        info.channel_count = sys.channels;
        info.sample_rate = sys.sample_rate;
        info.is_default = sys.is_default;
        info.is_available = true;
        for (std::size_t i = 0; i < open->size(); ++i) {
            const Device& d = *(*open)[i];
            if (seen[i] || d.closing.load() || d.key != sys.key) continue;
            seen[i] = true;
            apply_open(info, d);
            break;
        }
        out.push_back(std::move(info));
    }
    // Open devices the system does not list, such as one unplugged since. After a failed query all
    // open devices come through here.
    for (std::size_t i = 0; i < open->size(); ++i) {
        if (seen[i]) continue;
        const Device& d = *(*open)[i];
        DeviceInfo info;
        info.display_name = d.name;
        info.channel_count = d.channels;
        info.sample_rate = d.sample_rate;
        apply_open(info, d);
        out.push_back(std::move(info));
    }
    return out;
}

void AudioEngine::set_device_latency(DeviceLatencySettings settings) {
    // 0 (or less) stands for the backend's default.
    const auto bounded = [](double ms) { return ms > 0.0 ? std::clamp(ms, kMinDeviceLatencyMs, kMaxDeviceLatencyMs) : 0.0; };
    // Bounded before the comparison below, so that -5 and 0 count as the same setting and cause no
    // reopening.
    settings.all_ms = bounded(settings.all_ms);
    for (auto& entry : settings.by_device) entry.second = bounded(entry.second);
    std::lock_guard device_lock(device_mutex_);
    if (settings == device_latency_) return;
    device_latency_ = std::move(settings);
    bool reopen = false;
    // device_mutex_ is enough to walk the list, as opening and closing hold it too when they
    // change devices_.
    for (const auto& dp : devices_) {
        Device& d = *dp;
        const double ms = device_latency_.for_device(d.name);
        if (d.closing.load() || ms == d.latency_ms) continue;
        // Stored before the flag, so whoever sees reopen_pending finds the new latency.
        d.latency_ms = ms;
        d.reopen_pending.store(true);
        reopen = true;
        Logger::info("AudioEngine: device '{}' reopens with {}", d.name,
                     ms > 0.0 ? fmt::format("{:g} ms of device latency", ms) : std::string("its default device latency"));
    }
    if (reopen) signals_.wake_watchdog();
}

DeviceLatencySettings AudioEngine::device_latency() const {
    std::lock_guard device_lock(device_mutex_);
    return device_latency_;
}

// Records a request for the watchdog and returns its id, which enumerate_devices shows beside the
// status. Returns nothing if the engine is not running, the device is unknown or closing, or a
// recovery is already pending or under way.
std::optional<std::uint64_t> AudioEngine::request_device_recovery(const DeviceId& id) {
    if (!running_.load()) return std::nullopt;
    std::lock_guard device_lock(device_mutex_);
    std::lock_guard lock(engine_mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const std::shared_ptr<Device>& d) { return d->id == id; });
    if (it == devices_.end()) return std::nullopt;
    Device& d = **it;
    // A device whose stream could not be reopened has none: a new request
    // is exactly what may bring it back.
    if (!d.ring.valid() || d.closing.load() || d.recovering.load() || d.recovery_pending.load() ||
        d.recovery_status.load() == static_cast<std::uint8_t>(RecoveryStatus::Pending))
        return std::nullopt;
    // Drawn after the checks, so a refused request uses up no id.
    const std::uint64_t request = next_recovery_id_++;
    // 0 is never handed out; the counter has already moved past it, so the next request gets a
    // usable id.
    if (request == 0) return std::nullopt;
    // Status and id are stored before recovery_pending, so a thread that sees the flag also finds
    // the request they describe.
    d.recovery_status.store(static_cast<std::uint8_t>(RecoveryStatus::Pending));
    d.recovery_request_id.store(request);
    d.recovery_pending.store(true);
    signals_.wake_watchdog();
    Logger::info("AudioEngine: recovery {} requested for device '{}'", request, d.name);
    return request;
}

}  // namespace tavrosen::audio
