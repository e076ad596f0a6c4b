#include "net/routes/archive_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/logger.h"
#include "app/util.h"
#include "core/project_file_kind.h"
#include "core/project_state.h"
#include "core/unique_fd.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/json_reply.h"
#include "net/security.h"
#include "net/transfer_stores.h"

namespace tavrosen::net {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kJsonBodyLimit = 65536;
constexpr std::size_t kMaxPartHeaderBytes = 16384;

// Deletes the file when it goes, unless released.
class FileRemoval {
public:
    explicit FileRemoval(fs::path path) : path_(std::move(path)) {}
    ~FileRemoval() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    FileRemoval(const FileRemoval&) = delete;
    FileRemoval& operator=(const FileRemoval&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// ------------------------------------------------------------ multipart

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A parameter of a header value such as `form-data; name="f"; filename="a"`,
// unquoted; nothing when absent.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find('=', i);
        const std::size_t semi = value.find(';', i);
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        const std::string_view key = trim(value.substr(i, eq - i));
        std::size_t j = eq + 1;
        std::string parsed;
        if (j < value.size() && value[j] == '"') {
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                parsed.push_back(value[j]);
            }
            i = value.find(';', j);
        } else {
            i = value.find(';', j);
            parsed = std::string(trim(value.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j)));
        }
        if (iequals(key, name)) return parsed;
    }
    return std::nullopt;
}

struct FormPart {
    std::string disposition;
    std::string_view content;  // into the request body
};

// The parts of a multipart body held in memory, in order.
std::vector<FormPart> read_form_parts(std::string_view body, std::string_view boundary) {
    const std::string dash = "--" + std::string(boundary);
    std::size_t pos = 0;
    if (body.substr(0, dash.size()) != dash) {
        pos = body.find("\r\n" + dash);
        if (pos == std::string_view::npos) throw std::runtime_error("multipart body without a boundary line");
        pos += 2;
    }
    std::vector<FormPart> parts;
    for (;;) {
        std::size_t p = pos + dash.size();
        if (body.substr(p, 2) == "--") return parts;
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
        if (body.substr(p, 2) != "\r\n") throw std::runtime_error("malformed multipart delimiter line");
        p += 2;
        std::size_t content_start;
        FormPart part;
        if (body.substr(p, 2) == "\r\n") {
            content_start = p + 2;
        } else {
            const std::size_t end = body.find("\r\n\r\n", p);
            if (end == std::string_view::npos || end - p > kMaxPartHeaderBytes) {
                throw std::runtime_error("malformed multipart part header");
            }
            for (std::size_t line = p; line < end + 2;) {
                const std::size_t eol = body.find("\r\n", line);
                const std::string_view header = body.substr(line, eol - line);
                const std::size_t colon = header.find(':');
                if (colon == std::string_view::npos) throw std::runtime_error("malformed multipart part header");
                if (iequals(trim(header.substr(0, colon)), "Content-Disposition")) {
                    part.disposition = std::string(trim(header.substr(colon + 1)));
                }
                line = eol + 2;
            }
            content_start = end + 4;
        }
        const std::size_t next = body.find("\r\n" + dash, content_start);
        if (next == std::string_view::npos) throw std::runtime_error("multipart body ends inside a part");
        part.content = body.substr(content_start, next - content_start);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

// ------------------------------------------------------------ helpers

bool is_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// The token of a download request, or the refusal.
std::optional<Reply> check_token(const Request& request, std::string& token) {
    const auto value = request.query_param("token");
    if (!value) return json_err(400, "missing ?token=");
    if (value->size() != 64 || !is_hex(*value)) return json_err(400, "invalid token");
    token = *value;
    return std::nullopt;
}

// "/shows/panto/" is named panto.
std::string last_component(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty() && path.has_parent_path()) name = path.parent_path().filename();
    return name.string();
}

Reply result_reply(const project_archive::OperationResult& result) {
    return json_err(result.status, result.error);
}

// ------------------------------------------------------------ export

Reply export_project_route(ControlServer& server, const Request& request) {
    Logger::api_request("Client ({}) -> Server ({}) : POST /api/project/export", request.remote_address,
                        server.server_label());
    const json body = json::parse(request.body);
    if (!body.is_object() || !body.contains("folderPath") || !body["folderPath"].is_string()) {
        return json_err(400, "expected 'folderPath'");
    }
    const std::string folder_text = body["folderPath"].get<std::string>();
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

    std::string token;
    fs::path output;
    if (body.contains("outputPath") && body["outputPath"].is_string() &&
        !body["outputPath"].get<std::string>().empty()) {
        output = util::utf8_to_path(body["outputPath"].get<std::string>());
    } else {
        const fs::path root = export_temp_root();  // private to this user, made when missing
        token = security::random_hex_token(32);
        output = root / (token + std::string(core::project_file::kNativeArchiveExtension));
    }
    if (!output.has_root_directory()) return json_err(400, "outputPath must be absolute");
    if (!core::project_file::is_native_archive(output)) return json_err(400, "outputPath must use .vexorpack");
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return json_err(500, "failed to create export directory");

    const fs::path staging = output.parent_path() / (".vexor-export-" + security::random_hex_token(32) + ".part");
    FileRemoval staging_removal(staging);
    {
        auto lock = server.transfers().lock_media_imports();
        const auto result = project_archive::export_project(folder, project_file, staging, output);
        if (!result.ok) return result_reply(result);
    }
    if (!util::replace_file_atomically(staging, output, ec)) return json_err(500, "failed to finalize archive");
    staging_removal.release();
    util::sync_directory(output.parent_path());
    const std::uint64_t size = fs::file_size(output);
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

// ------------------------------------------------------------ download

Reply download_route(ControlServer& server, const Request& request) {
    std::string token;
    if (auto refusal = check_token(request, token)) return std::move(*refusal);
    TransferStores& stores = server.transfers();
    stores.purge_download_tokens(false);
    const auto now = stores.now();
    const auto path = stores.with_tokens([&](DownloadTokenTable& tokens) -> std::optional<fs::path> {
        auto it = tokens.find(token);
        if (it == tokens.end() || it->second.claimed) return std::nullopt;
        it->second.claimed = true;
        it->second.expires_at = now + kClaimedDownloadLifetime;
        return it->second.path;
    });
    if (!path) return json_err(404, "token expired or invalid");

    auto fd = std::make_shared<core::UniqueFd>(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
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
    if (!complete_download_token(server.transfers(), token)) return json_err(404, "token expired or invalid");
    return json_ok({{"deleted", true}});
}

// ------------------------------------------------------------ import

struct ImportRequest {
    fs::path archive;
    fs::path naming;
    std::string extract_path;  // as the client gave it
};

// The multipart form: the archive is staged in a private folder and goes
// when the request ends (staged_removal).
std::optional<Reply> read_multipart_import(const Request& request, ImportRequest& out,
                                           std::unique_ptr<FileRemoval>& staged_removal) {
    const std::string_view content_type = request.header("Content-Type");
    const auto boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) throw std::runtime_error("multipart body without a boundary");
    const std::vector<FormPart> parts = read_form_parts(request.body, *boundary);
    const FormPart* file = nullptr;
    std::optional<std::string> filename;
    std::optional<std::string> extract_path;
    for (const FormPart& part : parts) {
        const auto name = header_parameter(part.disposition, "name");
        if (!name) continue;
        if (*name == "extractPath") {
            extract_path = std::string(part.content);
        } else if (*name == "file") {
            if (file != nullptr) return json_err(400, "duplicate 'file' parts");
            file = &part;
            filename = header_parameter(part.disposition, "filename");
        }
    }
    if (file == nullptr) return json_err(400, "missing 'file' part");
    if (!filename || filename->empty()) return json_err(400, "file part must include a non-empty filename");
    const std::string safe_name = security::sanitize_upload_filename(*filename, "upload.bin");
    if (!core::project_file::archive_kind(safe_name)) {
        return json_err(400, "archive filename must use .vexorpack or .tva");
    }
    if (!extract_path || extract_path->empty()) return json_err(400, "missing 'extractPath' form field");

    std::error_code ec;
    const fs::path folder = util::private_temp_folder("tavrosen-imports", ec);
    if (ec) throw fs::filesystem_error("cannot prepare the import staging folder", ec);
    const fs::path staged = folder / (security::random_hex_token(32) + ".part");
    core::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return json_err(500, "failed to stage uploaded archive");
    staged_removal = std::make_unique<FileRemoval>(staged);
    if (core::write_all(fd.get(), file->content.data(), file->content.size()) || fd.close()) {
        return json_err(500, "failed to stage uploaded archive");
    }
    out.archive = staged;
    out.naming = safe_name;
    out.extract_path = std::move(*extract_path);
    return std::nullopt;
}

std::optional<Reply> read_json_import(const Request& request, ImportRequest& out) {
    const json body = json::parse(request.body);
    if (!body.is_object() || !body.contains("archivePath") || !body["archivePath"].is_string()) {
        return json_err(400, "expected 'archivePath'");
    }
    if (!body.contains("extractPath") || !body["extractPath"].is_string()) {
        return json_err(400, "expected 'extractPath'");
    }
    out.archive = util::utf8_to_path(body["archivePath"].get<std::string>());
    out.naming = out.archive.filename();
    out.extract_path = body["extractPath"].get<std::string>();
    if (!core::project_file::archive_kind(out.naming)) return json_err(400, "archivePath must use .vexorpack or .tva");
    return std::nullopt;
}

Reply import_project_route(ControlServer& server, const Request& request) {
    if (request.body.size() > server.config().max_body_bytes) return json_err(413, "payload too large");
    Logger::api_request("Client ({}) -> Server ({}) : POST /api/project/import", request.remote_address,
                        server.server_label());
    ImportRequest import;
    std::unique_ptr<FileRemoval> staged_removal;
    const bool multipart = request.header("Content-Type").find("multipart/") != std::string_view::npos;
    if (auto refusal = multipart ? read_multipart_import(request, import, staged_removal)
                                 : read_json_import(request, import)) {
        return std::move(*refusal);
    }
    if (import.extract_path.empty()) return json_err(400, "extractPath must not be empty");
    std::error_code ec;
    if (!fs::is_regular_file(import.archive, ec) || ec) return json_err(400, "archive does not exist");

    const fs::path destination = util::utf8_to_path(import.extract_path);
    const auto result = import_project_archive(server, import.archive, import.naming, destination);
    if (!result.ok) return result_reply(result);
    Logger::api_response("Client ({}) <- Server ({}) : POST /api/project/import OK \u2014 extracted to '{}'",
                         request.remote_address, server.server_label(), import.extract_path);
    return import_success_reply(import.extract_path, result);
}

// Standard exceptions become 400 with their text and an Error line.
RouteHandler guarded(std::string_view label, Reply (*route)(ControlServer&, const Request&), ControlServer& server) {
    return [label, route, &server](const Request& request) {
        try {
            return route(server, request);
        } catch (const std::exception& e) {
            Logger::error("{} threw: {}", label, e.what());
            return json_err(400, e.what());
        }
    };
}

}  // namespace

void register_download_token(TransferStores& stores, const std::string& token, fs::path archive) {
    const auto expires = stores.now() + kDownloadTokenLifetime;
    stores.with_tokens([&](DownloadTokenTable& tokens) {
        tokens[token] = DownloadToken{std::move(archive), expires, false};
    });
}

bool complete_download_token(TransferStores& stores, const std::string& token) {
    const auto path = stores.with_tokens([&](DownloadTokenTable& tokens) -> std::optional<fs::path> {
        auto it = tokens.find(token);
        if (it == tokens.end() || !it->second.claimed) return std::nullopt;
        fs::path held = std::move(it->second.path);
        tokens.erase(it);
        return held;
    });
    if (!path) return false;
    std::error_code ignored;
    fs::remove(*path, ignored);
    return true;
}

project_archive::ImportResult import_project_archive(ControlServer& server, const fs::path& archive,
                                                     const fs::path& naming, const fs::path& destination) {
    auto lock = server.transfers().lock_media_imports();
    return project_archive::import_project(archive, naming, destination);
}

Reply import_success_reply(const std::string& extract_path, const project_archive::ImportResult& result) {
    return json_ok({{"extractPath", extract_path}, {"projectFiles", json::array({result.project_path.filename().string()})}});
}

void add_archive_routes(Router& router, ControlServer& server) {
    RouteOptions json_body{.slow = true, .body_limit = kJsonBodyLimit};
    RouteOptions no_body{.slow = true, .body_limit = kBodylessRouteLimit};
    RouteOptions upload{.slow = true, .body_limit = server.config().max_body_bytes, .transfer_body = true};
    router.add({"POST"}, "/api/project/export", guarded("POST /api/project/export", export_project_route, server),
               json_body);
    // Slow: a purge or a completed download deletes files.
    router.add({"GET"}, "/api/file/download", guarded("GET /api/file/download", download_route, server), no_body);
    router.add({"DELETE"}, "/api/file/download", guarded("GET /api/file/download", discard_download_route, server),
               no_body);
    router.add({"POST"}, "/api/project/import", guarded("POST /api/project/import", import_project_route, server),
               upload);
}

}  // namespace tavrosen::net
