/*
 * Serves waveform and metadata requests over HTTP. The generate route only hands a job to the
 * waveform queue and answers at once, while the read routes analyse the file on the handler's
 * thread and return the result. Both waveform reads end in analyse_reply and run inside
 * guarded_analysis, which turns a bad query into a 400. Each route checks that the path names a
 * regular file before any decoder sees it.
 */
#include "net/routes/analysis_routes.h"

#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "core/project_state.h"
#include "meta/metadata_reader.h"
#include "meta/waveform.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/waveform_queue.h"

namespace tavrosen::net {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kDefaultBuckets = 1000;
// 32 MiB, or 33554432 bytes.
constexpr std::uint64_t kGenerateBodyLimit = 32ull << 20;

// Analyses decode on the calling thread for seconds, and a client-named
// path may sit on a slow mount: none of these may hold a network thread.
// They have a pool of their own, so that an edit never waits for them.
const RouteOptions kAnalysisRead{.slow = true, .body_limit = kBodylessRouteLimit, .pool = RoutePool::Analysis};
const RouteOptions kGenerateRoute{
    .slow = true, .body_limit = kGenerateBodyLimit, .pool = RoutePool::Analysis};

// Nothing is handed to a decoder unless it names an existing regular file
// (links followed): a folder, a device or a FIFO is never opened.
bool is_existing_regular_file(const fs::path& path) {
    // The error code is ignored on purpose: a missing or unreadable path gives a status that is
    // not a regular file, so the answer is false without an exception.
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::status(path, ec));
}

// The media file of a cue of the server cue model.
std::optional<fs::path> cue_media_file(ControlServer& server, const std::string& cue_id) {
    // Nullopt means the cue is unknown. A cue without a file gives an empty path instead, which
    // analyse_reply answers as a failed decode.
    const std::optional<core::CueMeta> cue = server.project().find_cue(audio::CueId(cue_id));
    if (!cue) return std::nullopt;
    return cue->file_path;
}

json metadata_json(const meta::AudioFileMetadata& m) {
    return {{"album", m.album},
            {"artist", m.artist},
            {"bitrate_kbps", m.bitrate_kbps},
            {"channels", m.channels},
            {"duration_ms", m.duration_ms},
            {"genre", m.genre},
            {"has_video", m.has_video},
            {"sample_rate", m.sample_rate},
            {"title", m.title},
            {"track_number", m.track_number},
            {"valid", m.valid},
            {"year", m.year}};
}

// Buckets, window and analysis of one file; "cue_id" is added when given.
Reply analyse_reply(const Request& request, const fs::path& media, const std::string* cue_id) {
    // The query is read before the file is touched, so a malformed window is a 400 even when the
    // file is gone. A missing bound stays nullopt and is passed on as such.
    const std::uint32_t buckets = query_bucket_count(request);
    const std::optional<std::int64_t> start_ms = query_milliseconds(request, "analysis_start_ms");
    const std::optional<std::int64_t> end_ms = query_milliseconds(request, "analysis_end_ms");
    if (!is_existing_regular_file(media)) return json_err(500, "waveform decode failed");
    const meta::Waveform waveform = meta::compute_waveform(media, buckets, start_ms, end_ms);
    if (!waveform.ok) return json_err(500, "waveform decode failed");
    json body = waveform_data_json(waveform);
    // Added after the shared body is built, so both waveform reads give the same members apart
    // from this one.
    if (cue_id) body["cue_id"] = *cue_id;
    return json_ok(body);
}

// A query the reads refuse (query_milliseconds) is answered 400; a failed
// analysis is the server's 500.
template <typename Body>
Reply guarded_analysis(Body&& body) {
    // Only std::invalid_argument becomes a 400, with its text sent to the client; any other
    // exception passes through to the caller.
    try {
        return body();
    } catch (const std::invalid_argument& e) {
        return json_err(400, e.what());
    }
}

}  // namespace

// Nullopt stands for a parameter that was not given, which is different from one given badly: that
// throws std::invalid_argument, so callers need guarded_analysis or a handler of their own.
std::optional<std::int64_t> query_milliseconds(const Request& request, const std::string& name) {
    const std::optional<std::string> text = request.query_param(name);
    if (!text) return std::nullopt;
    // from_chars takes a leading '-' but no '+', no spaces and no empty text.
    std::int64_t value = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // The end test refuses trailing text such as "12ab", and ec catches a number beyond 64 bits.
    // "-5" parses well and is refused by its sign.
    if (text->empty() || ec != std::errc() || end != last || value < 0)
        throw std::invalid_argument(name + " must be a non-negative integer");
    return value;
}

std::uint32_t query_bucket_count(const Request& request) {
    const std::optional<std::string> text = request.query_param("buckets");
    if (!text) return kDefaultBuckets;
    try {
        // More lenient than query_milliseconds: stoi skips leading spaces and stops at the first
        // non-digit, so "500abc" gives 500. "abc" or a number beyond int throws and gives the
        // default of 1000.
        return static_cast<std::uint32_t>(std::stoi(*text));
    } catch (const std::exception&) {
        return kDefaultBuckets;
    }
}

// The handlers that need the server capture it by reference, so it must outlive the routes
// registered here.
void add_analysis_routes(Router& router, ControlServer& server) {
    router.add(
        {"POST"}, "/api/waveform_generate",
        [&server](const Request& request) {
            return with_json_body(request, [&](const json& body) {
                const std::string path = body.value("path", std::string());
                const std::string item_uuid = body.value("item_uuid", std::string());
                const bool force = body.value("force", false);
                if (path.empty() || item_uuid.empty()) return json_err(400, "missing path or item_uuid");
                // The text is checked before it becomes a path or reaches the file system.
                if (auto refused = path_text_refusal("path", path)) return json_err(400, *refused);
                const fs::path media(path);
                if (!is_existing_regular_file(media)) return json_err(404, "not found");
                fs::path cache_dir;
                const fs::path project_file = server.project().project_file_path();
                // The cache lies beside the project file: "/p/show.vexor" gives "/p/waveforms".
                // With no project file the directory stays empty and the job is still submitted.
                if (!project_file.empty()) cache_dir = project_file.parent_path() / "waveforms";
                // The answer says only that the job was accepted, not that a waveform exists. A
                // job merged into another counts as accepted too.
                switch (server.waveforms().submit({media, item_uuid, std::move(cache_dir), force})) {
                case WaveformQueue::Submitted::Queued:
                case WaveformQueue::Submitted::Merged: return json_ok({{"ok", true}});
                case WaveformQueue::Submitted::Full: {
                    Reply busy = json_err(503, "waveform queue is full");
                    // A full queue is a passing state, so the client is told to try again after
                    // one second; the reply for a stopping server carries no such header.
                    busy.headers.set("Retry-After", "1");
                    return busy;
                }
                case WaveformQueue::Submitted::Stopped: break;
                }
                // Reached only when the queue has stopped, since the other cases return.
                return json_err(503, "server is stopping");
            }, {.library_error_status = 500});
        },
        kGenerateRoute);

    router.add(
        {"GET"}, "/api/metadata",
        [](const Request& request) {
            const std::optional<std::string> path = request.query_param("path");
            if (!path) return json_err(400, "missing ?path=");
            if (auto refused = path_text_refusal("path", *path)) return json_err(400, *refused);
            const fs::path media(*path);
            // A missing file is not an error here: the reply is a success with default metadata
            // and the title taken from the file name, so "/x/song.wav" gives "song".
            if (!is_existing_regular_file(media)) {
                meta::AudioFileMetadata unreadable;
                unreadable.title = media.stem().string();
                return json_ok(metadata_json(unreadable));
            }
            return json_ok(metadata_json(meta::read_metadata(media)));
        },
        kAnalysisRead);

    router.add(
        {"GET"}, "/api/waveform/<string>",
        [&server](const Request& request) {
            return guarded_analysis([&] {
                const std::string& cue_id = request.string_param(0);
                // Looked up first: an unknown cue is 404 whatever the query says.
                const std::optional<fs::path> media = cue_media_file(server, cue_id);
                if (!media) return json_err(404, "no such cue");
                return analyse_reply(request, *media, &cue_id);
            });
        },
        kAnalysisRead);

    router.add(
        {"GET"}, "/api/waveform_path",
        [](const Request& request) {
            return guarded_analysis([&] {
                const std::optional<std::string> path = request.query_param("path");
                if (!path) return json_err(400, "missing path parameter");
                if (auto refused = path_text_refusal("path", *path)) return json_err(400, *refused);
                // There is no cue behind a bare path, so the null pointer leaves "cue_id" out of
                // the reply.
                return analyse_reply(request, fs::path(*path), nullptr);
            });
        },
        kAnalysisRead);
}

}  // namespace tavrosen::net
