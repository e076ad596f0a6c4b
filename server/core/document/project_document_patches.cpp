// Cart slot bindings, theme and settings patches of the client document.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "core/document/json_depth.h"
#include "core/document/json_read.h"
#include "core/audio_settings.h"
#include "core/output_target.h"
#include "core/document/project_document.h"
#include "core/document/show_limits.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

// Edits three parts of the shared JSON document in place: the slot bindings in "cartItems", the
// "theme" object and the "settings" object. Each edit takes the state mutex exclusively and then
// waits until no pin is held, because a save prints the same document with the mutex free. That
// wait also advances the change counter, which the slot binding uses to tell whether its earlier
// size count still holds. A settings patch also reaches the engine: its values are computed under
// the lock, kept in locals and applied once the lock is gone.
constexpr int kCartSlots = 64;

// Positions of the entries of that slot; a non-object entry or a "slot" that
// is no number or boolean raises the JSON type error before anything changes.
std::vector<std::size_t> entries_of_slot(const json& cart, int slot) {
    std::vector<std::size_t> found;
    // The fallback -1 lies outside 0 to 63, so an entry without a "slot" matches no slot that
    // set_cart_slot accepts.
    for (std::size_t i = 0; i < cart.size(); ++i)
        if (keyed_number<int>(cart[i], "slot", -1) == slot) found.push_back(i);
    return found;
}

void erase_positions(json& array, const std::vector<std::size_t>& positions) {
    // Back to front, as the positions ascend and each erase shifts what follows: for 1 and 3,
    // erasing 1 first would move the entry at 3 to 2.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) array.erase(*it);
}

// Null passes because patch_settings takes it as "remove the stored ceiling". Both ends count: 0
// and -60 pass, 0.5 does not.
bool valid_ceiling(const json& value) {
    if (value.is_null()) return true;
    if (!value.is_number()) return false;
    const double db = value.get<double>();
    return std::isfinite(db) && db <= 0.0 && db >= -60.0;
}

bool valid_slot_count(const json& value) {
    if (value.is_null()) return true;
    // Tested before the signed case, since the library counts an unsigned value as an integer too,
    // and a huge one read as signed could turn negative. A float such as 8.0 matches neither
    // branch and is refused.
    if (value.is_number_unsigned()) {
        const std::uint64_t n = value.get<std::uint64_t>();
        return n >= 1 && n <= kCartSlots;
    }
    if (value.is_number_integer()) {
        const std::int64_t n = value.get<std::int64_t>();
        return n >= 1 && n <= kCartSlots;
    }
    return false;
}

}  // namespace

std::string ProjectDocument::cart_slot_item_uuid(int slot) const {
    ReadingHold lock(state_mutex_);
    if (auto cart = doc_.find("cartItems"); cart != doc_.end() && cart->is_array()) {
        for (const json& entry : *cart) {
            if (!entry.is_object()) continue;
            // The first entry of the slot decides: without an "itemUuid" it yields an empty
            // string, and the one-shots below are not consulted.
            if (keyed_number<int>(entry, "slot", -1) == slot) return entry.value("itemUuid", std::string());
        }
    }
    // A load or replacement migrates every binding into a one-shot whose
    // order is its slot; that one-shot is the slot's item from then on.
    if (auto one_shots = doc_.find("cartOnlyItems"); one_shots != doc_.end() && one_shots->is_array()) {
        for (const json& item : *one_shots) {
            if (!item.is_object()) continue;
            auto marker = item.find("oneShot");
            if (marker == item.end() || !marker->is_object()) continue;
            auto order = marker->find("order");
            if (order == marker->end() || !order->is_number_integer() || order->get<std::int64_t>() != slot) continue;
            // A one-shot with the right order but no uuid does not end the search; a later one of
            // the same order may still answer.
            const std::string uuid = json_get_or(item, "uuid", "");
            if (!uuid.empty()) return uuid;
        }
    }
    return {};
}

// Binds the slot to the item, replacing every earlier entry of that slot. False means a slot
// outside 0 to 63 or a show that would grow too large; only the latter fills refusal.
bool ProjectDocument::set_cart_slot(int slot, std::string item_uuid, std::string* refusal) {
    if (slot < 0 || slot >= kCartSlots) return false;
    // A binding of a show item becomes a one-shot of its own as the show
    // opens again: counted so beside the other readers, and again under the
    // exclusive hold only when another change came between.
    std::optional<std::string> reason;
    // Moves the reason out, so it may run once, and only with a reason set.
    const auto refuse = [&] {
        Logger::warn("set_cart_slot: slot {} refused: {}", slot, *reason);
        if (refusal != nullptr) *refusal = std::move(*reason);
        return false;
    };
    std::uint64_t seen = 0;
    {
        ReadingHold lock(state_mutex_);
        reason = show_size_refusal(show_size_with_binding(doc_, slot, item_uuid));
        seen = document_changes_;
    }
    if (reason) return refuse();
    StateLock lock(state_mutex_);
    await_unpinned_document_locked(lock);
    // The wait above has itself added one to the counter. With seen at 7, finding 8 means nobody
    // else edited and the first count stands; 9 means another edit came between, so the size is
    // counted again.
    if (document_changes_ != seen + 1) reason = show_size_refusal(show_size_with_binding(doc_, slot, item_uuid));
    if (reason) {
        lock.unlock();
        return refuse();
    }
    json& cart = doc_["cartItems"];
    // Indexing creates a missing member as null, so a missing and a mistyped list both become an
    // empty array here.
    if (!cart.is_array()) cart = json::array();
    erase_positions(cart, entries_of_slot(cart, slot));
    // For slot 5 the entry's "index" is the array [-1, 5].
    cart.push_back({{"slot", slot}, {"itemUuid", std::move(item_uuid)}, {"index", {-1, slot}}});
    return true;
}

// True only when a binding was removed. The lookup uses find, so clearing a slot never creates
// "cartItems".
bool ProjectDocument::clear_cart_slot(int slot) {
    StateLock lock(state_mutex_);
    await_unpinned_document_locked(lock);
    auto cart = doc_.find("cartItems");
    if (cart == doc_.end() || !cart->is_array()) return false;
    const std::vector<std::size_t> found = entries_of_slot(*cart, slot);
    erase_positions(*cart, found);
    return !found.empty();
}

bool ProjectDocument::patch_theme(const json& patch) {
    if (!patch.is_object()) return false;
    check_edit_depth(patch, 2, "the theme patch");
    StateLock lock(state_mutex_);
    await_unpinned_document_locked(lock);
    json& theme = doc_["theme"];
    if (!theme.is_object()) theme = json::object();
    // A shallow merge: a nested object replaces the stored one whole, and null is stored as a
    // value instead of removing the key.
    for (const auto& [key, value] : patch.items()) theme[key] = value;
    return true;
}

bool ProjectDocument::patch_settings(const json& patch) {
    if (!patch.is_object()) return false;
    check_edit_depth(patch, 2, "the settings patch");
    // These checks precede the merge, so one bad value refuses the whole patch with nothing
    // stored.
    if (auto it = patch.find("limiterCeilingDb"); it != patch.end() && !valid_ceiling(*it)) return false;
    if (auto it = patch.find("cartSlotCount"); it != patch.end() && !valid_slot_count(*it)) return false;
    if (auto it = patch.find("deviceLatencyMs"); it != patch.end() && !valid_device_latency(*it, false)) return false;
    if (auto it = patch.find("deviceLatencyMsByDevice"); it != patch.end() && !valid_device_latency(*it, true))
        return false;

    bool ltc_routing = false, default_routing = false, preview_device = false;
    bool ceiling = false, limiter_switch = false, ballistics = false, meter_mode = false;
    bool limiter_on = true;
    float ceiling_db = -0.1f;
    audio::MeterBallistics meter_ballistics{};
    bool true_peak = false, loudness = false;
    bool device_latency = false;
    audio::DeviceLatencySettings latency;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        // Merged and computed on a copy: a value the computations refuse
        // (a non-string "outputTarget") leaves the settings as they were.
        json settings = json::object();
        if (auto stored = doc_.find("settings"); stored != doc_.end() && stored->is_object()) settings = *stored;
        for (const auto& [key, value] : patch.items()) {
            if (key == "ltcDevice") ltc_routing = true;
            else if (key == "defaultOutputDevice") default_routing = true;
            else if (key == "previewDevice") preview_device = true;
            else if (key == "outputTarget") ceiling = meter_mode = true;
            else if (key == "limiterCeilingDb") ceiling = true;
            else if (key == "meterMode") meter_mode = true;
            else if (key == "meterBallistics" || key == "meterBallisticsCustom") ballistics = true;
            else if (key == "deviceLatencyMs" || key == "deviceLatencyMsByDevice") device_latency = true;
            else if (key == "disableLimiter") {
                limiter_switch = true;
                // The switch is inverted, and only a literal true turns the limiter off; false,
                // null or a string leaves it on.
                limiter_on = !(value.is_boolean() && value.get<bool>());
            }
            if (key == "limiterCeilingDb" && value.is_null()) settings.erase(key);
            else settings[key] = value;
        }
        if (ceiling) {
            // Computed from the merged settings, not from the patch alone, so members stored
            // earlier count as well.
            json levels = compute_output_target_levels(settings);
            ceiling_db = levels.value("limiterCeilingDb", -0.1f);
            settings["outputTargetLevels"] = std::move(levels);
        }
        if (ballistics) meter_ballistics = meter_ballistics_from_settings(settings);
        if (device_latency) latency = device_latency_from_settings(settings);
        if (meter_mode) {
            const std::string mode = effective_meter_mode(settings);
            // Any other mode leaves both flags false, which switches off the metering of the
            // previous mode when they are applied below.
            true_peak = mode == "dBTP";
            loudness = mode == "LUFS";
        }
        // The commit comes after every computation that may throw; an exception before it also
        // skips the engine calls below, so the engine takes no values from a patch that was not
        // stored.
        doc_["settings"] = std::move(settings);
    }
    if (ltc_routing) apply_ltc_device_routing();
    if (default_routing) apply_default_device_routing();
    if (preview_device) host_.preview_device_changed();
    if (ceiling) engine_.set_master_ceiling_db(ceiling_db);
    if (limiter_switch) engine_.set_limiter_enabled(limiter_on);
    if (ballistics) engine_.set_meter_ballistics(meter_ballistics);
    if (meter_mode) {
        engine_.set_true_peak_metering(true_peak);
        engine_.set_loudness_metering(loudness);
    }
    if (device_latency) engine_.set_device_latency(std::move(latency));
    return true;
}

}  // namespace tavrosen::core
