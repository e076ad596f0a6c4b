#include "net/routes/project_routes.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/path_text.h"
#include "base/shutdown_flag.h"
#include "base/util.h"
#include "core/document/legacy_import.h"
#include "core/document/media_path.h"
#include "core/document/project_file_kind.h"
#include "core/document/show_limits.h"
#include "core/document/show_size_scan.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/json_numbers.h"
#include "net/pushes.h"
#include "net/routes/api_log.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/transfer_stores.h"

namespace tavrosen::net {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultPageLimit = 100;
constexpr std::uint64_t kMaxPageLimit = 1000;
constexpr int kLegacyNameAttempts = 100;

// Reads answer from a copy; only the whole document is large enough to keep
// off the network threads. Everything that opens, writes or replaces the
// project runs on the slow-route pool: a load waits for files, a close for
// the loads in flight.
const RouteOptions kSmallRead{.body_limit = kBodylessRouteLimit};
const RouteOptions kLargeRead{.slow = true, .body_limit = kBodylessRouteLimit};
const RouteOptions kProjectIo{.slow = true, .body_limit = kProjectJsonBodyLimit};
const RouteOptions kBodylessProjectIo{.slow = true, .body_limit = kBodylessRouteLimit};
// Spooled: a show's worth of text waits on disk, not beside its parsed form.
const RouteOptions kDocumentReplace{.slow = true, .body_limit = kDocumentBodyLimit, .spool_body = true};
const RouteOptions kThemePatch{.body_limit = kProjectJsonBodyLimit};
// Changed device settings open devices and re-route.
const RouteOptions kSettingsPatch{.slow = true, .body_limit = kProjectJsonBodyLimit};

constexpr std::string_view kSaveNeedsNewPath =
    "the project file holds a server cue model or a legacy document: save to a new .vexor path";

std::optional<int> standard_int(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return std::stoi(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "name" ("?" when absent) and "itemCount" (0) of a header view, for the log.
std::string header_name(const json& header) {
    return header.value("name", std::string("?"));
}
std::uint64_t header_item_count(const json& header) {
    return uint64_or(header, "itemCount", 0);
}

// "needsRepair", and "repairIssues" only when something was repaired.
void add_repair_report(json& header, bool repaired, const std::vector<std::string>& issues) {
    header["needsRepair"] = repaired;
    if (repaired) header["repairIssues"] = issues;
}

// ------------------------------------------------------------ reads

Reply header_route(ControlServer& server, const Request& request) {
    api_request_line(server, request, "GET /api/project/header");
    json header = server.project().header_document();
    api_response_line(server, request, "GET /api/project/header OK \u2014 '{}' ({} items)", header_name(header),
                      header_item_count(header));
    return json_ok(header);
}

Reply items_route(ControlServer& server, const Request& request) {
    const std::uint64_t offset = items_page_offset(request.query_param("offset"));
    const std::uint64_t limit = items_page_limit(request.query_param("limit"));
    api_request_line(server, request, "GET /api/project/items offset={} limit={}", offset, limit);
    const json page = server.project().items_page(offset, limit);
    const auto items = page.find("items");
    const std::size_t shown = items != page.end() && items->is_array() ? items->size() : 0;
    api_response_line(server, request, "GET /api/project/items offset={} \u2192 {}/{} items", offset, shown,
                      uint64_or(page, "total", 0));
    return json_ok(page);
}

// ------------------------------------------------------------ load

Reply load_route(ControlServer& server, const Request& request, const json& body) {
    core::ProjectState& project = server.project();
    ControlServer::ProjectChangePush change(server);
    if (body.is_object() && body.contains("path")) {
        const std::string path_text = body.at("path").get<std::string>();
        api_request_line(server, request, "POST /api/project/load path='{}'", path_text);
        if (auto refused = path_text_refusal("path", path_text)) return json_err(400, *refused);
        const fs::path path = util::utf8_to_path(path_text);
        if (core::project_file::is_legacy_project(path))
            return json_err(400, "legacy .tavrosen projects must be imported via /api/project/import-legacy");
        if (!core::project_file::is_native_project(path)) return json_err(400, "project path must use .vexor");
        std::string refusal;
        if (!project.load(path, &refusal)) {
            Logger::error("POST /api/project/load FAILED \u2014 load returned false for '{}'", path_text);
            return refusal.empty() ? json_err(400, "load failed") : json_err(413, refusal);
        }
    } else if (body.is_object() && body.contains("document")) {
        api_request_line(server, request, "POST /api/project/load (from document)");
        // A document is an object; anything else is refused like a
        // document its preparation refuses.
        const json& document = body.at("document");
        std::string refusal;
        if (!document.is_object() || !project.load_from_json(document, &refusal)) {
            Logger::log(LogLevel::Error, "POST /api/project/load FAILED \u2014 document rejected");
            return refusal.empty() ? json_err(400, "load failed") : json_err(413, refusal);
        }
    } else {
        Logger::log(LogLevel::Warn, "POST /api/project/load \u2014 missing 'path' or 'document' in body");
        return json_err(400, "expected 'path' or 'document'");
    }
    const core::project_file::DocumentRepair repair = project.consume_repair_info();
    json header = project.header_document();
    api_response_line(server, request, "POST /api/project/load OK \u2014 '{}' ({} items){}", header_name(header),
                      header_item_count(header), repair.repaired ? " [repaired]" : "");
    add_repair_report(header, repair.repaired, repair.issues);
    change.announce();
    return json_ok(header);
}

// ------------------------------------------------------------ legacy import

// The new ".vexor" file of a legacy import, written exclusively: at the
// destination the client named, else under the first free name beside the
// legacy file. The refusal when none could be made.
std::optional<Reply> write_converted_project(const fs::path& legacy, const std::optional<fs::path>& destination,
                                             const json& document, fs::path& written) {
    std::error_code ec;
    if (destination) {
        if (core::project_file::write_new_canonical_project(*destination, document, ec)) {
            written = *destination;
            return std::nullopt;
        }
        if (ec == std::errc::file_exists) return json_err(409, "destinationPath already exists");
        return json_err(500, "failed to create canonical project");
    }
    // Another writer may take the free name between the choice and the
    // write: the exclusive create notices, and the next free name is tried.
    for (int attempt = 0; attempt < kLegacyNameAttempts; ++attempt) {
        std::string error;
        const std::optional<fs::path> candidate = core::project_file::unique_legacy_destination(legacy, error);
        if (!candidate) return json_err(500, error);
        ec.clear();
        if (core::project_file::write_new_canonical_project(*candidate, document, ec)) {
            written = *candidate;
            return std::nullopt;
        }
        if (ec != std::errc::file_exists) return json_err(500, "failed to create canonical project");
    }
    return json_err(409, "could not reserve a unique .vexor sibling");
}

Reply import_legacy_route(ControlServer& server, const Request& request, const json& body) {
    if (!body.is_object() || !body.contains("path") || !body.at("path").is_string())
        return json_err(400, "expected 'path'");
    if (auto refused = path_text_refusal("path", body.at("path").get_ref<const std::string&>()))
        return json_err(400, *refused);
    const fs::path legacy = util::utf8_to_path(body.at("path").get<std::string>());

    core::project_file::PreparedDocument prepared;
    std::string error;
    if (!core::project_file::read_legacy_project(legacy, prepared, error)) return json_err(400, error);
    // What the load of the new file would refuse is refused before it is
    // written: a file that can never open is not left beside the legacy one.
    if (auto refused = core::document_media_path_refusal(prepared.document)) return json_err(400, *refused);
    if (std::optional<std::string> too_many = core::show_size_refusal(core::show_size(prepared.document))) {
        Logger::warn("POST /api/project/import-legacy \u2014 refused: {}", *too_many);
        return json_err(413, *too_many);
    }

    std::optional<fs::path> destination;
    if (body.contains("destinationPath")) {
        const json& member = body.at("destinationPath");
        if (!member.is_string() || member.get_ref<const std::string&>().empty())
            return json_err(400, "destinationPath must be a non-empty string");
        if (auto refused = path_text_refusal("destinationPath", member.get_ref<const std::string&>()))
            return json_err(400, *refused);
        destination = util::utf8_to_path(member.get<std::string>());
        if (!core::project_file::valid_legacy_destination(legacy, *destination, error))
            return json_err(error == "destinationPath already exists" ? 409 : 400, error);
    }

    core::ProjectState& project = server.project();
    ControlServer::ProjectChangePush change(server);
    fs::path converted;
    core::project_file::DocumentRepair loaded;
    {
        // New files beside the media and archive work are made one at a time.
        auto imports = server.transfers().lock_media_imports();
        if (auto refusal = write_converted_project(legacy, destination, prepared.document, converted))
            return std::move(*refusal);
        std::string too_large;
        if (!project.load(converted, &too_large)) {
            const std::string text =
                "legacy project was converted to '" + converted.string() + "' but could not be opened";
            if (too_large.empty()) return json_err(400, text);
            // Too large to open, ever: the converted file goes again.
            std::error_code removed;
            fs::remove(converted, removed);
            return json_err(413, text + ": " + too_large);
        }
        loaded = project.consume_repair_info();
    }

    const bool repaired = prepared.repair.repaired || loaded.repaired;
    std::vector<std::string> issues = std::move(prepared.repair.issues);
    issues.insert(issues.end(), loaded.issues.begin(), loaded.issues.end());
    json header = project.header_document();
    add_repair_report(header, repaired, issues);
    change.announce();
    api_response_line(server, request, "POST /api/project/import-legacy OK \u2014 '{}'", converted.string());
    return json_ok(header);
}

// ------------------------------------------------------------ close, repair, save

Reply close_route(ControlServer& server, const Request& request) {
    api_request_line(server, request, "POST /api/project/close");
    ControlServer::ProjectChangePush change(server);
    server.project().reset();
    change.announce();
    api_response_line(server, request, "POST /api/project/close OK");
    return json_ok({{"closed", true}});
}

Reply repair_route(ControlServer& server, const Request& request) {
    api_request_line(server, request, "POST /api/project/repair");
    core::ProjectState& project = server.project();
    const core::project_file::DocumentRepair report = project.repair_project();
    bool saved = false;
    // Saved whatever the report says: the file then matches what is live.
    if (const fs::path path = project.project_file_path(); !path.empty()) {
        if (project.save(path) != core::ProjectState::SaveResult::Saved) {
            Logger::error("POST /api/project/repair \u2014 save failed for '{}'", path.string());
            return json_err(500, "repair succeeded but save failed");
        }
        saved = true;
    }
    api_response_line(server, request, "POST /api/project/repair OK \u2014 repaired={} saved={}",
                      report.repaired, saved);
    return json_ok({{"issues", report.issues}, {"repaired", report.repaired}, {"saved", saved}});
}

Reply save_route(ControlServer& server, const Request& request, const json& body) {
    core::ProjectState& project = server.project();
    fs::path path;
    std::string path_text;
    if (body.is_object() && body.contains("path")) {
        // A path of another type is no request for the open show's file.
        if (!body.at("path").is_string()) return json_err(400, "path must be a string");
        path_text = body.at("path").get<std::string>();
        if (auto refused = path_text_refusal("path", path_text)) return json_err(400, *refused);
        path = util::utf8_to_path(path_text);
        if (!core::project_file::is_native_project(path)) return json_err(400, "project path must use .vexor");
    } else if (project.project_file_path().empty()) {
        Logger::log(LogLevel::Warn, "POST /api/project/save \u2014 no path set");
        return json_err(400, "no project file path set");
    }
    const json* document = nullptr;
    if (body.is_object()) {
        // A document of another type is no request to save the live one.
        const auto member = body.find("document");
        if (member != body.end() && !member->is_object()) return json_err(400, "document must be an object");
        if (member != body.end()) document = &*member;
    }
    if (document != nullptr) {
        if (auto refused = core::document_media_path_refusal(*document)) return json_err(400, *refused);
    }
    const std::string shown = path.empty() ? std::string("<current>") : path_text;
    api_request_line(server, request, "POST /api/project/save path='{}'", shown);
    // Saving the client document over what was loaded would destroy it:
    // the client is told so, and nothing is adopted or written.
    if (project.save_needs_new_path(path)) {
        Logger::warn("POST /api/project/save path='{}' \u2014 {}", shown, kSaveNeedsNewPath);
        return json_err(400, kSaveNeedsNewPath);
    }
    fs::path saved;
    std::string too_large;
    switch (project.save(path, document, &saved, &too_large)) {
    case core::ProjectState::SaveResult::Saved: break;
    case core::ProjectState::SaveResult::NoProjectFile:
        Logger::log(LogLevel::Warn, "POST /api/project/save \u2014 no path set");
        return json_err(400, "no project file path set");
    case core::ProjectState::SaveResult::Failed:
        Logger::error("POST /api/project/save FAILED for '{}'", shown);
        return too_large.empty() ? json_err(500, "save failed") : json_err(413, too_large);
    }
    api_response_line(server, request, "POST /api/project/save OK \u2192 '{}'", saved.string());
    return json_ok({{"ok", true}, {"path", saved.string()}});
}

// ------------------------------------------------------------ replace and patches

Reply replace_document_route(ControlServer& server, const Request& request, json body) {
    // value() throws the type error for a body that is not an object.
    const std::string name = body.value("name", std::string("?"));
    api_request_line(server, request, "PUT /api/project/document name='{}'", name);
    if (auto refused = core::document_media_path_refusal(body)) return json_err(400, *refused);
    core::ProjectState& project = server.project();
    ControlServer::ProjectChangePush change(server);
    // Only a document nested too deeply is refused: nothing changed then,
    // so nothing may be announced. Moved in: a large show is held once.
    std::string refusal;
    if (!project.replace_full_document(std::move(body), &refusal))
        return refusal.empty() ? json_err(400, "document rejected") : json_err(413, refusal);
    const json header = project.header_document();
    api_response_line(server, request, "PUT /api/project/document OK \u2014 '{}' ({} items)", name,
                      header_item_count(header));
    change.announce();
    return json_ok(header);
}

// The member of the live document after a patch. The header carries the
// same theme and settings (levels filled in) as the full view, without
// copying every item.
json header_member(ControlServer& server, const char* key) {
    json header = server.project().header_document();
    const auto member = header.find(key);
    return member != header.end() ? std::move(*member) : json::object();
}

Reply theme_route(ControlServer& server, const Request& request, const json& body) {
    api_request_line(server, request, "PATCH /api/project/theme");
    // A body that is no object changes nothing and is answered the same.
    server.project().patch_theme(body);
    json theme = header_member(server, "theme");
    api_response_line(server, request, "PATCH /api/project/theme OK");
    server.broadcast_doc_patch(doc_patch("theme_patched", {{"theme", theme}}));
    return json_ok(theme);
}

Reply settings_route(ControlServer& server, const Request& request, const json& body) {
    api_request_line(server, request, "PATCH /api/project/settings");
    // A "previewDevice" in the patch drops the running preview.
    const bool previewing = body.is_object() && body.contains("previewDevice") &&
                            !server.project().current_preview_item_uuid().empty();
    if (!server.project().patch_settings(body)) return json_err(400, "invalid project settings");
    json settings = header_member(server, "settings");
    api_response_line(server, request, "PATCH /api/project/settings OK");
    server.broadcast_doc_patch(doc_patch("settings_patched", {{"settings", settings}}));
    if (previewing && server.project().current_preview_item_uuid().empty())
        server.broadcast_doc_patch(doc_patch("preview_stopped"));
    return json_ok(settings);
}

// A route of one JSON body: a body it cannot use is refused 400 and logged
// under origin, the route's method and path.
template <typename Route>
RouteHandler json_body_route(ControlServer& server, std::string_view origin, Route route) {
    return [&server, origin, route](const Request& request) {
        return with_json_body(
            request, [&](json body) { return route(server, request, std::move(body)); }, {.origin = origin});
    };
}

// As json_body_route for a route that takes a whole show (the body itself,
// or its member at path): one of far more items than the server takes is
// refused from its text, before a value of gigabytes is made of it.
template <typename Route>
RouteHandler show_body_route(ControlServer& server, std::string_view origin, Route route,
                             std::initializer_list<std::string_view> path) {
    return [&server, origin, route, keys = std::vector<std::string_view>(path)](const Request& request) {
        core::ShowSizeScan scan(keys);
        read_request_body(request, [&scan](std::string_view piece) { scan.feed(piece); });
        if (std::optional<std::string> refusal = core::show_size_refusal(scan.size())) {
            Logger::warn("{} \u2014 refused: {}", origin, *refusal);
            return json_err(413, *refusal);
        }
        // A show parsed while the server was told to stop is dropped before
        // its checks and its migration, which look for the stop only
        // between steps.
        const auto unless_stopping = [route](ControlServer& s, const Request& r, json body) {
            throw_if_shutting_down();
            return route(s, r, std::move(body));
        };
        throw_if_shutting_down();
        return json_body_route(server, origin, unless_stopping)(request);
    };
}

}  // namespace

std::uint64_t items_page_offset(const std::optional<std::string>& text) {
    const std::optional<int> value = standard_int(text);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

std::uint64_t items_page_limit(const std::optional<std::string>& text) {
    const std::optional<int> value = standard_int(text);
    if (!value) return kDefaultPageLimit;
    if (*value < 1) return 1;
    return std::min(static_cast<std::uint64_t>(*value), kMaxPageLimit);
}

void add_project_routes(Router& router, ControlServer& server) {
    router.add(
        {"GET"}, "/api/project", [&server](const Request&) { return json_ok(server.project().full_document()); },
        kLargeRead);
    router.add(
        {"GET"}, "/api/project/header", [&server](const Request& r) { return header_route(server, r); }, kSmallRead);
    router.add(
        {"GET"}, "/api/project/items", [&server](const Request& r) { return items_route(server, r); }, kSmallRead);
    router.add(
        {"GET"}, "/api/project/progress",
        [&server](const Request&) { return json_ok(server.project().audio_readiness()); }, kSmallRead);
    router.add(
        {"POST"}, "/api/project/load", show_body_route(server, "POST /api/project/load", load_route, {"document"}),
        kProjectIo);
    router.add(
        {"POST"}, "/api/project/import-legacy", json_body_route(server, "POST /api/project/import-legacy", import_legacy_route),
        kProjectIo);
    router.add(
        {"POST"}, "/api/project/close", [&server](const Request& r) { return close_route(server, r); },
        kBodylessProjectIo);
    router.add(
        {"POST"}, "/api/project/repair", [&server](const Request& r) { return repair_route(server, r); },
        kBodylessProjectIo);
    router.add(
        {"POST"}, "/api/project/save", json_body_route(server, "POST /api/project/save", save_route), kProjectIo);
    router.add(
        {"PUT"}, "/api/project/document", show_body_route(server, "PUT /api/project/document", replace_document_route, {}),
        kDocumentReplace);
    router.add(
        {"PATCH"}, "/api/project/theme", json_body_route(server, "PATCH /api/project/theme", theme_route), kThemePatch);
    router.add(
        {"PATCH"}, "/api/project/settings", json_body_route(server, "PATCH /api/project/settings", settings_route),
        kSettingsPatch);
}

}  // namespace tavrosen::net
