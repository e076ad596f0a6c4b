/*
 * Drives the chunked upload routes of a running server over HTTP and checks both the replies and
 * the files left on disk. An upload is started, takes its bytes as PUT chunks that must each begin
 * at the offset received so far, and ends by a finish that places the file in the media directory
 * or by a cancel. Until then the bytes sit in a staged file named after the upload id. Tests of
 * the fixture share one server and a clock they move by hand. Those that stop the server or cap
 * the file size build their own, the latter in a forked child.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <future>
#include <memory>

#include "net/media_placement.h"
#include "net/routes/chunked_upload_routes.h"
#include "support/common_child_process.h"
#include "support/common_wait.h"
#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::json_of;
using test::read_text_file;

// One server serves the whole suite, so a test must not stop it or leave its settings changed.
// What a test does leave, uploads and media files, is cleared in TearDown.
class ChunkedUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MediaServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    // The clock given to the server reads now_ again at each call, so a test that adds to now_
    // moves the server's time at once and needs no sleep. The lambda captures nothing because now_
    // is static.
    void SetUp() override {
        now_ = TransferStores::Clock::now();
        transfers().set_clock([] { return now_; });
    }
    // Uploads are purged before the media directory is emptied, because the staged files of those
    // uploads lie in that same directory. The clock the test installed is taken out first, so it
    // does not carry over to whatever uses the server next.
    void TearDown() override {
        transfers().set_clock({});
        transfers().purge_chunked_uploads(true);
        server_->clear_media();
    }

    static std::uint16_t port() { return server_->port(); }
    static const fs::path& media() { return server_->media(); }
    static TransferStores& transfers() { return server_->server().server->transfers(); }
    // Staged files lie directly in the media directory, not in a folder of their own. A listing of
    // the media names therefore also shows whether a staged file was left behind.
    static fs::path staged(const std::string& id) { return media() / staged_upload_name(id); }

    static std::unique_ptr<test::MediaServer> server_;
    // Time as the server sees it during a test. It stands still unless the test adds to it, which
    // makes limits checkable to the second.
    static TransferStores::Clock::time_point now_;
};

std::unique_ptr<test::MediaServer> ChunkedUploadTest::server_;
TransferStores::Clock::time_point ChunkedUploadTest::now_;

// A filename with a parent step is accepted at the start, and the staged file is still found under
// the name made from the id, not from that filename. The id is 64 lowercase hex digits, and the
// empty file exists before any chunk arrives.
TEST_F(ChunkedUploadTest, StartAnswersAnIdAndStagesAnEmptyFile) {
    const auto res = test::start_upload(port(), {{"filename", "../song.wav"}, {"size", 10}});
    ASSERT_EQ(res.status, 200) << res.body;
    const json body = json_of(res);
    EXPECT_EQ(body["chunk_size"], 4194304);
    const std::string id = body["upload_id"];
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(staged(id)));
    EXPECT_EQ(fs::file_size(staged(id)), 0u);
}

// Each row is sent as raw text, so malformed JSON and wrongly typed members reach the route as
// written. Errors are compared by their beginning, since a parser message goes on with details of
// the position.
TEST_F(ChunkedUploadTest, StartRefusals) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;  // a prefix of the error text
    };
    // Rows near a limit get past the earlier checks on purpose. The size 68719476737 is 64 GiB
    // plus one byte, and its uppercase extension is accepted, so the reply is about size and not
    // about the name. The last row's size is the largest unsigned 64-bit number: it is read as a
    // valid size and is refused only for lack of disk space, with 507 instead of 400.
    const Case cases[] = {
        {"not JSON", "{nope", 400, "[json.exception.parse_error.101]"},
        {"comments are not JSON", "/* c */ {\"filename\":\"a\",\"size\":1}", 400, "[json.exception.parse_error.101]"},
        {"an array", "[1]", 400, "missing filename"},
        {"no filename", R"({"size":1})", 400, "missing filename"},
        {"filename not a string", R"({"filename":1,"size":1})", 400, "missing filename"},
        {"no size", R"({"filename":"a.wav"})", 400, "missing size"},
        {"size as a string", R"({"filename":"a.wav","size":"10"})", 400, "missing size"},
        {"negative size", R"({"filename":"a.wav","size":-1})", 400, "missing size"},
        {"fractional size", R"({"filename":"a.wav","size":1.5})", 400, "missing size"},
        {"purpose in capitals", R"({"filename":"a.wav","size":1,"purpose":"Media"})", 400, "invalid purpose"},
        {"purpose not a string", R"({"filename":"a.wav","size":1,"purpose":5})", 400,
         "one of purpose, size must be a string"},
        {"import of a zip", R"({"filename":"a.zip","size":1,"purpose":"project_import","extract_path":"/x"})", 400,
         "project import filename must use .vexorpack or .tva"},
        {"import without extract_path", R"({"filename":"a.vexorpack","size":1,"purpose":"project_import"})", 400,
         "missing extract_path"},
        {"import with empty extract_path",
         R"({"filename":"a.tva","size":1,"purpose":"project_import","extract_path":""})", 400,
         "extract_path must not be empty"},
        {"import over 64 GiB",
         R"({"filename":"a.VEXORPACK","size":68719476737,"purpose":"project_import","extract_path":"/x"})", 413,
         "archive exceeds compressed-size limit"},
        {"more than the disk holds", R"({"filename":"a.wav","size":18446744073709551615})", 507,
         "insufficient space for upload"},
    };
    for (const Case& c : cases) {
        const auto res = test::http_request(port(), "POST", "/api/upload/start", test::auth_headers(), c.body);
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        EXPECT_TRUE(json_of(res).value("error", std::string()).starts_with(c.error)) << c.name << ": " << res.body;
    }
    // This must come before the accepted starts below, as each of those stages a file that would
    // show up in the listing.
    EXPECT_EQ(server_->media_names(), std::vector<std::string>{}) << "a refused start stages nothing";
    // An empty purpose is accepted like "media", and the import row shows the least an import has
    // to carry: a known extension and an extract_path that is not empty.
    for (const char* accepted : {R"({"filename":"a.wav","size":1,"purpose":""})",
                                 R"({"filename":"a.wav","size":1,"purpose":"media"})",
                                 R"({"filename":"a.vexorpack","size":1,"purpose":"project_import","extract_path":"/x"})"}) {
        EXPECT_EQ(test::http_request(port(), "POST", "/api/upload/start", test::auth_headers(), accepted).status, 200)
            << accepted;
    }
}

// One upload of 10 bytes walked through every state; each row is a request
// and its exact reply.
TEST_F(ChunkedUploadTest, StateMachine) {
    // All rows act on this one upload, so their order matters: a row relies on the bytes accepted
    // by the rows before it, and one added in the middle shifts the offsets expected afterwards.
    const std::string id = test::start_media_upload(port(), "song.wav", 10);
    struct Step {
        const char* name;
        const char* method;  // PUT chunk, FINISH, DELETE
        std::string offset;
        std::string bytes;
        int status;
        std::string reply;
    };
    // Refused rows leave the offset where it was. After "abcd" the upload stands at 4; "efghijk"
    // would bring it to 4 + 7 = 11, past the declared 10, and is refused whole, so "efghij" still
    // fits at 4 and gives 10. "%2B4" is an escaped "+4", as a bare plus in a query can be read as
    // a space. 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit
    // offset can hold. Once finished, the id is unknown to chunk, finish and cancel alike.
    const Step steps[] = {
        {"first chunk", "PUT", "0", "abcd", 200, R"({"complete":false,"received":4})"},
        {"resent first chunk", "PUT", "0", "abcd", 409, R"({"error":"offset mismatch","expected_offset":4})"},
        {"chunk from the future", "PUT", "8", "ij", 409, R"({"error":"offset mismatch","expected_offset":4})"},
        {"signed offset", "PUT", "%2B4", "efgh", 400, R"({"error":"missing or invalid offset"})"},
        {"offset with a space", "PUT", "%204", "efgh", 400, R"({"error":"missing or invalid offset"})"},
        {"empty offset", "PUT", "", "efgh", 400, R"({"error":"missing or invalid offset"})"},
        {"offset past 64 bits", "PUT", "18446744073709551616", "efgh", 400, R"({"error":"missing or invalid offset"})"},
        {"empty chunk renews", "PUT", "4", "", 200, R"({"complete":false,"received":4})"},
        {"finish too early", "FINISH", "", "", 409, R"({"error":"upload is incomplete"})"},
        {"past the declared size", "PUT", "4", "efghijk", 409, R"({"error":"chunk exceeds declared upload size"})"},
        {"last chunk, leading zeros", "PUT", "0004", "efghij", 200, R"({"complete":true,"received":10})"},
        {"one byte more", "PUT", "10", "z", 409, R"({"error":"chunk exceeds declared upload size"})"},
        {"finish", "FINISH", "", "", 200, json({{"saved", {(media() / "song.wav").string()}}}).dump()},
        {"finish again", "FINISH", "", "", 404, R"({"error":"upload not found"})"},
        {"chunk after the end", "PUT", "10", "", 404, R"({"error":"upload not found"})"},
        {"cancel after the end", "DELETE", "", "", 404, R"({"error":"upload not found"})"},
    };
    // A method that is neither PUT nor FINISH is sent as a cancel. Bodies are compared as exact
    // text, so the order of the keys and the spacing are part of what is checked.
    for (const Step& s : steps) {
        test::HttpResponse res;
        if (std::string_view(s.method) == "PUT") {
            res = test::put_chunk(port(), id, s.offset, s.bytes);
        } else if (std::string_view(s.method) == "FINISH") {
            res = test::finish_upload(port(), id);
        } else {
            res = test::cancel_upload(port(), id);
        }
        EXPECT_EQ(res.status, s.status) << s.name;
        EXPECT_EQ(res.body, s.reply) << s.name;
        EXPECT_EQ(res.header("Content-Type"), "application/json") << s.name;
    }
    // Only accepted chunks may show here: the resent "abcd", the early "ij" and the seven-byte
    // chunk must have left no trace in the file.
    EXPECT_EQ(read_text_file(media() / "song.wav"), "abcdefghij");
    EXPECT_EQ(server_->media_names(), std::vector<std::string>{"song.wav"}) << "no staged file is left";
    EXPECT_EQ(test::put_chunk(port(), id, "0", "").body, R"({"error":"upload not found"})") << "no offset query at all";
}

TEST_F(ChunkedUploadTest, ChunkSizeLimitAndIdForm) {
    // The declared size is one byte over the chunk limit of 4194304. The oversized chunk below
    // thus matches the declared size exactly, and its refusal can only come from the limit on a
    // single chunk.
    const std::string id = test::start_media_upload(port(), "big.wav", 4194305);
    EXPECT_EQ(test::put_chunk(port(), id, "0", std::string(4194305, 'x')).body, R"({"error":"chunk too large"})");
    const auto full = test::put_chunk(port(), id, "0", std::string(4194304, 'x'));
    EXPECT_EQ(full.body, R"({"complete":false,"received":4194304})");
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three near misses of a real id: the same digits in uppercase, one digit short, and 64
    // characters that are not hex. They get the same reply as an unknown id, so the form of an id
    // is not reported separately.
    for (const std::string& bad : {upper, id.substr(1), std::string(64, 'g')}) {
        EXPECT_EQ(test::put_chunk(port(), bad, "4194304", "x").body, R"({"error":"upload not found"})") << bad;
        EXPECT_EQ(test::finish_upload(port(), bad).body, R"({"error":"upload not found"})") << bad;
        EXPECT_EQ(test::cancel_upload(port(), bad).body, R"({"error":"upload not found"})") << bad;
    }
    // The real upload still takes its last byte at the old offset, which shows that the finishes
    // and cancels sent with altered ids did not reach it.
    EXPECT_EQ(test::put_chunk(port(), id, "4194304", "x").body, R"({"complete":true,"received":4194305})");
}

// Two chunks sent back to back on one connection: the bytes after the
// first body belong to the next request and must not be lost.
TEST_F(ChunkedUploadTest, PipelinedChunksOnOneConnection) {
    // Two bodies of 40000 bytes make up the declared 80000, so the second chunk is accepted only
    // if the first was counted in full and its end was found at the right byte.
    const std::string data(40000, 'p');
    const std::string id = test::start_media_upload(port(), "pipelined.wav", 2 * data.size());
    test::RawConnection conn(port());
    std::string both;
    for (const char* offset : {"0", "40000"}) {
        both += test::request_text("PUT", "/api/upload/" + id + "?offset=" + offset, test::auth_headers(), data, false);
    }
    // Both requests go out before a reply is read. The server may then receive the start of the
    // second request together with the end of the first body, and the replies must come back in
    // the order of the requests.
    conn.send(both);
    EXPECT_EQ(conn.read_response().body, R"({"complete":false,"received":40000})");
    EXPECT_EQ(conn.read_response().body, R"({"complete":true,"received":80000})");
    EXPECT_EQ(test::finish_upload(port(), id).status, 200);
    EXPECT_EQ(read_text_file(media() / "pipelined.wav"), data + data);
}

TEST_F(ChunkedUploadTest, EmptyAndRepeatedNames) {
    // An upload of size 0 is complete from the start, so it can be finished without a chunk and
    // still gives a file, an empty one.
    const std::string empty = test::start_media_upload(port(), "silence.wav", 0);
    EXPECT_EQ(test::finish_upload(port(), empty).status, 200);
    EXPECT_TRUE(fs::exists(media() / "silence.wav"));
    EXPECT_EQ(fs::file_size(media() / "silence.wav"), 0u);
    // A name that is taken is not overwritten. The second "take.wav" is saved as "take (2).wav",
    // and the client learns the name from the "saved" list of the finish reply.
    for (const char* expected : {"take.wav", "take (2).wav"}) {
        const std::string id = test::start_media_upload(port(), "take.wav", 1);
        ASSERT_EQ(test::put_chunk(port(), id, "0", "t").status, 200);
        EXPECT_EQ(json_of(test::finish_upload(port(), id))["saved"][0], (media() / expected).string());
    }
}

TEST_F(ChunkedUploadTest, CancelDeletesTheStagedFile) {
    const std::string id = test::start_media_upload(port(), "gone.wav", 5);
    ASSERT_EQ(test::put_chunk(port(), id, "0", "ab").status, 200);
    EXPECT_EQ(test::cancel_upload(port(), id).body, R"({"ok":true})");
    // The file must be gone when the cancel has been answered; nothing is left for a later purge.
    // The second cancel then finds no session.
    EXPECT_FALSE(fs::exists(staged(id)));
    EXPECT_EQ(test::cancel_upload(port(), id).body, R"({"error":"upload not found"})");
}

TEST_F(ChunkedUploadTest, AnUntouchedUploadExpiresAfterAnHour) {
    const std::string kept = test::start_media_upload(port(), "kept.wav", 4);
    const std::string lapsed = test::start_media_upload(port(), "lapsed.wav", 4);
    const std::string purged = test::start_media_upload(port(), "purged.wav", 4);
    // Counted from the starts, the hour ends at 3600 seconds. The chunk at 3599 renews "kept"
    // until 3599 + 3600 = 7199, while the other two uploads keep their first deadline.
    now_ += std::chrono::seconds(3599);
    EXPECT_EQ(test::put_chunk(port(), kept, "0", "ab").status, 200) << "a chunk renews the hour";
    now_ += std::chrono::seconds(1);
    // At exactly 3600 seconds the upload already counts as expired. The request that finds it so
    // is told "upload expired", and its staged file is removed with it.
    EXPECT_EQ(test::put_chunk(port(), lapsed, "0", "ab").body, R"({"error":"upload expired"})");
    EXPECT_FALSE(fs::exists(staged(lapsed)));
    // The next start purges what expired before anyone asks for it again.
    test::start_media_upload(port(), "other.wav", 1);
    EXPECT_FALSE(fs::exists(staged(purged)));
    // Unlike "lapsed", this upload was already dropped by the start above, so nothing remembers
    // that it expired and the reply is that of an unknown id.
    EXPECT_EQ(test::put_chunk(port(), purged, "0", "ab").body, R"({"error":"upload not found"})");
    // Time now stands at 3600 + 3598 = 7198 seconds, just short of the 7199 at which "kept" would
    // expire.
    now_ += std::chrono::seconds(3598);  // one second before the renewed hour ends
    EXPECT_EQ(test::put_chunk(port(), kept, "2", "cd").body, R"({"complete":true,"received":4})");
    EXPECT_EQ(test::finish_upload(port(), kept).status, 200);
}

// A start also sweeps the media directory for staged files that no session owns. Four files each
// differ in one respect, so each condition of the sweep is tested by itself: age, the form of the
// name, and an owning session.
TEST_F(ChunkedUploadTest, StartRemovesOnlyOldOrphansOfNoSession) {
    const std::string live = test::start_media_upload(port(), "live.wav", 1);
    fs::create_directories(media());
    // Two hours is well past the age at which an orphan is removed. The ages are set on the files
    // themselves, not through the clock of the fixture.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    const fs::path orphan = staged(std::string(64, 'a'));
    // The name is put together by hand with an uppercase id. Ids are given out in lowercase, so
    // this is not the name of a staged upload, and the sweep must leave it alone although it is
    // old enough.
    const fs::path upper = media() / (".vexor-upload-" + std::string(64, 'A') + ".part");
    const fs::path young = staged(std::string(64, 'b'));
    for (const fs::path& p : {orphan, upper, young}) test::write_text_file(p, "left by a crash");
    // The times are set after the files are written, since a write would bring the modification
    // time back to now. The live upload is aged as well, so only its session keeps it; "young" is
    // left out and is kept for its age.
    for (const fs::path& p : {orphan, upper, staged(live)}) fs::last_write_time(p, old);
    test::start_media_upload(port(), "next.wav", 1);
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(upper));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(staged(live)));
}

// The extension is all that a start can judge, so three bytes that are no archive get as far as
// the finish. The finish must then fail without creating the extract directory.
TEST_F(ChunkedUploadTest, AFailedProjectImportFinishHandsTheUploadBack) {
    const fs::path extract = server_->root() / "never-imported";
    const auto res = test::start_upload(port(), {{"filename", "show.vexorpack"},
                                                 {"size", 3},
                                                 {"purpose", "project_import"},
                                                 {"extract_path", extract.string()}});
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string id = json_of(res)["upload_id"];
    ASSERT_EQ(test::put_chunk(port(), id, "0", "zip").status, 200);
    const auto finish = test::finish_upload(port(), id);
    EXPECT_EQ(finish.status, 400);
    EXPECT_EQ(finish.body, R"({"error":"invalid archive"})");
    EXPECT_FALSE(fs::exists(extract));
    // While a finish holds an upload, a cancel is refused. An "ok" here therefore shows both that
    // the session still exists and that it is no longer marked as finalizing.
    EXPECT_EQ(test::cancel_upload(port(), id).body, R"({"ok":true})") << "the failed finish handed the upload back";
}

// A server of its own is needed here, as stopping the one shared by the suite would break the
// tests that run after this one.
TEST(ChunkedUploadStop, NoStagedFileOutlivesTheServer) {
    std::vector<fs::path> staged_files;
    fs::path media;
    test::TempDir keep_media;
    {
        test::MediaServer server;
        media = server.media();
        for (const char* name : {"a.wav", "b.wav"}) {
            const std::string id = test::start_media_upload(server.port(), name, 8);
            ASSERT_EQ(test::put_chunk(server.port(), id, "0", "1234").status, 200);
            staged_files.push_back(media / staged_upload_name(id));
        }
        // Checked before the stop, so that a wrong path could not pass as a file that was removed.
        for (const auto& p : staged_files) ASSERT_TRUE(fs::exists(p));
        server.server().server->stop();
        // Checked while the MediaServer object still lives. The removal is then the work of stop()
        // and not of the cleanup that runs when the object is destroyed.
        for (const auto& p : staged_files) EXPECT_FALSE(fs::exists(p)) << p;
    }
}

// A chunk sent again while the first copy of it still arrives waits for
// that copy: once it is in, the second is refused, as the offset moved.
TEST_F(ChunkedUploadTest, AChunkSentAgainWhileTheFirstStillArrivesWaitsForIt) {
    // Two of the layer's 1 MiB write pieces: the first is in the staged file
    // while the second still arrives.
    const std::string data(2u << 20, 'q');
    const std::string id = test::start_media_upload(port(), "twice.wav", data.size());
    const std::string target = "/api/upload/" + id + "?offset=0";
    test::RawConnection first(port());
    test::Headers headers = test::auth_headers();
    // The request text is built without a body here, so the length is added by hand. It announces
    // all 2 MiB, which keeps the server waiting after the part sent below.
    headers.push_back({"Content-Length", std::to_string(data.size())});
    // Three quarters are 1.5 MiB: one whole write piece, which reaches the staged file, and half
    // of the next, which keeps the chunk unfinished.
    first.send(test::request_text("PUT", target, headers) + data.substr(0, 3 * data.size() / 4));
    // The first copy is being written once its first piece reaches the
    // staged file: the session was marked as taking it before its body was
    // opened.
    ASSERT_TRUE(test::wait_until([&] {
        std::error_code ec;
        // The overload with an error code is used because the poll may come at a moment when the
        // size cannot be read; that counts as "not yet" instead of throwing.
        const auto size = fs::file_size(staged(id), ec);
        return !ec && size > 0;
    }));
    // The second copy is sent from another thread because put_chunk returns only with the reply,
    // and that reply depends on the rest of the first copy, which this thread has still to send.
    auto again = std::async(std::launch::async, [&] { return test::put_chunk(port(), id, "0", data); });
    // No reply within half a second shows that the second copy was neither refused at once nor
    // written alongside the first. Had it been judged now, the offset would still be 0 and would
    // match.
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    first.send(data.substr(3 * data.size() / 4));
    const auto in = first.read_response();
    EXPECT_EQ(in.body, R"({"complete":true,"received":2097152})");
    const auto refused = again.get();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"error":"offset mismatch","expected_offset":2097152})");
    EXPECT_EQ(test::finish_upload(port(), id).status, 200);
    EXPECT_EQ(read_text_file(media() / "twice.wav"), data);
}

// The disk refuses the middle of the second chunk: the upload stays at its
// last good offset, and the same chunk sent again gives an exact file.
TEST(ChunkedUploadWriteFault, AFailedChunkCanBeSentAgain) {
    // A file size limit holds for the whole process, so the server runs in a forked child and the
    // tests around it are not affected. The child reports by its return code, where each number
    // names the step that failed.
    const int code = test::run_in_fork([] {
        // By default this signal ends a process that writes past its file size limit. With the
        // signal ignored the write fails with an error, which the server can turn into a reply.
        std::signal(SIGXFSZ, SIG_IGN);
        // The first chunk ends at 4 MiB and fits; the second would end at 8 MiB and is stopped at
        // 6 MiB, halfway through. Only the soft limit is lowered, because an ordinary process
        // could not raise a lowered hard limit again.
        const rlimit limit{6u << 20, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        test::MediaServer server;
        std::string data(8u << 20, '\0');
        // The second term changes the pattern from one 4096-byte block to the next: byte 0 is 0,
        // and byte 4096 is 1, as 4096 * 7 is a multiple of 256. Data shifted by one block would
        // show in the final comparison.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
        const std::string first = data.substr(0, 4u << 20);
        const std::string second = data.substr(4u << 20);
        const std::string id = test::start_media_upload(server.port(), "long.wav", data.size());
        if (test::put_chunk(server.port(), id, "0", first).status != 200) return 1;
        const auto failed = test::put_chunk(server.port(), id, "4194304", second);
        if (failed.status != 500 || failed.body != R"({"error":"failed to write upload chunk"})") return 2;
        // An empty chunk at a wrong offset serves as a question: it adds nothing, and the refusal
        // names the offset the server holds. That must be 4194304, although part of the second
        // chunk may already have reached the file.
        if (test::put_chunk(server.port(), id, "8388608", "").body != R"({"error":"offset mismatch","expected_offset":4194304})") {
            return 3;
        }
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 11;
        if (test::put_chunk(server.port(), id, "4194304", second).body != R"({"complete":true,"received":8388608})") {
            return 4;
        }
        if (test::finish_upload(server.port(), id).status != 200) return 5;
        // Comparing the whole content also catches leftovers of the failed attempt, which could
        // lie after the first chunk or make the file too long.
        if (read_text_file(server.media() / "long.wav") != data) return 6;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1-2: chunk replies, 3: offset moved, 4-5: resend, 6: file differs";
}

// Past the first background sync of the staged file, a chunk whose client
// goes away part-way and a chunk the disk refuses part-way both leave the
// upload at its last good offset; the same chunks sent again give an
// exact file.
TEST(ChunkedUploadWriteFault, BrokenChunksPastABackgroundSyncCanBeSentAgain) {
    const int code = test::run_in_fork([] {
        std::signal(SIGXFSZ, SIG_IGN);
        constexpr std::uint64_t kChunk = kUploadChunkSize;
        // One chunk more than the sync interval, so the good data reaches past the point of the
        // first background sync before anything is broken.
        constexpr std::uint64_t kSynced = kUploadSyncEvery + kChunk;
        test::MediaServer server;
        // Two more chunks follow the good part: one that is broken twice and then resent, and one
        // after it that shows the upload goes on normally.
        std::string data(kSynced + 2 * kChunk, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        const std::string id = test::start_media_upload(server.port(), "long.wav", data.size());
        const auto chunk_at = [&](std::uint64_t offset) { return data.substr(offset, kChunk); };
        // The loop ends exactly at kSynced only while kUploadSyncEvery is a multiple of the chunk
        // size. The offsets used below rely on that.
        for (std::uint64_t offset = 0; offset < kSynced; offset += kChunk) {
            if (test::put_chunk(server.port(), id, std::to_string(offset), chunk_at(offset)).status != 200) return 1;
        }
        const std::string at = std::to_string(kSynced);
        {
            test::RawConnection cut(server.port());
            // The request is built whole and then cut, so its headers fit a full chunk while the
            // last half of the body is not sent. The connection goes away at the end of this
            // block, leaving the server with an unfinished body.
            const std::string whole =
                test::request_text("PUT", "/api/upload/" + id + "?offset=" + at, test::auth_headers(), chunk_at(kSynced));
            cut.send(whole.substr(0, whole.size() - kChunk / 2));
        }
        const std::string expected = R"({"error":"offset mismatch","expected_offset":)" + at + "}";
        // Asks for the held offset with an empty chunk at 0, which can only be refused at this
        // point. A chunk waits for one still being taken in, so the answer reflects the state
        // after the cut chunk was given up.
        if (test::put_chunk(server.port(), id, "0", "").body != expected) return 2;
        // The staged file may grow by half a chunk past the good data, so the next chunk is partly
        // written before the disk refuses it. The limit is set only now, as the chunks before it
        // need no fault.
        const rlimit limit{kSynced + kChunk / 2, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const auto refused = test::put_chunk(server.port(), id, at, chunk_at(kSynced));
        if (refused.body != R"({"error":"failed to write upload chunk"})") return 3;
        if (test::put_chunk(server.port(), id, "0", "").body != expected) return 4;
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return 11;
        // Two rounds: the chunk that was broken twice, at kSynced, and the last one. They are
        // accepted only if the offset stayed at kSynced through both failures.
        for (std::uint64_t offset = kSynced; offset < data.size(); offset += kChunk) {
            if (test::put_chunk(server.port(), id, std::to_string(offset), chunk_at(offset)).status != 200) return 5;
        }
        if (test::finish_upload(server.port(), id).status != 200) return 6;
        if (read_text_file(server.media() / "long.wav") != data) return 7;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: first chunks, 2: cut chunk moved the offset, 3-4: refused chunk, 5-6: resend, "
                          "7: file differs";
}

}  // namespace
}  // namespace tavrosen::net
