/*
 * Lets a client browse the server machine's folders and create new ones, answering in JSON. A list
 * request without a path gets the roots: the home folder, "/" and whatever folders sit under the
 * mount points. One with a path gets that folder's entries, each with a full path the client can
 * send back to go deeper. Names and paths pass the same text check on the way in and out, apart
 * from the home folder. The handlers share no state, so each request reads the disk afresh.
 */
#include "net/routes/fs_routes.h"

#include <pwd.h>
#include <unistd.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/path_text.h"
#include "base/util.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes the name of the effective user, not of whoever logged in. The strings of the entry lie in
// the local buffer, so the name is copied into the returned string before the buffer goes. A
// failed lookup, or an entry too big for the buffer, falls through to the environment, and the
// result may be empty.
std::string user_name() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return util::env_value("USER").value_or("");
}

// A listing holds only names the API can carry (path_text.h); others are
// left out, so every listed path can be sent back. The home folder of the
// roots listing comes from the environment: a byte there that is not UTF-8
// is shown as U+FFFD rather than failing the listing.
Reply listing_reply(const json& value) {
    Reply reply(200, value.dump(-1, ' ', false, json::error_handler_t::replace));
    reply.headers.add("Content-Type", "application/json");
    return reply;
}

bool listable(const std::string& name, const std::string& folder) {
    if (!path_text_refusal("name", name)) return true;
    Logger::debug("GET /api/fs/list: left out '{}' in '{}': not UTF-8, or holds a control character",
                  escaped_name(name), escaped_name(folder));
    return false;
}

// Avoids a doubled slash at the root: "/" and "mnt" give "/mnt", while "/media" and "usb" give
// "/media/usb".
std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// "audio" and "all" let every file pass; anything else is a list of
// extensions.
struct ExtensionFilter {
    bool all = false;
    std::set<std::string> extensions;

    // Splits at commas, adds a missing dot and lowers the case: ".WAV,,mp3" gives ".wav" and
    // ".mp3", the empty piece being skipped. Blanks are not trimmed. An empty value leaves the set
    // empty, so no file passes.
    explicit ExtensionFilter(const std::string& value) {
        if (value == "audio" || value == "all") {
            all = true;
            return;
        }
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) {
                std::string extension = piece.front() == '.' ? std::string() : std::string(".");
                extension.append(piece);
                extensions.insert(util::ascii_lower(extension));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }

    // Only the last extension counts: "take.final.WAV" is looked up as ".wav". A name without a
    // dot looks up "", which the set never holds because every stored extension starts with a dot.
    bool passes(const std::string& file_name) const {
        if (all) return true;
        const std::size_t dot = file_name.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : util::ascii_lower(file_name.substr(dot));
        return extensions.count(extension) != 0;
    }
};

Reply list_directory(const std::string& requested, const std::string& filter_value) {
    if (auto refused = path_text_refusal("path", requested)) return json_err(400, *refused);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(util::utf8_to_path(requested), ec);
    // A link may lead to a name the API cannot carry: the path stays as asked.
    if (ec || path_text_refusal("path", resolved.native())) resolved = util::utf8_to_path(requested);

    const fs::file_status status = fs::status(resolved, ec);
    // Tested before the error code, which a missing path may set too; the other order would turn
    // this 404 into the 400 that the throw below ends in.
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        return json_err(404, "no such path");
    }
    if (ec) throw fs::filesystem_error("status", resolved, ec);

    const std::string path_text = resolved.string();
    const fs::path parent = resolved.parent_path();
    json body = {{"path", path_text},
                 {"parent", parent.empty() || parent == resolved ? std::string() : parent.string()},
                 {"is_root", false},
                 {"entries", json::array()}};
    const ExtensionFilter filter(filter_value);
    json& entries = body["entries"];
    // A path that names a file is no error: it is answered with an empty entry list.
    if (fs::is_directory(fs::status(resolved))) {
        // A folder that may not be opened for lack of permission lists as empty; other read errors
        // throw and reach the route's catch.
        for (const auto& entry : fs::directory_iterator(resolved, fs::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.front() == '.' || !listable(name, path_text)) continue;
            std::error_code entry_ec;
            // Follows links, so a link to a folder is listed as a folder. Dangling links, sockets
            // and other special files are left out.
            const fs::file_status target = entry.status(entry_ec);
            if (entry_ec) continue;
            if (fs::is_directory(target)) {
                entries.push_back({{"name", name}, {"full_path", join(path_text, name)}, {"kind", "dir"}});
            } else if (fs::is_regular_file(target) && filter.passes(name)) {
                const auto size = fs::file_size(entry.path(), entry_ec);
                // The file can vanish between the two calls; it is then still listed, with size
                // -1.
                entries.push_back({{"name", name},
                                   {"full_path", join(path_text, name)},
                                   {"kind", "file"},
                                   {"size", entry_ec ? std::int64_t{-1} : static_cast<std::int64_t>(size)}});
            }
        }
    }
    return listing_reply(body);
}

Reply make_directories(const json& body) {
    // The order matters: indexing a const object by a key it lacks is undefined, so the key's
    // presence is tested before its type.
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
        return json_err(400, "missing 'path'");
    }
    const std::string path = body["path"].get<std::string>();
    if (path.empty()) return json_err(400, "empty path");
    if (auto refused = path_text_refusal("path", path)) return json_err(400, *refused);
    std::error_code ec;
    // Creates missing parents as well. A folder that already exists sets no error, so repeating
    // the request succeeds again.
    fs::create_directories(util::utf8_to_path(path), ec);
    if (ec) return json_err(400, ec.message());
    return json_ok({{"path", path}});
}

}  // namespace

// These folders need not exist: the listing skips those that don't. Without a user name only
// "/mnt" remains.
std::vector<fs::path> volume_folders() {
    std::vector<fs::path> folders;
    const std::string user = user_name();
    if (!user.empty()) {
        folders.push_back(fs::path("/media") / user);
        folders.push_back(fs::path("/run/media") / user);
    }
    folders.emplace_back("/mnt");
    return folders;
}

json roots_listing(const std::vector<fs::path>& folders) {
    json entries = json::array();
    if (auto home = util::env_value("HOME"); home && !home->empty()) {
        entries.push_back({{"name", "Home"}, {"full_path", *home}, {"kind", "home"}});
    }
    entries.push_back({{"name", "Computer"}, {"full_path", "/"}, {"kind", "drive"}});
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(fs::status(folder, ec))) continue;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        // The non-throwing forms are used throughout, so a mount folder that fails midway ends
        // only its own scan; the entries gathered so far and the remaining folders are kept.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            // Plain files lying in a mount folder are not volumes, and an entry whose status fails
            // is passed over.
            if (!fs::is_directory(it->status(entry_ec)) || entry_ec) continue;
            const std::string name = it->path().filename().string();
            if (!listable(name, folder.string())) continue;
            entries.push_back({{"name", name}, {"full_path", join(folder.string(), name)}, {"kind", "drive"}});
        }
    }
    return {{"path", ""}, {"parent", ""}, {"is_root", true}, {"entries", std::move(entries)}};
}

void add_fs_routes(Router& router, ControlServer& server) {
    (void)server;
    router.add(
        {"GET"}, "/api/fs/list",
        [](const Request& request) {
            // A path whose status or folder cannot be read is the client's
            // to fix: 400 with the file system's text.
            try {
                const std::string path = request.query_param("path").value_or("");
                // A missing path and an empty one mean the same here, so the roots listing's own
                // "path" value leads back to it.
                if (path.empty()) return listing_reply(roots_listing(volume_folders()));
                return list_directory(path, request.query_param("filter").value_or("audio"));
            } catch (const fs::filesystem_error& e) {
                return json_err(400, e.what());
            }
        },
        {.slow = true, .body_limit = kBodylessRouteLimit});
    router.add(
        {"POST"}, "/api/fs/mkdir",
        [](const Request& request) {
            return with_json_body(request, make_directories);
        },
        {.slow = true, .body_limit = kJsonBodyLimit});
}

}  // namespace tavrosen::net
