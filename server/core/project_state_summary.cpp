// Read-only views of the running show: the state summary an operator screen
// shows at a glance, and the snapshot the process shell keeps for a resume
// after a crash. The state mutex is held for the copies only, not while the
// engine is asked or the JSON is built.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/item_walk.h"
#include "core/document/json_read.h"
#include "core/project_state.h"
#include "core/project_state_detail.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// What the summary tells of one item.
struct ItemFacts {
    // A default ItemFacts also serves for a cue whose item is unknown, so these defaults reach the
    // summary.
    std::string name;
    std::string color;
    std::string type;
    double duration = 0.0;
    double in_point = 0.0;
    // Used as the end only when it lies beyond the in point; otherwise the durations decide.
    double out_point = 0.0;
    std::vector<int> index;  // empty for cart-only items
};

// One cue that is not stopped.
struct OnAir {
    std::string item_uuid;
    audio::CueId cue_id;
    audio::TransportState state = audio::TransportState::Stopped;
    double position_sec = 0.0;
    // The last resort for the end, when neither the out point nor the item's duration gives one.
    double cue_duration_sec = 0.0;
    const ItemFacts* facts = nullptr;  // null when the item is not among the facts
};

// A copy of one item's cue assignment, made under the state mutex so that the engine can be asked
// after it is released.
struct Binding {
    std::string item_uuid;
    audio::CueId cue_id;
    double cue_duration_sec = 0.0;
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

// States not listed read as stopped; state_summary leaves out Stopped cues before it gets here.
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
    // Two entries without a path are equal, as a sort needs; the stable sort then keeps them in
    // the order they were found.
    if (!a_has) return false;
    // Paths compare number by number: 1 comes before 1.0, and both before 2.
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

// Everything needed from the document is copied first, then the engine is asked and the JSON built
// from the copies. The mutex is taken a second time only to work out an automatic next item.
json ProjectState::state_summary() const {
    json project = json::object();
    std::unordered_map<std::string, ItemFacts> facts;
    std::vector<Binding> bindings;
    std::string next_uuid;
    std::string selection;
    bool show_mode = false;
    std::string locale;
    std::unordered_map<std::string, std::uint64_t> trigger_seqs;
    std::vector<json> cart_entries;
    std::string preview_uuid;
    {
        std::lock_guard lock(state_mutex_);
        std::size_t item_count = 0;
        if (auto items = doc_.find("items"); items != doc_.end() && items->is_array()) item_count = items->size();
        project["name"] = json_get_or(doc_, "name", "");
        project["itemCount"] = static_cast<std::uint64_t>(item_count);
        // An empty project that has a file still counts as open, and so does an unsaved one with
        // items.
        project["hasOpenProject"] = item_count != 0 || !project_file_path_.empty();
        project["audioLoading"] = audio_loading_.load(std::memory_order_acquire);

        walk_show_paths(doc_, [&](const json& item, const std::vector<int>& path) {
            const std::string& uuid = keyed_string(item, "uuid");
            // The first item of a uuid wins. Show items are read before the cart-only ones, so an
            // item found in both keeps its path.
            if (!uuid.empty() && facts.find(uuid) == facts.end()) facts.emplace(uuid, read_facts(item, path));
            return true;
        });
        // These items have no place in the show, so they get an empty path, and no index is
        // written for them.
        if (auto cart = doc_.find("cartOnlyItems"); cart != doc_.end() && cart->is_array()) {
            for (const json& item : *cart) {
                if (!item.is_object()) continue;
                const std::string& uuid = keyed_string(item, "uuid");
                if (!uuid.empty() && facts.find(uuid) == facts.end()) facts.emplace(uuid, read_facts(item, {}));
            }
        }

        bindings.reserve(item_cue_ids_.size());
        for (const auto& [uuid, cue_id] : item_cue_ids_) {
            auto record = cues_.find(cue_id.str());
            // A cue without a record gets length 0, which the end calculation below treats as
            // unknown.
            bindings.push_back(Binding{uuid, cue_id, record != cues_.end() ? record->second.duration_sec : 0.0});
        }
        // Empty also when the armed item has left the document, and then the automatic choice
        // below takes its place.
        next_uuid = armed_item_locked();
        selection = operator_.selection();
        show_mode = operator_.show_mode();
        locale = operator_.locale();
        trigger_seqs = item_trigger_seqs_;
        // The entries are copied whole and checked only after the lock is released.
        if (auto cart = doc_.find("cartItems"); cart != doc_.end() && cart->is_array()) {
            for (const json& entry : *cart)
                if (entry.is_object()) cart_entries.push_back(entry);
        }
        preview_uuid = preview_.item_uuid_locked();
    }

    std::vector<OnAir> on_air;
    for (const Binding& binding : bindings) {
        const auto cue = engine_.find_cue(binding.cue_id);
        // The cue may have gone since the copy was made; its item is then simply not playing.
        if (!cue) continue;
        const audio::PlaybackStats stats = cue->stats();
        // Paused and fading cues stay in the list.
        if (stats.state == audio::TransportState::Stopped) continue;
        OnAir entry;
        entry.item_uuid = binding.item_uuid;
        entry.cue_id = binding.cue_id;
        entry.state = stats.state;
        entry.position_sec = stats.position_seconds;
        entry.cue_duration_sec = binding.cue_duration_sec;
        // The pointer stays good because facts gets no further entries once the lock is released,
        // and it outlives on_air.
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
        // The out point comes first, then the item's duration, then the cue's. With in 10, out 40
        // and position 25, elapsed is 15, duration 30 and remaining 15; without an out point a
        // duration of 60 makes the end 60 and the played length 50.
        double end = f.out_point > in ? f.out_point : (f.duration > 0.0 ? f.duration : entry.cue_duration_sec);
        // With no known end the position stands in, so nothing remains: in 10 and position 25 give
        // elapsed 15, duration 15, remaining 0. The negated test catches a NaN too.
        if (!(end > 0.0)) end = pos;
        // A position before the in point counts as nothing elapsed.
        const double elapsed = at_least_zero(pos - in);
        const double duration = at_least_zero(end - in);
        json row = {
            {"itemUuid", entry.item_uuid},
            {"cueId", entry.cue_id.str()},
            {"name", f.name},
            {"color", f.color},
            {"transport", transport_name(entry.state)},
            {"paused", entry.state == audio::TransportState::Paused},
            {"playheadSec", pos},
            {"elapsedSec", elapsed},
            {"durationSec", duration},
            {"remainingSec", at_least_zero(duration - elapsed)},
        };
        // The key is left out, not written empty, for an item without a path; the trigger number
        // below is left out likewise when there is none.
        if (!f.index.empty()) row["index"] = f.index;
        if (auto seq = trigger_seqs.find(entry.item_uuid); seq != trigger_seqs.end())
            row["triggerSeq"] = static_cast<std::int64_t>(seq->second);
        playing.push_back(std::move(row));
    }

    // A cue that is fading out still counts here, unlike in the choice of the next item below.
    const auto is_on_air = [&](const std::string& uuid) {
        return std::any_of(on_air.begin(), on_air.end(), [&](const OnAir& e) { return e.item_uuid == uuid; });
    };
    // For a uuid not among the facts the object keeps only the keys it was given.
    const auto with_facts = [&](json object, const std::string& uuid) {
        if (auto f = facts.find(uuid); f != facts.end()) add_facts(object, f->second);
        return object;
    };

    // Stays null when nothing is armed and no follower is found.
    json next = nullptr;
    std::string source = "override";
    // An armed item goes before the automatic choice, which needs at least one cue that is not
    // stopped.
    if (next_uuid.empty() && !on_air.empty()) {
        source = "auto";
        // What GO would start: fading out is not on air.
        std::vector<std::pair<std::uint64_t, std::string>> active;
        for (const OnAir& entry : on_air) {
            if (!detail::on_air(entry.state)) continue;
            auto seq = trigger_seqs.find(entry.item_uuid);
            // An item without a trigger number is passed as 0.
            active.emplace_back(seq != trigger_seqs.end() ? seq->second : 0, entry.item_uuid);
        }
        // The document may have changed since the first lock. A follower added in between is not
        // among the facts, so it is reported by uuid and source alone.
        std::lock_guard lock(state_mutex_);
        next_uuid = follower_of_items_on_air_locked(std::move(active));
    }
    if (!next_uuid.empty()) next = with_facts({{"itemUuid", next_uuid}, {"source", source}}, next_uuid);

    json selected = nullptr;
    // The selected uuid is reported even when its item is unknown, then without a name, color or
    // type.
    if (!selection.empty()) selected = with_facts({{"itemUuid", selection}, {"onAir", is_on_air(selection)}}, selection);

    json cart = json::array();
    for (const json& entry : cart_entries) {
        // A missing slot reads as -1, so the check below drops the entry just as it drops a
        // negative slot or an empty uuid.
        const std::int64_t slot = keyed_number<std::int64_t>(entry, "slot", -1);
        const std::string& uuid = keyed_string(entry, "itemUuid");
        if (slot < 0 || uuid.empty()) continue;
        json row = {{"slot", slot}, {"itemUuid", uuid}, {"playing", is_on_air(uuid)}};
        // Only name and color are added, not the type and index that add_facts would write.
        if (auto f = facts.find(uuid); f != facts.end()) {
            row["name"] = f->second.name;
            row["color"] = f->second.color;
        }
        cart.push_back(std::move(row));
    }

    // The master values are read from the engine here, with the state mutex released.
    return json{
        {"project", std::move(project)},
        {"playing", std::move(playing)},
        {"next", std::move(next)},
        {"selection", std::move(selected)},
        {"ui", {{"showMode", show_mode}, {"locale", locale}}},
        {"master", {{"gainDb", engine_.master_gain_db()}, {"limiterEnabled", engine_.limiter_enabled()}}},
        {"cart", std::move(cart)},
        {"preview", {{"active", !preview_uuid.empty()}, {"itemUuid", preview_uuid}}},
    };
}

}  // namespace tavrosen::core
