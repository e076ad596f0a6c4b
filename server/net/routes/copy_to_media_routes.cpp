/*
 * Copies a file from the server's disk into the media folder, or answers with a file already there
 * when the duplicate policy allows it. The request is validated first; then, under the
 * media-import lock, the source is compared with what the folder holds, and if nothing is reused
 * it is copied to a staged name, synced and renamed into place. File system errors are thrown and
 * become the route's 500.
 */
#include "net/routes/copy_to_media_routes.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/util.h"
#include "core/project_state.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/media_placement.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/security.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two buffers of this size sit on the stack in same_content, 131072 bytes together.
constexpr std::size_t kCompareBlock = 65536;

json outcome(const fs::path& path, bool duplicate, bool reused, bool skipped) {
    return {{"dest_path", path.string()}, {"duplicate", duplicate}, {"reused", reused}, {"skipped", skipped}};
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Compares identity, not content: links are followed, so a symbolic or hard link to the source
    // counts as the same file. An error counts as different.
    return fs::equivalent(a, b, ec) && !ec;
}

// "take.wav" for "take.wav", and the numbered forms "take (...).wav".
bool in_name_family(const fs::path& candidate, const fs::path& source) {
    if (candidate.extension() != source.extension()) return false;
    const std::string stem = candidate.stem().string();
    const std::string base = source.stem().string();
    if (stem == base) return true;
    const std::string prefix = base + " (";
    // For "take.wav", "take (2).wav" belongs to the family, while "take 2.wav" and "take (2.wav"
    // do not. What stands between the brackets is not checked.
    return stem.size() > prefix.size() && stem.starts_with(prefix) && stem.ends_with(')');
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    if (!left || !right) return false;
    std::array<char, kCompareBlock> x{};
    std::array<char, kCompareBlock> y{};
    for (;;) {
        left.read(x.data(), x.size());
        right.read(y.data(), y.size());
        const auto nx = left.gcount();
        const auto ny = right.gcount();
        // The counts are compared first, so bytes left in a buffer by an earlier block are not
        // looked at.
        if (nx != ny || !std::equal(x.begin(), x.begin() + nx, y.begin())) return false;
        // A file of exactly 65536 bytes fills the first read without reaching its end; the second
        // read gets 0 bytes and sets eof on both, which ends in a match.
        if (left.eof() || right.eof()) return left.eof() && right.eof();
        // A read error without eof would otherwise repeat forever with zero bytes.
        if (!left || !right) return false;
    }
}

// Tests run from cheap to costly: name, identity, size, then content. If the source's size cannot
// be read, only the identity test can still match.
std::optional<fs::path> find_identical(const fs::path& media, const fs::path& source) {
    std::error_code size_ec;
    const auto source_size = fs::file_size(source, size_ec);
    for (const auto& entry : fs::directory_iterator(media)) {
        if (!fs::is_regular_file(entry.status())) continue;
        if (!in_name_family(entry.path().filename(), source.filename())) continue;
        // "take (\xff).wav" is of the family, but no reply could name it.
        if (path_text_refusal("name", entry.path().filename().native())) continue;
        if (same_file(entry.path(), source)) return entry.path();
        std::error_code ec;
        const auto size = fs::file_size(entry.path(), ec);
        if (ec || size_ec || size != source_size) continue;
        if (same_content(entry.path(), source)) return entry.path();
    }
    return std::nullopt;
}

Reply copy_to_media(ControlServer& server, const json& body) {
    const std::string source_text = body.value("source_path", std::string());
    const std::string policy = body.value("duplicate_policy", std::string("keep"));
    if (source_text.empty()) return json_err(400, "missing source_path");
    if (auto refused = path_text_refusal("source_path", source_text)) return json_err(400, *refused);
    if (policy != "keep" && policy != "skip" && policy != "reuse") return json_err(400, "invalid duplicate_policy");
    const fs::path source = util::utf8_to_path(source_text);
    if (!fs::exists(fs::status(source))) return json_err(404, "source file not found");

    const fs::path media = server.project().media_root();
    if (media.empty()) return json_err(500, "media root not configured");
    fs::create_directories(media);

    // Held until the reply is built, so another import under this lock cannot add the same file
    // between the search and the placing.
    auto lock = server.transfers().lock_media_imports();
    const fs::path same_name = media / source.filename();
    std::error_code ec;
    // The source already lies in the media folder under its own name. Even "keep" makes no copy
    // then and reports the file as reused.
    if (fs::exists(fs::symlink_status(same_name, ec)) && same_file(same_name, source)) {
        return json_ok(outcome(same_name, true, policy != "skip", policy == "skip"));
    }
    // With "keep" an identical file elsewhere in the folder is not searched for, and a new copy is
    // made.
    if (policy != "keep") {
        if (auto found = find_identical(media, source)) {
            return json_ok(outcome(*found, true, policy == "reuse", policy == "skip"));
        }
    }
    // Copied under a staged name and synced first, so the media file is
    // never seen half-copied and a failed copy leaves nothing behind.
    ScopedFileRemoval staged(media / staged_upload_name(security::random_hex_token(32)));
    fs::copy_file(source, staged.path());
    if (const auto sync_ec = sync_file(staged.path())) throw fs::filesystem_error("sync", staged.path(), sync_ec);
    const fs::path target = place_new_media_file(staged.path(), media, source.filename(), ec);
    if (target.empty()) throw fs::filesystem_error("rename", staged.path(), ec);
    // The rename has used up the staged name, so the cleanup is called off; on each throw before
    // this it removes the partial copy.
    staged.release();
    return json_ok(outcome(target, false, false, false));
}

}  // namespace

void add_copy_to_media_routes(Router& router, ControlServer& server) {
    router.add({"POST"}, "/api/copy_to_media",
               // A failed copy throws the file system's error: the layer's 500.
               [&server](const Request& request) {
                   return with_json_body(
                       request, [&](const json& body) { return copy_to_media(server, body); },
                       {.library_error_status = 500});
               },
               {.slow = true, .body_limit = kJsonBodyLimit, .pool = RoutePool::Transfer});
}

}  // namespace tavrosen::net
