/*
 * Drives the upload route of a running media server over HTTP and compares the JSON reply with the
 * files on disk. The fixture tests share one server and empty its media folder before each test,
 * so a test starts with no stored files but has to undo any other change it makes to the server.
 * The last test needs a process-wide file size limit, so it runs in a forked child with a server
 * of its own and reports through the exit code.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <memory>

#include <fmt/format.h>

#include "support/common_child_process.h"
#include "support/net_file_transfer.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using test::FilePart;
using test::json_of;
using test::read_text_file;

class UploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MediaServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { server_->clear_media(); }

    static std::uint16_t port() { return server_->port(); }
    static const fs::path& media() { return server_->media(); }

    // Static because gtest builds a new fixture object for each test, while this server has to
    // outlive them all. It is null before SetUpTestSuite and after TearDownTestSuite.
    static std::unique_ptr<test::MediaServer> server_;
};

std::unique_ptr<test::MediaServer> UploadTest::server_;

TEST_F(UploadTest, StoresEveryPartInOrderUnderAFreeSafeName) {
    // The second a.wav clashes with the first and gets " (2)". A missing name and an empty one
    // both fall back to upload.bin, so they clash with each other too. The backslash paths keep
    // only their last component. The explicit length 5 keeps the leading NUL, at which a plain C
    // string would end, and the bytes after it look like the start of a boundary line.
    const std::vector<FilePart> parts = {
        {"a.wav", "first"},      {"a.wav", "second"},          {std::nullopt, "form field"},
        {"", "empty name"},      {"..\\..\\evil.wav", "climber"}, {"C:\\show\\song.mp3", std::string("\0\r\n--", 5)},
    };
    const auto res = test::upload_parts(port(), parts);
    ASSERT_EQ(res.status, 200) << res.body;
    // Must stay in the order of parts, since the content check below pairs names[i] with parts[i].
    const std::vector<std::string> names = {"a.wav", "a (2).wav", "upload.bin", "upload (2).bin", "evil.wav", "song.mp3"};
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& name : names) expected.push_back((media() / name).string());
    EXPECT_EQ(json_of(res), nlohmann::json({{"saved", expected}}));
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_text_file(media() / names[i]), parts[i].content) << names[i];
    EXPECT_EQ(server_->media_names().size(), names.size()) << "nothing staged is left";
}

TEST_F(UploadTest, NeverReplacesAFileAlreadyThere) {
    test::write_text_file(media() / "take.wav", "one");
    // With both take.wav and take (2).wav in place, the search for a free name has to go on to
    // (3).
    test::write_text_file(media() / "take (2).wav", "two");
    const auto res = test::upload_parts(port(), {{"take.wav", "three"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_of(res)["saved"][0], (media() / "take (3).wav").string());
    EXPECT_EQ(read_text_file(media() / "take.wav"), "one");
    EXPECT_EQ(read_text_file(media() / "take (2).wav"), "two");
}

TEST_F(UploadTest, AnUploadThatFailsStoresNothing) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        int status;
        std::string error;
    };
    // The header has to name the same boundary that multipart_body writes, so that each row fails
    // only for the reason it states.
    const std::string multipart = std::string("multipart/form-data; boundary=") + test::kMultipartBoundary;
    const std::string whole = test::multipart_body({{"one.wav", "1"}, {"two.wav", "2"}});
    const Case cases[] = {
        {"no parts", multipart, std::string("--") + test::kMultipartBoundary + "--\r\n", 400, "no multipart parts"},
        {"not multipart", "application/octet-stream", whole, 400, "no multipart parts"},
        {"no boundary", "multipart/form-data", whole, 400, "no multipart parts"},
        // The first part is complete before the body breaks off.
        {"truncated after a whole part", multipart, whole.substr(0, whole.size() - 30), 400,
         "multipart body ends inside a part"},
    };
    for (const Case& c : cases) {
        // The request is put together by hand because these rows need content types and bodies
        // that do not form a valid upload.
        test::Headers headers = test::auth_headers();
        headers.emplace_back("Content-Type", c.content_type);
        const auto res = test::http_request(port(), "POST", "/api/upload", headers, c.body);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(json_of(res), nlohmann::json({{"error", c.error}})) << c.name;
        EXPECT_TRUE(server_->media_names().empty()) << c.name;
    }
}

// A media folder the server cannot make is its own fault, not the client's.
TEST_F(UploadTest, AMediaFolderThatCannotBeMadeIsAServerFault) {
    // A regular file cannot have children, so making blocker/media fails whatever rights the test
    // runs with.
    const fs::path blocker = server_->root() / "not-a-folder";
    test::write_text_file(blocker, "a file where the media folder's parent should be");
    server_->server().project.set_media_root(blocker / "media");
    const auto res = test::upload_parts(port(), {{"one.wav", "1"}});
    // Put back before the checks, because later tests use the same server and would otherwise try
    // to store under the blocker.
    server_->server().project.set_media_root(media());
    EXPECT_EQ(res.status, 500) << res.body;
    // Only the start is compared, as the rest of the text depends on the standard library and the
    // path. If "error" is absent, value() gives an empty string and the check fails.
    EXPECT_TRUE(json_of(res).value("error", std::string()).starts_with("filesystem error")) << res.body;
    EXPECT_TRUE(test::log_contains("Uncaught exception in route handler: filesystem error"));
}

TEST_F(UploadTest, ALargeBodyGoesThroughDiskByteForByte) {
    std::string big(3u << 20, '\0');
    // Varies the bytes so that a shifted or lost stretch shows: i = 1, 2, 3 give 131 >> 3 = 16,
    // 262 >> 3 = 32 and 393 >> 3 = 49. Every byte value occurs, NUL, CR and LF included.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
    const auto res = test::upload_parts(port(), {{"big.wav", big}, {"small.wav", "tail"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(read_text_file(media() / "big.wav"), big);
    EXPECT_EQ(read_text_file(media() / "small.wav"), "tail");
}

TEST_F(UploadTest, AChunkedTransferEncodedBodyIsTakenWhole) {
    const std::string big(2u << 20, 'q');
    const std::string body = test::multipart_body({{"streamed.wav", big}});
    std::string encoded;
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        const std::string piece = body.substr(at, 100000);
        // Each chunk is its size in hex, CRLF, the data and CRLF; a full piece of 100000 bytes
        // starts with "186a0". The last piece is shorter, which is why the size comes from piece
        // and not from the step.
        encoded += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    // A chunk of size zero ends the body, and the empty line after it closes the trailer.
    encoded += "0\r\n\r\n";
    test::Headers headers = test::auth_headers();
    headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + test::kMultipartBoundary);
    headers.emplace_back("Transfer-Encoding", "chunked");
    const auto res = test::http_request(port(), "POST", "/api/upload", headers, encoded);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(read_text_file(media() / "streamed.wav"), big);
}

TEST_F(UploadTest, ANameThatIsNotUtf8IsStoredUnderOneThatCanBeReported) {
    // The lone byte e9 before a dot is not valid UTF-8, and the reply is JSON, which must be. One
    // underscore takes its place both on disk and in the reply.
    const auto res = test::upload_parts(port(), {{"caf\xe9.wav", "latin-1 client"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_of(res)["saved"][0], (media() / "caf_.wav").string());
}

// A disk that refuses the second part: the client gets 500 and the media
// folder holds neither part (the first was already stored).
TEST(UploadWriteFault, AFailedPartRemovesEveryPartStoredBeforeIt) {
    // The limit cannot simply be lifted again, since the hard limit is lowered too, so it is
    // confined to a child. A failed EXPECT there would not reach the parent, hence the numbered
    // return codes.
    const int code = test::run_in_fork([] {
        // By default a write past the limit kills the process with this signal; ignored, the write
        // fails with an error the server can answer.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for each file: the 1000 bytes of one.wav fit in 65536, the 200000 of
        // two.wav do not.
        const rlimit limit{65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        test::MediaServer server;
        const auto res = test::upload_parts(server.port(), {{"one.wav", std::string(1000, '1')},
                                                            {"two.wav", std::string(200000, '2')}});
        if (res.status != 500 || res.body != R"({"error":"failed to write file"})") return 1;
        if (!server.media_names().empty()) return 2;
        // A part that fits is stored once the disk takes it again.
        const auto again = test::upload_parts(server.port(), {{"one.wav", "1"}});
        // The plain name one.wav, without a number, also shows that the failed upload gave its
        // name back.
        if (again.status != 200 || server.media_names() != std::vector<std::string>{"one.wav"}) return 3;
        // A body too large to keep in memory cannot even be spooled.
        const auto spooled = test::upload_parts(server.port(), {{"big.wav", std::string(2u << 20, 'b')}});
        if (spooled.status != 500 || spooled.body != R"({"error":"failed to store the request body"})") return 4;
        // The file stored by the upload before must survive this failure.
        if (server.media_names() != std::vector<std::string>{"one.wav"}) return 5;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: wrong reply, 2: a file was left, 3: the next upload failed, 4-5: the spooled body";
}

}  // namespace
}  // namespace tavrosen::net
