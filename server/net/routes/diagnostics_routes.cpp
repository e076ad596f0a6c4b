#include "net/routes/diagnostics_routes.h"

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/util.h"
#include "audio/decode/local_media_file.h"
#include "core/document/diagnostic_cues.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "net/control_server.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/media_placement.h"
#include "net/routes/cue_routes.h"
#include "net/routes/json_body.h"
#include "net/security.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFallbackName = "upload.bin";
constexpr std::string_view kDefaultDevice = "default";
// The JSON form names a file; it is read like any other JSON request.
constexpr std::uint64_t kJsonFormLimit = kJsonBodyLimit;
// No device name or id is this long, so a longer text matches nothing
// either way; the rest of such a part is not kept in memory.
constexpr std::size_t kDeviceTextLimit = 65536;

// A refusal with the route's own status and text, thrown out of the parse.
struct Refusal {
    int status;
    std::string_view text;
};

// Walks the parts as they arrive: the "file" part goes straight into a new
// file in the staging folder (only when its name is a WebM one, so a
// refused upload writes nothing), the "output_device_id" part is kept,
// every other part is skipped. What the walk itself cannot refuse is left
// for check(), so the refusals come in the route's order.
class ClipSink : public MultipartParser::Sink {
public:
    void begin_part(const HeaderList& headers) override {
        current_ = Part::Ignored;
        const std::string_view disposition = headers.get("Content-Disposition");
        const std::optional<std::string> name = header_parameter(disposition, "name");
        if (!name) return;
        if (*name == "file") {
            if (file_seen_) throw Refusal{400, "duplicate 'file' parts"};
            const std::optional<std::string> filename = header_parameter(disposition, "filename");
            if (!filename || filename->empty()) throw Refusal{400, "file part must include a non-empty filename"};
            file_seen_ = true;
            // The client's name only decides the extension test; it never reaches the disk.
            const std::string safe = security::sanitize_upload_filename(*filename, kFallbackName);
            webm_ = util::ascii_lower(util::utf8_to_path(safe).extension().string()) == ".webm";
            current_ = Part::File;
            if (webm_) stage();
        } else if (*name == "output_device_id") {
            if (device_seen_) throw Refusal{400, "duplicate 'output_device_id' parts"};
            device_seen_ = true;
            current_ = Part::Device;
        }
    }

    void part_data(std::string_view bytes) override {
        if (current_ == Part::File) {
            file_bytes_ += bytes.size();
            if (fd_ && core::write_all(fd_.get(), bytes.data(), bytes.size())) stage_failed_ = true;
            if (stage_failed_) fd_ = core::UniqueFd();
        } else if (current_ == Part::Device && device_text_.size() <= kDeviceTextLimit) {
            device_text_.append(bytes.substr(0, kDeviceTextLimit + 1 - device_text_.size()));
        }
    }

    void end_part() override {
        if (current_ == Part::File && fd_ && fd_.close()) stage_failed_ = true;
        current_ = Part::Ignored;
    }

    // The first refusal of what the walk found, in the route's order.
    std::optional<Refusal> check() const {
        if (!file_seen_) return Refusal{400, "missing 'file' part"};
        if (file_bytes_ == 0) return Refusal{400, "uploaded file is empty"};
        if (device_seen_ && device_text_.empty()) return Refusal{400, "output_device_id must not be empty"};
        if (!webm_) return Refusal{400, "diagnostic upload must be a WebM file"};
        if (stage_failed_ || !removal_) return Refusal{500, "failed to stage diagnostic upload"};
        return std::nullopt;
    }

    const std::string& device_text() const { return device_text_; }
    bool device_seen() const { return device_seen_; }
    const fs::path& staged_path() const { return removal_->path(); }
    // The staged clip now belongs to its cue.
    void keep_staged() { removal_->release(); }

private:
    enum class Part { Ignored, File, Device };

    void stage() {
        std::error_code ec;
        const fs::path folder = core::diagnostics_staging_folder(ec);
        if (ec) {
            stage_failed_ = true;
            return;
        }
        fs::path path = folder / (security::random_hex_token(32) + ".webm");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            stage_failed_ = true;
            return;
        }
        fd_ = core::UniqueFd(fd);
        removal_.emplace(std::move(path));
    }

    Part current_ = Part::Ignored;
    bool file_seen_ = false;
    bool device_seen_ = false;
    bool webm_ = false;
    bool stage_failed_ = false;
    std::uint64_t file_bytes_ = 0;
    std::string device_text_;
    core::UniqueFd fd_;
    // Deletes the staged clip on every way out but success.
    std::optional<ScopedFileRemoval> removal_;
};

Reply register_clip(ControlServer& server, const fs::path& clip, const std::string& device, ClipSink* staged) {
    core::ProjectState& project = server.project();
    const fs::path cleanup = staged != nullptr ? staged->staged_path() : fs::path();
    const core::DiagnosticCueResult result = project.add_av_sync_diagnostic_cue(clip, device, cleanup);
    if (result.cue_id.empty()) return json_err(400, result.error);
    const std::optional<core::CueMeta> cue = project.find_cue(result.cue_id);
    if (!cue) {
        project.remove_cue(result.cue_id);
        return json_err(500, "diagnostic cue registration failed");
    }
    Reply reply = json_ok(cue_to_json(*cue, server.engine()));
    if (staged != nullptr) staged->keep_staged();
    return reply;
}

Reply from_json(ControlServer& server, const json& body) {
    const auto file = body.is_object() ? body.find("file_path") : body.end();
    if (!body.is_object() || file == body.end() || !file->is_string() || file->get_ref<const std::string&>().empty())
        return json_err(400, "expected non-empty 'file_path'");
    std::string device(kDefaultDevice);
    if (const auto given = body.find("output_device_id"); given != body.end()) {
        if (!given->is_string() || given->get_ref<const std::string&>().empty())
            return json_err(400, "output_device_id must be a non-empty string");
        device = given->get<std::string>();
    }
    if (auto refused = path_text_refusal("file_path", file->get_ref<const std::string&>()))
        return json_err(400, *refused);
    const fs::path clip = util::utf8_to_path(file->get<std::string>());
    // The client's own file: used in place and never deleted.
    if (!audio::is_local_media_file(clip)) return json_err(400, "file could not be decoded");
    return register_clip(server, clip, device, nullptr);
}

Reply from_multipart(ControlServer& server, const Request& request) {
    ClipSink sink;
    try {
        const std::string boundary = multipart_boundary(request.header("Content-Type"));
        // Without a boundary the body holds no parts.
        if (!boundary.empty()) {
            MultipartParser parser(boundary, sink);
            read_request_body(request, [&parser](std::string_view bytes) { parser.feed(bytes); });
            parser.finish();
        }
    } catch (const Refusal& refusal) {
        return json_err(refusal.status, refusal.text);
    }
    if (const auto refusal = sink.check()) return json_err(refusal->status, refusal->text);
    const std::string device = sink.device_seen() ? sink.device_text() : std::string(kDefaultDevice);
    return register_clip(server, sink.staged_path(), device, &sink);
}

Reply av_sync(ControlServer& server, const Request& request) {
    const std::uint64_t size = request.body_file ? request.body_file->length : request.body.size();
    if (size > server.config().max_body_bytes) return json_err(413, "payload too large");
    if (request.header("Content-Type").find("multipart/") != std::string_view::npos)
        return refusing_bad_input([&] { return from_multipart(server, request); });
    if (size > kJsonFormLimit) return json_err(413, "payload too large");
    return with_json_body(request, [&](const json& body) { return from_json(server, body); });
}

}  // namespace

void add_diagnostics_routes(Router& router, ControlServer& server) {
    router.add({"POST"}, "/api/diagnostics/av-sync",
               [&server](const Request& request) { return av_sync(server, request); },
               {.slow = true, .body_limit = server.config().max_body_bytes, .transfer_body = true, .spool_body = true});
}

}  // namespace tavrosen::net
