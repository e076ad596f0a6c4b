// Read-only views of the running show: the state summary an operator screen
// shows at a glance. What it reads of the project is copied under the state
// mutex once per change and shared by every poller after; the engine is
// asked and the JSON built without it, so pollers never queue with GO. The
// summary built last is kept with what it was built from: a poll that reads
// the same cues at the same places shares it instead of building its own.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/cue_timing.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"
#include "core/document/project_document.h"

namespace tavrosen::core {

using nlohmann::json;

// What the cached readings hold; named, not anonymous, since the project's
// own structs keep them.
namespace summary_facts {

// What the summary tells of one item.
struct ItemFacts {
    std::string name;
    std::string color;
    std::string type;
    double duration = 0.0;
    double in_point = 0.0;
    double out_point = 0.0;
    std::vector<int> index;  // empty for cart-only items
    // What its end behaviour goes on to, as GO resolves it: "" when nothing.
    std::string follower;
    // A mistyped end behaviour: raised when the follower is asked for, as
    // GO's own resolution would, not for every summary of the show.
    std::exception_ptr follower_error;
};

struct Binding {
    std::string item_uuid;
    audio::CueId cue_id;
    double cue_duration_sec = 0.0;
};

}  // namespace summary_facts

namespace {

using summary_facts::Binding;
using summary_facts::ItemFacts;

// One cue that is not stopped.
struct OnAir {
    std::string item_uuid;
    audio::CueId cue_id;
    audio::TransportState state = audio::TransportState::Stopped;
    double position_sec = 0.0;
    double cue_duration_sec = 0.0;
    std::optional<std::uint64_t> trigger_seq;
    const ItemFacts* facts = nullptr;  // null when the item is not among the facts
};


// Keyed reads with defaults: a member of another type raises the type error.
ItemFacts read_facts(const json& item, std::vector<int> index) {
    ItemFacts f;
    f.name = keyed_string(item, "displayName");
    f.color = keyed_string(item, "color");
    f.type = keyed_string(item, "type");
    f.duration = keyed_number<double>(item, "duration", 0.0);
    f.in_point = keyed_number<double>(item, "inPoint", 0.0);
    f.out_point = keyed_number<double>(item, "outPoint", 0.0);
    f.index = std::move(index);
    return f;
}

// The item's follower: "next" names the element after it in its array (in
// the show only), "goto-item" its target.
void read_follower(ItemFacts& facts, const json& item, const json* list, std::size_t at) {
    auto behaviour = item.find("endBehavior");
    if (behaviour == item.end() || !behaviour->is_object()) return;
    try {
        const std::string& action = keyed_string(*behaviour, "action");
        const std::string& target = keyed_string(*behaviour, "targetUuid");
        if (action == "goto-item") {
            facts.follower = target;
        } else if (action == "next" && list != nullptr && at + 1 < list->size()) {
            const json& next = (*list)[at + 1];
            if (next.is_object()) facts.follower = json_get_or(next, "uuid", "");
        }
    } catch (const json::exception&) {
        facts.follower_error = std::current_exception();
    }
}

// The array an index path's last step indexes: "items" or a group's children.
const json* list_of_path(const json& document, const std::vector<int>& path) {
    const json* list = &document["items"];
    for (std::size_t step = 0; step + 1 < path.size(); ++step) list = &(*list)[path[step]]["children"];
    return list;
}

const char* transport_name(audio::TransportState state) {
    switch (state) {
        case audio::TransportState::Playing: return "playing";
        case audio::TransportState::FadingIn: return "fading_in";
        case audio::TransportState::FadingOut: return "fading_out";
        case audio::TransportState::Paused: return "paused";
        default: return "stopped";
    }
}

// A shorter path that is a prefix of a longer one first; no path last.
bool path_before(const OnAir& a, const OnAir& b) {
    const bool a_has = a.facts != nullptr && !a.facts->index.empty();
    const bool b_has = b.facts != nullptr && !b.facts->index.empty();
    if (a_has != b_has) return a_has;
    if (!a_has) return false;
    return std::lexicographical_compare(a.facts->index.begin(), a.facts->index.end(), b.facts->index.begin(),
                                        b.facts->index.end());
}

// Not above 0 (a NaN included) counts as 0.
double at_least_zero(double value) { return value > 0.0 ? value : 0.0; }

// "name", "color", "type" and, when the item has one, "index".
void add_facts(json& object, const ItemFacts& facts) {
    object["name"] = facts.name;
    object["color"] = facts.color;
    object["type"] = facts.type;
    if (!facts.index.empty()) object["index"] = facts.index;
}

}  // namespace

struct ProjectDocument::SummaryDocument {
    std::uint64_t changes = 0;  // document_changes_ when it was read
    std::string name;
    std::size_t item_count = 0;
    std::unordered_map<std::string, ItemFacts> facts;
    std::vector<json> cart_entries;
};

// A cue on air as a poll found it.
struct CueReading {
    std::uint32_t binding = 0;  // index into the snapshot's bindings
    audio::TransportState state = audio::TransportState::Stopped;
    double position_sec = 0.0;
    bool operator==(const CueReading&) const = default;
};

struct ProjectDocument::SummaryReadings {
    bool audio_loading = false;
    float master_gain_db = 0.0f;
    bool limiter_enabled = false;
    std::vector<CueReading> on_air;  // in the bindings' order
    std::uint64_t preview_changes = 0;  // the preview's item is read when the summary is built
    bool operator==(const SummaryReadings&) const = default;
};

struct ProjectDocument::BuiltSummary {
    std::shared_ptr<const SummarySnapshot> snapshot;
    SummaryReadings readings;
    json summary;
};

// The item-to-cue bindings in their map's order, with each cue's length.
struct ProjectDocument::SummaryBindings {
    std::vector<Binding> list;
};

struct ProjectDocument::SummarySnapshot {
    std::shared_ptr<const SummaryDocument> document;
    bool has_project_file = false;
    std::shared_ptr<const SummaryBindings> bindings;
    // Beside each binding: its item's trigger sequence number, and the
    // engine's cue, looked up once per snapshot so that a poll takes no
    // engine lock (null when the engine did not hold it yet).
    std::vector<std::optional<std::uint64_t>> trigger_seqs;
    std::vector<std::shared_ptr<audio::PlaybackItem>> cues;
    std::string armed;
    std::string selection;
    bool show_mode = false;
    std::string locale;
};

// Walks the whole document: only after it changed.
std::shared_ptr<const ProjectDocument::SummaryDocument> ProjectDocument::read_summary_document(const json& document,
                                                                                         std::uint64_t changes) {
    auto out = std::make_shared<SummaryDocument>();
    SummaryDocument& s = *out;
    s.changes = changes;
    if (auto items = document.find("items"); items != document.end() && items->is_array()) s.item_count = items->size();
    s.name = json_get_or(document, "name", "");

    walk_show_paths(document, [&](const json& item, const std::vector<int>& path) {
        const std::string& uuid = keyed_string(item, "uuid");
        if (!uuid.empty() && s.facts.find(uuid) == s.facts.end()) {
            ItemFacts f = read_facts(item, path);
            read_follower(f, item, list_of_path(document, path), static_cast<std::size_t>(path.back()));
            s.facts.emplace(uuid, std::move(f));
        }
        return true;
    });
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (const json& item : *cart) {
            if (!item.is_object()) continue;
            const std::string& uuid = keyed_string(item, "uuid");
            if (uuid.empty() || s.facts.find(uuid) != s.facts.end()) continue;
            ItemFacts f = read_facts(item, {});
            read_follower(f, item, nullptr, 0);
            s.facts.emplace(uuid, std::move(f));
        }
    }
    if (auto cart = document.find("cartItems"); cart != document.end() && cart->is_array()) {
        for (const json& entry : *cart)
            if (entry.is_object()) s.cart_entries.push_back(entry);
    }
    return out;
}

bool ProjectDocument::summary_bindings_current(const View& show, const SummaryBindings& read) {
    const ItemBindings& bindings = show.bindings();
    const CueMetaMap& cues = show.cue_model().cues;
    if (read.list.size() != bindings.size()) return false;
    std::size_t i = 0;
    for (const auto& [uuid, cue_id] : bindings) {
        const Binding& binding = read.list[i++];
        auto record = cues.find(cue_id.str());
        const double duration = record != cues.end() ? record->second.duration_sec : 0.0;
        if (binding.item_uuid != uuid || binding.cue_id != cue_id || binding.cue_duration_sec != duration)
            return false;
    }
    return true;
}

void ProjectDocument::copy_summary(const View& show, SummarySnapshot& s, SummaryRetired& retired) const {
    if (!summary_document_ || summary_document_->changes != show.document_changes()) {
        std::shared_ptr<const SummaryDocument> read = read_summary_document(show.document(), show.document_changes());
        retired.document = std::exchange(summary_document_, std::move(read));
    }
    s.document = summary_document_;
    s.has_project_file = !show.project().file.empty();

    // A GO, an arm or a stop changes no binding: the list read before is
    // compared, not copied again.
    if (!summary_bindings_ || !summary_bindings_current(show, *summary_bindings_)) {
        const CueMetaMap& cues = show.cue_model().cues;
        auto read = std::make_shared<SummaryBindings>();
        read->list.reserve(show.bindings().size());
        for (const auto& [uuid, cue_id] : show.bindings()) {
            auto record = cues.find(cue_id.str());
            read->list.push_back(Binding{uuid, cue_id, record != cues.end() ? record->second.duration_sec : 0.0});
        }
        retired.bindings = std::exchange(summary_bindings_, std::move(read));
    }
    s.bindings = summary_bindings_;
    s.trigger_seqs.reserve(s.bindings->list.size());
    for (const Binding& binding : s.bindings->list) s.trigger_seqs.push_back(show.start_numbers().of(binding.item_uuid));
    const OperatorState& operator_state = show.operator_state();
    s.armed = show.armed_item();
    s.selection = operator_state.selection();
    s.show_mode = operator_state.show_mode();
    s.locale = operator_state.locale();
}

json ProjectDocument::state_summary() const { return *shared_state_summary(); }

std::shared_ptr<const json> ProjectDocument::shared_state_summary() const {
    // Readings replaced by newer ones are freed here, after the state mutex.
    SummaryRetired retired;
    std::shared_ptr<const SummarySnapshot> snapshot = summary_cache_.get(
        data_, [&](SummarySnapshot& out, const View& show) { copy_summary(show, out, retired); },
        [this](SummarySnapshot& out) {
            out.cues.reserve(out.bindings->list.size());
            for (const Binding& binding : out.bindings->list) out.cues.push_back(engine_.find_cue(binding.cue_id));
        });
    SummaryReadings readings = read_summary_live(*snapshot);
    const std::shared_ptr<const BuiltSummary> last = built_summary_.load(std::memory_order_acquire);
    if (last && last->snapshot == snapshot && last->readings == readings) return {last, &last->summary};
    auto built = std::make_shared<BuiltSummary>();
    built->summary = build_summary(*snapshot, readings, host_.preview_item_uuid());
    built->snapshot = std::move(snapshot);
    built->readings = std::move(readings);
    std::shared_ptr<const BuiltSummary> shared = std::move(built);
    built_summary_.store(shared, std::memory_order_release);
    return {shared, &shared->summary};
}

ProjectDocument::SummaryReadings ProjectDocument::read_summary_live(const SummarySnapshot& s) const {
    SummaryReadings r;
    r.audio_loading = audio_loading_.load(std::memory_order_acquire);
    r.master_gain_db = engine_.master_gain_db();
    r.limiter_enabled = engine_.limiter_enabled();
    r.preview_changes = host_.preview_changes();
    const std::vector<Binding>& bindings = s.bindings->list;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        // Borrowed from the snapshot, which holds it: every poll of every
        // network thread counting each cue in and out would make its count
        // the most contended word of the poll. An unloaded cue reads as
        // stopped, as one the engine has dropped.
        std::shared_ptr<audio::PlaybackItem> looked_up;
        const audio::PlaybackItem* cue = s.cues[i].get();
        if (cue == nullptr) cue = (looked_up = engine_.find_cue(bindings[i].cue_id)).get();
        // Most of a show stands still: its state alone is read.
        if (cue == nullptr || cue->transport_state() == audio::TransportState::Stopped) continue;
        const audio::PlaybackStats stats = cue->stats();
        if (stats.state == audio::TransportState::Stopped) continue;
        r.on_air.push_back(CueReading{static_cast<std::uint32_t>(i), stats.state, stats.position_seconds});
    }
    return r;
}

json ProjectDocument::build_summary(const SummarySnapshot& s, const SummaryReadings& readings,
                                    const std::string& preview_uuid) {
    const auto& facts = s.document->facts;
    json project = json::object();
    project["name"] = s.document->name;
    project["itemCount"] = static_cast<std::uint64_t>(s.document->item_count);
    project["hasOpenProject"] = s.document->item_count != 0 || s.has_project_file;
    project["audioLoading"] = readings.audio_loading;

    std::vector<OnAir> on_air;
    on_air.reserve(readings.on_air.size());
    for (const CueReading& reading : readings.on_air) {
        const Binding& binding = s.bindings->list[reading.binding];
        OnAir entry;
        entry.item_uuid = binding.item_uuid;
        entry.cue_id = binding.cue_id;
        entry.state = reading.state;
        entry.position_sec = reading.position_sec;
        entry.cue_duration_sec = binding.cue_duration_sec;
        entry.trigger_seq = s.trigger_seqs[reading.binding];
        if (auto f = facts.find(binding.item_uuid); f != facts.end()) entry.facts = &f->second;
        on_air.push_back(std::move(entry));
    }
    std::stable_sort(on_air.begin(), on_air.end(), path_before);

    json playing = json::array();
    for (const OnAir& entry : on_air) {
        const ItemFacts none;
        const ItemFacts& f = entry.facts != nullptr ? *entry.facts : none;
        const double in = f.in_point;
        const double pos = entry.position_sec;
        double end = f.out_point > in ? f.out_point : (f.duration > 0.0 ? f.duration : entry.cue_duration_sec);
        if (!(end > 0.0)) end = pos;
        const double elapsed = at_least_zero(pos - in);
        const double duration = at_least_zero(end - in);
        // Member by member: a braced list would build every pair as an
        // array first, for each row of every poll.
        json row = json::object();
        row["itemUuid"] = entry.item_uuid;
        row["cueId"] = entry.cue_id.str();
        row["name"] = f.name;
        row["color"] = f.color;
        row["transport"] = transport_name(entry.state);
        row["paused"] = entry.state == audio::TransportState::Paused;
        row["playheadSec"] = pos;
        row["elapsedSec"] = elapsed;
        row["durationSec"] = duration;
        row["remainingSec"] = at_least_zero(duration - elapsed);
        if (!f.index.empty()) row["index"] = f.index;
        if (entry.trigger_seq) row["triggerSeq"] = static_cast<std::int64_t>(*entry.trigger_seq);
        playing.push_back(std::move(row));
    }

    const auto is_on_air = [&](const std::string& uuid) {
        return std::any_of(on_air.begin(), on_air.end(), [&](const OnAir& e) { return e.item_uuid == uuid; });
    };
    const auto with_facts = [&](json object, const std::string& uuid) {
        if (auto f = facts.find(uuid); f != facts.end()) add_facts(object, f->second);
        return object;
    };

    json next = nullptr;
    std::string next_uuid = s.armed;
    std::string source = "override";
    if (next_uuid.empty() && !on_air.empty()) {
        source = "auto";
        // What GO would start: of the items on air (fading out is not), the
        // newest first, the follower of the first whose follower is not on
        // air itself.
        std::vector<std::pair<std::uint64_t, const std::string*>> active;
        for (const OnAir& entry : on_air) {
            if (!core::on_air(entry.state)) continue;
            active.emplace_back(entry.trigger_seq.value_or(0), &entry.item_uuid);
        }
        std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [seq, uuid] : active) {
            auto f = facts.find(*uuid);
            if (f == facts.end()) continue;
            if (f->second.follower_error) std::rethrow_exception(f->second.follower_error);
            if (f->second.follower.empty()) continue;
            const std::string& follower = f->second.follower;
            const bool follower_on_air =
                std::any_of(active.begin(), active.end(), [&](const auto& e) { return *e.second == follower; });
            if (!follower_on_air) {
                next_uuid = follower;
                break;
            }
        }
    }
    if (!next_uuid.empty()) next = with_facts({{"itemUuid", next_uuid}, {"source", source}}, next_uuid);

    json selected = nullptr;
    if (!s.selection.empty())
        selected = with_facts({{"itemUuid", s.selection}, {"onAir", is_on_air(s.selection)}}, s.selection);

    json cart = json::array();
    for (const json& entry : s.document->cart_entries) {
        const std::int64_t slot = keyed_number<std::int64_t>(entry, "slot", -1);
        const std::string& uuid = keyed_string(entry, "itemUuid");
        if (slot < 0 || uuid.empty()) continue;
        json row = json::object();
        row["slot"] = slot;
        row["itemUuid"] = uuid;
        row["playing"] = is_on_air(uuid);
        if (auto f = facts.find(uuid); f != facts.end()) {
            row["name"] = f->second.name;
            row["color"] = f->second.color;
        }
        cart.push_back(std::move(row));
    }

    json summary = json::object();
    summary["project"] = std::move(project);
    summary["playing"] = std::move(playing);
    summary["next"] = std::move(next);
    summary["selection"] = std::move(selected);
    json& ui = summary["ui"];
    ui["showMode"] = s.show_mode;
    ui["locale"] = s.locale;
    json& master = summary["master"];
    master["gainDb"] = readings.master_gain_db;
    master["limiterEnabled"] = readings.limiter_enabled;
    summary["cart"] = std::move(cart);
    json& preview = summary["preview"];
    preview["active"] = !preview_uuid.empty();
    preview["itemUuid"] = preview_uuid;
    return summary;
}

}  // namespace tavrosen::core
