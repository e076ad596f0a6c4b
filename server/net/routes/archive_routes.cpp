/*
 * Serves the export, download and import of project archives. An export packs into a staging file
 * beside its target and renames it into place; without an outputPath the target is a temporary
 * file, whose token goes into the table held by TransferStores. A GET claims that token and hands
 * the open file to the reply, and a DELETE after it drops the token and the file. An import takes
 * its archive from a multipart upload or from a path in a JSON body, fills an ImportRequest either
 * way and unpacks it. Packing and unpacking both run under the media import lock.
 */
#include "net/routes/archive_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/path_text.h"
#include "base/util.h"
#include "base/durable_file.h"
#include "core/document/project_file_kind.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "net/control_server.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/media_placement.h"
#include "net/routes/chunked_upload_routes.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/security.h"
#include "net/transfer_stores.h"

namespace tavrosen::net {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ------------------------------------------------------------ helpers

bool is_hex(std::string_view text) {
    // Both letter cases pass, and so does an empty text: check_token tests the length first.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The token of a download request, or the refusal.
std::optional<Reply> check_token(const Request& request, std::string& token) {
    const auto value = request.query_param("token");
    if (!value) return json_err(400, "missing ?token=");
    // 64 digits are two for each of 32 bytes. A malformed token ends here with 400, before the
    // table is consulted; a well-formed but unknown one gets 404 from the routes.
    if (value->size() != 64 || !is_hex(*value)) return json_err(400, "invalid token");
    token = *value;
    return std::nullopt;
}

// "/shows/panto/" is named panto.
std::string last_component(const fs::path& path) {
    // A trailing slash leaves filename() empty, so the parent is asked: "/shows/panto/" has the
    // parent "/shows/panto", whose filename is "panto". For "/" both steps give nothing and the
    // result is empty.
    fs::path name = path.filename();
    if (name.empty() && path.has_parent_path()) name = path.parent_path().filename();
    return name.string();
}

// ------------------------------------------------------------ export

Reply export_project(ControlServer& server, const Request& request, const json& body) {
    // The contains test must come before the lookup: operator[] on a const json object is
    // undefined for a missing key.
    if (!body.is_object() || !body.contains("folderPath") || !body["folderPath"].is_string()) {
        return json_err(400, "expected 'folderPath'");
    }
    const std::string folder_text = body["folderPath"].get<std::string>();
    if (auto refused = path_text_refusal("folderPath", folder_text)) return json_err(400, *refused);
    const fs::path folder = util::utf8_to_path(folder_text);
    if (!fs::is_directory(folder)) return json_err(400, "folderPath does not exist or is not a directory");
    // A copy: nothing of the project state is held while packing.
    const fs::path project_file = server.project().project_file_path();
    if (project_file.empty() || !core::project_file::is_native_project(project_file)) {
        return json_err(400, "no canonical .vexor project is open");
    }
    const std::string project_name =
        body.contains("projectName") ? body["projectName"].get<std::string>() : last_component(folder);
    const std::string download_name = security::canonical_archive_download_filename(project_name);

    // The token stays empty when the client chose the outputPath. Further down that emptiness
    // decides that nothing is registered for download and that the reply carries no downloadToken.
    std::string token;
    fs::path output;
    // An empty outputPath counts as absent and leads to a temporary export rather than a refusal.
    if (body.contains("outputPath") && body["outputPath"].is_string() &&
        !body["outputPath"].get<std::string>().empty()) {
        const std::string& output_text = body["outputPath"].get_ref<const std::string&>();
        if (auto refused = path_text_refusal("outputPath", output_text)) return json_err(400, *refused);
        output = util::utf8_to_path(output_text);
    } else {
        const fs::path root = export_temp_root();  // private to this user, made when missing
        token = security::random_hex_token(32);
        output = root / (token + std::string(core::project_file::kNativeArchiveExtension));
    }
    // Both kinds of target pass these two checks. A relative path such as "out/show.vexorpack" is
    // refused, since it would depend on the server's working directory.
    if (!output.has_root_directory()) return json_err(400, "outputPath must be absolute");
    if (!core::project_file::is_native_archive(output)) return json_err(400, "outputPath must use .vexorpack");
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return json_err(500, "failed to create export directory");

    // Staged in the output's own folder so that the later rename stays within one file system. The
    // random part of the name keeps exports into the same folder from sharing a staging file.
    const fs::path staging = output.parent_path() / (".vexor-export-" + security::random_hex_token(32) + ".part");
    // Armed before packing starts, so each early return below also deletes a half-written archive.
    ScopedFileRemoval staging_removal(staging);
    {
        // The lock covers the packing alone and is released at the end of this block, before the
        // commit. Imports take the same lock around their unpacking.
        auto lock = server.transfers().lock_media_imports();
        const auto result = project_archive::export_project(folder, project_file, staging, output);
        if (!result.ok()) return archive_refusal(result);
    }
    // The archive was synced as it was written; the rename and its folder follow.
    const durable_file::Result published = durable_file::commit(staging, output);
    if (!published.ok()) return json_err(500, "failed to finalize archive");
    // After the commit the staging name no longer belongs to this export, so the guard lets go of
    // it.
    staging_removal.release();
    // Only a warning: the archive already stands under its final name, so the export still
    // succeeds. What failed is making the new folder entry durable.
    if (published.folder_error != 0)
        Logger::warn("POST /api/project/export \u2014 could not sync the folder of '{}': {}", output.string(),
                     published.folder_error_code().message());
    const std::uint64_t size = fs::file_size(output);
    // Registered only once the archive is published, so a token in the table does not point at an
    // export that failed midway. The 600 s lifetime starts here and not when packing began.
    if (!token.empty()) register_download_token(server.transfers(), token, output);

    json reply = {{"archivePath", output.string()}, {"size", size}};
    if (!token.empty()) {
        reply["downloadToken"] = token;
        reply["downloadFilename"] = download_name;
    }
    Logger::api_response("Client ({}) <- Server ({}) : POST /api/project/export OK \u2014 '{}' ({} bytes)",
                         request.remote_address, server.server_label(), output.string(), size);
    return json_ok(reply);
}

// Needs no guarded wrapper, unlike the other routes here: with_json_body is given the route's
// label and runs the export on the parsed body.
Reply export_project_route(ControlServer& server, const Request& request) {
    Logger::api_request("Client ({}) -> Server ({}) : POST /api/project/export", request.remote_address,
                        server.server_label());
    return with_json_body(
        request, [&](const json& body) { return export_project(server, request, body); },
        {.origin = "POST /api/project/export"});
}

// ------------------------------------------------------------ download

Reply download_route(ControlServer& server, const Request& request) {
    // Claims the token, then opens the file. The file is not deleted after a successful open,
    // because the reply still has to send it; the client's DELETE, which needs the claim made
    // here, does that.
    std::string token;
    if (auto refusal = check_token(request, token)) return std::move(*refusal);
    TransferStores& stores = server.transfers();
    // Runs before the lookup, so stale entries can be dropped before this token is searched for.
    stores.purge_download_tokens(false);
    const auto now = stores.now();
    const auto path = stores.with_tokens([&](DownloadTokenTable& tokens) -> std::optional<fs::path> {
        // Test and claim happen in the same with_tokens call, so a second GET with this token
        // finds it claimed and gets 404. The path is copied out because the table entry must stay
        // for the later DELETE.
        auto it = tokens.find(token);
        if (it == tokens.end() || it->second.claimed) return std::nullopt;
        it->second.claimed = true;
        // The claim replaces what is left of the 600 s with a full 86400 s, one day counted from
        // now, so that a long transfer does not outlive its entry.
        it->second.expires_at = now + kClaimedDownloadLifetime;
        return it->second.path;
    });
    if (!path) return json_err(404, "token expired or invalid");

    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The descriptor
    // is shared because the reply's FileSpan keeps it open after this function returns.
    auto fd = std::make_shared<core::UniqueFd>(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The size and type come from the open descriptor, not from the path, so they describe the
    // very file that is sent. A folder or device is turned away by S_ISREG.
    if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // The claim has already used up the token, so a retry could not succeed: the entry and its
        // file are removed at once.
        complete_download_token(stores, token);
        return json_err(500, "failed to open archive");
    }
    Reply reply;
    reply.headers.set("Content-Type", "application/octet-stream");
    reply.headers.set("Content-Disposition", "attachment");
    reply.headers.set("Cache-Control", "no-store");
    reply.file = FileSpan{std::move(fd), 0, static_cast<std::uint64_t>(st.st_size)};
    return reply;
}

Reply discard_download_route(ControlServer& server, const Request& request) {
    std::string token;
    if (auto refusal = check_token(request, token)) return std::move(*refusal);
    // A token that no GET has claimed also gets 404, so an archive cannot be discarded before its
    // download has begun.
    if (!complete_download_token(server.transfers(), token)) return json_err(404, "token expired or invalid");
    return json_ok({{"deleted", true}});
}

// ------------------------------------------------------------ import

struct ImportRequest {
    // Where the bytes are and what the archive is called are kept apart: an uploaded archive lies
    // in a staged file ending in ".part", so its kind has to be told from the client's filename in
    // naming.
    fs::path archive;
    fs::path naming;
    std::string extract_path;  // as the client gave it
};

// The form's refusals found while it is read; each ends the request at once.
struct FormRefusal {
    int status;
    const char* error;
};

// Reads the import form as it streams in: the archive part goes straight
// into a private staged file (so it never has to fit in memory), the
// "extractPath" field into memory. A "file" part whose name the import
// would refuse is not staged at all.
class ImportFormSink : public MultipartParser::Sink {
public:
    void begin_part(const HeaderList& headers) override {
        // Reset first, so that the data of a part without a name, with an unknown name or with a
        // refused filename is dropped by part_data.
        current_ = Target::None;
        const std::string_view disposition = headers.get("Content-Disposition");
        const auto name = header_parameter(disposition, "name");
        if (!name) return;
        if (*name == "extractPath") {
            // A repeated extractPath field starts again from an empty text, so the last one wins;
            // a repeated file part is refused instead.
            extract_path_.emplace();
            current_ = Target::ExtractPath;
            return;
        }
        if (*name != "file") return;
        if (has_file_) throw FormRefusal{400, "duplicate 'file' parts"};
        // Set before the filename is examined, so that refusal() can tell a missing file part from
        // one with an empty or unsuitable filename.
        has_file_ = true;
        filename_ = header_parameter(disposition, "filename").value_or("");
        if (filename_.empty()) return;
        safe_name_ = security::sanitize_upload_filename(filename_, "upload.bin");
        if (!core::project_file::archive_kind(safe_name_)) return;

        std::error_code ec;
        const fs::path folder = import_staging_folder(ec);
        if (ec) throw fs::filesystem_error("cannot prepare the import staging folder", ec);
        const fs::path path = folder / (security::random_hex_token(32) + ".part");
        // O_EXCL makes the open fail if the name already exists, so an existing file is never
        // written into. Mode 0600 keeps the upload readable by this user alone.
        fd_ = core::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_) throw FormRefusal{500, "failed to stage uploaded archive"};
        // The removal guard is set only after the open succeeded, so a file this request did not
        // create is not deleted. A filled staged_ also tells refusal() that the filename was
        // acceptable.
        staged_.emplace(path);
        current_ = Target::Archive;
    }

    void part_data(std::string_view bytes) override {
        // Called for successive pieces of a part, so the field's text is appended and the archive
        // is written on from the descriptor's current position. A nonzero result from write_all
        // means failure.
        if (current_ == Target::ExtractPath) {
            extract_path_->append(bytes);
        } else if (current_ == Target::Archive && core::write_all(fd_.get(), bytes.data(), bytes.size())) {
            throw FormRefusal{500, "failed to stage uploaded archive"};
        }
    }

    void end_part() override {
        // The close is checked because a file system may report a delayed write error only then;
        // the import must not go on to read an incomplete archive.
        if (current_ == Target::Archive && fd_.close()) throw FormRefusal{500, "failed to stage uploaded archive"};
        current_ = Target::None;
    }

    // The form's refusals once it is read whole, in their order.
    std::optional<Reply> refusal() const {
        // The order matters because the later tests build on the earlier ones. For "show.zip"
        // has_file_ is true and filename_ is filled but staged_ is empty, so the answer names the
        // allowed extensions.
        if (!has_file_) return json_err(400, "missing 'file' part");
        if (filename_.empty()) return json_err(400, "file part must include a non-empty filename");
        if (!staged_) return json_err(400, "archive filename must use .vexorpack or .tva");
        if (!extract_path_ || extract_path_->empty()) return json_err(400, "missing 'extractPath' form field");
        return std::nullopt;
    }

    // This and extract_path() read optionals without a check, so call them only after refusal()
    // returned nothing.
    const fs::path& staged() const { return staged_->path(); }
    const std::string& safe_name() const { return safe_name_; }
    std::string& extract_path() { return *extract_path_; }

private:
    enum class Target { None, ExtractPath, Archive };
    Target current_ = Target::None;
    bool has_file_ = false;
    std::string filename_;
    std::string safe_name_;
    std::optional<std::string> extract_path_;
    core::UniqueFd fd_;
    // The staged archive goes when the request ends, whatever its outcome.
    std::optional<ScopedFileRemoval> staged_;
};

// The caller owns the sink because the sink owns the staged file: were it local here, the archive
// would be deleted on return, before the import could read it.
std::optional<Reply> read_multipart_import(const Request& request, ImportRequest& out,
                                           std::optional<ImportFormSink>& sink) {
    const std::string boundary = multipart_boundary(request.header("Content-Type"));
    if (boundary.empty()) throw MultipartError("multipart body without a boundary");
    sink.emplace();
    try {
        MultipartParser parser(boundary, *sink);
        read_request_body(request, [&parser](std::string_view bytes) { parser.feed(bytes); });
        parser.finish();
    } catch (const FormRefusal& refusal) {
        return json_err(refusal.status, refusal.error);
    }
    if (auto refusal = sink->refusal()) return refusal;
    // The path is copied while the sink keeps the removal guard, so out.archive is valid only as
    // long as the sink lives.
    out.archive = sink->staged();
    out.naming = util::utf8_to_path(sink->safe_name());
    out.extract_path = std::move(sink->extract_path());
    return std::nullopt;
}

// Checks the shape, the path texts and the extension only. Whether the archive exists and
// extractPath is non-empty is tested in import_read_project, which both kinds of import go
// through.
std::optional<Reply> read_json_import(const json& body, ImportRequest& out) {
    if (!body.is_object() || !body.contains("archivePath") || !body["archivePath"].is_string()) {
        return json_err(400, "expected 'archivePath'");
    }
    if (!body.contains("extractPath") || !body["extractPath"].is_string()) {
        return json_err(400, "expected 'extractPath'");
    }
    for (const char* member : {"archivePath", "extractPath"}) {
        if (auto refused = path_text_refusal(member, body[member].get_ref<const std::string&>()))
            return json_err(400, *refused);
    }
    out.archive = util::utf8_to_path(body["archivePath"].get<std::string>());
    out.naming = out.archive.filename();
    out.extract_path = body["extractPath"].get<std::string>();
    if (!core::project_file::archive_kind(out.naming)) return json_err(400, "archivePath must use .vexorpack or .tva");
    return std::nullopt;
}

// The import of an archive the request named or sent, once it is read.
Reply import_read_project(ControlServer& server, const Request& request, const ImportRequest& import) {
    if (import.extract_path.empty()) return json_err(400, "extractPath must not be empty");
    if (auto refused = path_text_refusal("extractPath", import.extract_path)) return json_err(400, *refused);
    std::error_code ec;
    // The error_code overload turns an unreadable or missing path into this 400 instead of an
    // exception.
    if (!fs::is_regular_file(import.archive, ec) || ec) return json_err(400, "archive does not exist");

    const fs::path destination = util::utf8_to_path(import.extract_path);
    // Declared outside the block so that the lock is released before the reply is built.
    project_archive::ImportResult result;
    {
        auto lock = server.transfers().lock_media_imports();
        result = project_archive::import_project(import.archive, import.naming, destination);
    }
    if (!result.ok()) return archive_refusal(result);
    Logger::api_response("Client ({}) <- Server ({}) : POST /api/project/import OK \u2014 extracted to '{}'",
                         request.remote_address, server.server_label(), import.extract_path);
    // Echoes extractPath exactly as the client sent it. The project file is given by name alone,
    // in an array of one element.
    return json_ok({{"extractPath", import.extract_path},
                    {"projectFiles", json::array({result.project_path.filename().string()})}});
}

Reply import_project_route(ControlServer& server, const Request& request) {
    // A spooled body is measured by its file span and one held in memory by its string. A body of
    // exactly max_body_bytes is still accepted.
    const std::uint64_t size = request.body_file ? request.body_file->length : request.body.size();
    if (size > server.config().max_body_bytes) return json_err(413, "payload too large");
    Logger::api_request("Client ({}) -> Server ({}) : POST /api/project/import", request.remote_address,
                        server.server_label());
    ImportRequest import;
    if (request.header("Content-Type").find("multipart/") != std::string_view::npos) {
        // Lives until this block is left, which is after the import has finished; its destructor
        // then deletes the staged upload.
        std::optional<ImportFormSink> form;
        if (auto refusal = read_multipart_import(request, import, form)) return std::move(*refusal);
        return import_read_project(server, request, import);
    }
    // The route spools large bodies (for the form): read from the spool file.
    return with_json_body(
        request,
        [&](const json& body) {
            if (auto refusal = read_json_import(body, import)) return std::move(*refusal);
            return import_read_project(server, request, import);
        },
        {.origin = "POST /api/project/import"});
}

// The client's bad input becomes 400 with its text and an Error line under
// the label; any other exception is the server's own, answered 500.
RouteHandler guarded(std::string_view label, Reply (*route)(ControlServer&, const Request&), ControlServer& server) {
    // The handler keeps only a view of the label and a reference to the server, so both must
    // outlive the router's use of it. The callers pass string literals as labels.
    return [label, route, &server](const Request& request) {
        return refusing_bad_input([&] { return route(server, request); }, {.origin = label});
    };
}

}  // namespace

void register_download_token(TransferStores& stores, const std::string& token, fs::path archive) {
    const auto expires = stores.now() + kDownloadTokenLifetime;
    stores.with_tokens([&](DownloadTokenTable& tokens) {
        // Enters the table unclaimed, which is what lets the first GET take it.
        tokens[token] = DownloadToken{std::move(archive), expires, false};
    });
}

bool complete_download_token(TransferStores& stores, const std::string& token) {
    // The entry is taken out of the table first and the file deleted after the call, so no disk
    // work happens inside with_tokens. Of two calls for the same token only one finds the entry.
    const auto path = stores.with_tokens([&](DownloadTokenTable& tokens) -> std::optional<fs::path> {
        auto it = tokens.find(token);
        if (it == tokens.end() || !it->second.claimed) return std::nullopt;
        fs::path held = std::move(it->second.path);
        tokens.erase(it);
        return held;
    });
    if (!path) return false;
    // A file that is already gone, or cannot be deleted, does not change the answer: the token has
    // been removed and the result is still true.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return true;
}

int archive_status(project_archive::Outcome outcome) {
    using project_archive::Outcome;
    // There is no default case, so a compiler can warn when an Outcome is added without a status.
    // The return after the switch covers a value outside the enumeration.
    switch (outcome) {
    case Outcome::Done: return 200;
    case Outcome::Invalid: return 400;
    case Outcome::DestinationTaken: return 409;
    case Outcome::OverLimit: return 413;
    case Outcome::NoSpace: return 507;
    case Outcome::Failed: return 500;
    }
    return 500;
}

Reply archive_refusal(const project_archive::OperationResult& result) {
    return json_err(archive_status(result.outcome), result.error);
}

void add_archive_routes(Router& router, ControlServer& server) {
    // Packing and unpacking take minutes: the analysis pool, not the edits';
    // a download is a transfer.
    RouteOptions json_body{.slow = true, .body_limit = kJsonBodyLimit, .pool = RoutePool::Analysis};
    RouteOptions no_body{.slow = true, .body_limit = kBodylessRouteLimit, .pool = RoutePool::Transfer};
    // The upload limit is copied from the configuration when the routes are added. The body is
    // spooled to disk because an archive may be far larger than a JSON body.
    RouteOptions upload{.slow = true,
                        .body_limit = server.config().max_body_bytes,
                        .transfer_body = true,
                        .spool_body = true,
                        .pool = RoutePool::Analysis};
    router.add({"POST"}, "/api/project/export",
               [&server](const Request& request) { return export_project_route(server, request); }, json_body);
    // Slow: a purge or a completed download deletes files. A GET claims the
    // one-shot token, so HEAD may not stand in for it.
    RouteOptions download = no_body;
    download.head_like_get = false;
    router.add({"GET"}, "/api/file/download", guarded("GET /api/file/download", download_route, server), download);
    router.add({"DELETE"}, "/api/file/download", guarded("GET /api/file/download", discard_download_route, server),
               no_body);
    router.add({"POST"}, "/api/project/import", guarded("POST /api/project/import", import_project_route, server),
               upload);
}

}  // namespace tavrosen::net
