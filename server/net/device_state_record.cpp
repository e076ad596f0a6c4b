/*
 * Turns the engine's record of one output device into the JSON object that clients read. Its one
 * function copies each value under a fixed string key and keeps no state, so the result depends on
 * the record alone.
 */
#include "net/device_state_record.h"

namespace tavrosen::net {

// The keys are the contract with clients: a field of the record can be renamed freely, a key
// cannot. No member is conditional, so zero counters are sent too and a client finds the same keys
// in each record.
nlohmann::json device_info_to_json(const audio::DeviceInfo& device) {
    // The JSON object sorts its members by key, so the order of the assignments below does not
    // show in the output.
    nlohmann::json out = nlohmann::json::object();
    out["id"] = device.id;
    out["display_name"] = device.display_name;
    out["channel_count"] = device.channel_count;
    out["sample_rate"] = device.sample_rate;
    out["is_default"] = device.is_default;
    out["is_open"] = device.is_open;
    out["is_available"] = device.is_available;
    out["is_clock_master"] = device.is_clock_master;
    out["runtime_state"] = device.runtime_state;
    out["recovery_request_id"] = device.recovery_request_id;
    out["recovery_status"] = device.recovery_status;
    out["underrun_count"] = device.underrun_count;
    out["underrun_frames"] = device.underrun_frames;
    out["overrun_count"] = device.overrun_count;
    out["hard_resync_count"] = device.hard_resync_count;
    out["device_loss_count"] = device.device_loss_count;
    out["device_recovery_count"] = device.device_recovery_count;
    out["callback_entry_count"] = device.callback_entry_count;
    out["stream_recovery_count"] = device.stream_recovery_count;
    out["reroute_count"] = device.reroute_count;
    out["interruption_count"] = device.interruption_count;
    out["correction_limit_count"] = device.correction_limit_count;
    out["ring_occupancy_frames"] = device.ring_occupancy_frames;
    // Clients read the correction as a floating-point number whatever width
    // the engine keeps it in.
    out["clock_correction_ppm"] = static_cast<double>(device.clock_correction_ppm);
    out["xrun_count"] = device.xrun_count;
    out["last_underrun_unix_ms"] = device.last_underrun_unix_ms;
    out["last_xrun_unix_ms"] = device.last_xrun_unix_ms;
    out["device_latency_ms"] = device.device_latency_ms;
    out["requested_latency_ms"] = device.requested_latency_ms;
    return out;
}

}  // namespace tavrosen::net
