// Bounded mutation fuzzing of the parsers a client reaches first: the JSON
// body reader, the request target (path, route and query), the multipart
// parser, the Range parser and the archive planner. Each target starts from
// its corpus (tests/fixtures/fuzz/<target>/: ordinary inputs and the hostile
// cases found from outside), mutates it at random for a fixed time and
// checks that nothing crashes (the sanitizer run makes any memory fault a
// failure) and that the parser keeps its own promise. VEXOR_FUZZ_SECONDS
// sets the time per target (default 2), VEXOR_FUZZ_SEED the seed (default
// fixed, so a run can be repeated).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "core/document/json_depth.h"
#include "net/http/http_message.h"
#include "net/http/multipart.h"
#include "net/http/router.h"
#include "net/archive/project_archive.h"
#include "net/routes/media_routes.h"
#include "net/security.h"
#include "net/archive/zip_directory.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the files of one target's folder as raw bytes. Directory order is unspecified, so the
// paths are sorted: Mutator picks seeds by index, and another order would give other inputs for
// the same seed. A missing folder throws; an empty one yields an empty vector, which fuzz()
// refuses.
std::vector<std::string> corpus(const std::string& target) {
    std::vector<std::string> out;
    const fs::path folder = fs::path(VEXOR_TEST_FIXTURES_DIR) / "fuzz" / target;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Fractions count: "0.5" gives 500 ms. Text that is not a number reads as 0, and then only the
// corpus itself is run.
std::chrono::milliseconds budget() {
    const char* text = std::getenv("VEXOR_FUZZ_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 2.0;
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// Feeds the Mutator and the separate generators of the multipart and range tests. The sequence of
// inputs repeats with the seed, but the clock decides how far it gets, so a failure at run N needs
// a budget that reaches N again.
std::uint64_t seed() {
    const char* text = std::getenv("VEXOR_FUZZ_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 20240601;
}

// Random edits of a corpus input: bit flips, random and dictionary bytes
// inserted or written over, ranges cut, repeated or spliced from another
// input.
class Mutator {
public:
    Mutator(std::vector<std::string> seeds, std::vector<std::string> dictionary)
        : seeds_(std::move(seeds)), dictionary_(std::move(dictionary)), rng_(seed()) {}

    // Starts from a fresh corpus input on each call and applies 1 to 8 edits in turn, each on the
    // result of the one before. Edits do not pile up from run to run. The seeds must not be empty,
    // since the index is used unchecked.
    std::string next() {
        std::string input = seeds_[pick(seeds_.size())];
        const std::size_t edits = 1 + pick(8);
        for (std::size_t i = 0; i < edits; ++i) edit(input);
        return input;
    }

    std::mt19937_64& rng() { return rng_; }
    // Uniform in 0..n-1. For n == 0 it returns 0, because n - 1 would wrap; callers that index
    // with the result check for emptiness first.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    void edit(std::string& s) {
        // The range includes s.size(), so an insertion can also append, and an empty string can
        // grow again.
        const std::size_t at = pick(s.size() + 1);
        switch (pick(8)) {
        case 0:
            // Flips a single bit: with pick(8) == 5, 'A' (0x41) becomes 'a' (0x61).
            if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
            break;
        case 1:
            if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
            break;
        case 2: s.insert(at, 1, static_cast<char>(pick(256))); break;
        case 3:
            if (!dictionary_.empty()) s.insert(at, dictionary_[pick(dictionary_.size())]);
            break;
        case 4:
            if (!dictionary_.empty() && !s.empty()) {
                const std::string& word = dictionary_[pick(dictionary_.size())];
                // replace() clips the count at the end of the string, so the text may grow: "null"
                // written at offset 3 of "abcd" gives "abcnull".
                s.replace(pick(s.size()), word.size(), word);
            }
            break;
        case 5:
            if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
            break;
        case 6:
            // Repeats up to 64 bytes at another place. The size cap of 1048576 bytes holds for
            // this edit alone; the piece is copied out before the insertion moves the bytes.
            if (!s.empty() && s.size() < (1u << 20)) {
                const std::size_t from = pick(s.size());
                const std::string piece = s.substr(from, 1 + pick(64));
                s.insert(at, piece);
            }
            break;
        default: {
            // Splices in the tail of a random seed, possibly the one this input came from, from a
            // random offset to its end.
            const std::string& other = seeds_[pick(seeds_.size())];
            if (!other.empty()) s.insert(at, other.substr(pick(other.size())));
            break;
        }
        }
    }

    std::vector<std::string> seeds_;
    std::vector<std::string> dictionary_;
    std::mt19937_64 rng_;
};

// Cuts before escaping, so the limit is 400 input bytes and the printed text can be longer.
std::string shown(const std::string& input) {
    return escaped_name(input.substr(0, 400)) + (input.size() > 400 ? "..." : "");
}

// Runs check on the corpus as it stands, then on mutated inputs until the
// time is up; stops at the first failed check, naming the input.
template <typename Check>
void fuzz(const std::string& target, std::vector<std::string> dictionary, Check&& check) {
    const std::vector<std::string> seeds = corpus(target);
    // ASSERT and FAIL return from the enclosing function, which therefore has to return void.
    // Without a seed the Mutator would have nothing to index.
    ASSERT_FALSE(seeds.empty()) << "no corpus for " << target;
    for (const std::string& input : seeds) {
        check(input);
        // An ASSERT inside check leaves only check, and an EXPECT leaves nothing, so the test's
        // state is read after each call. This also catches failures raised in helpers such as
        // RecordingSink.
        if (::testing::Test::HasFailure()) FAIL() << target << " corpus input: " << shown(input);
    }
    Mutator mutator(seeds, std::move(dictionary));
    // The corpus pass is not counted in the budget. The clock is read between runs, so one slow
    // input can overrun it.
    const auto end = std::chrono::steady_clock::now() + budget();
    std::uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string input = mutator.next();
        check(input);
        ++runs;
        if (::testing::Test::HasFailure()) FAIL() << target << " after " << runs << " runs: " << shown(input);
    }
    std::cout << target << ": " << runs << " mutated inputs, seed " << seed() << "\n";
}

TEST(HostileInputFuzz, JsonBodyReader) {
    // An input gets at most 8 edits, and a single bracket adds one level at most; the run of 300
    // reaches deep nesting in one edit.
    fuzz("json", {"[", "]", "{", "}", "\"", "\\", "\\u0000", "\\ud800", ":", ",", "1e999", "-0", "null", "\xff",
                  std::string(300, '['), "{\"x\":"},
         [](const std::string& text) {
             try {
                 // The depth limit is checked from both sides: a value that is returned must be
                 // within it, and a JsonTooDeep must be confirmed by the separate scan of the
                 // text. Other JSON errors are an ordinary refusal of malformed input.
                 const json value = core::parse_bounded_json(text);
                 EXPECT_FALSE(core::json_depth_exceeds(value, core::kMaxRequestDepth));
                 (void)value.dump(-1, ' ', false, json::error_handler_t::replace);
                 // Copying and comparing walk nested values recursively, as dump() does, so an
                 // accepted document must be shallow enough for all three.
                 const json copy = value;
                 EXPECT_EQ(copy, value);
             } catch (const core::JsonTooDeep&) {
                 EXPECT_TRUE(core::json_text_depth_exceeds(text, core::kMaxRequestDepth));
             } catch (const json::exception&) {
             }
         });
}

// The router of the control server's path templates, with handlers that are never run.
Router route_table() {
    Router router;
    const auto none = [](const Request&) { return Reply(); };
    // Some templates overlap on purpose of the test: "/api/project/items/reorder" fits both its
    // own literal route and the "<string>" one, so mutated paths also reach that choice.
    for (const char* path :
         {"/api/health", "/api/media", "/api/fs/list", "/api/project/items", "/api/project/items/reorder",
          "/api/project/items/<string>", "/api/project/items/<string>/play", "/api/project/items/by-index/<path>",
          "/api/master/channels/<int>/gain", "/api/transport/cart/<int>/play", "/api/upload/<string>",
          "/api/upload/<string>/finish", "/api/project/cart/<int>", "/api/waveform/<string>", "/api/cues/<string>"}) {
        router.add({"GET", "POST"}, path, none);
    }
    return router;
}

TEST(HostileInputFuzz, RequestTargetPathAndQuery) {
    const Router router = route_table();
    fuzz("target", {"/", "%", "%00", "%2F", "%ff", "?", "&", "=", "#", "+", "..", "access_token=", "path=", "<", "\0"},
         [&router](const std::string& target) {
             const auto url = boost::urls::parse_origin_form(target);
             // Targets that are not a valid origin form end here; the checks below see only what
             // the URL parser accepts.
             if (!url) return;
             Request request;
             request.target = target;
             // The path is stored decoded, so "%2F" reaches the router as "/" and "%00" as a NUL
             // byte. The query stays encoded.
             request.path = url->path();
             if (url->has_query()) request.query = std::string(url->encoded_query());
             const Router::Match match = router.match("GET", request.path);
             if (match.outcome == Router::Outcome::Found) {
                 ASSERT_NE(match.route, nullptr);
                 for (const RouteParam& param : match.params) {
                     // Refusals are discarded here and for the query values below: either answer
                     // is fine, as long as the call does not crash.
                     if (const auto* text = std::get_if<std::string>(&param)) (void)path_text_refusal("path", *text);
                 }
             }
             for (const char* name : {"path", "access_token", "offset", "item_uuid", ""}) {
                 if (const auto value = request.query_param(name)) (void)path_text_refusal(name, *value);
             }
             // Every "access_token" value of the logged form reads "***".
             const std::string logged = request.loggable_target();
             // Cuts the query out of the logged text, from the first '?' to the next '#', and
             // parses it again. Keys are compared decoded, so "%61ccess_token=x" counts as a token
             // too. A key without '=' has no value to hide and is passed over.
             if (const std::size_t q = logged.find('?'); q != std::string::npos) {
                 std::string query = logged.substr(q + 1);
                 query = query.substr(0, query.find('#'));
                 if (const auto params = boost::urls::parse_query(query)) {
                     for (const auto& param : *params) {
                         if (param.key.decode() == "access_token" && param.has_value) {
                             EXPECT_EQ(param.value.decode(), "***");
                         }
                     }
                 }
             }
         });
}

// Checks the order of the parser's calls: parts never nest, and data and end come only inside an
// open part. A part may stay open at the end, since a MultipartError can stop the parser in the
// middle of one. File names also go through the upload name cleaning.
class RecordingSink : public MultipartParser::Sink {
public:
    void begin_part(const HeaderList& headers) override {
        EXPECT_FALSE(open_);
        open_ = true;
        if (auto name = header_parameter(headers.get("Content-Disposition"), "filename")) {
            (void)security::sanitize_upload_filename(replace_invalid_utf8(*name), "upload.bin");
        }
    }
    void part_data(std::string_view bytes) override {
        EXPECT_TRUE(open_);
        bytes_ += bytes.size();
    }
    void end_part() override {
        EXPECT_TRUE(open_);
        open_ = false;
    }

private:
    bool open_ = false;
    std::uint64_t bytes_ = 0;
};

TEST(HostileInputFuzz, MultipartParser) {
    // One generator runs on across all inputs, so the cuts depend on the inputs before. The same
    // body replayed alone may be cut elsewhere.
    std::mt19937_64 cuts(seed());
    fuzz("multipart", {"\r\n", "--", "--B", "\r\n--B\r\n", "\r\n--B--", "Content-Disposition: form-data; name=\"file\"",
                       "; filename=\"", "\"", "\0", "\r\n\r\n"},
         [&cuts](const std::string& body) {
             // The first line of the input serves as the header value that names the boundary, yet
             // it is also fed to the parser with the rest. Without a usable boundary "B" is taken,
             // which the "--B" entries of the dictionary match.
             const std::string boundary = multipart_boundary(body.substr(0, body.find('\n')));
             RecordingSink sink;
             try {
                 MultipartParser parser(boundary.empty() ? std::string("B") : boundary, sink);
                 // In pieces of any size, as the network delivers them.
                 for (std::size_t at = 0; at < body.size();) {
                     // Pieces are 1 to 97 bytes long, so a delimiter can be split between two
                     // calls. substr() clips the last piece; at may then pass the end, which stops
                     // the loop.
                     const std::size_t n = 1 + cuts() % 97;
                     parser.feed(std::string_view(body).substr(at, n));
                     at += n;
                 }
                 parser.finish();
             } catch (const MultipartError&) {
             }
         });
}

TEST(HostileInputFuzz, RangeParser) {
    std::mt19937_64 sizes(seed());
    fuzz("range", {"bytes=", "-", ",", "0", "9", "18446744073709551615", "18446744073709551616", " ", "+", "Bytes"},
         [&sizes](const std::string& header) {
             // Each header is tried against six sizes. Size 0 has no byte to serve, so a Partial
             // answer for it fails the test: no end is below 0.
             const std::uint64_t size_choices[] = {0, 1, 1000, 41943040, sizes() % 100000, UINT64_MAX / 2};
             for (const std::uint64_t size : size_choices) {
                 const RangeChoice range = choose_range(header, size);
                 if (range.kind == RangeChoice::Kind::Partial) {
                     EXPECT_LE(range.start, range.end);
                     EXPECT_LT(range.end, size);
                     // Both ends are inclusive: bytes 0 to 499 are 500 bytes with a difference of
                     // 499, hence the - 1 on the limit.
                     EXPECT_LE(range.end - range.start, kMaxRangeBytes - 1);
                 } else if (range.kind == RangeChoice::Kind::Whole) {
                     EXPECT_EQ(range.start, 0u);
                     // An empty file reports end 0, since size - 1 would wrap.
                     EXPECT_EQ(range.end, size == 0 ? 0 : size - 1);
                 }
             }
         });
}

// What the planner promised for an archive it accepts.
void check_accepted_plan(const project_archive::ImportPlan& plan) {
    std::uint64_t total = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const project_archive::EntryPlan& entry : plan.entries) {
        EXPECT_FALSE(path_text_refusal("entry", entry.entry_path)) << entry.entry_path;
        // Normalising a second time must change nothing: the planned path is already in its final
        // form.
        EXPECT_EQ(security::normalize_archive_entry_path(entry.entry_path), entry.entry_path);
        EXPECT_LE(entry.expanded_size, project_archive::kMaxEntryBytes);
        total += entry.expanded_size;
    }
    EXPECT_EQ(total, plan.total_expanded);
    EXPECT_LE(total, project_archive::kMaxTotalBytes);
    for (const zip::DirectoryEntry& entry : plan.directory.entries) {
        ranges.emplace_back(entry.data_start, entry.data_end);
    }
    std::sort(ranges.begin(), ranges.end());
    // After sorting by start, comparing neighbours is enough. An end may equal the next start:
    // 0-50 and 50-80 pass, 0-50 and 49-80 overlap and fail.
    for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
}

TEST(HostileInputFuzz, ArchivePlanner) {
    // The lengths are given explicitly so that NUL bytes stay in the strings.
    fuzz("archive", {std::string("PK\x01\x02", 4), std::string("PK\x03\x04", 4), std::string("PK\x05\x06", 4),
                     std::string("PK\x06\x06", 4), std::string("PK\x06\x07", 4), std::string("\xff\xff\xff\xff", 4),
                     std::string("\x01\x00", 2), std::string("\0", 1), "../", "show.vexor"},
         [](const std::string& bytes) {
             const zip::ReadAt read = [&bytes](std::uint64_t offset, void* out, std::size_t n) {
                 // The offset is tested first so the subtraction cannot wrap, and offset + n,
                 // which could overflow, is never formed. With 100 bytes, offset 90 and n 20, 10 <
                 // 20 refuses the read.
                 if (offset > bytes.size() || bytes.size() - offset < n) return false;
                 std::memcpy(out, bytes.data() + offset, n);
                 return true;
             };
             project_archive::ImportPlan plan;
             const project_archive::OperationResult result = project_archive::plan_import(bytes.size(), read, plan);
             // A refusal has a promise to keep as well: it must come with an error text.
             if (result.ok()) check_accepted_plan(plan);
             else EXPECT_FALSE(result.error.empty());
         });
}

}  // namespace
}  // namespace tavrosen::net
