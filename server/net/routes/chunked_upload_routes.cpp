/*
 * Receives a large upload in pieces over several requests, then publishes it as a media file or
 * imports it as a project archive. A start request validates the declaration, creates an empty
 * staged file and registers a session; chunks then extend that file strictly in order; finish
 * claims the session and publishes, and cancel drops it. Handlers share the session table and
 * touch it inside with_uploads callbacks, while deletions, syncs and imports run outside them. A
 * chunk comes either as a body in memory or through a sink that has already put it on disk when
 * the handler counts it.
 */
#include "net/routes/chunked_upload_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/util.h"
#include "core/document/project_file_kind.h"
#include "core/project_state.h"
#include "base/unique_fd.h"
#include "net/control_server.h"
#include "net/http/router.h"
#include "net/http/json_reply.h"
#include "net/json_numbers.h"
#include "net/media_placement.h"
#include "net/routes/archive_routes.h"
#include "net/routes/json_body.h"
#include "net/routes/route_limits.h"
#include "net/security.h"
#include "net/transfer_stores.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFallbackName = "upload.bin";
constexpr std::chrono::seconds kOrphanAge{3600};
// Ids handed out by start must have exactly this many hex digits, since chunk, finish and cancel
// requests answer 404 for any other form before looking at the table.
constexpr std::size_t kUploadIdLength = 64;

bool is_upload_id_form(const std::string& id) {
    if (id.size() != kUploadIdLength) return false;
    for (char c : id) {
        // The cast matters: isxdigit is undefined for negative values, which a plain char above
        // 0x7F can be.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Digits only (leading zeros allowed), within 64 bits.
std::optional<std::uint64_t> parse_offset(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An empty path is a no-op, so callers can pass expired_file without asking whether a session
// really expired. Errors are dropped because the reply is already decided by then.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
}

// Gives a refusal a body with more than an error text, as checked_chunk does to tell the client
// the expected offset.
Reply status_json(int status, const json& body) {
    Reply reply = json_ok(body);
    reply.status = status;
    return reply;
}

// The staged file, opened without following a link and only while it is
// still the file the start created (same device and inode): whatever else
// appears under its name is never written through or published.
core::UniqueFd open_staged(const ChunkedUploadSession& session, int flags, struct stat& st) {
    // O_NONBLOCK keeps a FIFO placed under the name from stalling the open, which would block with
    // the uploads lock held. The identity test is made on the open descriptor, so a later rename
    // cannot change what was checked.
    core::UniqueFd fd(::open(session.temp_path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != session.staged_device ||
        static_cast<std::uint64_t>(st.st_ino) != session.staged_inode) {
        return {};
    }
    return fd;
}

// The staged file open for a chunk at `offset`, with whatever an earlier
// failed write left past it cut away; the refusal when it cannot be.
std::variant<core::UniqueFd, Reply> staged_for_chunk(const ChunkedUploadSession& session, std::uint64_t offset) {
    struct stat st {};
    core::UniqueFd fd = open_staged(session, O_WRONLY, st);
    if (!fd) return json_err(500, "failed to open staged upload");
    // A file shorter than the offset has lost counted bytes. Writing anyway would leave a hole
    // that reads as zeros, so the chunk is refused.
    if (static_cast<std::uint64_t>(st.st_size) < offset) {
        return json_err(500, "failed to write upload chunk");
    }
    // With 4194304 bytes counted and a file of 5000000, the 805696 bytes past the offset are cut
    // before the new chunk goes in.
    if (static_cast<std::uint64_t>(st.st_size) > offset && ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
        return json_err(500, "failed to write upload chunk");
    }
    return fd;
}

// Writes the chunk at `offset`, first cutting away whatever an earlier
// failed write left past it, and cuts it away again when this write fails:
// the staged file always holds exactly the bytes received.
// The refusal when it fails; nothing when every byte is written.
std::optional<Reply> write_chunk(const ChunkedUploadSession& session, std::uint64_t offset, std::string_view chunk) {
    auto opened = staged_for_chunk(session, offset);
    if (auto* refusal = std::get_if<Reply>(&opened)) return std::move(*refusal);
    core::UniqueFd fd = std::move(std::get<core::UniqueFd>(opened));
    std::size_t done = 0;
    while (done < chunk.size()) {
        // pwrite may take only part of the data. If it takes 1000000 bytes of a 4194304-byte chunk
        // at offset 4194304, the next turn writes the remaining 3194304 at 5194304.
        const ssize_t n = ::pwrite(fd.get(), chunk.data() + done, chunk.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, since going on without progress would loop forever.
        if (n <= 0) {
            (void)::ftruncate(fd.get(), static_cast<off_t>(offset));
            return json_err(500, "failed to write upload chunk");
        }
        done += static_cast<std::size_t>(n);
    }
    // Reported while the descriptor is still open, and only for a chunk written in full.
    if (session.write_back) session.write_back->wrote(fd.get(), offset, chunk.size());
    // A failed close refuses the chunk before it is counted. The bytes may stay in the file, but a
    // retry at the same offset cuts them away first.
    if (fd.close()) return json_err(500, "failed to write upload chunk");
    return std::nullopt;
}

// The session of the id, or its refusal: 404 when there is none, and when
// it has expired (then it is removed, and its staged file is left in
// `expired_file` for the caller to delete outside the lock).
std::variant<ChunkedUploadSession*, Reply> live_session(ChunkedUploadTable& table, const std::string& id,
                                                         TransferStores::Clock::time_point now, fs::path& expired_file) {
    // The returned pointer leads into the table, so it may be used only inside the with_uploads
    // callback that supplied the table.
    const auto it = table.find(id);
    if (it == table.end()) return json_err(404, "upload not found");
    // A session is expired at the exact moment of expires_at, not just after it.
    if (now >= it->second.expires_at) {
        expired_file = it->second.temp_path;
        table.erase(it);
        return json_err(404, "upload expired");
    }
    return &it->second;
}

// Two flags on a session keep requests apart. open_chunk sets writing, and count_written_chunk or
// take_back_chunk clears it; finish sets finalizing, and release clears it unless the session has
// been erased. A new path that sets either flag must also clear it on every way out, or the upload
// stays blocked until it expires.
class ChunkedUploads {
public:
    explicit ChunkedUploads(ControlServer& server) : server_(server), transfers_(server.transfers()) {}

    // Request fields are checked before anything is created on disk. The staged file comes before
    // the table entry, so an id in the table has had its file from the start.
    Reply start(const json& body) {
        transfers_.purge_chunked_uploads(false);
        if (!body.is_object() || !body.contains("filename") || !body["filename"].is_string()) {
            return json_err(400, "missing filename");
        }
        // Accepts JSON integers of zero or more; -1, 5.0 and "5" are all refused as a missing
        // size.
        if (!body.contains("size") || !body["size"].is_number_unsigned()) return json_err(400, "missing size");
        const std::uint64_t size = to_uint64(body["size"], "size");
        // An absent or empty purpose means media. A purpose that is not a string makes value()
        // throw the JSON library's type error.
        std::string purpose = body.value("purpose", std::string("media"));
        if (purpose.empty()) purpose = "media";
        if (purpose != "media" && purpose != "project_import") return json_err(400, "invalid purpose");
        const std::string filename = security::sanitize_upload_filename(body["filename"].get<std::string>(), kFallbackName);

        ChunkedUploadSession session;
        session.filename = filename;
        session.declared_size = size;
        if (purpose == "project_import") {
            if (!core::project_file::archive_kind(util::utf8_to_path(filename))) {
                return json_err(400, "project import filename must use .vexorpack or .tva");
            }
            if (!body.contains("extract_path") || !body["extract_path"].is_string()) {
                return json_err(400, "missing extract_path");
            }
            const std::string extract = body["extract_path"].get<std::string>();
            if (extract.empty()) return json_err(400, "extract_path must not be empty");
            if (auto refused = path_text_refusal("extract_path", extract)) return json_err(400, *refused);
            // The archive limit applies to imports alone; a media upload is bounded only by the
            // free space.
            if (size > kMaxImportArchiveBytes) return json_err(413, "archive exceeds compressed-size limit");
            std::error_code ec;
            session.staging_dir = import_staging_folder(ec);
            if (ec) return json_err(500, "failed to create upload staging");
            session.extract_path = util::utf8_to_path(extract);
            session.project_import = true;
        } else {
            // Media is staged in the media root itself, so finish_media can publish by a rename
            // within one folder, without copying the data.
            session.staging_dir = server_.project().media_root();
            if (session.staging_dir.empty()) return json_err(500, "media root not configured");
        }
        std::error_code ec;
        fs::create_directories(session.staging_dir, ec);
        if (ec) return json_err(500, "failed to create upload staging");
        // Runs before this upload's own file exists. A start running in parallel may have a file
        // but no table entry yet; its recent change time keeps that file from being swept.
        purge_orphan_chunked_upload_files(transfers_, session.staging_dir);
        // Nothing is reserved here, so other writers can still use up the room. checked_chunk
        // therefore asks again before each chunk, with the bytes still to come.
        if (!chunked_upload_has_space(session.staging_dir, size)) return json_err(507, "insufficient space for upload");

        const std::string id = security::random_hex_token(32);
        session.temp_path = session.staging_dir / staged_upload_name(id);
        {
            // O_EXCL makes the open fail if the name already exists, even as a dangling link, so
            // the session starts with a file created by this call.
            core::UniqueFd fd(
                ::open(session.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0) {
                // If the open failed, whatever has that name was not created here, and the empty
                // path leaves it alone. After a failed fstat the file is this call's own and is
                // removed.
                remove_quietly(fd ? session.temp_path : fs::path());
                return json_err(500, "failed to stage upload");
            }
            // Device and inode together are the file's identity; open_staged and is_staged_file
            // compare against them whenever the name is used again.
            session.staged_device = static_cast<std::uint64_t>(st.st_dev);
            session.staged_inode = static_cast<std::uint64_t>(st.st_ino);
            if (fd.close()) {
                remove_quietly(session.temp_path);
                return json_err(500, "failed to stage upload");
            }
        }
        session.expires_at = transfers_.now() + kUploadSessionLifetime;
        session.write_back = transfers_.new_write_back();
        // Registered last, when the session is complete, because other requests can reach it from
        // here on. It is moved from and must not be read afterwards.
        transfers_.with_uploads([&](ChunkedUploadTable& table) { table[id] = std::move(session); });
        return json_ok({{"upload_id", id}, {"chunk_size", kUploadChunkSize}});
    }

    // How long a chunk waits for one of the same upload that is still being
    // written (a client that resends a chunk it gave up on).
    static constexpr std::chrono::seconds kChunkWriterWait{5};

    // Waits until the upload has no chunk in flight or is gone from the table, then runs f on the
    // table. The wait is bounded, so f must not assume the session is idle: checked_chunk tests
    // writing again and answers 409.
    template <typename F>
    decltype(auto) with_chunk_session(const std::string& id, F&& f) {
        return transfers_.with_uploads_when(
            [&id](const ChunkedUploadTable& table) {
                const auto it = table.find(id);
                return it == table.end() || !it->second.writing;
            },
            kChunkWriterWait, std::forward<F>(f));
    }

    Reply put_chunk(const Request& request) {
        const std::string& id = request.string_param(0);
        if (!is_upload_id_form(id)) return json_err(404, "upload not found");
        if (request.body.size() > kUploadChunkSize) return json_err(413, "chunk too large");
        const auto offset = parse_offset(request.query_param("offset"));
        if (!offset) return json_err(400, "missing or invalid offset");
        // With a body file the bytes are already in the staged file through the sink of
        // open_chunk, so they are only counted here.
        if (request.body_file) return count_written_chunk(id, *offset, *request.body_file);

        fs::path expired_file;
        // Check, write and count happen in one callback, so no other request sees the session
        // between them and this path needs no writing flag. The price is that the table stays held
        // during the disk write.
        Reply reply = with_chunk_session(id, [&](ChunkedUploadTable& table) -> Reply {
            auto checked = checked_chunk(table, id, *offset, request.body.size(), expired_file);
            if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
            ChunkedUploadSession& session = *std::get<ChunkedUploadSession*>(checked);
            if (auto failed = write_chunk(session, *offset, request.body)) return std::move(*failed);
            return count_chunk(session, request.body.size());
        });
        // Deleted after the callback returns, so the file system work does not hold up other
        // uploads.
        remove_quietly(expired_file);
        return reply;
    }

    // A chunk's body goes to its place in the staged file while it arrives
    // (the layer writes it): the checks run on the head, and the session
    // takes no other chunk until this one is counted or taken back.
    std::variant<BodySink, Reply> open_chunk(const Request& request) {
        const std::string& id = request.string_param(0);
        if (!is_upload_id_form(id)) return json_err(404, "upload not found");
        // The length follows the same digits-only rule as an offset, so an empty value, "+5" or
        // "5, 5" is refused.
        const auto length = parse_offset(std::string(request.header("Content-Length")));
        if (!length) return json_err(400, "missing or invalid Content-Length");
        if (*length > kUploadChunkSize) return json_err(413, "chunk too large");
        const auto offset = parse_offset(request.query_param("offset"));
        if (!offset) return json_err(400, "missing or invalid offset");

        fs::path expired_file;
        auto opened = with_chunk_session(id, [&](ChunkedUploadTable& table) -> std::variant<BodySink, Reply> {
            auto checked = checked_chunk(table, id, *offset, *length, expired_file);
            if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
            ChunkedUploadSession& session = *std::get<ChunkedUploadSession*>(checked);
            auto staged = staged_for_chunk(session, *offset);
            if (auto* refusal = std::get_if<Reply>(&staged)) return std::move(*refusal);
            // Set only once the checks have passed and the file is open, so a refused chunk does
            // not block the next one.
            session.writing = true;
            auto fd = std::make_shared<const core::UniqueFd>(std::move(std::get<core::UniqueFd>(staged)));
            // The span starts with length 0 at the chunk's offset. The failure callback holds its
            // own copies of the id and offset and does not depend on the request; the offset is
            // where the file must be cut back to.
            return BodySink{FileSpan{std::move(fd), *offset, 0},
                            [this, id, at = *offset](std::error_code) { return take_back_chunk(id, at); }};
        });
        remove_quietly(expired_file);
        return opened;
    }

    // Claims the session under the lock and does the slow work on a copy outside it, so other
    // uploads go on during a sync or an import.
    Reply finish(const Request& request) {
        transfers_.purge_chunked_uploads(false);
        const std::string& id = request.string_param(0);
        if (!is_upload_id_form(id)) return json_err(404, "upload not found");

        fs::path expired_file;
        ChunkedUploadSession claimed;
        std::optional<Reply> refusal = transfers_.with_uploads([&](ChunkedUploadTable& table) -> std::optional<Reply> {
            const auto now = transfers_.now();
            auto found = live_session(table, id, now, expired_file);
            if (auto* refusal = std::get_if<Reply>(&found)) return std::move(*refusal);
            ChunkedUploadSession& session = *std::get<ChunkedUploadSession*>(found);
            if (session.received != session.declared_size) return json_err(409, "upload is incomplete");
            if (session.finalizing) return json_err(409, "upload is being finalized");
            // From here a second finish, a cancel or another chunk gets 409 until release clears
            // the flag or the session is erased.
            session.finalizing = true;
            // Renewed so that an upload finished just before its deadline does not expire while it
            // is being published.
            session.expires_at = now + kUploadSessionLifetime;
            claimed = session;
            return std::nullopt;
        });
        remove_quietly(expired_file);
        if (refusal) return std::move(*refusal);

        // Whatever fails on the way hands the upload back (the server's
        // fault, answered 500 by the layer).
        try {
            return claimed.project_import ? finish_import(id, claimed) : finish_media(id, claimed);
        } catch (...) {
            // Without this an exception would leave finalizing set, and both a retry and a cancel
            // would be refused.
            release(id);
            throw;
        }
    }

    // Refuses only an upload being finalized. One with a chunk in flight can be cancelled: the
    // open descriptor stays valid after the file is deleted, and the chunk is answered 404 when it
    // comes to be counted.
    Reply cancel(const Request& request) {
        transfers_.purge_chunked_uploads(false);
        const std::string& id = request.string_param(0);
        if (!is_upload_id_form(id)) return json_err(404, "upload not found");
        fs::path staged;
        std::optional<Reply> refusal = transfers_.with_uploads([&](ChunkedUploadTable& table) -> std::optional<Reply> {
            const auto it = table.find(id);
            if (it == table.end()) return json_err(404, "upload not found");
            if (it->second.finalizing) return json_err(409, "upload is being finalized");
            staged = it->second.temp_path;
            table.erase(it);
            return std::nullopt;
        });
        if (refusal) return std::move(*refusal);
        remove_quietly(staged);
        return json_ok({{"ok", true}});
    }

private:
    Reply finish_media(const std::string& id, const ChunkedUploadSession& session) {
        // Synced before the rename publishes it: after a power cut the
        // media file is whole or absent, never a name over missing bytes.
        // Most of it went to the disk while the chunks arrived.
        if (!sync_staged(session)) {
            release(id);
            return json_err(500, "failed to finalize upload");
        }
        fs::path target;
        {
            // Held across the placing, the identity check and the erase, so other imports that
            // take this lock cannot interleave. The uploads lock is taken inside it; code taking
            // the two in the opposite order could deadlock.
            auto media_lock = transfers_.lock_media_imports();
            std::error_code ec;
            target = place_new_media_file(session.temp_path, session.staging_dir,
                                          util::utf8_to_path(session.filename), ec);
            // Swapped between the check and the rename: what was published
            // is not the upload, and goes again.
            if (!target.empty() && !is_staged_file(session, target)) {
                remove_quietly(target);
                target.clear();
            }
            if (target.empty()) {
                media_lock.unlock();
                release(id);
                return json_err(500, "failed to finalize upload");
            }
            // The rename has already moved the staged file away, so only the table entry is left
            // to drop.
            transfers_.with_uploads([&](ChunkedUploadTable& table) { table.erase(id); });
        }
        return json_ok({{"saved", json::array({target.string()})}});
    }

    // The session a chunk of `length` bytes at `offset` may go to, or its
    // refusal (uploads lock held).
    std::variant<ChunkedUploadSession*, Reply> checked_chunk(ChunkedUploadTable& table, const std::string& id,
                                                             std::uint64_t offset, std::uint64_t length,
                                                             fs::path& expired_file) {
        const auto now = transfers_.now();
        auto found = live_session(table, id, now, expired_file);
        if (auto* refusal = std::get_if<Reply>(&found)) return std::move(*refusal);
        ChunkedUploadSession& session = *std::get<ChunkedUploadSession*>(found);
        // A client that lost the reply to its first 4194304-byte chunk and resends it at offset 0
        // gets 409 with expected_offset 4194304 and can go on from there. A chunk still being
        // written gets the same answer, with the offset counted so far.
        if (offset != session.received || session.writing) {
            return status_json(409, {{"error", "offset mismatch"}, {"expected_offset", session.received}});
        }
        if (session.finalizing) return json_err(409, "upload is being finalized");
        // Cannot wrap, because the offset equals received, which this check keeps within the
        // declared size. With 10000000 declared and 8388608 received the rest is 1611392, so a
        // chunk of 4194304 is refused.
        const std::uint64_t rest = session.declared_size - offset;
        if (length > rest) return json_err(409, "chunk exceeds declared upload size");
        if (!chunked_upload_has_space(session.staging_dir, rest)) {
            return json_err(507, "insufficient space for upload");
        }
        return &session;
    }

    // Call only once the bytes are in the staged file, with the uploads lock held. Each counted
    // chunk restarts the session's lifetime, so a slow upload lives as long as it progresses.
    Reply count_chunk(ChunkedUploadSession& session, std::uint64_t length) {
        session.received += length;
        session.expires_at = transfers_.now() + kUploadSessionLifetime;
        return json_ok({{"received", session.received}, {"complete", session.received == session.declared_size}});
    }

    // The chunk the layer wrote as it arrived (open_chunk) is all in. An
    // upload cancelled or expired meanwhile took its staged file with it.
    Reply count_written_chunk(const std::string& id, std::uint64_t offset, const FileSpan& chunk) {
        fs::path expired_file;
        Reply reply = transfers_.with_uploads([&](ChunkedUploadTable& table) -> Reply {
            auto found = live_session(table, id, transfers_.now(), expired_file);
            if (auto* refusal = std::get_if<Reply>(&found)) return std::move(*refusal);
            ChunkedUploadSession& session = *std::get<ChunkedUploadSession*>(found);
            // The offset is not checked again: open_chunk checked it, and this flag has kept other
            // chunks out since.
            session.writing = false;
            if (session.write_back) session.write_back->wrote(chunk.fd->get(), offset, chunk.length);
            return count_chunk(session, chunk.length);
        });
        // Wakes chunks waiting in with_chunk_session, which would otherwise sit out their full
        // wait. Called after the callback, when the new state is already in the table.
        transfers_.uploads_changed();
        remove_quietly(expired_file);
        return reply;
    }

    // A chunk that did not all arrive or could not be written: the staged
    // file goes back to the bytes received before it.
    Reply take_back_chunk(const std::string& id, std::uint64_t offset) {
        transfers_.with_uploads([&](ChunkedUploadTable& table) {
            const auto it = table.find(id);
            if (it == table.end()) return;
            struct stat st {};
            // Cuts only the session's own file. If the open or the cut fails, staged_for_chunk
            // cuts the excess before the next chunk.
            if (core::UniqueFd fd = open_staged(it->second, O_WRONLY, st)) {
                (void)::ftruncate(fd.get(), static_cast<off_t>(offset));
            }
            it->second.writing = false;
        });
        transfers_.uploads_changed();
        return json_err(500, "failed to write upload chunk");
    }

    // The staged file is on the disk. A sync that failed, in the background
    // or here, fails every later finish too: the kernel may have dropped
    // the pages it could not write, and a second sync would not say so.
    static bool sync_staged(const ChunkedUploadSession& session) {
        if (session.write_back && session.write_back->settle()) return false;
        struct stat st {};
        core::UniqueFd staged = open_staged(session, O_RDONLY, st);
        if (!staged) return false;
        if (const std::error_code ec = core::sync_and_close(staged)) {
            // The session here is the copy made by finish, but write_back points to the same
            // object as the table's entry, so a later finish sees the error through settle().
            if (session.write_back) session.write_back->fail(ec);
            return false;
        }
        return true;
    }

    // The file under the name, not following a link, is the staged one.
    static bool is_staged_file(const ChunkedUploadSession& session, const fs::path& path) {
        struct stat st {};
        // lstat describes a link itself, so a link to the staged file fails the regular-file test.
        // Inode numbers are unique only within one device, hence both comparisons.
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_dev) == session.staged_device &&
               static_cast<std::uint64_t>(st.st_ino) == session.staged_inode;
    }

    Reply finish_import(const std::string& id, const ChunkedUploadSession& session) {
        // The import opens the archive by its path, so the identity is checked just before.
        // Nothing is synced, as the archive is deleted once it has been extracted.
        if (!is_staged_file(session, session.temp_path)) {
            release(id);
            return json_err(500, "failed to finalize upload");
        }
        project_archive::ImportResult result;
        {
            auto media_lock = transfers_.lock_media_imports();
            result = import_uploaded_archive(server_, session.temp_path, session.filename, session.extract_path);
        }
        if (!result.ok()) {
            // The staged archive is kept after a failed import, so finish can be repeated without
            // sending the data again.
            release(id);
            return archive_refusal(result);
        }
        transfers_.with_uploads([&](ChunkedUploadTable& table) { table.erase(id); });
        remove_quietly(session.temp_path);
        return json_ok({{"extractPath", session.extract_path.string()},
                        {"projectFiles", json::array({result.project_path.filename().string()})}});
    }

    // A failed finish hands the upload back: it can be finished again or cancelled.
    void release(const std::string& id) {
        transfers_.with_uploads([&](ChunkedUploadTable& table) {
            // The session can be missing by now, for instance when it expired during a long
            // finish.
            if (auto it = table.find(id); it != table.end()) it->second.finalizing = false;
        });
    }

    ControlServer& server_;
    TransferStores& transfers_;
};

}  // namespace

void purge_orphan_chunked_upload_files(TransferStores& transfers, const fs::path& folder) {
    // The ids are copied out first, so the folder is read without holding the uploads lock.
    std::unordered_set<std::string> live;
    transfers.with_uploads([&](ChunkedUploadTable& table) {
        for (const auto& [id, session] : table) live.insert(id);
    });
    const auto cutoff = fs::file_time_type::clock::now() - kOrphanAge;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string id = staged_upload_id(it->path().filename().string());
        // An empty id marks a name that is not a staged upload. In the media root this is what
        // keeps ordinary media files from being deleted.
        if (id.empty() || live.count(id) != 0) continue;
        const auto modified = fs::last_write_time(it->path(), ec);
        // An error, such as a file that vanished meanwhile, ends this sweep; what remains is left
        // for a later start.
        if (ec) return;
        if (modified > cutoff) continue;
        fs::remove(it->path(), ec);
        if (ec) return;
    }
}

bool chunked_upload_has_space(const fs::path& folder, std::uint64_t bytes) {
    if (bytes == 0) return true;
    std::error_code ec;
    const fs::space_info space = fs::space(folder, ec);
    // The error test is essential: on failure the library sets available to the largest value,
    // which would pass as plenty of room.
    return !ec && space.available >= bytes;
}

fs::path import_staging_folder(std::error_code& ec) {
    return util::private_temp_folder("tavrosen-imports", ec);
}

project_archive::ImportResult import_uploaded_archive(ControlServer&, const fs::path& archive,
                                                      const std::string& filename, const fs::path& extract_path) {
    return project_archive::import_project(archive, util::utf8_to_path(filename), extract_path);
}

void add_chunked_upload_routes(Router& router, ControlServer& server) {
    // The handlers share one object and keep it alive through their copies of the pointer. It
    // holds only references to the server, which must outlive the router.
    auto uploads = std::make_shared<ChunkedUploads>(server);
    router.add({"POST"}, "/api/upload/start",
               [uploads](const Request& request) {
                   return with_json_body(request, [&](const json& body) { return uploads->start(body); });
               },
               {.slow = true, .body_limit = kJsonBodyLimit, .pool = RoutePool::Transfer});
    // The sink runs on the request head and opens the staged file; the handler runs after the body
    // has arrived and counts it.
    router.add({"PUT"}, "/api/upload/<string>", [uploads](const Request& request) { return uploads->put_chunk(request); },
               {.slow = true,
                .body_limit = kUploadChunkSize,
                .transfer_body = true,
                .pool = RoutePool::Transfer,
                .body_sink = [uploads](const Request& request) { return uploads->open_chunk(request); }});
    router.add({"POST"}, "/api/upload/<string>/finish",
               [uploads](const Request& request) { return uploads->finish(request); },
               {.slow = true, .body_limit = kJsonBodyLimit, .pool = RoutePool::Transfer});
    router.add({"DELETE"}, "/api/upload/<string>", [uploads](const Request& request) { return uploads->cancel(request); },
               {.slow = true, .body_limit = kJsonBodyLimit, .pool = RoutePool::Transfer});
}

}  // namespace tavrosen::net
