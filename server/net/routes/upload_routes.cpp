/*
 * Stores the parts of a multipart upload as files in the media folder, in two phases. The parser
 * drives StagingSink, which writes and syncs each part to a staged file. Once the whole form has
 * been read, handle_upload places the files one by one under their sanitized names and records
 * them in PlacedFiles. An error on the way deletes what was already placed; success releases the
 * list and returns its paths.
 */
#include "net/routes/upload_routes.h"

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/util.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "net/control_server.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/media_placement.h"
#include "net/routes/json_body.h"
#include "net/security.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "upload.bin";

// A part that could not be created, written or synced.
struct PartWriteFailure {};

// Stages each part in the media folder as it arrives; nothing is visible
// under a real name until every part is in.
class StagingSink : public MultipartParser::Sink {
public:
    explicit StagingSink(fs::path media_root) : media_root_(std::move(media_root)) {}

    // Adds one entry to names_ and one to staged_, so index i means the same part in both. If
    // create fails, names_ is one longer, but the exception ends the upload before the two are
    // paired.
    void begin_part(const HeaderList& headers) override {
        // Done at the first part only, so a form without parts creates no folder.
        if (staged_.empty()) fs::create_directories(media_root_);
        std::string requested = header_parameter(headers.get("Content-Disposition"), "filename").value_or("");
        // A plain form field without a filename is stored as a file as well, under the fallback
        // name.
        if (requested.empty()) requested = kFallbackName;
        names_.push_back(security::sanitize_upload_filename(replace_invalid_utf8(requested), kFallbackName));
        try {
            staged_.push_back(StagedFile::create(media_root_));
        } catch (const std::system_error&) {
            throw PartWriteFailure{};
        }
    }

    void part_data(std::string_view bytes) override {
        // The result tests true on failure, as does that of sync_and_close below.
        if (staged_.back().write(bytes)) throw PartWriteFailure{};
    }

    void end_part() override {
        if (staged_.back().sync_and_close()) throw PartWriteFailure{};
    }

    const fs::path& media_root() const { return media_root_; }
    std::vector<StagedFile>& staged() { return staged_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    fs::path media_root_;
    std::vector<StagedFile> staged_;
    std::vector<std::string> names_;
};

// Files this request already placed; removed again unless the request
// succeeds, so a failed upload leaves nothing the client cannot know of.
class PlacedFiles {
public:
    ~PlacedFiles() {
        for (const auto& path : paths_) {
            // The error_code overload keeps remove from throwing, which inside a destructor would
            // end the process.
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    void add(fs::path path) { paths_.push_back(std::move(path)); }
    // Leaves paths_ empty, so the destructor then finds nothing to remove.
    std::vector<fs::path> release() { return std::exchange(paths_, {}); }

private:
    std::vector<fs::path> paths_;
};

Reply handle_upload(ControlServer& server, const Request& request) {
    // A body spooled to disk has its length in body_file, one held in memory in body. A size of
    // exactly max_body_bytes still passes.
    const std::uint64_t size = request.body_file ? request.body_file->length : request.body.size();
    if (size > server.config().max_body_bytes) return json_err(413, "payload too large");
    const std::string boundary = multipart_boundary(request.header("Content-Type"));
    if (boundary.empty()) return json_err(400, "no multipart parts");

    StagingSink sink(server.project().media_root());
    // Declared outside the lambda, so it outlives the returns and exceptions within: if the third
    // of three files fails, the first two are removed as this function exits.
    PlacedFiles placed;
    // A malformed form is the client's (400 with the parser's text); a
    // folder that cannot be made, the server's.
    return refusing_bad_input([&]() -> Reply {
        try {
            MultipartParser parser(boundary, sink);
            read_request_body(request, [&parser](std::string_view bytes) { parser.feed(bytes); });
            // Must follow the last chunk and precede placing: a form refused here has put nothing
            // under a real name.
            parser.finish();
            if (parser.part_count() == 0) return json_err(400, "no multipart parts");

            for (std::size_t i = 0; i < sink.staged().size(); ++i) {
                std::error_code ec;
                fs::path target;
                {
                    // Held for one placement at a time, so other imports can get in between the
                    // files of a large upload.
                    auto lock = server.transfers().lock_media_imports();
                    target = sink.staged()[i].place(sink.media_root(), util::utf8_to_path(sink.names()[i]), ec);
                }
                if (ec || target.empty()) return json_err(500, "failed to write file");
                placed.add(std::move(target));
            }
        } catch (const PartWriteFailure&) {
            return json_err(500, "failed to write file");
        }
        nlohmann::json saved = nlohmann::json::array();
        // From here the files stay; the reply lists the paths that place returned, in the order of
        // the parts.
        for (const auto& path : placed.release()) saved.push_back(path.string());
        return json_ok({{"saved", std::move(saved)}});
    });
}

}  // namespace

void add_upload_routes(Router& router, ControlServer& server) {
    // The body limit is copied once at registration, while handle_upload reads the configuration
    // on each request.
    router.add({"POST"}, "/api/upload", [&server](const Request& request) { return handle_upload(server, request); },
               {.slow = true,
                .body_limit = server.config().max_body_bytes,
                .transfer_body = true,
                .spool_body = true,
                .pool = RoutePool::Transfer});
}

}  // namespace tavrosen::net
