// The item loader on the real engine over the null backend, held at known
// points by the loader gate.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/load_gate.h"
#include "core/document/project_document.h"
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

// Gives each test its own folder, null engine and document, while the media files are made once
// for the suite and shared. The document is built on the engine, so engine has to be declared
// before lone, and state and probe, which refer into lone, after it. Destruction runs the other
// way, so the document goes before the engine it uses.
class ItemLoader : public ::testing::Test {
protected:
    ItemLoader() : lone(*engine.engine), state(lone.document), probe(lone.document) {}

    // An empty mp3_ means that the MP3 could not be made, so a test that needs it asserts on that
    // first. The corrupt file is there to be refused by the decoder.
    static void SetUpTestSuite() {
        media_ = new test::TempDir();
        wav_ = test::make_wav(media_->path(), "tone.wav", 0.5);
        mp3_ = test::make_mp3(media_->path(), "tone.mp3", 0.5);
        corrupt_ = test::make_corrupt(media_->path(), "broken.wav");
    }
    static void TearDownTestSuite() { delete media_; }

    // Adopts the document with no background work (the items are loaded
    // one by one through the loader in these tests).
    void set_document(json doc) {
        test::edit_document(lone.data, [&](json& live) { live = std::move(doc); });
    }
    // A pending count of 0 says that the loads have ended, not that they succeeded; failed ones
    // leave the count as well. Callers assert on the result, since a wait that runs out must fail
    // the test.
    bool wait_idle() {
        return test::wait_until([&] { return state.audio_readiness()["pendingCount"] == 0; });
    }
    // Asks the engine itself. The document knows a cue from the moment it is queued, so
    // state.find_cue alone would not show that the load is done.
    bool engine_holds(const audio::CueId& id) const { return engine->find_cue(id) != nullptr; }

    static inline test::TempDir* media_ = nullptr;
    static inline fs::path wav_, mp3_, corrupt_;

    core::LoadFailureMap load_failures() { return lone.load_failures(); }

    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    test::DocumentProbe probe;
};

TEST_F(ItemLoader, ReadinessOfAnEmptyProject) {
    // The JSON object keeps its keys sorted, so comparing the whole dump is stable and also
    // catches a member added or lost. A show with no audio counts as ready.
    EXPECT_EQ(state.audio_readiness().dump(),
              R"({"failedCount":0,"failures":[],"loaded":0,"loading":false,"pendingCount":0,"ready":true,"total":0})");
    EXPECT_FALSE(state.is_audio_loading());
    EXPECT_EQ(state.item_to_cue_id("nothing"), std::nullopt);
    EXPECT_EQ(state.cue_to_item_uuid(audio::CueId("nothing")), std::nullopt);
    EXPECT_FALSE(state.item_ready_to_play("nothing"));
}

TEST_F(ItemLoader, QueuedItemsAreBoundAtOnceAndLoadedInTheBackground) {
    ASSERT_FALSE(mp3_.empty()) << "ffmpeg could not make an MP3";
    // The gate has to be in place before anything is queued, or the loader could finish w before
    // the checks on the unloaded state run.
    test::LoaderGate gate(dir.path());
    set_document(test::show_document(
        {test::audio_item("w", "tone.wav", {{"displayName", "Intro"}, {"duration", 9.0}}),
         test::audio_item("m", "tone.mp3")},
        {{"folderPath", media_->path().string()}}));

    const audio::CueId w = probe.queue_item_load("w");
    const audio::CueId m = probe.queue_item_load("m");
    ASSERT_FALSE(w.empty());
    // From here the loader is held inside w, while m is still waiting in the queue. Both already
    // have their cue ids.
    ASSERT_TRUE(gate.wait_entered("w"));
    // Bound and recorded before the engine has it; not ready until it has.
    EXPECT_EQ(state.item_to_cue_id("w"), w);
    EXPECT_EQ(state.cue_to_item_uuid(m), "m");
    EXPECT_FALSE(state.item_ready_to_play("w"));
    EXPECT_EQ(state.find_cue(w)->display_name, "Intro");
    EXPECT_DOUBLE_EQ(state.find_cue(w)->duration_sec, 9.0);
    const json busy = state.audio_readiness();
    // The running load counts as pending along with the queued one, so w and m make 2.
    EXPECT_EQ(busy["pendingCount"], 2);
    EXPECT_EQ(busy["loading"], true);
    EXPECT_EQ(busy["ready"], false);

    gate.open();
    ASSERT_TRUE(wait_idle());
    for (const auto& [uuid, cue] : {std::pair{"w", w}, std::pair{"m", m}}) {
        SCOPED_TRACE(uuid);
        EXPECT_TRUE(engine_holds(cue));
        EXPECT_TRUE(state.item_ready_to_play(uuid));
        // The file's tags win over the item's name and length.
        EXPECT_EQ(state.find_cue(cue)->title, "tone");
        // The item claimed 9 seconds and the file holds half a second. The tolerance leaves room
        // for the padding that MP3 encoding can add.
        EXPECT_NEAR(state.find_cue(cue)->duration_sec, 0.5, 0.06);
    }
    EXPECT_EQ(state.audio_readiness()["ready"], true);
}

TEST_F(ItemLoader, FailuresAreRecordedOncePerItemInUuidOrder) {
    const fs::path fifo = dir / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.wav");
    // The items are listed out of order on purpose: the failures must come back sorted by uuid,
    // which neither the document order nor the queueing order would give.
    set_document(test::show_document({test::audio_item("c", corrupt_.string()), test::audio_item("b", ""),
                                      test::audio_item("a", fifo.string()),
                                      test::audio_item("d", (dir / "folder.wav").string()),
                                      test::audio_item("e", (dir / "missing.wav").string())}));

    // With no media path there is nothing to load, so no cue id is given and the failure is
    // recorded at once. The other items get an id and fail later, in the background.
    EXPECT_TRUE(probe.queue_item_load("b").empty());
    // A FIFO would block a decoder for ever: it must fail, not hang.
    for (const char* uuid : {"c", "a", "d", "e", "c"}) EXPECT_FALSE(probe.queue_item_load(uuid).empty()) << uuid;
    ASSERT_TRUE(wait_idle());

    const json readiness = state.audio_readiness();
    EXPECT_EQ(readiness["ready"], false);
    // Six loads were asked for, c twice, yet there are five failures, since a repeated failure of
    // one item replaces its record or leaves it.
    EXPECT_EQ(readiness["failedCount"], 5);
    const json expected = json::parse(R"([
        {"itemUuid": "a", "code": "decoder_init_failed", "path": ")" + fifo.string() + R"("},
        {"itemUuid": "b", "code": "missing_media_path", "path": ""},
        {"itemUuid": "c", "code": "decoder_init_failed", "path": ")" + corrupt_.string() + R"("},
        {"itemUuid": "d", "code": "decoder_init_failed", "path": ")" + (dir / "folder.wav").string() + R"("},
        {"itemUuid": "e", "code": "decoder_init_failed", "path": ")" + (dir / "missing.wav").string() + R"("}])");
    EXPECT_EQ(readiness["failures"], expected);
    for (const char* uuid : {"a", "b", "c", "d", "e"}) {
        // The binding made when the item was queued is taken back once its load fails.
        EXPECT_EQ(state.item_to_cue_id(uuid), std::nullopt) << uuid;
        EXPECT_FALSE(state.item_ready_to_play(uuid)) << uuid;
    }
    EXPECT_TRUE(state.list_cues().empty());
}

TEST_F(ItemLoader, AnEmptyUuidQueuesNothing) {
    // The file is a good one, so it is the empty uuid alone that keeps the item from being queued.
    // Nothing is recorded as a failure either.
    set_document(test::show_document({test::audio_item("", wav_.string())}));
    EXPECT_TRUE(probe.queue_item_load("").empty());
    EXPECT_TRUE(load_failures().empty());
    EXPECT_EQ(state.audio_readiness()["pendingCount"], 0);
}

TEST_F(ItemLoader, AMediaChangeDuringTheLoadDropsTheStaleCue) {
    test::LoaderGate gate(dir.path());
    // One channel and another length than the shared file, so the channel count checked at the end
    // shows which file the engine really got.
    const fs::path other = test::make_wav(dir.path(), "other.wav", 0.3, 1);
    set_document(test::show_document({test::audio_item("x", wav_.string())}));
    const audio::CueId first = probe.queue_item_load("x");
    ASSERT_TRUE(gate.wait_entered("x"));
    // The loader is held inside the first load, so this edit is sure to land in the middle of it.
    // Queueing again then gives a new cue id for the new path.
    test::edit_document(lone.data, [&](json& doc) { doc["items"][0]["mediaPath"] = other.string(); });
    const audio::CueId second = probe.queue_item_load("x");
    ASSERT_NE(first, second);

    // Two loads of one item are counted as two: readiness must never say
    // ready while the second is still to come.
    std::atomic<bool> done{false}, ready_too_early{false};
    std::thread watcher([&] {
        while (!done.load()) {
            // Readiness is read before the engine. The other way round, the second load could
            // finish between the two reads and raise a false alarm.
            const bool ready = state.audio_readiness()["ready"];
            if (ready && !engine_holds(second)) ready_too_early = true;
        }
    });
    // Other tests may have logged the same line, so the count is taken before the gate opens and
    // compared as a difference.
    const auto stale_before = test::log_lines_containing("dropped stale load for uuid='x'");
    gate.open();
    ASSERT_TRUE(wait_idle());
    done = true;
    watcher.join();

    EXPECT_FALSE(ready_too_early.load());
    EXPECT_EQ(test::log_lines_containing("dropped stale load for uuid='x'"), stale_before + 1);
    EXPECT_FALSE(engine_holds(first));
    EXPECT_FALSE(state.find_cue(first).has_value());
    EXPECT_TRUE(engine_holds(second));
    EXPECT_EQ(state.item_to_cue_id("x"), second);
    EXPECT_EQ(state.find_cue(second)->file_path, other);
    EXPECT_EQ(engine->find_cue(second)->source_channel_count(), 1u);
}

TEST_F(ItemLoader, AnItemRemovedDuringItsLoadLeavesNothing) {
    test::LoaderGate gate(dir.path());
    set_document(test::show_document({test::audio_item("gone", wav_.string()), test::audio_item("kept", wav_.string())}));
    const audio::CueId gone = probe.queue_item_load("gone");
    ASSERT_TRUE(gate.wait_entered("gone"));
    // As the item removal does: the document loses it, then the bulk mirror.
    test::edit_document(lone.data, [](json& doc) { doc["items"].erase(0); });
    probe.mirror_now();
    // The binding is gone while the file is still loading, so nothing can reach the cue through
    // the removed item in the meantime.
    EXPECT_EQ(state.item_to_cue_id("gone"), std::nullopt);
    ASSERT_TRUE(state.item_to_cue_id("kept").has_value());

    gate.open();
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(engine_holds(gone));
    EXPECT_FALSE(state.find_cue(gone).has_value());
    // A load whose item has gone is dropped quietly and is not reported as a failure. The one cue
    // left belongs to the kept item.
    EXPECT_TRUE(load_failures().empty());
    EXPECT_EQ(state.list_cues().size(), 1u);
}

TEST_F(ItemLoader, OnlyOneShotAndCartItemsArePrimed) {
    // The items share one file, so any difference in buffering comes from the marker or the cart
    // binding.
    set_document(test::show_document({test::audio_item("plain", wav_.string()),
                                      test::audio_item("shot", wav_.string(), {{"oneShot", {{"order", 0}}}}),
                                      test::audio_item("carted", wav_.string()),
                                      test::audio_item("flagged", wav_.string(), {{"oneShot", true}})},
                                     {{"cartItems", {{{"slot", 0}, {"itemUuid", "carted"}, {"index", {-1, 0}}}}}}));
    for (const char* uuid : {"plain", "shot", "carted", "flagged"}) probe.queue_item_load(uuid);
    ASSERT_TRUE(wait_idle());
    const auto buffered = [&](const char* uuid) {
        // Nothing is played in this test, so blocks in the buffer can come from priming alone. The
        // dereferences count on the item being bound and its cue loaded, hence the wait before.
        return engine->find_cue(*state.item_to_cue_id(uuid))->stats().buffered_blocks;
    };
    EXPECT_GT(buffered("shot"), 0u);
    EXPECT_GT(buffered("carted"), 0u);
    EXPECT_EQ(buffered("plain"), 0u);
    EXPECT_EQ(buffered("flagged"), 0u);  // "oneShot" must be an object
}

TEST_F(ItemLoader, ItemPropertiesReachTheLoadedCue) {
    set_document(test::show_document({test::audio_item(
        "p", wav_.string(),
        {{"volume", 0.5}, {"playFade", 0.25}, {"fadeOutDuration", 1.0}, {"stopFade", 3}, {"outPoint", 0.4},
         {"ltcEnabled", true}, {"ltcStartTimecode", "00:00:01:00"}, {"ltcFrameRate", 1}})}));
    const audio::CueId id = probe.queue_item_load("p");
    ASSERT_TRUE(wait_idle());
    const auto cue = engine->find_cue(id);
    ASSERT_NE(cue, nullptr);
    // A volume of 0.5 is a linear gain: 20 times log10 of 0.5 is -6.0206 dB.
    EXPECT_NEAR(cue->gain_db(), -6.0206, 1e-3);
    // Fades are given in seconds and kept in milliseconds, so 0.25 becomes 250.
    EXPECT_EQ(cue->fade_in_ms(), 250);
    EXPECT_EQ(cue->fade_out_ms(), 3000);  // the larger of fade-out and stop fade
    EXPECT_TRUE(cue->ltc_enabled());
    const CueMeta record = *state.find_cue(id);
    EXPECT_TRUE(record.ltc_enabled);
    EXPECT_EQ(record.ltc_fps, 1);
    // One second and no frames makes 1000000000 ns, with no frame count left to convert.
    EXPECT_EQ(record.ltc_offset_ns, 1000000000);
    EXPECT_EQ(record.ltc_start_timecode, "00:00:01:00");
}

TEST_F(ItemLoader, AMistypedTimecodeSwitchIsALoadException) {
    // The media file is good, so the failure comes from reading the item's properties. It gets its
    // own code, apart from a decoder that could not open the file, and the binding is undone in
    // the same way.
    set_document(test::show_document({test::audio_item("t", wav_.string(), {{"ltcEnabled", "yes"}})}));
    const audio::CueId id = probe.queue_item_load("t");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(state.item_to_cue_id("t"), std::nullopt);
    EXPECT_FALSE(engine_holds(id));
    EXPECT_EQ(load_failures().at("t").code, "load_exception");
}

TEST_F(ItemLoader, ResetWaitsForTheRunningLoadOfAnItemQueuedTwice) {
    test::LoaderGate gate(dir.path());
    set_document(
        test::show_document({test::audio_item("r", wav_.string()), test::audio_item("d", wav_.string())}));
    const audio::CueId running = probe.queue_item_load("r");
    ASSERT_TRUE(gate.wait_entered("r"));
    const audio::CueId queued = probe.queue_item_load("r");
    const audio::CueId dropped = probe.queue_item_load("d");
    // The count goes by item and not by load: r is running and queued once more but shows as one,
    // so r and d make 2.
    ASSERT_EQ(state.audio_readiness()["pendingCount"], 2);

    std::atomic<bool> reset_done{false};
    // The reset blocks until the running load ends, and that load waits for the gate this test
    // opens. Called on the test's own thread it would hang.
    std::thread closer([&] {
        state.reset();
        reset_done = true;
    });
    // The queued loads are dropped, "r" still counted for the one running:
    // the loader drops them and starts its wait for the running load in one
    // hold of its lock, so once "d" is off the count the reset waits.
    ASSERT_TRUE(test::wait_until([&] { return state.audio_readiness()["pendingCount"] == 1; }));
    EXPECT_FALSE(reset_done.load());
    gate.open();
    closer.join();
    EXPECT_TRUE(reset_done.load());
    // The running load was let through to its end, yet its cue does not survive the reset either.
    EXPECT_FALSE(engine_holds(running));
    EXPECT_FALSE(engine_holds(queued));
    EXPECT_FALSE(engine_holds(dropped));
    EXPECT_EQ(state.item_to_cue_id("r"), std::nullopt);
    EXPECT_EQ(state.audio_readiness()["ready"], true);
}

TEST_F(ItemLoader, StoppingTheLoaderDropsTheQueueAfterTheRunningLoad) {
    test::LoaderGate gate(dir.path());
    set_document(test::show_document({test::audio_item("s1", wav_.string()), test::audio_item("s2", wav_.string()),
                                      test::audio_item("s3", wav_.string())}));
    const audio::CueId first = probe.queue_item_load("s1");
    ASSERT_TRUE(gate.wait_entered("s1"));
    const audio::CueId second = probe.queue_item_load("s2");
    const audio::CueId third = probe.queue_item_load("s3");
    // Stopping waits for the running load too, so it needs a thread of its own while the gate is
    // still shut.
    std::thread stopper([&] { lone.host.loader.stop(); });
    // The stop must be asked for while s1 still runs, or s2 is rightly taken.
    ASSERT_TRUE(test::wait_until([&] { return lone.host.loader.stop_requested(); }));
    gate.open();
    stopper.join();
    // Unlike a reset, a stop keeps the cue of the load that was running and drops just the queue
    // behind it.
    EXPECT_TRUE(engine_holds(first));
    EXPECT_FALSE(engine_holds(second));
    EXPECT_FALSE(engine_holds(third));
    // The gate notes the item that enters it, so a file that still says s1 shows that s2 and s3
    // were not started after it.
    EXPECT_EQ(test::read_text_file(gate.entered_file()), "s1");
    EXPECT_EQ(state.audio_readiness()["pendingCount"], 0);
}

TEST(LoaderGate, TheEnteredFileIsPrivateAndNeverWrittenThroughALink) {
    test::TempDir dir;
    const fs::path gate = dir / "gate";
    const fs::path entered = dir / "gate.entered";
    core::load_gate::pass(gate, "first");  // no gate file: passes at once
    struct stat st{};
    ASSERT_EQ(::stat(entered.c_str(), &st), 0);
    // The mask leaves the permission bits and takes away those for the file type. Owner read and
    // write is all that may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_text_file(entered), "first");

    // The file has to go first, because a symlink cannot be made where a name already exists.
    fs::remove(entered);
    test::write_text_file(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", entered);
    core::load_gate::pass(gate, "second");
    // Following the link would have replaced this text with the word second.
    EXPECT_EQ(test::read_text_file(dir / "victim"), "keep me");
}

TEST(LoaderGate, ABuildWithoutTestHooksIgnoresTheVariableAndSaysSo) {
    test::TempDir dir;
    test::ScopedEnv env(core::load_gate::kVariable, (dir / "gate").string());
    // The argument says whether test hooks are built in, so one binary can check both answers for
    // the same variable.
    EXPECT_EQ(core::load_gate::gate_path(true), dir / "gate");
    const auto before = test::log_lines_containing("the loader gate is ignored");
    EXPECT_EQ(core::load_gate::gate_path(false), std::nullopt);
    EXPECT_EQ(core::load_gate::gate_path(false), std::nullopt);
    // Two refused calls add one line: the notice is logged once and not at every call.
    EXPECT_EQ(test::log_lines_containing("the loader gate is ignored"), before + 1);
    // The loader tests above depend on this: without the hooks built in, nothing would hold the
    // loader at the gate.
    EXPECT_TRUE(core::load_gate::kBuilt);
}

}  // namespace
}  // namespace tavrosen::core
