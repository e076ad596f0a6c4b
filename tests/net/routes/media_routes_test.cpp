/*
 * Checks which bytes, headers and errors the media route answers with, first through its helper
 * functions and then over HTTP on the loopback address. One range table drives both the direct
 * test of choose_range and the HTTP test, so the two cannot drift apart. The HTTP tests share a
 * server and a folder set up once for the suite, and they compare bodies with the bytes pattern()
 * yields for the same offsets. The last test uses a raw, slow socket to change a file while it is
 * being sent.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "net/routes/media_routes.h"
#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using test::json_of;

// The factor 37 is odd, so the low byte takes 256 different values in a block of 256, and the
// shifted index makes the blocks differ. Byte 0 is 0, while byte 256 is 0x2500 ^ 1, cut to 1. A
// slice taken 256 bytes off therefore does not match.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 37) ^ (i >> 8));
    return data;
}

// The range table of a 1000-byte file, as the client's player asks for it.
struct RangeRow {
    const char* range;
    int status;
    // Without a value the header must be absent. In the 416 rows it also tells the two refusals
    // apart: with a value the range lies outside the file, without one it could not be read.
    std::optional<std::string> content_range;
    std::uint64_t start, length;  // the bytes a 206 or 200 carries
};
// A suffix counts from the end: -500 starts at 1000 - 500 = 500, and -5000 is cut to the whole
// file. Of two ranges only the first is served. A unit other than lower-case "bytes" is ignored
// and gives the whole file with 200, not an error.
const RangeRow kRangeTable[] = {
    {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
    {"bytes=-500", 206, "bytes 500-999/1000", 500, 500},
    {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
    {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
    {"bytes=0-99999", 206, "bytes 0-999/1000", 0, 1000},
    {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
    {"bytes=1000-", 416, "bytes */1000", 0, 0},
    {"bytes=500-400", 416, "bytes */1000", 0, 0},
    {"bytes=-0", 416, std::nullopt, 0, 0},
    {"bytes=", 416, std::nullopt, 0, 0},
    {"bytes=500", 416, std::nullopt, 0, 0},
    {"bytes=abc-", 416, std::nullopt, 0, 0},
    {"bytes=--5", 416, std::nullopt, 0, 0},
    {"Bytes=0-5", 200, std::nullopt, 0, 1000},
    {"items=0-5", 200, std::nullopt, 0, 1000},
};

TEST(ChooseRange, FollowsTheRangeTable) {
    for (const RangeRow& row : kRangeTable) {
        const RangeChoice choice = choose_range(row.range, 1000);
        switch (row.status) {
        case 200: EXPECT_EQ(choice.kind, RangeChoice::Kind::Whole) << row.range; break;
        case 206:
            EXPECT_EQ(choice.kind, RangeChoice::Kind::Partial) << row.range;
            EXPECT_EQ(choice.start, row.start) << row.range;
            // The end is inclusive, as in the header: start 990 and length 10 give 990 + 10 - 1 =
            // 999.
            EXPECT_EQ(choice.end, row.start + row.length - 1) << row.range;
            break;
        default:
            EXPECT_EQ(choice.kind, row.content_range ? RangeChoice::Kind::Unsatisfiable : RangeChoice::Kind::Malformed)
                << row.range;
        }
    }
    EXPECT_EQ(choose_range("bytes=0-5", 0).kind, RangeChoice::Kind::Whole) << "an empty file is always whole";
    // Twenty nines do not fit in 64 bits, so this counts as unreadable and not as a start past the
    // end.
    EXPECT_EQ(choose_range("bytes=99999999999999999999-", 1000).kind, RangeChoice::Kind::Malformed);
    // An open range is cut to 16 MiB: 16777216 + 16777216 - 1 = 33554431, although the file goes
    // on to 41943039.
    const RangeChoice open = choose_range("bytes=16777216-", 41943040);
    EXPECT_EQ(open.start, 16777216u);
    EXPECT_EQ(open.end, 33554431u);
}

TEST(MediaMimeType, ByExtensionInAnyCase) {
    // Only the last extension counts, so a.tar.flac is FLAC. A name that merely begins with a dot
    // has no extension and falls back to the general type.
    const std::pair<const char*, const char*> cases[] = {
        {"a.WAV", "audio/wav"},    {"a.mov", "video/quicktime"}, {"a.m4v", "video/mp4"}, {"a.Jpeg", "image/jpeg"},
        {"a.svg", "image/svg+xml"}, {"a.txt", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {".profile", "application/octet-stream"}, {"a.tar.flac", "audio/flac"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(media_mime_type(name), mime) << name;
}

// Files one test leaves in the folder are there for the next, so k.bin and empty.wav must not be
// changed, and new names must not clash.
class MediaRouteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come first, since the folder lies under the server's root.
        server_ = std::make_unique<test::MediaServer>();
        folder_ = server_->root() / "files";
        fs::create_directories(folder_);
        test::write_text_file(folder_ / "k.bin", pattern(1000));
        test::write_text_file(folder_ / "empty.wav", "");
    }
    // Ends the server with the suite and not at program exit, when static objects are destroyed in
    // turn.
    static void TearDownTestSuite() { server_.reset(); }

    // The path goes into the query unescaped, so file names used here must not contain characters
    // such as & or #.
    static std::string target(const fs::path& file) { return "/api/media?path=" + file.string(); }
    // Takes the headers by value, so the authorization can be added to the caller's own without
    // changing them.
    static test::HttpResponse get(const std::string& target, test::Headers headers = {}, const char* method = "GET") {
        for (const auto& h : test::auth_headers()) headers.push_back(h);
        return test::http_request(server_->port(), method, target, headers);
    }

    static std::unique_ptr<test::MediaServer> server_;
    static fs::path folder_;
};

std::unique_ptr<test::MediaServer> MediaRouteTest::server_;
fs::path MediaRouteTest::folder_;

TEST_F(MediaRouteTest, RangeTableOverHttp) {
    const std::string data = pattern(1000);
    for (const RangeRow& row : kRangeTable) {
        const auto res = get(target(folder_ / "k.bin"), {{"Range", row.range}});
        EXPECT_EQ(res.status, row.status) << row.range;
        // Compares optional values: a row without a Content-Range requires that the header is
        // missing, not that it is empty.
        EXPECT_EQ(res.header("Content-Range"), row.content_range) << row.range;
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << row.range;
        if (row.status == 416) {
            EXPECT_FALSE(res.header("Accept-Ranges")) << row.range;
            EXPECT_FALSE(res.header("Cache-Control")) << row.range;
            EXPECT_TRUE(res.body.empty()) << row.range;
            // The checks below hold only for replies that carry bytes of the file.
            continue;
        }
        EXPECT_EQ(res.header("Accept-Ranges"), "bytes") << row.range;
        EXPECT_EQ(res.header("Cache-Control"), "no-store") << row.range;
        EXPECT_EQ(res.header("Content-Type"), "application/octet-stream") << row.range;
        EXPECT_EQ(res.header("Content-Length"), std::to_string(row.length)) << row.range;
        EXPECT_EQ(res.body, data.substr(row.start, row.length)) << row.range;
    }
}

TEST_F(MediaRouteTest, AnOpenRangeOfALongFileComesIn16MiBPieces) {
    const fs::path sparse = folder_ / "long.mkv";
    {
        // The enclosing block closes the stream, so the buffered bytes are in the file before its
        // size is checked.
        std::ofstream out(sparse, std::ios::binary);
        // Writing one byte at the last offset gives the file its 40 MiB, and the gaps read as
        // zeros. A then lands on 16777215, the last byte of the first piece, and B on 16777216,
        // the first byte of the second. A piece shifted by one byte would show the wrong letter.
        out.seekp(41943040 - 1);
        out.put('E');
        out.seekp(16777215);
        out.put('A');
        out.put('B');
    }
    ASSERT_EQ(fs::file_size(sparse), 41943040u);
    const auto first = get(target(sparse), {{"Range", "bytes=0-"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.header("Content-Range"), "bytes 0-16777215/41943040");
    EXPECT_EQ(first.header("Content-Type"), "video/x-matroska");
    // Must stop the test on a mismatch, since back() on an empty body is undefined.
    ASSERT_EQ(first.body.size(), 16777216u);
    EXPECT_EQ(first.body.back(), 'A');
    const auto second = get(target(sparse), {{"Range", "bytes=16777216-"}});
    EXPECT_EQ(second.header("Content-Range"), "bytes 16777216-33554431/41943040");
    ASSERT_EQ(second.body.size(), 16777216u);
    EXPECT_EQ(second.body.front(), 'B');
    // What is left, 41943040 - 33554432 = 8388608 bytes, is under the limit and comes in one
    // piece.
    const auto last = get(target(sparse), {{"Range", "bytes=33554432-"}});
    EXPECT_EQ(last.header("Content-Range"), "bytes 33554432-41943039/41943040");
    EXPECT_EQ(last.body.size(), 8388608u);
    EXPECT_EQ(last.body.back(), 'E');
    fs::remove(sparse);
}

TEST_F(MediaRouteTest, HeadEmptyFilesAndKeepAlive) {
    // HEAD with a range has to announce the same status and headers as the GET would.
    const auto head = get(target(folder_ / "k.bin"), {{"Range", "bytes=0-9"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/1000");
    EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.header("Cache-Control"), "no-store");
    EXPECT_EQ(get(target(folder_ / "k.bin"), {}, "HEAD").header("Content-Length"), "1000");
    // An empty file has no byte a range could name, so the header is ignored and the answer is
    // 200, not 416.
    for (const test::Headers& range : {test::Headers{}, test::Headers{{"Range", "bytes=0-5"}}}) {
        const auto empty = get(target(folder_ / "empty.wav"), range);
        EXPECT_EQ(empty.status, 200);
        EXPECT_EQ(empty.header("Content-Type"), "audio/wav");
        EXPECT_EQ(empty.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(empty.header("Cache-Control"), "no-store");
        EXPECT_EQ(empty.header("Content-Length"), "0");
        EXPECT_FALSE(empty.header("Content-Security-Policy")) << "a known media type needs no sandbox";
    }
    // A player's seeks on one connection, each answered in full.
    const std::string data = pattern(1000);
    // A reply is read in full before the next request goes out on the same connection. A body
    // longer or shorter than its stated length would spoil the reply after it.
    test::RawConnection conn(server_->port());
    // The starts jump back as well as forward, and 999 leaves a body of a single byte.
    for (int start : {0, 512, 100, 999}) {
        test::Headers headers = test::auth_headers();
        headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
        conn.send(test::request_text("GET", target(folder_ / "k.bin"), headers, std::nullopt, false));
        const auto res = conn.read_response();
        EXPECT_EQ(res.status, 206);
        EXPECT_EQ(res.body, data.substr(start)) << start;
    }
}

TEST_F(MediaRouteTest, WhichFileAndWhichError) {
    // create_symlink throws if the name exists, so these names must stay unused by the other
    // tests. It does not require the target to exist, which makes the dangling link possible.
    fs::create_symlink(folder_ / "k.bin", folder_ / "link.bin");
    fs::create_symlink(folder_ / "nowhere", folder_ / "dangling.wav");
    test::write_text_file(folder_ / "page.svg", "<svg/>");
    test::write_text_file(folder_ / "page.txt", "<script>");
    test::write_text_file(folder_ / "take.WAV", "RIFF");
    struct Case {
        const char* name;
        std::string target;
        int status;
        std::string body_or_type;  // the JSON error, or the Content-Type of a 200
        // Looked at only for a 200. Rows that leave it false require the sandbox header to be
        // absent.
        bool sandboxed = false;
    };
    // A uuid that is not empty decides alone: "nope" gives 404 though the path beside it is good.
    // An empty one counts as not given, and the path is used.
    const Case cases[] = {
        {"no parameter", "/api/media", 400, R"({"error":"missing ?item_uuid= or ?path="})"},
        {"empty parameters", "/api/media?item_uuid=&path=", 400, R"({"error":"missing ?item_uuid= or ?path="})"},
        {"unknown item beats a good path", "/api/media?item_uuid=nope&path=" + (folder_ / "k.bin").string(), 404,
         R"({"error":"media item not found"})"},
        {"empty item uuid uses the path", "/api/media?item_uuid=&path=" + (folder_ / "k.bin").string(), 200,
         "application/octet-stream", true},
        {"missing file", target(folder_ / "missing.wav"), 404, R"({"error":"not found"})"},
        {"a directory", target(folder_), 404, R"({"error":"not found"})"},
        {"a dangling link", target(folder_ / "dangling.wav"), 404, R"({"error":"not found"})"},
        {"a link to a file", target(folder_ / "link.bin"), 200, "application/octet-stream", true},
        {"upper-case extension", target(folder_ / "take.WAV"), 200, "audio/wav"},
        {"svg is sandboxed", target(folder_ / "page.svg"), 200, "image/svg+xml", true},
        {"unknown types are sandboxed", target(folder_ / "page.txt"), 200, "application/octet-stream", true},
    };
    for (const Case& c : cases) {
        const auto res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(res.header("Content-Type"), c.body_or_type) << c.name;
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
            EXPECT_EQ(res.header("Content-Security-Policy"),
                      c.sandboxed ? std::optional<std::string>("sandbox") : std::nullopt)
                << c.name;
        } else {
            // The error is compared as text, so spacing and member order count too.
            EXPECT_EQ(res.body, c.body_or_type) << c.name;
            EXPECT_FALSE(res.header("Accept-Ranges")) << c.name;
            EXPECT_FALSE(res.header("Cache-Control")) << c.name;
        }
    }
    // The player fetches by URL alone, with the token in the query.
    const auto by_url = test::http_request(server_->port(), "GET",
                                           target(folder_ / "k.bin") + "&access_token=" + test::kTestToken);
    // This request does not go through get(), which would add the authorization headers, so the
    // 200 rests on the token in the query.
    EXPECT_EQ(by_url.status, 200);
}

// A socket with a small receive window, so the server cannot have sent a
// long body before the test changes the file.
class SlowReader {
public:
    explicit SlowReader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect(), because TCP agrees on the window scaling during the handshake.
        const int small = 16384;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    ~SlowReader() { ::close(fd_); }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until the peer closes; false on a 10 s silence.
    bool read_to_close(std::string& into, std::size_t at_most = SIZE_MAX) {
        char buf[16384];
        while (into.size() < at_most) {
            pollfd p{fd_, POLLIN, 0};
            // The wait starts anew on each pass, so 10 s limits a single gap and not the whole
            // transfer.
            if (::poll(&p, 1, 10000) <= 0) return false;
            // Asks for no more than is still wanted, so the text never grows past at_most.
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, at_most - into.size()), 0);
            // 0 is an orderly close and a negative value an error such as a reset. Both count as
            // the end of the connection.
            if (n <= 0) return true;
            into.append(buf, static_cast<std::size_t>(n));
        }
        // Reached when at_most bytes are in: also false, since the peer has not been seen to
        // close. A caller that wants only a first part ignores the result.
        return false;
    }

private:
    int fd_ = -1;
};

// Longer than any socket send buffer, so most of it is still to be read
// from the file when it shrinks.
TEST_F(MediaRouteTest, AFileThatShrinksWhileSentClosesTheConnection) {
    struct Case {
        // Empty means that no Range header is sent, so the whole file is promised and not a 16 MiB
        // piece.
        const char* range;
        const char* length;
    };
    for (const Case& c : {Case{"bytes=0-", "16777216"}, Case{"", "41943040"}}) {
        const fs::path file = folder_ / "shrinking.wav";
        // Creates the file, which resize_file needs, and in the second round empties what the
        // first left at 1 MiB.
        test::write_text_file(file, "");
        fs::resize_file(file, 41943040);
        SlowReader reader(server_->port());
        // HTTP/1.1 keeps a connection open unless told otherwise, and no Connection header is
        // sent. The close expected below must therefore come from the broken transfer.
        std::string request = "GET " + target(file) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              test::kTestToken + "\r\n";
        if (*c.range) request += std::string("Range: ") + c.range + "\r\n";
        reader.send(request + "\r\n");
        std::string received;
        // Reads just enough to have the headers and a first part of the body, then stops, so the
        // server is held up by the full buffers.
        reader.read_to_close(received, 65536);
        // The length is already promised here, so the server can no longer report the problem with
        // another status.
        ASSERT_NE(received.find(std::string("Content-Length: ") + c.length), std::string::npos) << c.range;
        // Leaves 1 MiB, less than either promised length, so the body cannot be completed from the
        // file.
        fs::resize_file(file, 1u << 20);
        EXPECT_TRUE(reader.read_to_close(received)) << c.range << ": the connection stays open";
        // 16 MiB is the smaller of the two promised bodies. Staying below it shows that the
        // missing bytes were not filled in.
        EXPECT_LT(received.size(), 16u << 20) << c.range;
    }
}

}  // namespace
}  // namespace tavrosen::net
