#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp/level_meter.h"
#include "audio/dsp/engine_ids.h"
#include "audio/engine/output_device.h"
#include "net/http/websocket_connection.h"

namespace tavrosen::audio {
class AudioEngine;
}

namespace tavrosen::net {

class WsClientRegistry;

// The operator state a "playback_snapshot" carries.
struct OperatorState {
    std::string next_item_uuid;
    std::string selected_item_uuid;
    bool show_mode = false;
    std::string locale = "en";
    std::string preview_item_uuid;
};

// What the push loop reads of the project state, one call at a time (each
// takes the project state's own locks). A seam: tests drive the loop with
// a stub.
class PushSource {
public:
    virtual ~PushSource() = default;
    // The engine cues of the server cue model, in the model's order.
    virtual std::vector<audio::CueId> project_cues() const = 0;
    // The running preview's cue; empty when none runs.
    virtual audio::CueId preview_cue() const = 0;
    virtual std::vector<audio::MixerChannelId> mixer_channels() const = 0;
    virtual std::optional<std::string> cue_item(const audio::CueId& cue) const = 0;
    virtual std::optional<std::uint64_t> item_trigger_seq(const std::string& item_uuid) const = 0;
    virtual OperatorState operator_state() const = 0;
};

// --- Messages: pure functions of what one tick read ---

struct CueMeters {
    std::string cue_id;
    std::uint8_t transport = 0;
    double playhead_seconds = 0.0;
    std::vector<audio::MeterSnapshot> sources;
};

struct MixerMeters {
    std::string mixer_id;
    audio::MeterSnapshot meter;
};

struct MasterMeters {
    std::uint32_t index = 0;
    audio::MeterSnapshot meter;
    float gain_reduction_db = 0.0f;
};

// A master is listed while it carries signal (peak or held peak above
// -119 dB, one above the meters' floor) or limits (below -0.05 dB).
bool master_is_listed(const audio::MeterSnapshot& meter, float gain_reduction_db);

// "meters", with only the masters that master_is_listed keeps.
nlohmann::json meters_message(const std::vector<CueMeters>& cues, const std::vector<MixerMeters>& mixers,
                              const std::vector<MasterMeters>& masters);

struct CueFacts {
    std::string cue_id;
    std::uint8_t transport = 0;
    double playhead_seconds = 0.0;
    std::optional<std::string> item_uuid;
    // Only carried together with item_uuid.
    std::optional<std::uint64_t> trigger_seq;
};

nlohmann::json cue_state_message(const CueFacts& cue);
nlohmann::json device_state_message(const audio::DeviceInfo& device);

struct SnapshotFacts {
    std::vector<CueFacts> cues;  // the cues that are not stopped
    OperatorState operator_state;
    audio::CueId preview_cue;
    float master_gain_db = 0.0f;
    std::vector<float> output_channel_gains_db;  // one per master channel
};

// "playback_snapshot"; output channels at exactly 0 dB are left out.
nlohmann::json playback_snapshot_message(const SnapshotFacts& facts);

// The transport last announced per cue, with the item it was announced
// for: a cue is announced when its transport differs (a cue first seen
// counts as stopped). A cue is forgotten once it is no longer listed.
class TransportChanges {
public:
    // True when the value differs from the last one; it is stored either way.
    bool update(const std::string& cue_id, std::uint8_t transport);
    // What the cue's last announcement named besides its transport.
    void remember_item(const std::string& cue_id, const std::optional<std::string>& item_uuid,
                       std::optional<std::uint64_t> trigger_seq);
    // Whether any cue was last announced not stopped.
    bool any_sounding() const { return sounding_ > 0; }
    // Forgets every cue not listed; those last announced not stopped come
    // back as the stopped state still owed to the clients (at 0.0, with the
    // item they were announced for).
    std::vector<CueFacts> take_departed(const std::vector<audio::CueId>& listed);

private:
    struct Seen {
        std::uint8_t transport = 0;
        std::optional<std::string> item_uuid;
        std::optional<std::uint64_t> trigger_seq;
    };
    std::unordered_map<std::string, Seen> last_;
    std::size_t sounding_ = 0;
};

// The four fields of each device a client must hear about (runtime state,
// clock master, recovery id and status); counters never count as a change.
class DeviceChanges {
public:
    // True for a new device or a change of the four; stored either way.
    bool update(const audio::DeviceInfo& device);

private:
    struct Seen {
        std::string runtime_state;
        bool is_clock_master = false;
        std::uint64_t recovery_request_id = 0;
        std::string recovery_status;
    };
    std::unordered_map<std::string, Seen> last_;
};

// --- The loop ---

using PushClock = std::chrono::steady_clock;

// 1 s divided by the rate in whole nanoseconds (a rate of 0 counts as 1).
std::chrono::nanoseconds broadcast_period(std::uint64_t broadcast_hz);
// Absolute schedule: one period after the last scheduled tick, or one
// period from now when that is already past (missed ticks are dropped).
PushClock::time_point next_tick_time(PushClock::time_point scheduled, std::chrono::nanoseconds period,
                                     PushClock::time_point now);

struct Housekeeping {
    std::chrono::seconds interval{60};
    // Expired download tokens, then orphan export files.
    std::function<void()> purge_tokens;
    std::function<void()> purge_uploads;
};

// The broadcast thread: on every tick it reads the engine and the project
// state and pushes "meters" (every tick), "cue_state" and "device_state" on
// change, and a "playback_snapshot" to each new client; once a minute it
// runs the housekeeping. It is the only caller of the engine's consuming
// meter reads, so each held maximum covers the time since the last tick.
class PushLoop {
public:
    PushLoop(audio::AudioEngine& engine, const PushSource& source, WsClientRegistry& clients,
             std::uint64_t broadcast_hz, Housekeeping housekeeping);
    ~PushLoop();

    PushLoop(const PushLoop&) = delete;
    PushLoop& operator=(const PushLoop&) = delete;

    void start();
    // Wakes the pacing sleep and joins; idempotent.
    void stop();

    // One tick as the thread runs it (housekeeping, meters, cue states,
    // device states, snapshot, send). Only one thread may tick.
    void tick(PushClock::time_point now);
    // Any thread: sends now the stopped state of every cue that left the
    // show while announced not stopped, so that it reaches the clients
    // before whatever the caller pushes next (the push of the removal).
    void announce_departed_cues();
    // The pacing: ticks on the absolute schedule until sleep_until returns
    // false. The thread runs it with the steady clock; tests with their own.
    void run(const std::function<PushClock::time_point()>& now,
             const std::function<bool(PushClock::time_point)>& sleep_until);

    std::chrono::nanoseconds period() const { return period_; }

private:
    void housekeeping(PushClock::time_point now);
    std::string meters_text();
    // Under cue_states_mutex_.
    std::vector<SharedText> cue_state_texts();
    std::vector<SharedText> departed_cue_texts(const std::vector<audio::CueId>& listed);
    std::vector<SharedText> device_state_texts();
    SharedText snapshot_text();
    CueFacts cue_facts(const audio::CueId& cue, bool with_item);

    audio::AudioEngine& engine_;
    const PushSource& source_;
    WsClientRegistry& clients_;
    const std::chrono::nanoseconds period_;
    const Housekeeping housekeeping_;
    // State of the ticking thread alone.
    std::optional<PushClock::time_point> token_deadline_;
    std::optional<PushClock::time_point> upload_deadline_;
    DeviceChanges devices_;
    // The cue states as announced, and their sending: the ticking thread's
    // and that of a caller announcing departed cues.
    std::mutex cue_states_mutex_;
    TransportChanges transports_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrosen::net
