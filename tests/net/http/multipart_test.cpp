/*
 * Runs whole, split and broken multipart bodies through MultipartParser and checks what its sink
 * receives, then checks the helpers that read a boundary or a parameter out of a header value. The
 * parser announces a part with begin_part, hands over its bytes in one or more part_data calls and
 * closes it with end_part; Collector records that as a list of parts. finish must follow the last
 * feed, since a body that breaks off can be told from one still arriving only there. Broken
 * framing surfaces as a MultipartError from either call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/multipart.h"

namespace tavrosen::net {
namespace {

struct CollectedPart {
    std::string disposition;
    std::string content_type;
    std::string data;
    // Stays false for a part the body breaks off in, so a missing end_part shows up.
    bool ended = false;
};

// part_data and end_part work on parts.back(), which is undefined on an empty vector, so they rely
// on begin_part having come first. Data is appended because one part may arrive in several pieces.
class Collector : public MultipartParser::Sink {
public:
    void begin_part(const HeaderList& headers) override {
        parts.push_back({std::string(headers.get("Content-Disposition")), std::string(headers.get("Content-Type")), {}});
    }
    void part_data(std::string_view bytes) override { parts.back().data.append(bytes); }
    void end_part() override { parts.back().ended = true; }

    std::vector<CollectedPart> parts;
};

// Binary content that holds every near miss of the delimiter.
const std::string kTricky = std::string("line\r\n--bound\r\n--boundar\r\n-", 27) + std::string("\0\xff\r", 3) + "\r\n";
// Three parts: kTricky as a file, a field, and a part with neither headers nor data. kTricky
// itself ends in CRLF and gets another one here; only the second belongs to the delimiter, so the
// first must stay in the data. The delimiter line before the field ends in two spaces, which must
// be skipped. Preamble and epilogue must give no part, although the epilogue repeats the delimiter
// text.
const std::string kBody = "preamble to ignore\r\n"
                          "--boundary\r\n"
                          "Content-Disposition: form-data; name=\"f\"; filename=\"a.wav\"\r\n"
                          "Content-Type: audio/wav\r\n"
                          "\r\n" + kTricky + "\r\n"
                          "--boundary  \r\n"
                          "Content-Disposition: form-data; name=\"field\"\r\n"
                          "\r\n"
                          "value\r\n"
                          "--boundary\r\n"
                          "\r\n"
                          "\r\n"
                          "--boundary--\r\n"
                          "epilogue --boundary\r\n";

void expect_three_parts(const std::vector<CollectedPart>& parts, const std::string& where) {
    // Guards the indexing below. A failed ASSERT leaves just this helper, so the caller goes on
    // with its next split.
    ASSERT_EQ(parts.size(), 3u) << where;
    EXPECT_EQ(parts[0].disposition, "form-data; name=\"f\"; filename=\"a.wav\"") << where;
    EXPECT_EQ(parts[0].content_type, "audio/wav") << where;
    EXPECT_EQ(parts[0].data, kTricky) << where;
    EXPECT_EQ(parts[1].data, "value") << where;
    EXPECT_EQ(parts[2].disposition, "") << where;
    EXPECT_EQ(parts[2].data, "") << where;
    for (const auto& part : parts) EXPECT_TRUE(part.ended) << where;
}

TEST(MultipartParser, GivesTheSamePartsWhereverTheBodyIsSplit) {
    // Both ends are included, so the first and the last round also feed an empty piece.
    for (std::size_t split = 0; split <= kBody.size(); ++split) {
        Collector sink;
        MultipartParser parser("boundary", sink);
        parser.feed(std::string_view(kBody).substr(0, split));
        parser.feed(std::string_view(kBody).substr(split));
        parser.finish();
        EXPECT_EQ(parser.part_count(), 3u);
        expect_three_parts(sink.parts, "split at " + std::to_string(split));
    }
    Collector sink;
    MultipartParser parser("boundary", sink);
    // The view points at the loop's own char, which is gone by the next call, so the parser has to
    // copy whatever it holds back between calls.
    for (char c : kBody) parser.feed(std::string_view(&c, 1));
    parser.finish();
    expect_three_parts(sink.parts, "byte by byte");
}

TEST(MultipartParser, RefusesBrokenFraming) {
    struct Case {
        const char* name;
        std::string body;
        const char* error;  // nullptr: parses, with `parts` parts
        std::size_t parts;
    };
    // With the boundary "b", "--bogus" begins like a delimiter but runs on, and is refused rather
    // than taken as data. A body without any delimiter is all preamble: no parts and no error.
    const Case cases[] = {
        {"no delimiter at all", "just some bytes", nullptr, 0},
        {"only the closing delimiter", "--b--\r\n", nullptr, 0},
        {"first delimiter opens the body", "--b\r\n\r\nx\r\n--b--", nullptr, 1},
        {"ends inside a part", "--b\r\n\r\nunfinished", "multipart body ends inside a part", 0},
        {"ends inside the headers", "--b\r\nContent-Type: x", "multipart body ends inside a part", 0},
        {"header without a colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", "malformed multipart part header", 0},
        {"folded header line", "--b\r\nA: 1\r\n 2\r\n\r\nx\r\n--b--", "malformed multipart part header", 0},
        {"boundary runs on", "--b\r\n\r\nx\r\n--bogus\r\n", "malformed multipart delimiter line", 0},
        {"headers too large", "--b\r\nX: " + std::string(20000, 'h') + "\r\n\r\n--b--",
         "multipart part headers too large", 0},
    };
    for (const Case& c : cases) {
        Collector sink;
        MultipartParser parser("b", sink);
        try {
            parser.feed(c.body);
            parser.finish();
            // Reached when neither call threw, so a case that names an error fails here. For a
            // case that does throw, the number of parts is not compared.
            EXPECT_EQ(c.error, nullptr) << c.name;
            EXPECT_EQ(sink.parts.size(), c.parts) << c.name;
        } catch (const MultipartError& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

TEST(MultipartHeaders, BoundaryAndParameters) {
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data; BOUNDARY=\"a b;c\""), "a b;c");
    EXPECT_EQ(multipart_boundary("multipart/mixed;boundary=x; charset=utf-8"), "x");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
    EXPECT_EQ(multipart_boundary("text/plain; boundary=abc"), "");
    EXPECT_EQ(multipart_boundary(""), "");
    // RFC 2046 allows a boundary at most 70 characters; one of 71 gives the same empty result as
    // none at all.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");

    // The value reads a;\"b\".wav between its quotes: the semicolon there does not end the
    // parameter, and a backslash before a quote is dropped.
    const std::string disposition = "form-data; name=\"file\"; filename=\"a;\\\"b\\\".wav\"";
    EXPECT_EQ(header_parameter(disposition, "filename"), "a;\"b\".wav");
    EXPECT_EQ(header_parameter(disposition, "name"), "file");
    EXPECT_EQ(header_parameter("form-data; filename=\"C:\\show\\a.wav\"", "filename"), "C:\\show\\a.wav")
        << "backslashes of a Windows path stay";
    EXPECT_EQ(header_parameter("form-data; name=x", "filename"), std::nullopt);
    // "filename*" is a parameter name of its own and must not be taken for "filename".
    EXPECT_EQ(header_parameter("form-data; filename*=UTF-8''a.wav", "filename"), std::nullopt);
    EXPECT_EQ(header_parameter("form-data; FILENAME=plain.wav ", "filename"), "plain.wav");
    // Present but empty gives "", absent gives nullopt, so a caller can tell the two apart.
    EXPECT_EQ(header_parameter("form-data; filename=\"\"", "filename"), "");
}

}  // namespace
}  // namespace tavrosen::net
