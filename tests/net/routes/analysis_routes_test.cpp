// The analysis routes over loopback HTTP against an in-process server (null
// audio backend, a real ProjectState), with a WebSocket client that records
// the waveform pushes; and once against the real program with curl.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "meta/waveform.h"
#include "net/waveform_queue.h"
#include "support/audio_fake_media.h"
#include "support/audio_media.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/meta_program_material.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// kAuth copies this string during static initialisation, so the definition has to stay above it.
const std::string kBearer = std::string("Bearer ") + test::kTestToken;
const test::Headers kAuth = {{"Authorization", kBearer}};

// Half a second (or the given length) of a stereo tone as a float WAV.
fs::path write_tone(const fs::path& path, double seconds, double frequency_hz = 440.0) {
    fs::create_directories(path.parent_path());
    test::Program program;
    // The length is cut to a whole number of samples at 48 kHz, so 0.5 seconds asks for 24000.
    program.append(static_cast<std::uint64_t>(seconds * 48000), [&](std::uint64_t n, std::uint32_t) {
        return test::tone(frequency_hz, -12.0, 48000, n);
    });
    test::write_float_wav(path, program);
    return path;
}

// Every file and folder below root, as relative paths.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

// Looks one level deep and keeps bare names, unlike tree. A set makes comparisons independent of
// the order in which the file system lists its entries.
std::set<std::string> folder(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Returns an empty string when fn does not throw. It lets a test expect the library's own error
// text without spelling it out.
std::string exception_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Built with the same compact dump that the replies are compared against, so quotes and control
// characters in the message are escaped alike.
std::string error_body(const std::string& message) {
    return json{{"error", message}}.dump();
}

// Requests and results travel on separate connections: a test posts over HTTP, gets an
// acknowledgement, and reads the outcome of the analysis from ws. The project path is set because
// the tests expect cache files in a waveforms folder beside it.
class AnalysisRoutes : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The client comes last because it
    // needs the server to be up.
    void SetUp() override {
        ASSERT_TRUE(server.started);
        project_dir = root.path() / "show";
        fs::create_directories(project_dir);
        server.project.set_project_file_path(project_dir / "show.vexor");
        tone = write_tone(root.path() / "media/tone.wav", 0.5);
        ws = connect();
    }

    std::unique_ptr<test::WsClient> connect() {
        // Taken before the client exists. If it were read later, a quick registration would
        // already be counted and the wait below would run out.
        const std::size_t before = test::log_count("WS client connected");
        auto client = std::make_unique<test::WsClient>(server.port(), "/ws", kAuth);
        EXPECT_TRUE(client->open());
        // A push reaches only clients the server has registered.
        EXPECT_TRUE(test::wait_until([&] { return test::log_count("WS client connected") > before; }, 20s));
        return client;
    }

    test::HttpResponse get(const std::string& target) {
        return test::http_request(server.port(), "GET", target, kAuth);
    }
    // The status covers acceptance into the queue, not the analysis, whose result arrives later as
    // a push.
    test::HttpResponse generate(const json& body) {
        return test::http_request(server.port(), "POST", "/api/waveform_generate", kAuth, body.dump());
    }
    // Queues the item's analysis and returns the text of the push it ends in.
    std::string generate_and_wait(const fs::path& media, const std::string& item, bool force = false) {
        const auto res = generate({{"path", media.string()}, {"item_uuid", item}, {"force", force}});
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true})");
        return next_patch();
    }
    // The next waveform doc_patch that reaches the client, as sent.
    std::string next_patch() {
        for (;;) {
            // The 60 seconds apply to one read, so an unrelated frame starts the limit again.
            // Opcode 1 is a text frame; others are passed over.
            const test::WsFrame frame = ws->read_frame(60s);
            if (frame.opcode != 1) continue;
            const json message = json::parse(frame.payload);
            // A message without type or op yields an empty string and is skipped. The prefix
            // matches waveform_failed as well as waveform_ready, so a failure ends the wait too.
            if (message.value("type", "") == "doc_patch" && message.value("op", "").starts_with("waveform_"))
                return frame.payload;
        }
    }
    // Joins the item name unchecked, so it is meant for plain names and not for the hostile ones
    // tried below.
    fs::path cache_file(const std::string& item) const { return project_dir / "waveforms" / (item + ".json"); }

    // Members are destroyed from the bottom up: the client goes before the server, and the folder
    // goes last, after the server has finished with the files in it.
    test::TempDir root;
    test::TestServer server;
    fs::path project_dir;
    fs::path tone;
    std::unique_ptr<test::WsClient> ws;
};

// Kept in alphabetical order, because the lists from keys_of that it is compared with come out
// that way.
const std::vector<std::string> kAnalysisKeys = {"analysis_version", "bucket_count", "channels",      "duration_ms",
                                                "integrated_lufs",  "sample_rate",  "source_channels", "true_peak_dbtp"};

// The default json object keeps its members sorted by key, so the result does not depend on the
// order in which they were sent.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST_F(AnalysisRoutes, AGeneratedWaveformIsWrittenThenServedFromTheCacheByteForByte) {
    const std::string first = generate_and_wait(tone, "item-1");
    const json pushed = json::parse(first);
    std::vector<std::string> expected = kAnalysisKeys;
    expected.insert(expected.end(), {"item_uuid", "op", "type"});
    // The appended keys belong in the middle, item_uuid for example between integrated_lufs and
    // sample_rate, so the list must be sorted again to match keys_of.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys_of(pushed), expected) << "the push carries the eight analysis members and nothing else";
    EXPECT_EQ(pushed["op"], "waveform_ready");
    EXPECT_EQ(pushed["item_uuid"], "item-1");
    // The request names no bucket count, so 1000 is the queue's own choice.
    EXPECT_EQ(pushed["bucket_count"], 1000);
    EXPECT_EQ(pushed["duration_ms"], 500);
    EXPECT_TRUE(pushed["integrated_lufs"].is_number());

    // The file holds the analysis and the media's stamp, compact and sorted.
    const std::string file_text = test::read_text_file(cache_file("item-1"));
    const json cached = json::parse(file_text);
    // Dumping the parsed value gives the compact, sorted form, so equality rules out extra
    // whitespace and any other key order in the file.
    EXPECT_EQ(file_text, cached.dump());
    EXPECT_EQ(cached["media_path"], tone.string());
    EXPECT_EQ(cached["media_size"], fs::file_size(tone));
    EXPECT_TRUE(cached["media_mtime_ns"].is_number_integer());
    for (const std::string& key : kAnalysisKeys) EXPECT_EQ(cached[key], pushed[key]) << key;
    EXPECT_EQ(folder(project_dir / "waveforms"), std::set<std::string>{"item-1.json"}) << "no temporary left over";

    // Both counts are taken before the second request, so that the checks after it measure what
    // that request alone added to the log.
    const std::size_t served = test::log_count("waveform_worker: served cached waveform for 'item-1'");
    const std::size_t computed = test::log_count("waveform_worker: computing waveform for '" + tone.string() + "'");
    // Compares the whole payload as text, so the numbers must also survive the trip through the
    // file without a digit changing.
    EXPECT_EQ(generate_and_wait(tone, "item-1"), first);
    // Logged just after the push.
    EXPECT_TRUE(test::wait_until(
        [&] { return test::log_count("waveform_worker: served cached waveform for 'item-1'") == served + 1; }, 20s));
    // Read after the served line has appeared, when this request can no longer add a computing
    // line.
    EXPECT_EQ(test::log_count("waveform_worker: computing waveform for '" + tone.string() + "'"), computed);
}

// Each row makes a valid cache file, alters the file or the media behind it, and asks again. A
// stale row must log its reason and end with a new analysis on disk; the row without a reason must
// be served from the file.
TEST_F(AnalysisRoutes, AStaleCacheFileIsAnalysedAfreshAndRewritten) {
    struct Case {
        const char* name;
        // May edit the parsed cache, rewrite the media, or both; the caller writes the JSON back
        // afterwards in either case.
        std::function<void(json& cached, const fs::path& media)> change;
        const char* reason;  // empty: the file is current and served
    };
    const Case cases[] = {
        {"analysis version 2", [](json& c, const fs::path&) { c["analysis_version"] = 2; }, "stale analysis schema"},
        {"no analysis version", [](json& c, const fs::path&) { c.erase("analysis_version"); },
         "stale analysis schema"},
        {"no true peak", [](json& c, const fs::path&) { c.erase("true_peak_dbtp"); }, "stale analysis schema"},
        {"LUFS as a string", [](json& c, const fs::path&) { c["integrated_lufs"] = "-23"; }, "stale analysis schema"},
        {"LUFS null is current", [](json& c, const fs::path&) { c["integrated_lufs"] = nullptr; }, ""},
        {"no media stamp", [](json& c, const fs::path&) { c.erase("media_mtime_ns"); },
         "media changed since the analysis"},
        {"media replaced by a longer file",
         [](json&, const fs::path& m) { write_tone(m, 1.0); }, "media changed since the analysis"},
        {"media rewritten at the same size",
         [](json&, const fs::path& m) {
             // The new file has the same size, so the modification time is the one part of the
             // stamp that can differ. Moving it a full second past the old one keeps two quick
             // writes from sharing a time on a file system with coarse stamps.
             const auto when = fs::last_write_time(m);
             write_tone(m, 0.5, 880.0);
             fs::last_write_time(m, when + 1s);
         },
         "media changed since the analysis"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new item for each row keeps the log lines apart, since the counts below search for the
        // item's name.
        const std::string item = "stale-" + std::to_string(n);
        const fs::path media = write_tone(root.path() / "media" / (item + ".wav"), 0.5);
        ++n;
        generate_and_wait(media, item);
        // Read before the change is applied, so that a row which replaces the media still writes
        // back the stamp of the old file.
        json cached = json::parse(test::read_text_file(cache_file(item)));
        c.change(cached, media);
        test::write_text_file(cache_file(item), cached.dump());

        // For the row with an empty reason this text is built but not used; that row leaves the
        // loop before the check.
        const std::string warn = "waveform_worker: cache read failed for '" + item + "', recomputing: " + c.reason;
        const std::size_t served = test::log_count("served cached waveform for '" + item + "'");
        const json pushed = json::parse(generate_and_wait(media, item));
        EXPECT_EQ(pushed["op"], "waveform_ready");
        // Tests the first character, so an empty string marks the row that is expected to be
        // served.
        if (!*c.reason) {
            EXPECT_TRUE(test::wait_until(
                [&] { return test::log_count("served cached waveform for '" + item + "'") == served + 1; }, 20s));
            // The null was put there by the edit. A new analysis of the tone would give a number,
            // so null proves that the file was used.
            EXPECT_TRUE(pushed["integrated_lufs"].is_null()) << "values are served as they stand";
            continue;
        }
        EXPECT_TRUE(test::log_contains(warn));
        // The count must not move: after rejecting the file the worker may not report it as
        // served.
        EXPECT_EQ(test::log_count("served cached waveform for '" + item + "'"), served);
        EXPECT_EQ(pushed["analysis_version"], 1);
        EXPECT_TRUE(pushed["integrated_lufs"].is_number());
        // Half a second of stereo float at 48 kHz is 24000 * 2 * 4 = 192000 bytes plus a header,
        // and a full second is 384000, so 200000 tells the longer replacement from the others.
        EXPECT_EQ(pushed["duration_ms"], fs::file_size(media) > 200000 ? 1000 : 500);
        const json rewritten = json::parse(test::read_text_file(cache_file(item)));
        for (const std::string& key : kAnalysisKeys) EXPECT_EQ(rewritten[key], pushed[key]) << key;
        // The stamp must describe the media as it is now, or the next request would find the file
        // stale again.
        EXPECT_EQ(rewritten["media_size"], fs::file_size(media));
    }
}

TEST_F(AnalysisRoutes, ForceDiscardsACurrentCacheFileWhoseValuesWouldOtherwiseBeServed) {
    generate_and_wait(tone, "forced");
    json cached = json::parse(test::read_text_file(cache_file("forced")));
    cached["duration_ms"] = 1;  // still current: the test looks at no value
    test::write_text_file(cache_file("forced"), cached.dump());

    // The planted 1 must come back first. Without this step the 500 below could come from a cache
    // that was not being used at all.
    EXPECT_EQ(json::parse(generate_and_wait(tone, "forced"))["duration_ms"], 1);
    const json fresh = json::parse(generate_and_wait(tone, "forced", true));
    EXPECT_EQ(fresh["duration_ms"], 500);
    // A forced run also replaces the file, so the planted value cannot return on a later request
    // without force.
    EXPECT_EQ(json::parse(test::read_text_file(cache_file("forced")))["duration_ms"], 500);
}

TEST_F(AnalysisRoutes, AUuidThatIsNoPlainNameAndAClosedProjectLeaveNoFileAnywhere) {
    // Taken before the first request. The comparison includes folders, so even an empty waveforms
    // folder left behind would fail it.
    const std::set<std::string> root_before = tree(root.path());
    const std::set<std::string> cwd_before = folder(fs::current_path());
    // The length 8 is given because the string would otherwise end at the embedded nul: three
    // characters, the nul, then four more.
    const std::string uuids[] = {"../escape", "a/b", "..", ".", "a\\b", std::string("nul\0byte", 8), "/abs"};
    for (const std::string& uuid : uuids) {
        // The analysis itself still succeeds and is pushed under the odd name; what must not
        // happen is a write to disk.
        const json pushed = json::parse(generate_and_wait(tone, uuid, true));
        EXPECT_EQ(pushed["op"], "waveform_ready");
        EXPECT_EQ(pushed["item_uuid"], uuid);
    }
    // An empty path closes the project, so even a plain name has no folder to be stored in.
    server.project.set_project_file_path({});
    EXPECT_EQ(json::parse(generate_and_wait(tone, "plain"))["item_uuid"], "plain");

    EXPECT_EQ(tree(root.path()), root_before);
    // With no project folder, a careless join would give a relative path and write below the
    // working directory.
    EXPECT_EQ(folder(fs::current_path()), cwd_before);
    // One level above the temporary folder is outside what tree lists, so it is checked by name.
    EXPECT_FALSE(fs::exists(root.path().parent_path() / "escape.json"));
}

TEST_F(AnalysisRoutes, AnUndecodableFileGivesExactlyOneFailureAndLeavesTheStaleCacheAsItWas) {
    const fs::path broken = root.path() / "media/broken.mp3";
    test::write_text_file(broken, "this is not audio at all, only text pretending to be an MP3");
    fs::create_directories(project_dir / "waveforms");
    // The old version forces a new analysis, so the decoder is reached although a cache file
    // exists.
    const std::string stale = R"({"analysis_version":2})";
    test::write_text_file(cache_file("broken"), stale);

    // Compared in full: a failure carries the item and the op but no analysis members.
    EXPECT_EQ(generate_and_wait(broken, "broken"), R"({"item_uuid":"broken","op":"waveform_failed","type":"doc_patch"})");
    EXPECT_TRUE(test::log_contains("waveform_worker: compute_waveform failed for '" + broken.string() + "'"));
    // A failed analysis neither deletes nor overwrites what was there.
    EXPECT_EQ(test::read_text_file(cache_file("broken")), stale);
    // The next push is the next task's: nothing else came of the failure.
    EXPECT_EQ(json::parse(generate_and_wait(tone, "after-broken"))["item_uuid"], "after-broken");
}

// Holds the first analysis inside a gate while five more wait, then stops the server, so the stop
// is certain to meet one running task and a full queue.
TEST_F(AnalysisRoutes, StoppingTheServerWithFiveQueuedRunsNoneOfThem) {
    test::FakeGate gate;
    // The replacement waits in the gate before doing the normal work. It captures the gate by
    // reference, so the gate has to outlive the worker's last call.
    server.server->waveforms().set_analyser([&](const fs::path& media) {
        gate.pass();
        return meta::compute_waveform(media, 1000);
    });
    for (int i = 0; i < 6; ++i) {
        const auto res = generate({{"path", tone.string()}, {"item_uuid", "stop-" + std::to_string(i)}});
        ASSERT_EQ(res.status, 200);
        // Wait until the worker has taken the first task before sending the rest. Otherwise that
        // task could still be queued and the count below might be six.
        if (i == 0) gate.wait_until_entered();
    }
    ASSERT_EQ(server.server->waveforms().queued().size(), 5u);

    // Answers the server's close at once, so the stop need not wait for it.
    std::vector<std::string> seen;
    // From here until the join, ws and seen belong to this thread, and the main thread must not
    // touch them. A close frame (opcode 8) or a read error ends the loop.
    std::thread reader([&] {
        try {
            for (;;) {
                const test::WsFrame frame = ws->read_frame();
                if (frame.opcode == 8) {
                    ws->send_close(1000);
                    ws.reset();  // the server ends its side once ours is closed
                    return;
                }
                seen.push_back(frame.payload);
            }
        } catch (const std::exception&) {
        }
    });
    // Stopping runs on its own thread, so that this one stays free to open the gate for the task
    // that is still held.
    std::thread stopper([&] { server.server->stop(); });
    // Submits probes until the queue reports that it has stopped. Opening the gate earlier would
    // let the worker finish the first task and start the next before the stop took effect. A probe
    // accepted in the meantime joins the queue and must not run either.
    ASSERT_TRUE(test::wait_until(
        [&] {
            return server.server->waveforms().submit({tone, "probe", {}, false}) == WaveformQueue::Submitted::Stopped;
        },
        20s));
    gate.open();
    stopper.join();

    EXPECT_EQ(test::log_count("waveform_worker: done for item_uuid 'stop-0'"), 1u);
    // The open-ended text matches any of the six items, so together with the line above it shows
    // that the first was the one task to finish.
    EXPECT_EQ(test::log_count("waveform_worker: done for item_uuid 'stop-"), 1u);
    EXPECT_FALSE(test::log_contains("for item_uuid 'probe'"));
    reader.join();
    // Read after the join, when the reader no longer appends. Not even the result of the task that
    // finished may be pushed during the stop.
    for (const std::string& text : seen) EXPECT_EQ(text.find("waveform_"), std::string::npos) << text;
}

TEST_F(AnalysisRoutes, GenerateRefusesBadRequestsAndQueuesNothing) {
    const std::string tone_path = tone.string();
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
    };
    // The first row gets its expected text by parsing the same broken input here, so it follows
    // the library's wording. A folder exists but is no file, and is answered like a missing one.
    const Case cases[] = {
        {"not JSON", "{oops", 500, exception_text([] { const json j = json::parse("{oops"); })},
        {"not an object", "[]", 400, "the body must be a JSON object"},
        {"path of the wrong type", R"({"path":5,"item_uuid":"x"})", 400, "path must be a string"},
        {"item uuid of the wrong type", json{{"path", tone_path}, {"item_uuid", 5}}.dump(), 400,
         "item_uuid must be a string"},
        {"force of the wrong type", json{{"path", tone_path}, {"item_uuid", "x"}, {"force", "yes"}}.dump(), 400,
         "one of force, item_uuid, path must be a boolean"},
        {"no item uuid", json{{"path", tone_path}}.dump(), 400, "missing path or item_uuid"},
        {"empty path", R"({"path":"","item_uuid":"x"})", 400, "missing path or item_uuid"},
        {"a folder", json{{"path", root.path().string()}, {"item_uuid", "x"}}.dump(), 404, "not found"},
        {"no such file", json{{"path", (root / "nothing.wav").string()}, {"item_uuid", "x"}}.dump(), 404,
         "not found"},
    };
    for (const Case& c : cases) {
        // Bypasses generate, which takes parsed JSON and so could not send a malformed body.
        const auto res = test::http_request(server.port(), "POST", "/api/waveform_generate", kAuth, c.body);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, error_body(c.error)) << c.name;
    }
    // Nothing was queued: the next push is this request's.
    EXPECT_EQ(json::parse(generate_and_wait(tone, "after-refusals"))["item_uuid"], "after-refusals");

    // Stops the queue alone. The HTTP side keeps answering, which is how a 503 can be seen instead
    // of a refused connection. It comes after the checks that still need a working queue.
    server.server->waveforms().stop();
    const auto stopping = generate({{"path", tone_path}, {"item_uuid", "x"}});
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.body, error_body("server is stopping"));
    EXPECT_TRUE(server.server->waveforms().queued().empty());

    // A body declared over 32 MiB is refused from its head alone.
    test::RawConnection conn(server.port());
    // 33554433 is 32 * 1024 * 1024 + 1. No body follows, so a server that waited for it before
    // answering would leave this read hanging.
    conn.send("POST /api/waveform_generate HTTP/1.1\r\nHost: x\r\nAuthorization: " + kBearer +
              "\r\nContent-Type: application/json\r\nContent-Length: 33554433\r\n\r\n");
    const auto too_big = conn.read_response();
    EXPECT_EQ(too_big.status, 413);
    EXPECT_EQ(too_big.body, error_body("payload too large"));
}

TEST_F(AnalysisRoutes, WindowMillisecondsParseTable) {
    struct Case {
        std::string query;
        int status;
        // The name of the parameter at fault, or null when the query is accepted.
        const char* error;
    };
    // %2B and %20 decode to a plus sign and a space, both refused here. When both limits are bad
    // the start is the one reported. "-0" passes because its value is not negative.
    const Case cases[] = {
        {"analysis_start_ms=-1", 400, "analysis_start_ms"},
        {"analysis_start_ms=1.5", 400, "analysis_start_ms"},
        {"analysis_start_ms=12abc", 400, "analysis_start_ms"},
        {"analysis_start_ms=", 400, "analysis_start_ms"},
        {"analysis_start_ms=%2B5", 400, "analysis_start_ms"},
        {"analysis_start_ms=%205", 400, "analysis_start_ms"},
        {"analysis_start_ms=99999999999999999999", 400, "analysis_start_ms"},
        {"analysis_start_ms=0&analysis_end_ms=x", 400, "analysis_end_ms"},
        {"analysis_start_ms=bad&analysis_end_ms=bad", 400, "analysis_start_ms"},
        {"analysis_start_ms=0", 200, nullptr},
        {"analysis_start_ms=-0", 200, nullptr},
        {"analysis_start_ms=100&analysis_end_ms=400", 200, nullptr},
        {"analysis_start_ms=7&analysis_start_ms=x", 200, nullptr},  // the first occurrence counts
    };
    for (const Case& c : cases) {
        // The query under test comes last, and 16 buckets keep the accepted answers small.
        const auto res = get("/api/waveform_path?buckets=16&path=" + tone.string() + "&" + c.query);
        EXPECT_EQ(res.status, c.status) << c.query;
        if (c.error) {
            EXPECT_EQ(res.body, error_body(std::string(c.error) + " must be a non-negative integer")) << c.query;
        }
    }
}

TEST_F(AnalysisRoutes, BucketCountParseTable) {
    struct Case {
        const char* query;
        unsigned buckets;
    };
    // Unlike the window limits, a bad count is no error. Text without a leading number, or with
    // one as large as 99999999999, gives the default 1000; other values are held between 16 and
    // 16384. Trailing letters and a leading space or plus are tolerated, and -5 ends at the upper
    // limit, not the lower.
    const Case cases[] = {
        {"", 1000},          {"buckets=abc", 1000},  {"buckets=99999999999", 1000}, {"buckets=4", 16},
        {"buckets=100000", 16384}, {"buckets=-5", 16384}, {"buckets=20abc", 20},     {"buckets=%2020", 20},
        {"buckets=%2B20", 20},     {"buckets=", 1000},
    };
    for (const Case& c : cases) {
        const auto res = get("/api/waveform_path?path=" + tone.string() + "&" + c.query);
        ASSERT_EQ(res.status, 200) << c.query << " " << res.body;
        const json body = json::parse(res.body);
        EXPECT_EQ(body["bucket_count"], c.buckets) << c.query;
        // The peak array has one entry per bucket, so its length shows that the count was applied
        // and not merely echoed.
        EXPECT_EQ(body["channels"][0]["peak"].size(), c.buckets) << c.query;
    }
}

TEST_F(AnalysisRoutes, DirectReadsByCueAndByPath) {
    // An unknown cue is looked up before the query is read.
    EXPECT_EQ(get("/api/waveform/no-such-cue?analysis_start_ms=bad&buckets=x").body, error_body("no such cue"));
    EXPECT_EQ(get("/api/waveform/no-such-cue").status, 404);

    // The cue model is asked, not the engine: a cue loaded behind the
    // project state's back is no cue of the show.
    const audio::CueId engine_only = server.engine->load_cue(tone);
    ASSERT_FALSE(engine_only.empty());
    EXPECT_EQ(get("/api/waveform/" + engine_only.str()).body, error_body("no such cue"));

    const audio::CueId cue = server.project.add_cue_from_file(tone, "Tone");
    ASSERT_FALSE(cue.empty());
    const auto by_cue = get("/api/waveform/" + cue.str() + "?buckets=32&analysis_end_ms=250");
    ASSERT_EQ(by_cue.status, 200) << by_cue.body;
    const auto by_path = get("/api/waveform_path?buckets=32&analysis_end_ms=250&path=" + tone.string());
    ASSERT_EQ(by_path.status, 200) << by_path.body;
    json expected = json::parse(by_path.body);
    EXPECT_EQ(keys_of(expected), kAnalysisKeys) << "the path read adds nothing";
    // Adding the cue id to the path answer must give the cue answer exactly, so both routes share
    // one analysis and one format. The sorted dump puts the new key in its place.
    expected["cue_id"] = cue.str();
    EXPECT_EQ(by_cue.body, expected.dump());
    // Now that the cue is known, the query is read and its error is reported.
    EXPECT_EQ(get("/api/waveform/" + cue.str() + "?analysis_start_ms=x").body,
              error_body("analysis_start_ms must be a non-negative integer"));

    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    // A missing parameter is the caller's error, while an empty one counts as a path that cannot
    // be decoded. /dev/zero exists but has no end, so reading it through would not finish.
    const Case cases[] = {
        {"/api/waveform_path", 400, "missing path parameter"},
        {"/api/waveform_path?path=", 500, "waveform decode failed"},
        {"/api/waveform_path?path=" + root.path().string(), 500, "waveform decode failed"},
        {"/api/waveform_path?path=/dev/zero", 500, "waveform decode failed"},
        {"/api/waveform_path?path=" + (root / "missing.wav").string(), 500, "waveform decode failed"},
    };
    for (const Case& c : cases) {
        const auto res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, error_body(c.error)) << c.target;
    }

    // A cue whose file has gone is never opened.
    fs::remove(tone);
    EXPECT_EQ(get("/api/waveform/" + cue.str()).body, error_body("waveform decode failed"));
    // The direct reads never touch the cache.
    EXPECT_FALSE(fs::exists(project_dir / "waveforms"));
}

TEST_F(AnalysisRoutes, MetadataOfAFileAndOfNothing) {
    EXPECT_EQ(get("/api/metadata").body, error_body("missing ?path="));
    EXPECT_EQ(get("/api/metadata").status, 400);

    // Metadata that cannot be read is still a 200, with valid false and zeros or empty strings
    // elsewhere. The title falls back to the file name without its last extension, so
    // "clip.take1.mp3" gives "clip.take1".
    const std::string unreadable =
        R"({"album":"","artist":"","bitrate_kbps":0,"channels":0,"duration_ms":0,"genre":"","has_video":false,)"
        R"("sample_rate":0,"title":"clip.take1","track_number":0,"valid":false,"year":0})";
    fs::create_directories(root / "folder/clip.take1.mp3");  // a folder is no file
    for (const fs::path& path : {root / "gone/clip.take1.mp3", root / "folder/clip.take1.mp3"}) {
        const auto res = get("/api/metadata?path=" + path.string());
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, unreadable) << path;
    }
    EXPECT_EQ(json::parse(get("/api/metadata?path=").body)["title"], "");

    // The tagged file is made with the ffmpeg command, and a machine without it fails here instead
    // of skipping the rest.
    ASSERT_TRUE(test::have_ffmpeg_cli());
    test::ToneSpec spec;
    spec.seconds = 1.0;
    // Artist and album are set but no title, so that the fallback to the file name is tried on a
    // file that can be read.
    spec.output_args = {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "artist=Someone", "-metadata", "album=Tour"};
    const fs::path tagged = test::make_tone(root.path(), "Opening Night.mp3", spec);
    ASSERT_FALSE(tagged.empty());
    // The space in the name must be sent as %20, since a raw one would end the target in the
    // request line.
    const auto res = get("/api/metadata?path=" + root.path().string() + "/Opening%20Night.mp3");
    ASSERT_EQ(res.status, 200);
    const json body = json::parse(res.body);
    EXPECT_EQ(body["title"], "Opening Night") << "an empty title tag gives the stem";
    EXPECT_EQ(body["artist"], "Someone");
    EXPECT_EQ(body["album"], "Tour");
    EXPECT_EQ(body["channels"], 2);
    EXPECT_EQ(body["sample_rate"], 48000);
    EXPECT_EQ(body["valid"], true);
    EXPECT_EQ(body["has_video"], false);
    // MP3 stores whole frames and the encoder adds padding, so the length does not come out at
    // exactly 1000 ms.
    EXPECT_NEAR(body["duration_ms"].get<double>(), 1000.0, 80.0);
    // The same twelve members as in the unreadable answer, so a client finds one shape in both
    // cases.
    EXPECT_EQ(keys_of(body).size(), 12u);
}

// The real program, driven by curl as a client would.
TEST(AnalysisRoutesInProgram, CurlReadsAndAGeneratePushReachesAWebSocketClient) {
    ASSERT_TRUE(fs::exists(VEXOR_SERVER_EXE)) << "build vexor-server first";
    test::TempDir home;
    const fs::path media = write_tone(home / "media/tone.wav", 0.5);
    const std::string token = "curl-token-0123456789abcdef";
    test::ServerProgram program({.home = home.path(), .token = token});
    ASSERT_TRUE(program.up());
    const unsigned short port = program.port();
    const std::string base = program.base_url();
    // Body, then the status.
    const auto curl = [&](const std::vector<std::string>& args) { return program.curl(args); };

    // With --get, curl moves the data into the query string, and --data-urlencode escapes the path
    // on the way.
    const auto [metadata, metadata_status] =
        curl({"--get", "--data-urlencode", "path=" + media.string(), base + "/api/metadata"});
    EXPECT_EQ(metadata_status, 200);
    EXPECT_EQ(json::parse(metadata)["duration_ms"], 500);

    const auto [waveform, waveform_status] = curl(
        {"--get", "--data-urlencode", "path=" + media.string(), "--data", "buckets=16", base + "/api/waveform_path"});
    EXPECT_EQ(waveform_status, 200);
    EXPECT_EQ(json::parse(waveform)["bucket_count"], 16);

    auto ws = std::make_unique<test::WsClient>(port, "/ws", test::Headers{{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(ws->open());
    // Registered once a pushed patch arrives; retry until one does.
    std::string pushed;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Every attempt posts again, because a push sent before the client was registered is
            // lost and would not be repeated.
            const auto [reply, status] =
                curl({"-H", "Content-Type: application/json", "--data",
                      json{{"path", media.string()}, {"item_uuid", "curl-item"}}.dump(), base + "/api/waveform_generate"});
            EXPECT_EQ(status, 200) << reply;
            try {
                // A read that runs out of its two seconds throws, which counts as "not yet" and
                // leads to another attempt within the 30 seconds.
                pushed = test::next_of_type(*ws, "doc_patch", 2s).payload;
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    const json patch = json::parse(pushed);
    EXPECT_EQ(patch["op"], "waveform_ready");
    EXPECT_EQ(patch["item_uuid"], "curl-item");
    EXPECT_EQ(patch["bucket_count"], 1000);

    // The item is missing, and that is reported although "x" names no real file, so the members
    // are checked before the path.
    const auto [refused, refused_status] =
        curl({"-H", "Content-Type: application/json", "--data", R"({"path":"x"})", base + "/api/waveform_generate"});
    EXPECT_EQ(refused_status, 400);
    EXPECT_EQ(refused, error_body("missing path or item_uuid"));

    // Closed before the signal, so that the shutdown does not have to wait for this client to
    // answer a close.
    ws.reset();
    program.process().send_signal(SIGTERM);
    const auto exit = program.process().wait(30s);
    ASSERT_TRUE(exit.has_value());
    // An exit code of 0 means that the program handled SIGTERM and ended by itself; the signal's
    // default action would have killed it.
    EXPECT_EQ(exit->exit_code(), 0);
}

}  // namespace
}  // namespace tavrosen::net
