// Engine cues addressed by CueId, on the real engine over the null backend.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/document/diagnostic_cues.h"
#include "core/document/project_document.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_document_fake.h"
#include "support/core_document_probe.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Send;

// Runs the project document's cue calls against a real audio engine whose devices come from a null
// backend. Results are checked on two sides, the engine's loaded cue and the document's own
// record, both looked up by the same cue id. A typical test adds the fixture's tone, changes or
// removes the cue, then looks for what is left in the engine, the cue list, the routings or on
// disk. Diagnostic cues also take a device and a cleanup file, so their tests follow sends,
// buffering and file deletion too. One test needs no engine and checks the folder rule alone.
class EngineCues : public ::testing::Test {
protected:
    EngineCues()
        : engine("Main Out,default;Stage Left;Stage Right"),
          lone(*engine.engine),
          state(lone.document),
          probe(lone.document) {
        wav = test::make_wav(dir.path(), "tone.wav", 0.5);
    }
    // A copy of the tone in the server's own staging folder.
    fs::path staged(const std::string& name) {
        // The check on this code is an EXPECT because a fatal GoogleTest assertion returns without
        // a value and would not compile in a function that returns a path.
        std::error_code ec;
        const fs::path folder = diagnostics_staging_folder(ec);
        EXPECT_FALSE(ec) << ec.message();
        const fs::path path = folder / name;
        // The staging folder is not the test's temporary one, so a copy from an earlier run may
        // still be there, and without overwrite_existing copy_file would throw. The bytes stay
        // those of the WAV tone even when the name ends in .webm.
        fs::copy_file(wav, path, fs::copy_options::overwrite_existing);
        return path;
    }
    // Compares display names exactly and gives an empty string when no device matches.
    std::string device_id(const std::string& name) const {
        for (const audio::DeviceInfo& d : engine->enumerate_devices())
            if (d.display_name == name) return d.id;
        return {};
    }

    // The order of these members matters: they are built from the top down and destroyed in
    // reverse. The document takes the engine in its constructor, state and probe refer into lone,
    // and the temporary folder outlives them all.
    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    test::DocumentProbe probe;
    fs::path wav;
};

TEST_F(EngineCues, AFileIsAddedOnceHoweverItsPathIsWritten) {
    const audio::CueId id = state.add_cue_from_file(wav, "");
    ASSERT_FALSE(id.empty());
    EXPECT_NE(engine->find_cue(id), nullptr);
    const CueMeta record = *state.find_cue(id);
    EXPECT_EQ(record.display_name, "tone");  // no tags: the title reader's stem
    EXPECT_NEAR(record.duration_sec, 0.5, 0.01);
    EXPECT_EQ(record.ltc_fps, 4);
    EXPECT_EQ(record.ltc_start_timecode, "00:00:00:00");

    // The folder has to exist, because the system walks through "sub" before it applies the ".."
    // after it.
    fs::create_directory(dir / "sub");
    fs::create_symlink(wav, dir / "link.wav");
    const fs::path relative = fs::relative(wav, fs::current_path());
    for (const fs::path& other : {relative, dir.path() / "sub" / ".." / "tone.wav", dir.path() / "link.wav"})
        EXPECT_EQ(state.add_cue_from_file(other, "Again"), id) << other;
    // Three more spellings of the path add no record, and the name "Again" passed with them does
    // not replace the first one.
    EXPECT_EQ(state.list_cues().size(), 1u);
    EXPECT_EQ(state.find_cue(id)->display_name, "tone");

    EXPECT_EQ(state.add_cue_from_file(test::make_wav(dir.path(), "named.wav", 0.2), "Voice").str().empty(), false);
    EXPECT_EQ(state.list_cues().size(), 2u);
}

TEST_F(EngineCues, FilesThatAreNoPlayableRegularFileGiveNoCue) {
    // Opening a FIFO for reading normally blocks until a writer appears, so an add that opened the
    // path before checking its type would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    for (const fs::path& bad : {dir.path() / "pipe.wav", dir.path() / "missing.wav", dir.path(),
                                test::make_corrupt(dir.path(), "bad.wav")})
        EXPECT_TRUE(state.add_cue_from_file(bad, "").empty()) << bad;
    EXPECT_TRUE(state.list_cues().empty());
}

TEST_F(EngineCues, AnItemsFileGivesTheItemsCueWhichCannotBeRemoved) {
    probe.adopt_document(test::show_document({test::audio_item("item", wav.string())}));
    // The mirror is joined before the item's cue id is read, since the next line dereferences the
    // result without checking it.
    state.join_background_mirror();
    const audio::CueId item_cue = *state.item_to_cue_id("item");
    EXPECT_EQ(state.add_cue_from_file(wav, ""), item_cue);
    // Removing a cue that belongs to an item does nothing: both the engine's cue and the record
    // stay. The free cue below is the contrast and loses both.
    state.remove_cue(item_cue);
    EXPECT_NE(engine->find_cue(item_cue), nullptr);
    EXPECT_TRUE(state.find_cue(item_cue).has_value());

    const audio::CueId free_cue = state.add_cue_from_file(test::make_wav(dir.path(), "free.wav", 0.2), "");
    state.remove_cue(free_cue);
    EXPECT_EQ(engine->find_cue(free_cue), nullptr);
    EXPECT_FALSE(state.find_cue(free_cue).has_value());
    state.remove_cue(audio::CueId("no-such-cue"));  // nothing to do
}

TEST_F(EngineCues, SettersReachTheEngineAndTheRecord) {
    const audio::CueId id = state.add_cue_from_file(wav, "Bed");
    state.set_cue_gain_db(id, -6.0f);
    state.set_cue_fade_in(id, 250);
    state.set_cue_fade_out(id, 1500);
    // The offset is in nanoseconds: 3600 s times 1,000,000,000 is one hour, which needs a 64-bit
    // integer.
    state.set_cue_ltc(id, true, 7, 3600000000000);
    state.rename_cue(id, "Bed 2");
    const auto cue = engine->find_cue(id);
    EXPECT_FLOAT_EQ(cue->gain_db(), -6.0f);
    EXPECT_EQ(cue->fade_in_ms(), 250);
    EXPECT_EQ(cue->fade_out_ms(), 1500);
    EXPECT_TRUE(cue->ltc_enabled());
    EXPECT_EQ(cue->desc().ltc_rate, audio::LTCFrameRate::Fps30);  // code 7 runs at 30
    const CueMeta record = *state.find_cue(id);
    EXPECT_EQ(record.display_name, "Bed 2");
    EXPECT_FLOAT_EQ(record.gain_db, -6.0f);
    EXPECT_EQ(record.fade_in_ms, 250);
    EXPECT_EQ(record.fade_out_ms, 1500);
    EXPECT_EQ(record.ltc_fps, 7);  // kept as passed
    EXPECT_EQ(record.ltc_offset_ns, 3600000000000);
    // An id that names nothing changes nothing.
    state.set_cue_gain_db(audio::CueId("nothing"), 1.0f);
    EXPECT_EQ(state.list_cues().size(), 1u);
    // A setter given an unknown id must not create a mixer channel under that id either.
    EXPECT_TRUE(state.list_mixer_channels().empty());
}

TEST_F(EngineCues, TheDiagnosticCueLoopsPrimedOnTheChosenRoute) {
    // Default: the engine's own routing.
    const DiagnosticCueResult by_default = state.add_av_sync_diagnostic_cue(wav, "", {});
    ASSERT_TRUE(by_default.error.empty()) << by_default.error;
    const auto cue = engine->find_cue(by_default.cue_id);
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Stopped);
    // Stopped with blocks already buffered is what primed means here: the cue has decoded ahead
    // although nothing has played it.
    EXPECT_GT(cue->stats().buffered_blocks, 0u);
    EXPECT_EQ(state.find_cue(by_default.cue_id)->display_name, "AV Sync Diagnostic");
    EXPECT_EQ(std::get<0>(test::cue_sends(*engine.engine, by_default.cue_id, 0).at(0)), "Main");

    // By display name: a device path of its own.
    const DiagnosticCueResult by_name = state.add_av_sync_diagnostic_cue(wav, "Stage Left", {});
    ASSERT_TRUE(by_name.error.empty()) << by_name.error;
    EXPECT_EQ(test::cue_sends(*engine.engine, by_name.cue_id, 0), (std::vector<Send>{{"Output: Stage Left", 0, 1.0f}}));

    // By the id of an open device: the path that device already has.
    const std::string open_id = device_id("Stage Left");
    // If the id equalled the display name, the next call would match by name and the lookup by id
    // would go untested.
    ASSERT_NE(open_id, "Stage Left");
    const DiagnosticCueResult by_id = state.add_av_sync_diagnostic_cue(wav, open_id, {});
    ASSERT_TRUE(by_id.error.empty()) << by_id.error;
    EXPECT_EQ(test::cue_sends(*engine.engine, by_id.cue_id, 0), (std::vector<Send>{{"Output: Stage Left", 0, 1.0f}}));
    // The cues added by name and by id share one device path, and the default-routed cue adds
    // none, so three cues leave a single routing.
    EXPECT_EQ(state.device_routings().size(), 1u);

    // It loops: played well past its 0.5 s, it is still playing.
    ASSERT_TRUE(engine->start());
    const auto tap = engine.backend->capture("Main Out");
    cue->play();
    // The starting count is read after play(), so the wait measures frames that pass from then on.
    // At 48 kHz, 48000 frames would be one second, two passes of the tone.
    const std::uint64_t from = tap->frames_played();
    ASSERT_TRUE(test::wait_until([&] { return tap->frames_played() > from + 48000; }));
    EXPECT_EQ(cue->transport_state(), audio::TransportState::Playing);
    // Wrapping round to the start must not be reported as a natural end.
    EXPECT_FALSE(cue->take_natural_end());
}

TEST_F(EngineCues, TheDiagnosticCueErrors) {
    // Set up before the table runs, yet it touches just the last row: "stage left" in the first
    // row differs in case and is refused as unknown.
    engine.backend->fail_next_open("Stage Left", 5);
    struct Case {
        const char* name;
        fs::path file;
        std::string device;
        const char* error;
    };
    // The rows cover three separate stages, each with its own message: matching the device name,
    // decoding the file, and opening a device that did match.
    const Case cases[] = {
        {"case differs from every name", wav, "stage left",
         "output_device_id must exactly match a known device name or opened device id"},
        {"unknown device", wav, "Balcony", "output_device_id must exactly match a known device name or opened device id"},
        {"not audio", test::make_corrupt(dir.path(), "bad.wav"), "", "file could not be decoded"},
        {"missing", dir.path() / "missing.wav", "", "file could not be decoded"},
        {"device will not open", wav, "Stage Left", "output device could not be routed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagnosticCueResult r = state.add_av_sync_diagnostic_cue(c.file, c.device, {});
        // A failed result carries an empty cue id together with the error, so callers can test
        // either one.
        EXPECT_TRUE(r.cue_id.empty());
        EXPECT_EQ(r.error, c.error);
    }
    // Nothing is left behind by a failure.
    EXPECT_TRUE(state.list_cues().empty());
    engine->ensure_default_routing();
    EXPECT_TRUE(engine->snapshot_topology()->items.empty());
}

TEST_F(EngineCues, OnlyStagedCleanupFilesAreDeleted) {
    const fs::path mine = staged("clip-1.webm");
    const fs::path also_mine = staged("clip-2.webm");
    const fs::path theirs = test::make_wav(dir.path(), "client-file.wav", 0.2);
    // The second argument pair differs on purpose. The first cue plays and cleans up the same
    // staged file, the second names a cleanup file outside the folder, and the third plays an
    // unstaged file but cleans up a staged one, which shows that deletion follows the cleanup path
    // and not the played file.
    const DiagnosticCueResult a = state.add_av_sync_diagnostic_cue(mine, "", mine);
    const DiagnosticCueResult b = state.add_av_sync_diagnostic_cue(theirs, "", theirs);
    const DiagnosticCueResult c = state.add_av_sync_diagnostic_cue(wav, "", also_mine);
    ASSERT_TRUE(a.error.empty() && b.error.empty() && c.error.empty());

    state.remove_cue(a.cue_id);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(engine->find_cue(a.cue_id), nullptr);

    // A path outside the staging folder, or reaching out of it, is kept.
    const auto kept_before = test::log_lines_containing("not in the diagnostics staging folder");
    state.clear_diagnostic_cues();
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_FALSE(fs::exists(also_mine));
    // The log keeps growing, so the count is compared with the one taken before. One new line
    // means the second cue's file was refused and the third's was not.
    EXPECT_EQ(test::log_lines_containing("not in the diagnostics staging folder"), kept_before + 1);
    // Keeping the file does not keep the cue: it is unloaded all the same.
    EXPECT_EQ(engine->find_cue(b.cue_id), nullptr);
    EXPECT_EQ(engine->find_cue(c.cue_id), nullptr);
    EXPECT_TRUE(state.list_cues().empty());
}

TEST(DiagnosticStaging, InsideMeansBelowTheResolvedFolder) {
    test::TempDir dir;
    fs::create_directory(dir / "stage");
    // This name begins with the text "stage", so a plain string prefix test would wrongly count
    // its files as inside.
    fs::create_directory(dir / "stage-1");
    fs::create_directory(dir / "stage" / "sub");
    fs::create_directory_symlink(dir / "stage-1", dir / "stage" / "out");
    struct Case {
        fs::path path;
        bool inside;
    };
    // None of the clip files is created, so the check has to work for paths that do not exist. The
    // folder itself, its parent and an empty path all count as outside.
    const Case cases[] = {
        {dir / "stage" / "clip.webm", true},
        {dir / "stage" / "sub" / "clip.webm", true},
        {dir / "stage-1" / "clip.webm", false},
        {dir / "stage" / ".." / "stage-1" / "clip.webm", false},
        {dir / "stage" / "out" / "clip.webm", false},  // a link out of the folder
        {dir / "stage", false},
        {dir / "stage" / "..", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(lies_inside_folder(c.path, dir / "stage"), c.inside) << c.path;
}

TEST_F(EngineCues, ClosingUnloadsTheDiagnosticAndAddedCues) {
    const audio::CueId added = state.add_cue_from_file(wav, "");
    const fs::path clip = staged("closing.webm");
    const DiagnosticCueResult diagnostic = state.add_av_sync_diagnostic_cue(clip, "Stage Right", clip);
    ASSERT_TRUE(diagnostic.error.empty());
    // Closing alone must unload both kinds of cue, delete the staged clip and drop the route to
    // Stage Right, with no remove or clear call before it.
    state.reset();
    EXPECT_EQ(engine->find_cue(added), nullptr);
    EXPECT_EQ(engine->find_cue(diagnostic.cue_id), nullptr);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(state.device_routings().empty());
    engine->ensure_default_routing();
    EXPECT_TRUE(engine->snapshot_topology()->items.empty());
}

}  // namespace
}  // namespace tavrosen::core
