// Engine mirroring on the real engine over the null backend: the background
// pass of an adopted document, the bulk mirror of item edits, and reset.
#include <gtest/gtest.h>

#include <ltc.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "base/descriptor_budget.h"
#include "core/document/project_document.h"
#include "core/document/task_window.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_loader_gate.h"
#include "support/core_document_fake.h"
#include "support/core_document_probe.h"
#include "support/core_edit_document.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Small shows are written as JSON and handed to a document, then two sides are compared: the
// bindings, records and progress the document keeps, and the cues the engine holds under the same
// ids. A show enters through the probe's adopt_document, which leaves loading to background
// threads, so results may be read after join_background_mirror; adopt() does both steps. Tests
// that need a pass in flight make the two calls themselves, with a LoaderGate holding the loads in
// between. Later edits go straight into the stored JSON and reach the engine through mirror_now().
class EngineMirror : public ::testing::Test {
protected:
    EngineMirror() : lone(*engine.engine), state(lone.document), probe(lone.document) {}
    // The window is set through a free function and would outlast the fixture, so a test that
    // chose its own size must not hand it on; 0 returns to the default size.
    ~EngineMirror() override { set_mirror_worker_window(0); }

    // Encoding is done once for the suite, and tests link to the results through media().
    // MirrorWindow inherits this function, so its suite runs it again and gets a folder of its
    // own.
    static void SetUpTestSuite() {
        media_ = new test::TempDir();
        wav_ = test::make_wav(media_->path(), "tone.wav", 0.5);
        mp3_ = test::make_mp3(media_->path(), "tone.mp3", 0.5);
        corrupt_ = test::make_corrupt(media_->path(), "broken.wav");
    }
    static void TearDownTestSuite() { delete media_; }

    // A file of its own name in the test's folder with the content of one
    // of the shared files (hard links: distinct paths, no copying).
    std::string media(const std::string& name, const fs::path& like) {
        // A name already present is returned as it is, whatever "like" says, so a test that wants
        // other content must choose another name. Hard links also need both folders on one file
        // system.
        const fs::path path = dir / name;
        if (!fs::exists(path)) fs::create_hard_link(like, path);
        return path.string();
    }
    void adopt(json doc) {
        probe.adopt_document(std::move(doc));
        // Without this join a caller would read bindings and counts of a pass still under way. For
        // the same reason adopt() must not be used while a gate is shut: it would wait for loads
        // that cannot finish.
        state.join_background_mirror();
    }
    // Cues the engine holds (a routing pass rebuilds its snapshot).
    std::size_t engine_cue_count() {
        engine->ensure_default_routing();
        // Counting in the engine rather than in the document also catches cues that were loaded
        // but not bound to an item, which list_cues() alone might not show.
        return engine->snapshot_topology()->items.size();
    }
    // An unbound item gives an empty id, so tests check that the id is not empty before they use
    // it to look up a cue.
    audio::CueId cue_of(const std::string& uuid) { return state.item_to_cue_id(uuid).value_or(audio::CueId()); }

    static inline test::TempDir* media_ = nullptr;
    static inline fs::path wav_, mp3_, corrupt_;

    core::LoadFailureMap load_failures() { return lone.load_failures(); }

    // Declaration order matters: lone is built over the engine, and state and probe refer to its
    // document. Destruction runs backwards, so the document goes before its engine, and the folder
    // with the media goes last.
    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    test::DocumentProbe probe;
};

// The expected numbers follow from the list: 4 wav and 4 mp3 items load, 2 corrupt files and 3
// empty paths fail, so the total is 13 with 8 loaded and 5 failed. The group adds to none of them.
TEST_F(EngineMirror, ThirteenItemsWithFiveFailures) {
    ASSERT_FALSE(mp3_.empty());
    std::vector<json> items;
    for (int i = 0; i < 4; ++i) items.push_back(test::audio_item(test::numbered("w", i), media(test::numbered("w", i, ".wav"), wav_)));
    for (int i = 0; i < 4; ++i) items.push_back(test::audio_item(test::numbered("m", i), media(test::numbered("m", i, ".mp3"), mp3_)));
    items.push_back(test::audio_item("x0", media("x0.wav", corrupt_)));
    items.push_back(test::audio_item("x1", media("x1.mp3", corrupt_)));
    for (int i = 0; i < 3; ++i) items.push_back(test::audio_item(test::numbered("n", i), ""));
    // Groups and other kinds are not mirrored.
    items.push_back({{"type", "group"}, {"uuid", "g"}, {"children", json::array()}});
    adopt(test::show_document(items));

    const json readiness = state.audio_readiness();
    EXPECT_EQ(readiness["total"], 13);
    EXPECT_EQ(readiness["loaded"], 8);
    EXPECT_EQ(readiness["failedCount"], 5);
    // The pass has ended, yet the five failures keep "ready" false. "loading" tells whether a pass
    // is at work, not whether it succeeded.
    EXPECT_EQ(readiness["ready"], false);
    EXPECT_EQ(readiness["loading"], false);
    EXPECT_FALSE(state.is_audio_loading());
    const auto failures = load_failures();
    for (const char* uuid : {"n0", "n1", "n2"}) EXPECT_EQ(failures.at(uuid).code, "missing_media_path");
    // The same broken content is linked once as .wav and once as .mp3, and both end with the
    // decoder's code, apart from the code of an item that has no path.
    for (const char* uuid : {"x0", "x1"}) EXPECT_EQ(failures.at(uuid).code, "decoder_init_failed");
    for (const char* uuid : {"w0", "w3", "m0", "m3"}) {
        const audio::CueId cue = cue_of(uuid);
        ASSERT_FALSE(cue.empty()) << uuid;
        EXPECT_TRUE(state.item_ready_to_play(uuid));
        EXPECT_EQ(state.find_cue(cue)->title, uuid);  // no tags: the file's stem
    }
    // The failed items must leave no half-loaded cue behind in the engine.
    EXPECT_EQ(engine_cue_count(), 8u);
}

TEST_F(EngineMirror, ASecondPassOverTheSameMediaDoesNoWork) {
    const std::string a = media("a.wav", wav_), b = media("b.wav", wav_);
    adopt(test::show_document({test::audio_item("a", a), test::audio_item("b", b)}));
    const audio::CueId first_a = cue_of("a"), first_b = cue_of("b");
    ASSERT_FALSE(first_a.empty());

    // The search may also find lines that earlier passes logged, so the count is taken first and
    // the test looks at the increase.
    const auto idle_before = test::log_lines_containing("async-mirroring 0 items");
    // "./" segments name the same media.
    const std::string b_dotted = (dir.path() / "." / "b.wav").string();
    adopt(test::show_document({test::audio_item("a", a), test::audio_item("b", b_dotted)}));
    EXPECT_EQ(test::log_lines_containing("async-mirroring 0 items"), idle_before + 1);
    // Equal ids show that the cues were kept. A reload would give new ones, as the change of file
    // for "b" does further down.
    EXPECT_EQ(cue_of("a"), first_a);
    EXPECT_EQ(cue_of("b"), first_b);

    // Another file for "b": its cue is replaced, "a" keeps its own.
    adopt(test::show_document({test::audio_item("a", a), test::audio_item("b", media("c.wav", wav_))}));
    EXPECT_EQ(cue_of("a"), first_a);
    EXPECT_NE(cue_of("b"), first_b);
    // The replaced cue must go on both sides: from the engine, and from the document's own records
    // on the next line.
    EXPECT_EQ(engine->find_cue(first_b), nullptr);
    EXPECT_FALSE(state.find_cue(first_b).has_value());
    EXPECT_EQ(engine_cue_count(), 2u);
}

// Four cues are to be primed: c1 to c3 because cart slots 0 to 2 name them, and "shot" because it
// carries oneShot. "plain" is loaded in the same pass as the counterexample.
TEST_F(EngineMirror, PrimesOnlyOneShotAndCartItems) {
    std::vector<json> items;
    for (const char* uuid : {"c1", "c2", "c3", "plain"}) items.push_back(test::audio_item(uuid, media(fs::path(uuid).replace_extension(".wav").string(), wav_)));
    items.push_back(test::audio_item("shot", media("shot.wav", wav_), {{"oneShot", {{"order", 1}}}}));
    json cart = json::array();
    for (int slot = 0; slot < 3; ++slot)
        cart.push_back({{"slot", slot}, {"itemUuid", test::numbered("c", slot + 1)}, {"index", {-1, slot}}});
    const auto primed_before = test::log_lines_containing("primed 4 one-shot cue(s).");
    adopt(test::show_document(items, {{"cartItems", cart}}));

    EXPECT_EQ(test::log_lines_containing("primed 4 one-shot cue(s)."), primed_before + 1);
    for (const char* uuid : {"c1", "c2", "c3", "shot"})
        EXPECT_GT(engine->find_cue(cue_of(uuid))->stats().buffered_blocks, 0u) << uuid;
    // Loading alone buffers nothing, so blocks found in the other four cues come from priming.
    EXPECT_EQ(engine->find_cue(cue_of("plain"))->stats().buffered_blocks, 0u);
}

// A cart wall is primed by the loads' few threads, not by a thread a slot.
TEST_F(EngineMirror, ACartWallIsPrimedWithinTheLoadWindow) {
    constexpr int kSlots = 24;
    // With 24 one-shots against a window of 2, a thread for each slot would push the peak far
    // above the bound checked below.
    set_mirror_worker_window(2);
    std::vector<json> items;
    for (int i = 0; i < kSlots; ++i)
        items.push_back(test::audio_item(test::numbered("s", i), media(test::numbered("s", i, ".wav"), wav_),
                                         {{"oneShot", {{"order", i}}}}));
    const std::string primed = "primed " + std::to_string(kSlots) + " one-shot cue(s).";
    const auto primed_before = test::log_lines_containing(primed);
    // The peak counts from this reset, so it must come before the adoption; otherwise a wider
    // window used by an earlier test could fail the check.
    task_window_stats::reset();
    adopt(test::show_document(items));
    EXPECT_EQ(test::log_lines_containing(primed), primed_before + 1);
    // An upper bound and not an equality: on a busy machine the short loads may not overlap at
    // all.
    EXPECT_LE(task_window_stats::peak_running(), 2u);
    for (int i = 0; i < kSlots; ++i) EXPECT_GT(engine->find_cue(cue_of(test::numbered("s", i)))->stats().buffered_blocks, 0u) << i;
}

// Past the media files' part of the descriptors an item fails to load with
// a record and a log line; with descriptors free again the show loads,
// and closing gives the part back. The part is held here by the test: an
// idle cue gives its descriptor back once loaded, so the show's own items
// would only run out of them while their opens overlap.
TEST_F(EngineMirror, ItemsPastTheMediaFileLimitFailAndLoadOnceDescriptorsAreFree) {
    // The limit is set relative to what is open now, leaving exactly two descriptors, and the two
    // held slots below use them up.
    descriptors::set_media_limit(descriptors::media_files_open() + 2);
    std::vector<json> items;
    for (int i = 0; i < 3; ++i) items.push_back(test::audio_item(test::numbered("f", i), media(test::numbered("f", i, ".wav"), wav_)));
    const auto refused_before = test::log_lines_containing("media files this server keeps open at the most");
    {
        descriptors::MediaFileSlot held[2];
        for (auto& slot : held) ASSERT_TRUE(slot.acquire());
        // The pass is joined inside this scope, so the slots stay held through all three loads.
        // Each one is refused and logs its own line, hence the increase of 3.
        adopt(test::show_document(items));
        const json readiness = state.audio_readiness();
        EXPECT_EQ(readiness["loaded"], 0);
        ASSERT_EQ(readiness["failures"].size(), 3u) << readiness.dump();
        for (const json& failure : readiness["failures"]) EXPECT_EQ(failure["code"], "decoder_init_failed");
        EXPECT_EQ(test::log_lines_containing("media files this server keeps open at the most"), refused_before + 3);
    }
    // Room for every load that may run at once.
    descriptors::set_media_limit(descriptors::media_files_open() + mirror_worker_window());
    // The three items that failed are adopted again together with a new one. An earlier failure
    // does not bar an item from being tried again, so 4 must load.
    items.push_back(test::audio_item("f-late", media("f-late.wav", wav_)));
    adopt(test::show_document(items));
    descriptors::set_media_limit(0);
    const json readiness = state.audio_readiness();
    EXPECT_EQ(readiness["loaded"], 4);
    EXPECT_EQ(readiness["failures"].size(), 0u) << readiness.dump();
    EXPECT_LE(descriptors::media_files_open(), 2u) << "idle cues hold no descriptor";
    // Descriptors still held by loaded cues are given back when reset unloads them, so the count
    // must come down to exactly 0.
    state.reset();
    EXPECT_EQ(descriptors::media_files_open(), 0u);
}

// EngineMirror is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class MirrorWindow : public EngineMirror, public ::testing::WithParamInterface<std::size_t> {};

// Held at the gate, the loads pile up to exactly the window and no further.
TEST_P(MirrorWindow, IsNeverExceeded) {
    const std::size_t window = GetParam();
    set_mirror_worker_window(window);
    // The gate must be shut before the adoption, or the first loads could finish before they pile
    // up.
    test::LoaderGate gate(dir.path());
    std::vector<json> items;
    for (int i = 0; i < 6; ++i) items.push_back(test::audio_item(test::numbered("i", i), media(test::numbered("i", i, ".wav"), wav_)));
    task_window_stats::reset();
    // The adoption is not joined here, since the loads cannot end before gate.open() further down.
    probe.adopt_document(test::show_document(items));
    // Six items exceed both windows tested, so there is enough work to fill the window. Reaching
    // it shows that the loads do run side by side; the check after the join shows that the peak
    // did not go past it once they were let through.
    ASSERT_TRUE(test::wait_until([&] { return task_window_stats::peak_running() == window; }));
    EXPECT_TRUE(state.is_audio_loading());
    EXPECT_EQ(state.audio_readiness()["total"], 6);
    gate.open();
    state.join_background_mirror();
    EXPECT_EQ(task_window_stats::peak_running(), window);
    EXPECT_EQ(state.audio_readiness()["loaded"], 6);
}

INSTANTIATE_TEST_SUITE_P(Windows, MirrorWindow, ::testing::Values(1u, 3u));

TEST(MirrorWindowSize, OneFewerThanTheHardwareThreadsAndAtLeastOne) {
    const unsigned hardware = std::thread::hardware_concurrency();
    // With 8 hardware threads the window is 7; with 1 it is 1. hardware_concurrency() may also
    // return 0 when the number is unknown, and that gives 1 too.
    EXPECT_EQ(mirror_worker_window(), hardware > 1 ? hardware - 1 : 1u);
    set_mirror_worker_window(5);
    EXPECT_EQ(mirror_worker_window(), 5u);
    set_mirror_worker_window(0);
    EXPECT_GE(mirror_worker_window(), 1u);
}

TEST_F(EngineMirror, ATimecodeSwitchedOffGoesOffOnTheKeptCue) {
    const std::string a = media("a.wav", wav_);
    adopt(test::show_document({test::audio_item("a", a, {{"ltcEnabled", true}, {"ltcFrameRate", 1}})}));
    const audio::CueId cue = cue_of("a");
    ASSERT_TRUE(engine->find_cue(cue)->ltc_enabled());
    // The media is unchanged, so the pass has nothing to load, but it must still carry the item's
    // settings to the cue it keeps.
    adopt(test::show_document({test::audio_item("a", a, {{"ltcEnabled", false}})}));
    EXPECT_EQ(cue_of("a"), cue);
    EXPECT_FALSE(engine->find_cue(cue)->ltc_enabled());
}

// The expected values follow from the item: a volume of 0 has no finite decibel value and becomes
// the floor of -120, a playFade of 0.5 s becomes 500 ms, and a start of 00:00:02:00 becomes
// 2,000,000,000 ns. With fadeOutDuration 1 and stopFade 3, the fade-out is 1000 ms after the pass
// and 3000 ms after the bulk mirror.
TEST_F(EngineMirror, PropertiesOfThePassAndOfTheBulkMirror) {
    const std::string a = media("a.wav", wav_);
    adopt(test::show_document({test::audio_item(
        "a", a,
        {{"stopFade", 3}, {"fadeOutDuration", 1}, {"volume", 0.0}, {"playFade", 0.5}, {"outPoint", 0.3},
         {"ltcEnabled", true}, {"ltcStartTimecode", "00:00:02:00"}, {"ltcFrameRate", 7}})}));
    const audio::CueId id = cue_of("a");
    const auto cue = engine->find_cue(id);
    // The pass sets the fade-out alone; the bulk mirror takes the longer of the two.
    EXPECT_EQ(cue->fade_out_ms(), 1000);
    EXPECT_FLOAT_EQ(cue->gain_db(), -120.0f);
    EXPECT_EQ(cue->fade_in_ms(), 500);
    EXPECT_EQ(state.find_cue(id)->ltc_fps, 7);  // as read; the engine runs it at 30
    EXPECT_EQ(state.find_cue(id)->ltc_offset_ns, 2000000000);
    probe.mirror_now();
    EXPECT_EQ(cue->fade_out_ms(), 3000);

    // Switched off: the cue stops its timecode, the record keeps what it had.
    test::edit_document(lone.data, [](json& doc) { doc["items"][0]["ltcEnabled"] = false; });
    probe.mirror_now();
    EXPECT_FALSE(cue->ltc_enabled());
    EXPECT_TRUE(state.find_cue(id)->ltc_enabled);
}

TEST_F(EngineMirror, TheBulkMirrorAfterARemoval) {
    adopt(test::show_document({test::audio_item("a", media("a.wav", wav_)), test::audio_item("b", media("b.wav", wav_)),
                               test::audio_item("c", media("c.wav", wav_))}));
    const audio::CueId a = cue_of("a"), b = cue_of("b");
    const auto bulk_before = test::log_lines_containing("bulk-loading");
    test::edit_document(lone.data, [](json& doc) {
        // After "b" is erased, "c" moves to index 1 while "a" stays at 0, so the volume set next
        // belongs to "a".
        doc["items"].erase(1);
        doc["items"][0]["volume"] = 0.5;
    });
    probe.mirror_now();
    // The items left are bound already, so the bulk mirror starts no load and just removes one cue
    // and updates another.
    EXPECT_EQ(test::log_lines_containing("bulk-loading"), bulk_before);
    EXPECT_EQ(engine->find_cue(b), nullptr);
    EXPECT_FALSE(state.find_cue(b).has_value());
    EXPECT_EQ(cue_of("a"), a);
    // 20 * log10(0.5) is -6.0206.
    EXPECT_NEAR(engine->find_cue(a)->gain_db(), -6.0206, 1e-3);
    EXPECT_EQ(engine_cue_count(), 2u);
}

TEST_F(EngineMirror, TheBulkMirrorLeavesTheProgressOfARunningPassAlone) {
    // With one worker the pass stops at i0, so i1 and i2 are still unbound when the bulk mirror
    // runs. The items without a path need no load and do not occupy the worker.
    set_mirror_worker_window(1);
    test::LoaderGate gate(dir.path());
    std::vector<json> items = {test::audio_item("n0", ""), test::audio_item("n1", "")};
    for (int i = 0; i < 3; ++i) items.push_back(test::audio_item(test::numbered("i", i), media(test::numbered("i", i, ".wav"), wav_)));
    probe.adopt_document(test::show_document(items));
    ASSERT_TRUE(gate.wait_entered("i0"));

    std::atomic<bool> done{false}, went_wrong{false};
    std::thread watcher([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const json r = state.audio_readiness();
            const std::uint64_t loaded = r["loaded"], total = r["total"];
            // Both numbers come from one reading, so they belong together. Progress counted twice
            // would lift loaded above the total of 5, and a restarted count would make it drop.
            // The watcher sets a flag, and the test thread checks it after the join.
            if (loaded > total || loaded < last) went_wrong = true;
            last = loaded;
        }
    });
    // An item edit during the pass: the bulk mirror loads what is unbound.
    probe.mirror_now();
    // The gate is still shut at this point, so a bound i1 shows that the bulk mirror's own load
    // was not held there.
    const audio::CueId bulk_cue = cue_of("i1");
    ASSERT_FALSE(bulk_cue.empty());
    gate.open();
    state.join_background_mirror();
    // The watcher is stopped after the pass has ended, so the last steps of the progress are
    // watched as well.
    done = true;
    watcher.join();

    EXPECT_FALSE(went_wrong.load());
    const json r = state.audio_readiness();
    EXPECT_EQ(r["total"], 5);
    EXPECT_LE(r["loaded"].get<int>(), 5);
    // The pass found the items bound meanwhile and gave its own cues back.
    EXPECT_EQ(cue_of("i1"), bulk_cue);
    // Three cues for three files: duplicates that the pass loaded besides those of the bulk mirror
    // would raise this number.
    EXPECT_EQ(engine_cue_count(), 3u);
}

TEST_F(EngineMirror, AReplacementDuringAPassWaitsForItAndItsResultsGo) {
    test::LoaderGate gate(dir.path());
    std::vector<json> old_items, new_items;
    for (int i = 0; i < 3; ++i) old_items.push_back(test::audio_item(test::numbered("old", i), media(test::numbered("o", i, ".wav"), wav_)));
    for (int i = 0; i < 2; ++i) new_items.push_back(test::audio_item(test::numbered("new", i), media(test::numbered("n", i, ".wav"), wav_)));
    task_window_stats::reset();
    probe.adopt_document(test::show_document(old_items));
    ASSERT_TRUE(test::wait_until([&] { return task_window_stats::peak_running() > 0; }));
    const std::uint64_t generation = lone.generation();
    // The adoption waits for the old pass, whose loads are held at the gate, so it needs its own
    // thread; on this one gate.open() would not be reached.
    std::thread replacer([&] { probe.adopt_document(test::show_document(new_items)); });
    // The generation goes up before the replacement has finished waiting. Seeing it means the new
    // document is in place, so the old loads let through next finish against a show that is gone.
    ASSERT_TRUE(test::wait_until([&] { return lone.generation() == generation + 1; }));
    gate.open();
    // The replacer is joined first because it is what starts the new pass; joining the mirror
    // earlier could miss that pass.
    replacer.join();
    state.join_background_mirror();
    for (const char* uuid : {"old0", "old1", "old2"}) EXPECT_EQ(state.item_to_cue_id(uuid), std::nullopt);
    for (const char* uuid : {"new0", "new1"}) EXPECT_TRUE(state.item_ready_to_play(uuid));
    EXPECT_EQ(engine_cue_count(), 2u);
    EXPECT_EQ(state.list_cues().size(), 2u);
}

TEST_F(EngineMirror, ResetUnloadsEveryCueTheProjectLoaded) {
    adopt(test::show_document({test::audio_item("a", media("a.wav", wav_)), test::audio_item("b", media("b.wav", wav_))},
                              {{"name", "Gala"}}));
    const audio::CueId a = cue_of("a"), b = cue_of("b");
    // The two cues added here belong to no item of the show, so reset cannot find them through the
    // item bindings. With "a" and "b" they make the four counted below.
    const audio::CueId added = state.add_cue_from_file(media("added.wav", wav_), "");
    const auto diagnostic = state.add_av_sync_diagnostic_cue(media("sync.wav", wav_), "", {});
    ASSERT_FALSE(added.empty());
    ASSERT_FALSE(diagnostic.cue_id.empty()) << diagnostic.error;
    EXPECT_EQ(engine_cue_count(), 4u);
    const std::uint64_t generation = lone.generation();

    state.reset();
    for (const audio::CueId& id : {a, b, added, diagnostic.cue_id}) EXPECT_EQ(engine->find_cue(id), nullptr) << id.str();
    EXPECT_EQ(engine_cue_count(), 0u);
    EXPECT_TRUE(state.list_cues().empty());
    EXPECT_EQ(state.item_to_cue_id("a"), std::nullopt);
    EXPECT_EQ(lone.generation(), generation + 1);
    EXPECT_EQ(state.to_json()["project_name"], "Untitled");
    // An empty show counts as ready, with nothing loaded and nothing failed. The comparison is on
    // the text, so it also pins down the set of keys.
    EXPECT_EQ(state.audio_readiness().dump(),
              R"({"failedCount":0,"failures":[],"loaded":0,"loading":false,"pendingCount":0,"ready":true,"total":0})");
}

// A drop-frame start label is counted with drop-frame arithmetic: the cue
// emits the label it was given, not one 3.6 s later.
TEST_F(EngineMirror, ADropFrameStartTimecodeIsEmittedAsWritten) {
    // This test needs a second output device for the timecode, so it builds its own engine and
    // document and takes just the media folder from the fixture.
    test::NullEngine rig("Main Out,default;LTC Out");
    test::LoneDocument lone_show(*rig.engine);
    ProjectDocument& show = lone_show.document;
    test::DocumentProbe show_probe(show);
    ASSERT_TRUE(rig->start());
    show_probe.adopt_document(test::show_document(
        {test::audio_item("t", media("long.wav", test::make_wav(dir.path(), "long-src.wav", 2.0)),
                          {{"ltcEnabled", true}, {"ltcFrameRate", 3}, {"ltcStartTimecode", "01:00:00;00"}})},
        {{"settings", {{"ltcDevice", "LTC Out"}}}}));
    show.join_background_mirror();
    const auto cue = rig->find_cue(*show.item_to_cue_id("t"));
    ASSERT_NE(cue, nullptr);
    ASSERT_EQ(cue->source_channel_count(), 3u);
    // Source channel 2, the third one, carries the timecode.
    const auto ltc_sends = test::cue_sends(*rig.engine, cue->id(), 2);
    // The timecode goes to both lanes of the LTC device's mixer.
    EXPECT_EQ(ltc_sends, (std::vector<test::Send>{{"Output: LTC Out", 0, 1.0f}, {"Output: LTC Out", 1, 1.0f}}));

    const auto tap = rig.backend->capture("LTC Out");
    ASSERT_NE(tap, nullptr);
    // The tap must be armed before play(), or the first sound could pass unnoticed.
    tap->arm_first_sound();
    cue->play();
    ASSERT_TRUE(test::wait_until([&] { return tap->first_sound_time_ns() >= 0; }));
    ASSERT_TRUE(test::wait_until([&] { return cue->stats().position_seconds > 0.6; }));
    cue->stop_now();
    // Two seconds reach back past the start of the roughly 0.6 s played, so the first label is
    // included.
    const auto frames = tap->last_frames(static_cast<std::size_t>(tap->sample_rate()) * 2);

    // 1601 is the expected number of samples in one timecode frame: 48000 / 29.97 is about 1601.6.
    // The queue of 32 has room for the 18 or so frames in 0.6 s, which are read after the whole
    // signal has been written.
    LTCDecoder* decoder = ltc_decoder_create(1601, 32);
    ASSERT_NE(decoder, nullptr);
    // The captured frames are const and libltc takes a pointer to non-const samples, so the lane
    // is copied.
    std::vector<float> left = frames[0];
    ltc_decoder_write_float(decoder, left.data(), left.size(), 0);
    LTCFrameExt frame;
    std::vector<SMPTETimecode> labels;
    while (ltc_decoder_read(decoder, &frame)) {
        SMPTETimecode tc;
        ltc_frame_to_time(&tc, &frame.ltc, 0);
        labels.push_back(tc);
        EXPECT_TRUE(frame.ltc.dfbit);
    }
    ltc_decoder_free(decoder);
    ASSERT_GE(labels.size(), 5u);
    EXPECT_EQ(labels.front().hours, 1);
    EXPECT_EQ(labels.front().mins, 0);
    // Drop-frame counting skips 2 labels in 54 minutes of an hour, 108 in all. Counted without the
    // skips, one hour would be 108 frames too long and come out as 01:00:03;18, so the seconds
    // reveal the error.
    EXPECT_EQ(labels.front().secs, 0);
    // The decoder needs some signal to lock on, so the first frame or two may be lost.
    EXPECT_LE(labels.front().frame, 2);
}

}  // namespace
}  // namespace tavrosen::core
