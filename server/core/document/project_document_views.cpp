// The three read views of the document for the control API.
//
// The state mutex is held only while the parts a view returns are copied
// (and, for the small lists, given their cue ids); the levels, the time
// texts and the annotation of a whole document are done after it. The
// header's copy is kept until the project changes (view_cache.h): polls of
// an unchanged project read it without the mutex, with the load progress
// read for each.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/document/json_read.h"
#include "core/document/load_records.h"
#include "core/output_target.h"
#include "core/document/project_document.h"
#include "core/utc_time.h"

namespace tavrosen::core {

using nlohmann::json;

namespace {

using CueIdLookup = std::unordered_map<std::string, audio::CueId>;

// "cueId" on every bound audio item of the list, descending into groups.
void annotate_items_with_cue_ids(json& items, const CueIdLookup& item_cue_ids) {
    if (!items.is_array()) return;
    std::vector<json*> stack{&items};
    while (!stack.empty()) {
        json& list = *stack.back();
        stack.pop_back();
        for (json& element : list) {
            if (!element.is_object()) continue;
            const std::string& type = keyed_string(element, "type");
            if (type == "audio") {
                auto binding = item_cue_ids.find(keyed_string(element, "uuid"));
                if (binding != item_cue_ids.end()) element["cueId"] = binding->second.str();
            } else if (type == "group") {
                auto children = element.find("children");
                if (children != element.end() && children->is_array()) stack.push_back(&*children);
            }
        }
    }
}

}  // namespace

// What the "server" object reports, copied under the state mutex and turned
// into JSON after it. The failure records are copied flat, into one buffer:
// a show where thousands of items failed to load costs the holder of the
// mutex a few memory copies, not an allocation per record.
struct ProjectDocument::ServerStateCopy {
    std::string project_file_path;
    std::string media_root;
    bool audio_loading = false;
    std::uint64_t audio_loaded = 0;
    std::uint64_t audio_total = 0;
    std::uint64_t pending_items = 0;
    std::string failure_text;  // uuid, code and path of every record, back to back
    std::vector<std::array<std::uint32_t, 3>> failure_sizes;

    void copy_failures(const LoadFailureMap& failures) {
        std::size_t bytes = 0;
        for (const auto& [uuid, failure] : failures) bytes += uuid.size() + failure.code.size() + failure.path.size();
        failure_text.reserve(bytes);
        failure_sizes.reserve(failures.size());
        for (const auto& [uuid, failure] : failures) {
            failure_text.append(uuid).append(failure.code).append(failure.path);
            failure_sizes.push_back({static_cast<std::uint32_t>(uuid.size()),
                                     static_cast<std::uint32_t>(failure.code.size()),
                                     static_cast<std::uint32_t>(failure.path.size())});
        }
    }

    json to_json() const {
        LoadFailureMap failures;
        failures.reserve(failure_sizes.size());
        std::size_t at = 0;
        for (const auto& [uuid, code, path] : failure_sizes) {
            AudioLoadFailure& f = failures[failure_text.substr(at, uuid)];
            f.code = failure_text.substr(at + uuid, code);
            f.path = failure_text.substr(at + uuid + code, path);
            at += std::size_t(uuid) + code + path;
        }
        const json readiness =
            load_readiness_json(LoadReadinessInputs{failures, pending_items, audio_loading, audio_loaded, audio_total});
        return {{"projectFilePath", project_file_path}, {"mediaRoot", media_root}, {"audioLoading", audio_loading},
                {"audioLoaded", audio_loaded},           {"audioTotal", audio_total}, {"audioReadiness", readiness}};
    }
};

void ProjectDocument::copy_server_state(const View& show, ServerStateCopy& out) const {
    out.project_file_path = show.project().file.string();
    out.media_root = show.project().media_root.string();
    out.copy_failures(show.loads().failures);
    copy_load_progress(out);
}

void ProjectDocument::copy_load_progress(ServerStateCopy& out) const {
    out.audio_loading = audio_loading_.load(std::memory_order_acquire);
    out.audio_loaded = audio_loaded_count_.load(std::memory_order_acquire);
    out.audio_total = audio_total_count_.load(std::memory_order_acquire);
    out.pending_items = host_.pending_loads();
}

json ProjectDocument::full_document() const {
    json copy;
    CueIdLookup bindings;
    ServerStateCopy server;
    {
        const ShowData::Reading show = data_.read();
        copy = show.document();
        bindings = show.bindings();
        copy_server_state(show, server);
    }
    if (!copy.is_object()) copy = json::object();
    if (auto items = copy.find("items"); items != copy.end()) annotate_items_with_cue_ids(*items, bindings);
    if (auto cart = copy.find("cartOnlyItems"); cart != copy.end()) annotate_items_with_cue_ids(*cart, bindings);
    json& settings = copy["settings"];
    if (!settings.is_object()) settings = json::object();
    settings["outputTargetLevels"] = compute_output_target_levels(settings);
    copy["server"] = server.to_json();
    return copy;
}

// The header as it stands but for the load progress, which changes without
// the state mutex and is read for each reply.
struct ProjectDocument::HeaderSnapshot {
    json header = json::object();  // every member but "server"
    ServerStateCopy server;
    // Copied under the state mutex, turned into the header after it.
    json last_modified, theme, settings, cart_items, cart_slot_keys, playback_keys, cart_only;
    std::uint64_t item_count = 0;
    bool has_project_file = false;
};

json ProjectDocument::header_document() const {
    const auto copy = [this](HeaderSnapshot& s, const View& show) {
        const json& document = show.document();
        // Keyed reads: a mistyped member is the caller's type error.
        for (const char* key : {"name", "version", "folderPath", "createdAt"})
            s.header[key] = document.value(key, std::string());
        const auto member = [&](const char* key, json fallback) {
            auto it = document.find(key);
            return it != document.end() ? *it : std::move(fallback);
        };
        s.last_modified = member("lastModified", json());
        s.theme = member("theme", json::object());
        s.settings = member("settings", json::object());
        s.cart_items = member("cartItems", json::array());
        s.cart_slot_keys = member("cartSlotKeys", json::object());
        s.playback_keys = member("playbackKeys", json::object());
        s.cart_only = member("cartOnlyItems", json::array());
        annotate_items_with_cue_ids(s.cart_only, show.bindings());
        // Counted where it stands: the show itself is never copied here.
        if (auto items = document.find("items"); items != document.end() && items->is_array())
            s.item_count = items->size();
        s.has_project_file = !show.project().file.empty();
        copy_server_state(show, s.server);
    };
    const auto finish = [](HeaderSnapshot& s) {
        json& header = s.header;
        const json& last_modified = s.last_modified;
        if (last_modified.is_string()) {
            header["lastModified"] = last_modified;
        } else if (last_modified.is_number_integer()) {
            // Signed and unsigned integers alike; one beyond the signed range has no time text.
            const bool fits = !last_modified.is_number_unsigned() ||
                              last_modified.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
            header["lastModified"] =
                fits ? project_file::unix_timestamp_to_iso(last_modified.get<std::int64_t>()) : "";
        } else {
            header["lastModified"] = "";
        }
        header["theme"] = std::move(s.theme);
        s.settings["outputTargetLevels"] = compute_output_target_levels(s.settings);
        header["settings"] = std::move(s.settings);
        header["cartItems"] = std::move(s.cart_items);
        header["cartSlotKeys"] = std::move(s.cart_slot_keys);
        header["playbackKeys"] = std::move(s.playback_keys);
        header["cartOnlyItems"] = std::move(s.cart_only);
        header["itemCount"] = s.item_count;
        header["hasOpenProject"] = s.item_count > 0 || s.has_project_file;
    };
    const std::shared_ptr<const HeaderSnapshot> snapshot = header_cache_.get(data_, copy, finish);
    json header = snapshot->header;
    ServerStateCopy server = snapshot->server;
    copy_load_progress(server);
    header["server"] = server.to_json();
    return header;
}

json ProjectDocument::items_page(std::uint64_t offset, std::uint64_t limit) const {
    json page = json::array();
    std::uint64_t total = 0;
    std::uint64_t start = 0;
    {
        const ShowData::Reading show = data_.read();
        const json& document = show.document();
        auto items = document.find("items");
        if (items != document.end() && items->is_array()) total = items->size();
        start = std::min(offset, total);
        const std::uint64_t count = std::min(limit, total - start);
        if (count > 0) {
            page.get_ref<json::array_t&>().reserve(count);
            for (std::uint64_t i = start; i < start + count; ++i) page.push_back((*items)[i]);
        }
        annotate_items_with_cue_ids(page, show.bindings());
    }
    return {{"items", std::move(page)}, {"offset", start}, {"limit", limit}, {"total", total}};
}

}  // namespace tavrosen::core
