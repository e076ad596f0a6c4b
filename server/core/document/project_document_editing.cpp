// Editing the item tree: add, patch, remove and reorder items of the live
// document, each handing its consequences for audio on: a load queued, a
// reload under a new cue, properties pushed into the loaded cue and into the
// running record, or the whole document mirrored again. The callers (the
// item routes) announce the change to clients themselves.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/logger.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/item_place.h"
#include "core/document/cue_timing.h"
#include "core/document/json_depth.h"
#include "core/document/json_read.h"
#include "core/document/media_path.h"
#include "core/document/project_document.h"
#include "core/document/project_document_detail.h"
#include "core/document/show_limits.h"

namespace tavrosen::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kMediaKeys[] = {"mediaPath", "mediaFileName", "mediaServerPath"};
constexpr const char* kLtcKeys[] = {"ltcEnabled", "ltcFrameRate", "ltcStartTimecode"};
constexpr const char* kOutPointKeys[] = {"outPoint"};
constexpr const char* kLoopKeys[] = {"endBehavior", "inPoint"};

// A key of the patch that the item lacks or holds with another value.
template <std::size_t N>
bool patch_changes(const json& item, const json& patch, const char* const (&keys)[N]) {
    for (const char* key : keys) {
        auto wanted = patch.find(key);
        if (wanted == patch.end()) continue;
        auto held = item.find(key);
        if (held == item.end() || *held != *wanted) return true;
    }
    return false;
}

// The array under key, made an empty array first when absent or not one.
json& array_member(json& object, const char* key) {
    json& member = object[key];
    if (!member.is_array()) member = json::array();
    return member;
}

// An element taken out of an item array.
struct TakenItem {
    json item;
    bool nested = false;  // it stood in a group's "children"
};

// Where the first object with this uuid stands, depth first; groups with a
// "children" array are searched where they stand.
struct FirstPlace {
    json* list;
    std::size_t index;
    bool nested;  // in a group's "children"
};

std::optional<FirstPlace> first_place(json& list, const std::string& uuid) {
    std::optional<FirstPlace> place;
    walk_item_arrays(list, [&](json& element, const std::vector<ItemFrame<json>>& frames) {
        if (keyed_string(element, "uuid") == uuid) {
            place = FirstPlace{frames.back().list, frames.back().next - 1, frames.size() > 1};
            return WalkOn<json>::stop();
        }
        if (keyed_string(element, "type") != "group") return WalkOn<json>::next();
        auto children = element.find("children");
        return WalkOn<json>::into(children != element.end() ? &*children : nullptr);
    });
    return place;
}

// Takes out that object.
std::optional<TakenItem> take_first(json& list, const std::string& uuid) {
    const std::optional<FirstPlace> place = first_place(list, uuid);
    if (!place) return std::nullopt;
    TakenItem taken{std::move((*place->list)[place->index]), place->nested};
    place->list->erase(place->index);
    return taken;
}

// The items a patch is merged into, as update_item merges it: each item of
// the uuid in the walk of for_each_item that stands in the show before the
// edit (none that the patch's own "children" bring, which would take the
// patch again, and theirs, without end), tree items in pre-order, then the
// cart's. With count, the size the show opens with after the edit, and why
// an item the edit brings into the show's walk cannot name its media file.
struct PatchTargets {
    std::vector<json*> items;
    std::size_t deepest_level = 0;  // of a target, as item_level_in_document counts
    std::optional<ShowSize> size;
    std::optional<std::string> media_refusal;
};

// Keys whose change can change what the show counts.
bool patch_reshapes(const json& patch) {
    return patch.contains("children") || patch.contains("type") || patch.contains("oneShot");
}

PatchTargets patch_targets(json& document, const std::string& uuid, const json& patch, std::size_t expected) {
    PatchTargets targets;
    if (!document.is_object()) return targets;
    const bool count = patch_reshapes(patch);
    std::optional<OpenedShowCount> counter;
    if (count) counter.emplace(document);
    const auto is_target = [&](const json& item) { return json_string_or_empty(item, "uuid") == uuid; };

    std::vector<json*> cart_targets;
    if (auto cart = document.find("cartOnlyItems"); cart != document.end() && cart->is_array()) {
        for (json& element : *cart) {
            if (!element.is_object()) continue;
            const bool target = is_target(element);
            if (counter) counter->cart_item(ItemView(element, target ? &patch : nullptr));
            if (!target) continue;
            cart_targets.push_back(&element);
            targets.deepest_level = std::max<std::size_t>(targets.deepest_level, 3);
        }
    }
    struct Frame {
        const json* list;
        std::size_t next;
        std::size_t level;  // of the list's elements
        bool brought;       // the list, or one above it, came with the patch
    };
    std::vector<Frame> stack;
    if (auto items = document.find("items"); items != document.end() && items->is_array())
        stack.push_back(Frame{&*items, 0, 3, false});
    while (!stack.empty()) {
        // Without a count the walk ends at the last target the show holds.
        if (!count && targets.items.size() + cart_targets.size() >= expected) break;
        Frame& top = stack.back();
        if (top.next >= top.list->size()) {
            stack.pop_back();
            continue;
        }
        const json& element = (*top.list)[top.next++];
        if (!element.is_object()) continue;
        const std::size_t level = top.level;
        const bool brought = top.brought;
        const bool target = !brought && is_target(element);
        const ItemView view(element, target ? &patch : nullptr);
        if (counter) counter->show_item(view);
        if (target) {
            // A target stands in the document (never among the patch's own
            // children), which the caller writes once the walk has ended.
            targets.items.push_back(const_cast<json*>(&element));
            targets.deepest_level = std::max(targets.deepest_level, level);
        }
        if (const json* children = view.group_children()) {
            // Children the patch brings, or that its type change to a group
            // brings into the walk, were never checked as the show's items.
            const bool fresh = view.children_from_patch() || json_string_or_empty(element, "type") != "group";
            if (target && fresh && !targets.media_refusal)
                targets.media_refusal = item_list_media_path_refusal(*children);
            stack.push_back(Frame{children, 0, level + 2, brought || (target && view.children_from_patch())});
        }
    }
    targets.items.insert(targets.items.end(), cart_targets.begin(), cart_targets.end());
    if (counter) targets.size = counter->size();
    return targets;
}

// The group an add under parent_uuid puts its item into: the first group
// of that uuid in the walk of for_each_item; null when there is none.
json* parent_group(json& document, const std::string& parent_uuid, const ItemUuidIndex& uuids) {
    if (parent_uuid.empty() || !uuids.contains(parent_uuid)) return nullptr;
    json* parent = nullptr;
    for_each_item(document, [&](json& candidate, const std::string&) {
        if (keyed_string(candidate, "uuid") != parent_uuid || keyed_string(candidate, "type") != "group") return true;
        parent = &candidate;
        return false;
    });
    return parent;
}

// A "cartItems" binding of a uuid that several items share.
bool binds_shared_uuid(const json& document, const ItemUuidIndex& uuids) {
    const auto cart = document.find("cartItems");
    if (cart == document.end() || !cart->is_array()) return false;
    for (const json& entry : *cart) {
        if (entry.is_object() && uuids.count(json_string_or_empty(entry, "itemUuid")) > 1) return true;
    }
    return false;
}

// Why removing the item of the uuid (the first in "items", else in the
// cart, with its bindings) would take the show past its limits as it opens
// again: the binding of a uuid that several items share goes to the first
// of them, which the removal may change. Counted only when a binding names
// such a uuid.
std::optional<std::string> removal_refusal(json& document, const std::string& uuid, const ItemUuidIndex& uuids) {
    if (!binds_shared_uuid(document, uuids)) return std::nullopt;
    std::optional<FirstPlace> place;
    if (auto items = document.find("items"); items != document.end()) place = first_place(*items, uuid);
    if (auto cart = document.find("cartOnlyItems"); !place && cart != document.end()) place = first_place(*cart, uuid);
    if (!place) return std::nullopt;
    return show_size_refusal(show_size_without(document, (*place->list)[place->index]));
}

// Reads what opening reads of an item that is no item of the show (below a
// cart group): its uuid and type, and those of every item below it.
void read_unlisted_item(const json& item) {
    const ItemView view(item);
    (void)view.uuid();
    if (const json* children = view.group_children())
        walk_item_tree(*children, [](const json& below, const std::string&) { (void)keyed_string(below, "uuid"); });
}

// The size the show opens with once item stands at the end of the cart
// (cart), of group's children, or else of the show's top level: the walk of
// show_size with the item met where it will stand.
ShowSize size_with_added(const json& document, bool cart, const json* group, const json& item) {
    OpenedShowCount count(document);
    if (auto list = document.find("cartOnlyItems"); list != document.end() && list->is_array()) {
        for (const json& element : *list) {
            if (!element.is_object()) continue;
            count.cart_item(ItemView(element));
            if (&element == group) read_unlisted_item(item);
        }
    }
    if (cart) count.cart_item(ItemView(item));
    struct Frame {
        const json* list;
        std::size_t next;
        bool append;  // the item goes at its end
    };
    std::vector<Frame> stack;
    const auto add_new = [&] {
        const ItemView view(item);
        count.show_item(view);
        if (const json* children = view.group_children()) stack.push_back(Frame{children, 0, false});
    };
    const bool top_level = !cart && group == nullptr;
    auto items = document.find("items");
    const bool listed = items != document.end() && items->is_array();
    if (listed) stack.push_back(Frame{&*items, 0, top_level});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.list->size()) {
            const bool append = top.append;
            stack.pop_back();
            if (append) add_new();
            continue;
        }
        const json& element = (*top.list)[top.next++];
        if (!element.is_object()) continue;
        const ItemView view(element);
        count.show_item(view);
        const json* children = view.group_children();
        if (children != nullptr) {
            stack.push_back(Frame{children, 0, &element == group});
        } else if (&element == group) {
            add_new();  // its first child, in a "children" made for it
        }
    }
    if (top_level && !listed) add_new();
    return count.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding

std::string ProjectDocument::add_item(const json& item, const std::string& parent_uuid, bool cart_only,
                                     std::string* refusal) {
    if (!item.is_object()) return {};
    const std::string uuid = keyed_string(item, "uuid");
    if (uuid.empty()) return {};

    // The audio items the edit brings, each to be queued unless its uuid is
    // bound already: the new item, or the audio members of a new group. A
    // cart-only group's children are no items of the show.
    std::vector<const json*> audio;
    const auto collect = [&](const json& candidate, const std::string&) {
        if (keyed_string(candidate, "type") == "audio" && !keyed_string(candidate, "uuid").empty())
            audio.push_back(&candidate);
    };
    collect(item, {});
    if (!cart_only && keyed_string(item, "type") == "group") {
        if (auto children = item.find("children"); children != item.end()) walk_item_tree(*children, collect);
    }

    // Their media files are looked up with the state mutex free, against
    // the folder as it stands now; should it move before the item goes in,
    // they are looked up again.
    const auto bound_cue_locked = [&] {
        auto binding = item_cue_ids_.find(uuid);
        return binding != item_cue_ids_.end() ? binding->second.str() : std::string();
    };
    const auto duplicate = [&](std::string cue) {
        Logger::warn("add_item: uuid '{}' already exists, ignoring duplicate", uuid);
        return cue;
    };
    // Counted as the show opens again, the new item in its place, beside the
    // other readers; counted again under the exclusive hold only when another
    // change came between. Past the limits it is refused; a member opening
    // could not read raises the type error, nothing added.
    std::optional<std::string> reason;
    const auto refuse = [&] {
        Logger::warn("add_item: '{}' refused: {}", uuid, *reason);
        if (refusal != nullptr) *refusal = std::move(*reason);
        return std::string();
    };
    const auto size_with_item = [&] {
        return size_with_added(doc_, cart_only, cart_only ? nullptr : parent_group(doc_, parent_uuid, item_uuids_),
                               item);
    };
    std::string folder;
    std::uint64_t seen = 0;
    {
        ReadingHold lock(state_mutex_);
        if (item_uuids_.contains(uuid)) return duplicate(bound_cue_locked());
        folder = json_get_or(doc_, "folderPath", "");
        reason = show_size_refusal(size_with_item());
        seen = document_changes_;
    }
    if (reason) return refuse();
    const auto resolve_all = [&](const std::string& against) {
        std::vector<fs::path> paths;
        paths.reserve(audio.size());
        for (const json* member : audio) paths.push_back(resolve_media_path(*member, against));
        return paths;
    };
    std::vector<fs::path> media = resolve_all(folder);

    std::string result;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        if (item_uuids_.contains(uuid)) {
            result = bound_cue_locked();
            lock.unlock();
            return duplicate(std::move(result));
        }
        if (document_changes_ != seen + 1) reason = show_size_refusal(size_with_item());
        if (reason) {
            lock.unlock();
            return refuse();
        }

        if (!doc_.is_object()) doc_ = json::object();
        json* target = nullptr;
        // The level the new item will stand at: 3 in "items" or
        // "cartOnlyItems", two below its group's object in its "children".
        std::size_t level = 3;
        if (cart_only) {
            target = &array_member(doc_, "cartOnlyItems");
        } else if (!parent_uuid.empty()) {
            if (json* parent = parent_group(doc_, parent_uuid, item_uuids_)) {
                level = item_level_in_document(doc_, *parent) + 2;
                target = &array_member(*parent, "children");
            } else {
                Logger::warn("add_item: parent_uuid '{}' not found, appending to root", parent_uuid);
            }
        }
        if (target == nullptr) target = &array_member(doc_, "items");
        check_edit_depth(item, level, "the new item");
        target->push_back(item);
        item_uuids_.add(target->back(), !cart_only);

        if (const std::string now = json_get_or(doc_, "folderPath", ""); now != folder) media = resolve_all(now);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            const std::string& member_uuid = keyed_string(*audio[i], "uuid");
            if (item_cue_ids_.count(member_uuid) == 0) begin_item_load_locked(member_uuid, media[i], *audio[i]);
        }
        result = bound_cue_locked();
    }
    apply_ltc_device_routing();
    return result;
}

// ---------------------------------------------------------------------------
// Patching

bool ProjectDocument::update_item(const std::string& item_uuid, const json& patch, std::string* refusal) {
    if (!patch.is_object()) return false;
    std::lock_guard transport(host_.transport());

    // Nested too deeply, or a show past the limits once it opens again:
    // refused, with nothing changed.
    const auto refused = [&](const PatchTargets& targets) {
        check_edit_depth(patch, targets.deepest_level, "the item patch");
        if (targets.media_refusal) throw MediaPathRefused(*targets.media_refusal);
        if (!targets.size) return false;
        std::optional<std::string> reason = show_size_refusal(*targets.size);
        if (!reason) return false;
        Logger::warn("update_item: '{}' refused: {}", item_uuid, *reason);
        if (refusal != nullptr) *refusal = std::move(*reason);
        return true;
    };
    // Read beside the other readers; what they found stands for the merge
    // unless another change came between.
    bool media_changed = false;
    PatchTargets targets;
    std::uint64_t seen = 0;
    {
        ReadingHold lock(state_mutex_);
        if (!item_uuids_.contains(item_uuid)) return false;
        targets = patch_targets(doc_, item_uuid, patch, item_uuids_.count(item_uuid));
        if (!targets.items.empty()) media_changed = patch_changes(*targets.items.front(), patch, kMediaKeys);
        seen = document_changes_;
    }
    if (targets.items.empty() || refused(targets)) return false;
    // A new file is a new cue: whatever was queued for the old one is stale.
    std::shared_ptr<Host::TakenRecords> taken;
    if (media_changed) taken = host_.take_item_records(item_uuid);
    // Given back on every way out, with the state mutex free.
    struct ReleaseTaken {
        Host& host;
        std::shared_ptr<Host::TakenRecords>& taken;
        ~ReleaseTaken() { host.release_records(std::exchange(taken, nullptr)); }
    } release_taken{host_, taken};

    json item;
    bool ltc_changed = false;
    bool loop_changed = false;
    audio::CueId cue_id;
    double cue_duration = 0.0;
    std::shared_ptr<audio::PlaybackItem> cue;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        bool media = false;
        bool out_point_changed = false;
        if (document_changes_ != seen + 1) {
            targets = patch_targets(doc_, item_uuid, patch, item_uuids_.count(item_uuid));
            if (targets.items.empty() || refused(targets)) return false;
        }
        // Every item of that uuid takes the patch.
        for (json* candidate : targets.items) {
            media = patch_changes(*candidate, patch, kMediaKeys);
            ltc_changed = ltc_changed || patch_changes(*candidate, patch, kLtcKeys);
            out_point_changed = patch_changes(*candidate, patch, kOutPointKeys);
            loop_changed = patch_changes(*candidate, patch, kLoopKeys);
            for (const auto& [key, value] : patch.items())
                if (key != "uuid") (*candidate)[key] = value;
        }
        item = *targets.items.back();  // the item merged last is the one that counts
        if (patch.contains("children") || patch.contains("type")) item_uuids_ = ItemUuidIndex::of_document(doc_);
        media_changed = media;
        const bool audio_item = json_get_or(item, "type", "") == "audio";
        auto binding = item_cue_ids_.find(item_uuid);

        if (media_changed && audio_item) {
            if (binding != item_cue_ids_.end()) {
                engine_.unload_cue(binding->second);
                cues_.erase(binding->second.str());
                item_cue_ids_.erase(binding);
            }
            const std::string folder = json_get_or(doc_, "folderPath", "");
            begin_item_load_locked(item_uuid, resolve_media_path(item, folder), item);
        } else if (media_changed) {
            mirror_items_to_engine_locked(lock);
        } else if (binding != item_cue_ids_.end()) {
            if (auto loaded = engine_.find_cue(binding->second)) {
                if (auto v = detail::number_at(item, "volume")) loaded->set_gain_db(detail::volume_to_db(*v));
                if (auto v = detail::number_at(item, "playFade")) loaded->set_fade_in_ms(whole_ms(*v));
                loaded->set_fade_out_ms(whole_ms(std::max(detail::number_at(item, "fadeOutDuration").value_or(0.0),
                                                          detail::number_at(item, "stopFade").value_or(0.0))));
                // Setting the out point (or the loop, below) throws away
                // what the cue has read ahead, which a playing cue on a real
                // device hears as a gap: only when the patch moves it.
                if (auto v = detail::number_at(item, "outPoint"); v && out_point_changed)
                    loaded->set_out_point_seconds(*v);
                if (ltc_changed) apply_item_ltc_locked(item, binding->second, *loaded, true);
            }
        }
        if (auto bound = item_cue_ids_.find(item_uuid); bound != item_cue_ids_.end()) {
            cue_id = bound->second;
            if (auto record = cues_.find(cue_id.str()); record != cues_.end()) cue_duration = record->second.duration_sec;
        }
    }
    host_.release_records(std::exchange(taken, nullptr));

    host_.item_edited(item_uuid, item, cue_id, cue_duration, loop_changed, patch.contains("endBehavior"));
    if (ltc_changed) apply_ltc_device_routing();
    return true;
}

// ---------------------------------------------------------------------------
// Removing

bool ProjectDocument::remove_item(const std::string& item_uuid, std::string* refusal) {
    std::lock_guard transport(host_.transport());
    // A show past its limits once it opens again: refused, nothing changed.
    const auto refused = [&]() {
        std::optional<std::string> reason = removal_refusal(doc_, item_uuid, item_uuids_);
        if (!reason) return false;
        Logger::warn("remove_item: '{}' refused: {}", item_uuid, *reason);
        if (refusal != nullptr) *refusal = std::move(*reason);
        return true;
    };
    {
        // Read beside the other readers before any run is cancelled.
        ReadingHold lock(state_mutex_);
        if (refused()) return false;
    }
    host_.cancel_group_runs_for_item(item_uuid);
    std::vector<audio::CueId> unload;
    std::optional<TakenItem> taken;
    {
        StateLock lock(state_mutex_);
        await_unpinned_document_locked(lock);
        if (refused()) return false;
        bool removed = false;
        if (doc_.is_object()) {
            if (auto items = doc_.find("items"); items != doc_.end()) {
                taken = take_first(*items, item_uuid);
                // An item of the show takes the items below it.
                if (taken) item_uuids_.remove(taken->item, true);
            }
            if (!taken) {
                if (auto cart = doc_.find("cartOnlyItems"); cart != doc_.end()) {
                    taken = take_first(*cart, item_uuid);
                    // A cart-only item counts alone, and what stands below it not at all.
                    if (taken && !taken->nested) item_uuids_.remove(taken->item, false);
                }
            }
            removed = taken.has_value();
            if (auto slots = doc_.find("cartItems"); slots != doc_.end() && slots->is_array()) {
                for (std::size_t i = slots->size(); i-- > 0;) {
                    const json& entry = (*slots)[i];
                    if (entry.is_object() && keyed_string(entry, "itemUuid") == item_uuid) slots->erase(i);
                }
            }
        }
        if (!removed) return false;
        // What the removal took out goes: the bindings and failures of uuids
        // no item has any more (a group takes its children). Nothing else is
        // loaded or set again: a failed load of another item is the loader's
        // to retry, not this edit's under the transport lock.
        for (auto binding = item_cue_ids_.begin(); binding != item_cue_ids_.end();) {
            if (item_uuids_.contains(binding->first)) {
                ++binding;
                continue;
            }
            unload.push_back(binding->second);
            cues_.erase(binding->second.str());
            binding = item_cue_ids_.erase(binding);
        }
        host_.keep_load_failures_locked([&](const std::string& uuid) { return item_uuids_.contains(uuid); });
    }
    taken.reset();  // a large group is freed with the state mutex free
    for (const audio::CueId& cue_id : unload) engine_.unload_cue(cue_id);
    host_.drop_item_playback(item_uuid);
    host_.disarm_if_gone();
    return true;
}

// ---------------------------------------------------------------------------
// Reordering

bool ProjectDocument::reorder_items(const std::vector<std::string>& uuids, const std::string& parent_uuid,
                                    std::string* refusal) {
    StateLock lock(state_mutex_);
    await_unpinned_document_locked(lock);
    json* list = nullptr;
    if (!parent_uuid.empty()) {
        for_each_item(doc_, [&](json& item, const std::string&) {
            if (json_string_or_empty(item, "uuid") != parent_uuid || keyed_string(item, "type") != "group") return true;
            auto children = item.find("children");
            if (children == item.end() || !children->is_array()) return true;
            list = &*children;
            return false;
        });
    } else if (doc_.is_object()) {
        if (auto items = doc_.find("items"); items != doc_.end() && items->is_array()) list = &*items;
    }
    if (list == nullptr) return false;
    // Which item of a shared uuid opening binds to the cart, and so the
    // cart it makes, follows the order: the show is counted as reordered.
    std::optional<json> before;
    if (binds_shared_uuid(doc_, item_uuids_)) before = *list;

    // The first element of each uuid, by position.
    std::unordered_map<std::string, std::size_t> position;
    std::vector<std::size_t> indexed;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& element = (*list)[i];
        if (!element.is_object()) continue;
        if (position.emplace(keyed_string(element, "uuid"), i).second) indexed.push_back(i);
    }
    std::vector<bool> placed(list->size(), false);
    json reordered = json::array();
    for (const std::string& uuid : uuids) {
        auto at = position.find(uuid);
        if (at == position.end() || placed[at->second]) continue;
        placed[at->second] = true;
        reordered.push_back(std::move((*list)[at->second]));
    }
    // The rest keep their own order, so a partial reorder leaves the running
    // order of everything it did not name as it was.
    for (const std::size_t i : indexed)
        if (!placed[i]) reordered.push_back(std::move((*list)[i]));
    *list = std::move(reordered);
    if (before) {
        if (std::optional<std::string> reason = show_size_refusal(core::show_size(doc_))) {
            *list = std::move(*before);
            Logger::warn("reorder_items: refused: {}", *reason);
            if (refusal != nullptr) *refusal = std::move(*reason);
            return false;
        }
    }
    return true;
}

}  // namespace tavrosen::core
