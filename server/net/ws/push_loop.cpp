// The broadcast thread runs PushLoop::run; tick and everything it calls run
// on that thread alone, but for the cue states, which a thread announcing
// the cues a removal took sends as well.
#include "net/ws/push_loop.h"

#include <exception>
#include <unordered_set>

#include "base/logger.h"
#include "base/util.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "audio/dsp/mixer_channel.h"
#include "net/device_state_record.h"
#include "net/http/json_reply.h"
#include "net/ws/ws_client_registry.h"

namespace tavrosen::net {

namespace {

using nlohmann::json;

// A master at or below this peak and held peak is silent: one dB above the
// meters' -120 dB floor, so that rounding at the floor never lists it.
constexpr float kSilentMasterDb = -119.0f;
// Gain reduction that counts as limiting (a quiet limiter sits at 0).
constexpr float kLimitingDb = -0.05f;
// Without this pause, a tick that throws at once would make the loop spin and fill the log.
constexpr std::chrono::milliseconds kPauseAfterFailure{50};

void put_meter(json& out, const audio::MeterSnapshot& m) {
    out["peak_db"] = m.peak_db;
    out["rms_db"] = m.rms_db;
    out["peak_max_db"] = m.peak_max_db;
    out["true_peak_db"] = m.true_peak_db;
    out["true_peak_max_db"] = m.true_peak_max_db;
    out["kw_ms"] = m.kw_ms;
    out["kw_ms_s"] = m.kw_ms_s;
}

// Shared by cue_state and playback_snapshot, so both describe a cue with the same keys. An unknown
// item leaves out item_uuid and trigger_seq altogether instead of sending null; a trigger_seq
// without an item is dropped.
void put_cue(json& out, const CueFacts& cue) {
    out["cue_id"] = cue.cue_id;
    out["transport"] = cue.transport;
    out["playhead_seconds"] = cue.playhead_seconds;
    if (cue.item_uuid) {
        out["item_uuid"] = *cue.item_uuid;
        if (cue.trigger_seq) out["trigger_seq"] = *cue.trigger_seq;
    }
}

SharedText shared(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

bool master_is_listed(const audio::MeterSnapshot& meter, float gain_reduction_db) {
    // Compared as floats: -0.05f widened to double lies below -0.05.
    return meter.peak_db > kSilentMasterDb || meter.peak_max_db > kSilentMasterDb || gain_reduction_db < kLimitingDb;
}

json meters_message(const std::vector<CueMeters>& cues, const std::vector<MixerMeters>& mixers,
                    const std::vector<MasterMeters>& masters) {
    json items = json::array();
    for (const auto& cue : cues) {
        json entry = json::object();
        entry["cue_id"] = cue.cue_id;
        entry["transport"] = cue.transport;
        entry["playhead_seconds"] = cue.playhead_seconds;
        json sources = json::array();
        for (const auto& meter : cue.sources) {
            json source = json::object();
            put_meter(source, meter);
            sources.push_back(std::move(source));
        }
        entry["sources"] = std::move(sources);
        items.push_back(std::move(entry));
    }
    json mixer_entries = json::array();
    for (const auto& mixer : mixers) {
        json entry = json::object();
        entry["mixer_id"] = mixer.mixer_id;
        put_meter(entry, mixer.meter);
        mixer_entries.push_back(std::move(entry));
    }
    json master_entries = json::array();
    for (const auto& master : masters) {
        // Skipped masters leave gaps, so clients must go by index, not by position: of masters 0
        // to 3 with signal on 2 alone, the list holds one entry with index 2.
        if (!master_is_listed(master.meter, master.gain_reduction_db)) continue;
        json entry = json::object();
        entry["index"] = master.index;
        put_meter(entry, master.meter);
        entry["gain_reduction_db"] = master.gain_reduction_db;
        master_entries.push_back(std::move(entry));
    }
    json out = json::object();
    out["type"] = "meters";
    out["items"] = std::move(items);
    out["mixer_channels"] = std::move(mixer_entries);
    out["master_channels"] = std::move(master_entries);
    return out;
}

json cue_state_message(const CueFacts& cue) {
    json out = json::object();
    out["type"] = "cue_state";
    put_cue(out, cue);
    return out;
}

json device_state_message(const audio::DeviceInfo& device) {
    return json{{"type", "device_state"}, {"device", device_info_to_json(device)}};
}

json playback_snapshot_message(const SnapshotFacts& facts) {
    json cues = json::array();
    for (const auto& cue : facts.cues) {
        json entry = json::object();
        put_cue(entry, cue);
        cues.push_back(std::move(entry));
    }
    json gains = json::array();
    for (std::size_t i = 0; i < facts.output_channel_gains_db.size(); ++i) {
        const float db = facts.output_channel_gains_db[i];
        // A client has to read a missing channel as 0 dB: gains of 0, -6 and 0 give the single
        // entry channel 1, db -6.
        if (db == 0.0f) continue;
        gains.push_back(json{{"channel", static_cast<std::uint32_t>(i)}, {"db", db}});
    }
    const OperatorState& op = facts.operator_state;
    json out = json::object();
    out["type"] = "playback_snapshot";
    out["cues"] = std::move(cues);
    out["next_item_uuid"] = op.next_item_uuid;
    out["master_gain_db"] = facts.master_gain_db;
    out["output_channel_gains"] = std::move(gains);
    out["selected_item_uuid"] = op.selected_item_uuid;
    out["show_mode"] = op.show_mode;
    out["locale"] = op.locale;
    out["preview"] = json{{"item_uuid", op.preview_item_uuid}, {"cue_id", facts.preview_cue.str()}};
    return out;
}

// A new cue starts from the default transport 0, so one first seen stopped returns false but is
// stored all the same. sounding_ counts the entries whose transport is not 0 and moves only on a
// change to or from 0: the run 0, 2, 1, 0 steps it up once, leaves it, then steps it down.
bool TransportChanges::update(const std::string& cue_id, std::uint8_t transport) {
    auto [it, inserted] = last_.try_emplace(cue_id);
    Seen& seen = it->second;
    if (seen.transport == transport) return false;
    if (seen.transport == 0) ++sounding_;
    else if (transport == 0) --sounding_;
    seen.transport = transport;
    return true;
}

void TransportChanges::remember_item(const std::string& cue_id, const std::optional<std::string>& item_uuid,
                                     std::optional<std::uint64_t> trigger_seq) {
    auto it = last_.find(cue_id);
    if (it == last_.end()) return;
    it->second.item_uuid = item_uuid;
    it->second.trigger_seq = trigger_seq;
}

std::vector<CueFacts> TransportChanges::take_departed(const std::vector<audio::CueId>& listed) {
    std::vector<CueFacts> departed;
    // Equal sizes alone do not prove equal sets: with a and b remembered and a and c listed, b has
    // left. That matters only while something sounds, since a stopped cue is owed no message and
    // its entry can wait for a later call.
    if (last_.size() == listed.size() && !any_sounding()) return departed;  // nothing owed
    std::unordered_set<std::string> present;
    present.reserve(listed.size());
    for (const audio::CueId& cue : listed) present.insert(cue.str());
    for (auto it = last_.begin(); it != last_.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        // A cue last seen stopped is dropped without a message, as nothing would change for the
        // clients. For the others the count falls here because the entry is erased without passing
        // through update; its item_uuid can be moved out for the same reason.
        if (it->second.transport != 0) {
            --sounding_;
            departed.push_back(CueFacts{it->first, 0, 0.0, std::move(it->second.item_uuid), it->second.trigger_seq});
        }
        it = last_.erase(it);
    }
    return departed;
}

bool DeviceChanges::update(const audio::DeviceInfo& device) {
    auto [it, inserted] = last_.try_emplace(device.id);
    Seen& seen = it->second;
    // inserted is needed because a new device whose four fields equal the defaults of Seen would
    // otherwise pass as unchanged.
    const bool changed = inserted || seen.runtime_state != device.runtime_state ||
                         seen.is_clock_master != device.is_clock_master ||
                         seen.recovery_request_id != device.recovery_request_id ||
                         seen.recovery_status != device.recovery_status;
    seen = {device.runtime_state, device.is_clock_master, device.recovery_request_id, device.recovery_status};
    return changed;
}

std::chrono::nanoseconds broadcast_period(std::uint64_t broadcast_hz) {
    // A rate of 0 is raised first because the division below could not take it. That division
    // truncates: 30 Hz gives 33333333 ns.
    const std::uint64_t hz = broadcast_hz == 0 ? 1 : broadcast_hz;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(1000000000ull / hz));
}

PushClock::time_point next_tick_time(PushClock::time_point scheduled, std::chrono::nanoseconds period,
                                     PushClock::time_point now) {
    // With a 100 ms period and a tick scheduled at 0, a now of 40 or of exactly 100 gives 100,
    // while 250 gives 350, not 200: the missed slots are not made up in a burst.
    const auto next = scheduled + period;
    return next < now ? now + period : next;
}

PushLoop::PushLoop(audio::AudioEngine& engine, const PushSource& source, WsClientRegistry& clients,
                   std::uint64_t broadcast_hz, Housekeeping housekeeping)
    : engine_(engine),
      source_(source),
      clients_(clients),
      period_(broadcast_period(broadcast_hz)),
      housekeeping_(std::move(housekeeping)) {}

PushLoop::~PushLoop() {
    stop();
}

void PushLoop::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        // Reset before the thread exists, so that a loop stopped earlier can be started again and
        // does not leave at its first sleep.
        stopping_ = false;
    }
    thread_ = std::thread([this] {
        util::install_thread_signal_stack();
        run([] { return PushClock::now(); },
            [this](PushClock::time_point until) {
                std::unique_lock<std::mutex> lock(wake_mutex_);
                // wait_until returns the predicate's value, so true means stopping and is negated:
                // sleep_until answers whether to go on. The predicate also covers spurious wakeups
                // and a stop that came before the wait.
                return !wake_.wait_until(lock, until, [this] { return stopping_; });
            });
    });
}

void PushLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        // Set under the mutex: otherwise the notify could fall between the thread's check of
        // stopping_ and its wait, and the join would last until the deadline passed.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PushLoop::run(const std::function<PushClock::time_point()>& now,
                   const std::function<bool(PushClock::time_point)>& sleep_until) {
    auto next = now() + period_;
    // A deadline of now does not wait but still asks about stopping, so the first tick comes at
    // once unless a stop came first.
    if (!sleep_until(now())) return;
    for (;;) {
        // An exception leaving the thread function would end the process, so a failed tick is
        // logged and the loop goes on. The flag lets the pause and the new schedule follow outside
        // the handlers.
        bool failed = true;
        try {
            tick(now());
            failed = false;
        } catch (const std::exception& e) {
            Logger::error("broadcast_loop: unhandled exception (continuing): {}", e.what());
        } catch (...) {
            Logger::log(LogLevel::Error, "broadcast_loop: unknown exception (continuing).");
        }
        if (failed) {
            if (!sleep_until(now() + kPauseAfterFailure)) return;
            // The next tick follows the pause at once; the one after it is due one period from
            // here, not at a time from the old schedule.
            next = now() + period_;
            continue;
        }
        if (!sleep_until(next)) return;
        next = next_tick_time(next, period_, now());
    }
}

void PushLoop::tick(PushClock::time_point now) {
    housekeeping(now);

    // Built on every tick, clients or not: the consuming reads must run.
    std::string meters = meters_text();
    // Empty means that serializing failed. Leaving before device_state_texts and cue_state_texts
    // keeps their changes unrecorded, so the next tick still finds and sends them.
    if (meters.empty()) return;

    WsClientRegistry::Tick out;
    out.meters = shared(std::move(meters));
    out.device_states = device_state_texts();
    // Read before the build: the snapshot covers the patches counted here.
    const auto due = clients_.snapshot_due();
    if (due.pending > 0) {
        out.snapshot = snapshot_text();
        out.snapshot_patch_seq = due.patch_seq;
    }
    // Built and sent under one hold: a departed cue's stopped state, sent
    // meanwhile by another thread, is never followed by an older one.
    std::lock_guard lock(cue_states_mutex_);
    out.cue_states = cue_state_texts();
    clients_.send_tick(out);
}

// Shares transports_ with the tick: whichever takes a departed cue first forgets it, so its
// stopped state is not sent twice. The cue must already be gone from the project, or it counts as
// listed and nothing is sent. project_cues runs under the mutex, here and in the tick, so a caller
// that still holds the project state's locks could deadlock with the ticking thread.
void PushLoop::announce_departed_cues() {
    std::lock_guard lock(cue_states_mutex_);
    if (!transports_.any_sounding()) return;
    std::vector<SharedText> texts;
    try {
        texts = departed_cue_texts(source_.project_cues());
    } catch (const std::exception& e) {
        Logger::error("broadcast_loop: failed to build cue_state events: {}", e.what());
    }
    for (const SharedText& text : texts) clients_.broadcast(text);
}

std::vector<SharedText> PushLoop::departed_cue_texts(const std::vector<audio::CueId>& listed) {
    std::vector<SharedText> texts;
    for (const CueFacts& facts : transports_.take_departed(listed))
        texts.push_back(shared(lenient_json_text(cue_state_message(facts))));
    return texts;
}

void PushLoop::housekeeping(PushClock::time_point now) {
    // The first call only sets the deadlines: with a 60 s interval and a first tick at 0, the
    // purges wait for the first tick at or after 60. Two deadlines keep the purges apart: if
    // purge_tokens throws, purge_uploads is skipped in this tick, but its deadline still stands
    // and the next tick runs it.
    if (!token_deadline_) token_deadline_ = now + housekeeping_.interval;
    if (!upload_deadline_) upload_deadline_ = now + housekeeping_.interval;
    // Each deadline moves before its purge runs: a purge that keeps failing
    // is tried again a minute later, not on every tick.
    if (now >= *token_deadline_) {
        token_deadline_ = now + housekeeping_.interval;
        if (housekeeping_.purge_tokens) housekeeping_.purge_tokens();
    }
    if (now >= *upload_deadline_) {
        upload_deadline_ = now + housekeeping_.interval;
        if (housekeeping_.purge_uploads) housekeeping_.purge_uploads();
    }
}

std::string PushLoop::meters_text() {
    std::vector<CueMeters> cues;
    auto add_cue = [&](const audio::CueId& id) {
        const auto item = engine_.find_cue(id);
        if (!item) return;
        const auto stats = item->stats();
        if (stats.state == audio::TransportState::Stopped) return;
        CueMeters entry;
        entry.cue_id = id.str();
        entry.transport = static_cast<std::uint8_t>(stats.state);
        entry.playhead_seconds = stats.position_seconds;
        // The count is asked again after each channel: LTC may be switched
        // meanwhile.
        for (std::uint32_t c = 0; c < item->source_channel_count(); ++c) {
            entry.sources.push_back(item->source_meter_consume(c));
        }
        cues.push_back(std::move(entry));
    };
    for (const auto& id : source_.project_cues()) add_cue(id);
    // The preview cue is metered after the project's cues, whereas cue_state_texts goes by
    // project_cues alone and does not add it.
    if (const auto preview = source_.preview_cue(); !preview.empty()) add_cue(preview);

    std::vector<MixerMeters> mixers;
    for (const auto& id : source_.mixer_channels()) {
        if (const auto mixer = engine_.find_mixer_channel(id)) mixers.push_back({id.str(), mixer->meter_snapshot_consume()});
    }

    std::vector<MasterMeters> masters;
    const std::uint32_t master_count = engine_.master_channel_count();
    masters.reserve(master_count);
    for (std::uint32_t i = 0; i < master_count; ++i) {
        // Silent masters are read as well and dropped later in meters_message: the read is what
        // starts a new held maximum, so skipping it here would let old peaks linger.
        masters.push_back({i, engine_.read_master_meter_consume(i), engine_.read_master_gain_reduction_db(i)});
    }

    const json message = meters_message(cues, mixers, masters);
    try {
        return lenient_json_text(message);
    } catch (const std::exception& e) {
        Logger::error("broadcast_loop: failed to serialize meters: {}", e.what());
        return {};
    }
}

CueFacts PushLoop::cue_facts(const audio::CueId& cue, bool with_item) {
    CueFacts facts;
    facts.cue_id = cue.str();
    if (const auto item = engine_.find_cue(cue)) {
        const auto stats = item->stats();
        facts.transport = static_cast<std::uint8_t>(stats.state);
        facts.playhead_seconds = stats.position_seconds;
    }
    if (with_item) {
        if (auto uuid = source_.cue_item(cue)) {
            facts.trigger_seq = source_.item_trigger_seq(*uuid);
            facts.item_uuid = std::move(uuid);
        }
    }
    return facts;
}

std::vector<SharedText> PushLoop::cue_state_texts() {
    std::vector<SharedText> texts;
    try {
        const std::vector<audio::CueId> listed = source_.project_cues();
        for (const auto& cue : listed) {
            const auto item = engine_.find_cue(cue);
            // A cue missing from the engine counts as transport 0, so unloading a sounding cue is
            // announced as a stop.
            const auto transport = item ? static_cast<std::uint8_t>(item->transport_state()) : std::uint8_t{0};
            if (!transports_.update(cue.str(), transport)) continue;
            // Facts read afresh; a cue no longer loaded reads 0 and 0.0.
            auto facts = cue_facts(cue, true);
            // cue_facts read the transport a second time, and it may have moved on. The value that
            // update stored must be the one sent: if 1 were stored but 2 sent and the cue then
            // went back to 1, the next tick would see no change and the clients would stay at 2.
            facts.transport = transport;
            if (!item) facts.playhead_seconds = 0.0;
            // Kept for take_departed: once the cue has left the project, cue_item may no longer
            // name its item.
            transports_.remember_item(facts.cue_id, facts.item_uuid, facts.trigger_seq);
            texts.push_back(shared(lenient_json_text(cue_state_message(facts))));
        }
        // A cue gone from the show with no removal pushed since.
        for (SharedText& text : departed_cue_texts(listed)) texts.push_back(std::move(text));
    } catch (const std::exception& e) {
        // Texts finished before the failure are still returned and sent; the cues not reached are
        // compared again on the next tick.
        Logger::error("broadcast_loop: failed to build cue_state events: {}", e.what());
    }
    return texts;
}

std::vector<SharedText> PushLoop::device_state_texts() {
    std::vector<SharedText> texts;
    try {
        for (const auto& device : engine_.enumerate_devices()) {
            // Stored before the message is made: a record that cannot be
            // built is reported once, not on every tick.
            if (!devices_.update(device)) continue;
            texts.push_back(shared(lenient_json_text(device_state_message(device))));
        }
    } catch (const std::exception& e) {
        Logger::error("broadcast_loop: failed to build device_state events: {}", e.what());
    }
    return texts;
}

SharedText PushLoop::snapshot_text() {
    try {
        SnapshotFacts facts;
        for (const auto& cue : source_.project_cues()) {
            const auto item = engine_.find_cue(cue);
            // Stopped and unloaded cues are left out, so a client must take a cue missing from the
            // snapshot as stopped.
            if (!item || item->transport_state() == audio::TransportState::Stopped) continue;
            facts.cues.push_back(cue_facts(cue, true));
        }
        facts.operator_state = source_.operator_state();
        facts.preview_cue = source_.preview_cue();
        facts.master_gain_db = engine_.master_gain_db();
        const std::uint32_t master_count = engine_.master_channel_count();
        facts.output_channel_gains_db.reserve(master_count);
        // One gain per master in order, zeros included: playback_snapshot_message takes the
        // position as the channel number and does the leaving out itself.
        for (std::uint32_t i = 0; i < master_count; ++i) {
            facts.output_channel_gains_db.push_back(engine_.output_channel_gain_db(i));
        }
        return shared(lenient_json_text(playback_snapshot_message(facts)));
    } catch (const std::exception& e) {
        // The clients stay owed their snapshot and get one on a later tick.
        Logger::warn("build_playback_snapshot failed: {}", e.what());
        return nullptr;
    }
}

}  // namespace tavrosen::net
