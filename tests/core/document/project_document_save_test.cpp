// Saving and replacing the live document: the written file, relative media
// paths, saving into another folder, the guard over files that hold a
// server cue model, whole-document replacement, and cart bindings across a
// save and a reload.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/playback_item.h"
#include "core/project_state.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_project_fixtures.h"
#include "support/core_document_fake.h"
#include "support/core_edit_document.h"
#include "support/core_show_probe.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a project document through load, edit, save and reload on real files in temporary
// folders, and checks the written bytes, the log and the state in memory after each step. Most
// tests use the one document the fixture builds on a null audio engine; those that need playback
// records or cart slots build a whole ProjectState instead. A test writes a project file, loads
// it, waits until audio loading is over, and then saves or replaces. Members are built in
// declaration order, so the engine must stay above the document that takes it, and the document
// above the reference to it.
class ProjectSave : public ::testing::Test {
protected:
    ProjectSave() : lone(*engine.engine), state(lone.document) {
        tone_ = test::make_wav(media_dir.path(), "tone.wav", 0.3);
    }

    // A media file at path (a hard link to one tone: distinct names, no copying).
    std::string media(const fs::path& path) {
        fs::create_directories(path.parent_path());
        // Creating a hard link fails when the name is already there, so asking twice for one path
        // just gives the path back. Hard links also need both names on one file system, which ties
        // the temporary folders together.
        if (!fs::exists(path)) fs::create_hard_link(tone_, path);
        return path.string();
    }
    fs::path write(const fs::path& path, const json& doc) {
        fs::create_directories(path.parent_path());
        test::write_text_file(path, doc.dump(2));
        return path;
    }
    // Loading the document and loading its audio end at different times, hence the wait before a
    // test looks at cues. The result is that of the load alone: a wait that runs out is recorded
    // as a test failure, but the caller goes on.
    bool load_and_settle(const fs::path& path) {
        const bool ok = state.load(path);
        EXPECT_TRUE(test::wait_until([&] { return !state.is_audio_loading(); }));
        return ok;
    }
    json saved(const fs::path& path) { return json::parse(test::read_text_file(path)); }
    // The first item of that uuid in a document.
    static json item_of(const json& doc, const std::string& uuid) {
        // A null value marks "nothing found yet", so the first match stays even if the uuid occurs
        // again later in the walk. A uuid that is nowhere in the document gives null.
        json found;
        for_each_item(doc, [&](const json& item, const std::string&) {
            if (found.is_null() && item.value("uuid", std::string()) == uuid) found = item;
        });
        return found;
    }
    // An item with no cue gives an empty id instead of an error, so callers test it with empty().
    audio::CueId cue_of(const std::string& uuid) { return state.item_to_cue_id(uuid).value_or(audio::CueId()); }

    test::TempDir dir;
    test::TempDir media_dir;  // a folder outside the project's
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    fs::path tone_;
};

TEST_F(ProjectSave, WritesAStampedCopyThroughAFreshSiblingAndLeavesNoTemporary) {
    const fs::path file = dir / "show.vexor";
    ASSERT_TRUE(load_and_settle(write(file, test::show_document({test::audio_item("a", "media/a.wav")},
                                                                {{"lastModified", "2020-01-01T00:00:00.000Z"}}))));
    // A leftover ".tmp" that links to a file of someone else's is replaced, not followed.
    test::write_text_file(dir / "victim.txt", "keep");
    fs::create_symlink(dir / "victim.txt", dir / "show.vexor.tmp");

    fs::path saved_to;
    // An empty path means the current project file, here the one just loaded. The last argument
    // receives the path that was really written.
    ASSERT_EQ(state.save({}, nullptr, &saved_to), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(saved_to, file);
    // A plain exists() follows links and would call a dangling link absent. Asking for the link's
    // own status proves that the name itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "show.vexor.tmp")));
    EXPECT_EQ(test::read_text_file(dir / "victim.txt"), "keep");

    const std::string text = test::read_text_file(file);
    EXPECT_NE(text.back(), '\n');
    const json doc = json::parse(text);
    // Parsing and printing again must give the same bytes, which pins the two-space indent and the
    // key order as well as the content.
    EXPECT_EQ(text, doc.dump(2));
    // The stamp is written in whole seconds, so its milliseconds are zero whenever the test runs.
    EXPECT_TRUE(doc["lastModified"].get<std::string>().ends_with(".000Z"));
    EXPECT_NE(doc["lastModified"], "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(doc["folderPath"], dir.path().string());
    // The live document keeps its own time.
    EXPECT_EQ(state.full_document()["lastModified"], "2020-01-01T00:00:00.000Z");
}

// Walks the ways a save can fail, from the earliest to the latest, and after each one checks that
// no temporary is left and the project file is still the old one. The log may already hold such
// lines, so each step compares the count before and after instead of expecting a fixed number.
TEST_F(ProjectSave, FailuresLeaveThePreviousFileAndNoTemporary) {
    {
        // Nothing loaded or saved yet: there is no project file to write.
        const std::size_t seen = test::log_lines_containing("ProjectState::save: no project file path set");
        EXPECT_EQ(state.save({}), ProjectDocument::SaveResult::NoProjectFile);
        EXPECT_EQ(test::log_lines_containing("ProjectState::save: no project file path set"), seen + 1);
    }
    const fs::path file = write(dir / "show.vexor", test::show_document({test::audio_item("a", "a.wav")}));
    ASSERT_TRUE(load_and_settle(file));
    const std::string before = test::read_text_file(file);
    // A directory under the target's name lets the temporary be written and makes only the final
    // rename fail. This is the one row where a finished temporary has to be cleaned up.
    fs::create_directory(dir / "taken.vexor");

    struct Row {
        fs::path target;
        std::string log;
    };
    const fs::path no_folder = dir / "gone" / "show.vexor";
    // The rows stop a save at three stages: the extension check, opening the temporary, and the
    // rename over the target.
    const std::vector<Row> rows = {
        {dir / "show.json", "ProjectState::save: project path must use .vexor: '" + (dir / "show.json").string() + "'"},
        {no_folder, "ProjectState::save: cannot open '" + no_folder.string() + ".tmp' for writing"},
        {dir / "taken.vexor", "ProjectState::save: rename '" + (dir / "taken.vexor.tmp").string() + "' -> '" +
                                  (dir / "taken.vexor").string() + "' failed: Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target.string());
        const std::size_t seen = test::log_lines_containing(row.log);
        EXPECT_NE(state.save(row.target), ProjectDocument::SaveResult::Saved);
        EXPECT_EQ(test::log_lines_containing(row.log), seen + 1);
        EXPECT_FALSE(fs::exists(row.target.string() + ".tmp"));
        // A failed save under a new name must not move the project there, or the next save with an
        // empty path would go to a place that was never written.
        EXPECT_EQ(state.project_file_path(), file);
    }
    // Saving does not create a missing folder; the caller has to make it first.
    EXPECT_FALSE(fs::exists(dir / "gone"));

    // Text that is no UTF-8 is refused before any file is made.
    test::edit_document(lone.data, [](json& doc) { doc["name"] = std::string("bad \xff name"); });
    // The byte 0xff cannot occur in UTF-8, so the JSON library throws when it prints the name. The
    // edit went straight into the live document, and the save has to turn that exception into a
    // plain failure.
    const std::size_t seen = test::log_lines_containing("ProjectState::save failed: ");
    EXPECT_NE(state.save({}), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(test::log_lines_containing("ProjectState::save failed: "), seen + 1);
    // One comparison at the end covers all the failures above: the project file was not touched by
    // any of them.
    EXPECT_EQ(test::read_text_file(file), before);
    EXPECT_FALSE(fs::exists(dir / "show.vexor.tmp"));
}

// Paths inside the folder become relative only when their file is there;
// every other path keeps its exact text across load, save and reload.
TEST_F(ProjectSave, MediaPathsRoundTripAndOnlyExistingFilesInsideTheFolderBecomeRelative) {
    const fs::path file = dir / "show.vexor";
    const std::string inside_abs = media(dir / "media" / "abs.wav");
    media(dir / "media" / "rel.wav");
    media(dir / "media" / "dotted.wav");
    const std::string outside = media(media_dir / "outside.wav");
    // The sibling folder's name begins with the project folder's whole name: for a project in
    // /tmp/x this file is /tmp/x-sfx/s.wav. A test for a bare text prefix would take it for a file
    // inside the project.
    const std::string sibling = media(dir.path().parent_path() / (dir.path().filename().string() + "-sfx") / "s.wav");
    const std::string waveform = (dir / "waveforms" / "abs.json").string();
    test::write_text_file(waveform, "{}");
    const json doc = test::show_document(
        {test::audio_item("inside-abs", inside_abs, {{"mediaServerPath", inside_abs}, {"waveformPath", waveform}}),
         test::audio_item("rel", "media/rel.wav"),
         test::audio_item("dotted", "./media/dotted.wav"),
         test::audio_item("outside", outside, {{"mediaServerPath", outside}}),
         test::audio_item("sibling", sibling, {{"mediaServerPath", sibling}}),
         // The drive with this file is not mounted right now.
         test::audio_item("unmounted", (dir / "media" / "later.wav").string(), {{"mediaServerPath", "/Volumes/SFX/later.wav"}}),
         {{"uuid", "grp"}, {"type", "group"}, {"children", {test::audio_item("child", inside_abs)}}}},
        {{"cartOnlyItems", {test::audio_item("one-shot", inside_abs, {{"oneShot", {{"order", 0}}}})}}});
    ASSERT_TRUE(load_and_settle(write(file, doc)));

    struct Row {
        const char* uuid;
        json media_path;
        json server_path;  // null: absent
    };
    // Where mediaPath becomes relative, mediaServerPath is dropped; where the path stays as it
    // was, both texts are kept. "./media/dotted.wav" also loses its leading dot, while the missing
    // later.wav stays absolute although it would lie inside the folder.
    const std::vector<Row> rows = {
        {"inside-abs", "media/abs.wav", nullptr},
        {"rel", "media/rel.wav", nullptr},
        {"dotted", "media/dotted.wav", nullptr},
        {"outside", outside, outside},
        {"sibling", sibling, sibling},
        {"unmounted", (dir / "media" / "later.wav").string(), "/Volumes/SFX/later.wav"},
        {"child", "media/abs.wav", nullptr},
        {"one-shot", "media/abs.wav", nullptr},
    };
    const auto check = [&](const json& d, const std::string& where) {
        for (const Row& row : rows) {
            SCOPED_TRACE(where + " " + row.uuid);
            const json item = item_of(d, row.uuid);
            EXPECT_EQ(item["mediaPath"], row.media_path);
            // An absent key is turned into null so that it can be compared with the row, whose
            // null stands for absent.
            EXPECT_EQ(item.contains("mediaServerPath") ? item["mediaServerPath"] : json(), row.server_path);
        }
        EXPECT_EQ(item_of(d, "inside-abs")["waveformPath"], "waveforms/abs.json");
    };
    // The same table is checked before and after the save, because loading already rewrites the
    // paths in memory.
    check(state.full_document(), "loaded");
    // "unmounted" is left out of this list, since it has no file from which a cue could be loaded.
    for (const char* uuid : {"inside-abs", "rel", "dotted", "outside", "sibling", "child", "one-shot"})
        EXPECT_FALSE(cue_of(uuid).empty()) << uuid;

    ASSERT_EQ(state.save({}), ProjectDocument::SaveResult::Saved);
    const std::string first = test::read_text_file(file);
    check(json::parse(first), "saved");
    // The second round starts from the relative paths the first save wrote. Its output must equal
    // the first, so repeated saves do not let paths drift.
    ASSERT_TRUE(load_and_settle(file));
    ASSERT_EQ(state.save({}), ProjectDocument::SaveResult::Saved);
    json again = saved(file), once = json::parse(first);
    // The two saves may fall in different seconds, so their stamps are removed before the
    // comparison.
    again.erase("lastModified");
    once.erase("lastModified");
    EXPECT_EQ(again.dump(2), once.dump(2));
}

// Links are followed as the file system resolves them: a path inside the
// folder by its real place, through a linked folder or a linked file. The
// text is the library's own two-space print of what it holds.
TEST_F(ProjectSave, LinksAreResolvedAndTheTextIsThePlainPrintOfTheDocument) {
    // The project is loaded from the real folder and saved through a link to it, so one folder has
    // two spellings. The media are hard links to one tone, but only symbolic links have a target
    // to resolve; a hard link's own path is its real place.
    const fs::path real = dir / "real";
    media(real / "media" / "a.wav");
    const std::string outside = media(media_dir / "outside.wav");
    media(media_dir / "b.wav");
    fs::create_directory_symlink(real, dir / "link");
    fs::create_symlink(outside, real / "media" / "to-outside.wav");
    fs::create_symlink(real / "media" / "a.wav", real / "media" / "to-a.wav");
    fs::create_directory_symlink(media_dir.path(), real / "ext");
    const fs::path file = dir / "link" / "show.vexor";
    const json doc = test::show_document(
        {test::audio_item("via-link", (dir / "link" / "media" / "a.wav").string()),
         test::audio_item("to-outside", (real / "media" / "to-outside.wav").string()),
         test::audio_item("to-a", (real / "media" / "to-a.wav").string()),
         {{"uuid", "grp"},
          {"type", "group"},
          {"children", {test::audio_item("ext", (real / "ext" / "b.wav").string(), {{"name", "Caf\u00e9 \"x\""}})}}}});
    ASSERT_TRUE(load_and_settle(write(real / "seed.vexor", doc)));
    ASSERT_EQ(state.save(file), ProjectDocument::SaveResult::Saved);

    const std::string text = test::read_text_file(file);
    const json written = json::parse(text);
    EXPECT_EQ(text, written.dump(2));
    EXPECT_EQ(item_of(written, "via-link")["mediaPath"], "media/a.wav");
    // The link lies inside the folder but its target does not, so the path stays absolute and
    // keeps the link's own name.
    EXPECT_EQ(item_of(written, "to-outside")["mediaPath"], (real / "media" / "to-outside.wav").string());
    // Here the target is inside the folder, and the relative path names that target, a.wav, not
    // the link to-a.wav.
    EXPECT_EQ(item_of(written, "to-a")["mediaPath"], "media/a.wav");
    // The same rule holds for a linked folder: ext sits under the project, but b.wav really lies
    // elsewhere.
    EXPECT_EQ(item_of(written, "ext")["mediaPath"], (real / "ext" / "b.wav").string());
    EXPECT_EQ(item_of(written, "ext")["name"], "Caf\u00e9 \"x\"");
}

// A relative path means something else once the project file moves: "media/a.wav" would point into
// new/media, where nothing was copied. Saving therefore has to rewrite such paths as absolute ones
// into the old folder, and waveform paths with them.
TEST_F(ProjectSave, SavingIntoAnotherFolderKeepsEveryItemPlayable) {
    const fs::path old_file = dir / "old" / "show.vexor";
    media(dir / "old" / "media" / "a.wav");
    media(dir / "old" / "media" / "b.wav");
    const std::string outside = media(media_dir / "outside.wav");
    ASSERT_TRUE(load_and_settle(write(
        old_file, test::show_document({test::audio_item("a", "media/a.wav"),
                                       test::audio_item("b", "media/b.wav", {{"waveformPath", "media/b.wav"}}),
                                       test::audio_item("outside", outside)}))));
    const fs::path new_file = dir / "new" / "show.vexor";
    fs::create_directories(new_file.parent_path());
    // Taken before the save, to show below that the rewritten path does not bind the item to
    // another cue.
    const audio::CueId a_cue = cue_of("a");

    ASSERT_EQ(state.save(new_file), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(state.project_file_path(), new_file);
    // The media root follows the project file at once, even though the new folder has no media
    // directory yet.
    EXPECT_EQ(state.media_root(), dir / "new" / "media");
    // The items still name their files, in the file and in memory.
    const json written = saved(new_file);
    EXPECT_EQ(item_of(written, "a")["mediaPath"], (dir / "old" / "media" / "a.wav").string());
    EXPECT_EQ(item_of(written, "b")["waveformPath"], (dir / "old" / "media" / "b.wav").string());
    EXPECT_EQ(state.resolve_item_path("a"), dir / "old" / "media" / "a.wav");
    EXPECT_EQ(state.resolve_item_path("outside"), fs::path(outside));
    EXPECT_EQ(cue_of("a"), a_cue);

    // A second engine and document know only what is in the new file, so nothing the first pair
    // has loaded can hide a broken path.
    test::NullEngine other_engine;
    test::LoneDocument reopened_lone(*other_engine.engine);
    ProjectDocument& reopened = reopened_lone.document;
    ASSERT_TRUE(reopened.load(new_file));
    ASSERT_TRUE(test::wait_until([&] { return !reopened.is_audio_loading(); }));
    for (const char* uuid : {"a", "b", "outside"}) {
        const std::optional<audio::CueId> cue = reopened.item_to_cue_id(uuid);
        ASSERT_TRUE(cue) << uuid;
        EXPECT_TRUE(reopened.item_ready_to_play(uuid)) << uuid;
    }
}

TEST_F(ProjectSave, AFileHoldingACueModelIsNeverOverwrittenByTheClientDocument) {
    const fs::path model = dir / "rig.vexor";
    // Works on a copy, so that a guard that fails would damage a temporary file and not the shared
    // fixture.
    fs::copy_file(test::project_fixture_path("cue-model-v2.vexor"), model);
    const std::string model_text = test::read_text_file(model);
    ASSERT_TRUE(state.load(model));

    const std::string refusal = "ProjectState::save: '" + model.string() +
                                "' holds a server cue model or legacy document that saving would replace by the "
                                "client document; save to a new .vexor path instead";
    const std::size_t seen = test::log_lines_containing(refusal);
    EXPECT_NE(state.save({}), ProjectDocument::SaveResult::Saved);
    EXPECT_NE(state.save(model), ProjectDocument::SaveResult::Saved);
    // Repairing the project does not lift the guard: the save after it is refused like the two
    // before, which makes three log lines.
    state.repair_project();
    EXPECT_NE(state.save({}), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(test::log_lines_containing(refusal), seen + 3);
    // Another spelling of the same file is the same file.
    EXPECT_NE(state.save(dir / "." / "rig.vexor"), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(test::read_text_file(model), model_text);

    // Saving under a new name is the way out. It leaves the model alone and makes the new file the
    // project file, so the last save with an empty path succeeds.
    const fs::path client = dir / "rig-client.vexor";
    ASSERT_EQ(state.save(client), ProjectDocument::SaveResult::Saved);
    EXPECT_EQ(test::read_text_file(model), model_text);
    EXPECT_TRUE(saved(client).contains("items"));
    EXPECT_EQ(state.save({}), ProjectDocument::SaveResult::Saved);  // the project file is the new one now
}

// What a replacement asks of the show: the whole project.
TEST_F(ProjectSave, ReplacingTheDocumentDropsTheRecordsOfChangedMediaOnly) {
    // Playback records belong to the show, not to the document alone, so this test builds a whole
    // ProjectState on the fixture's engine.
    ProjectState show(*engine.engine);
    const std::string a = media(dir / "a.wav"), b = media(dir / "b.wav"), c = media(dir / "c.wav");
    ASSERT_TRUE(show.load(write(dir / "show.vexor", test::show_document({test::audio_item("a", a),
                                                                         test::audio_item("b", b),
                                                                         test::audio_item("gone", c)}))));
    EXPECT_TRUE(test::wait_until([&] { return !show.is_audio_loading(); }));
    for (const char* uuid : {"a", "b", "gone"}) {
        SequencedItem record;
        record.item_uuid = uuid;
        record.cue_id = show.item_to_cue_id(uuid).value_or(audio::CueId());
        test::ShowProbe::record(show.show_control(), std::move(record));
    }
    // The generation is read before the two refused calls. The check for exactly one more below
    // thus also proves that a refused replacement does not count.
    const std::uint64_t generation = show.data().read().project().generation;

    EXPECT_FALSE(show.replace_full_document(json::array()));
    EXPECT_FALSE(show.replace_full_document("text"));
    // "a" names its file through "./": the same media. "b" names another file.
    json next = {{"name", "Replaced"},
                 {"settings", nullptr},
                 {"items",
                  {test::audio_item("a", (dir.path() / "." / "a.wav").string()), test::audio_item("b", c)}}};
    ASSERT_TRUE(show.replace_full_document(next));
    EXPECT_TRUE(test::wait_until([&] { return !show.is_audio_loading(); }));
    EXPECT_EQ(show.data().read().project().generation, generation + 1);
    const std::vector<SequencedItem> records = show.show().records();
    // Three records go in and one comes out: "a" still names the same file, "b" now names c.wav,
    // and "gone" is no longer in the document. All three media are hard links to one tone, so it
    // is the path that decides, not the content.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].item_uuid, "a");

    const json doc = show.full_document();
    EXPECT_EQ(doc["name"], "Replaced");
    // A null settings value becomes an object that holds nothing but the computed levels. The
    // expected value borrows those levels from the result, so only the absence of other keys is
    // tested here.
    EXPECT_EQ(doc["settings"], json({{"outputTargetLevels", doc["settings"]["outputTargetLevels"]}}));
    EXPECT_EQ(show.to_json()["project_name"], "Replaced");
    // The replacement named no theme, so the default one is filled in.
    EXPECT_EQ(doc["theme"], json({{"mode", "dark"}, {"accentColor", "#315FCF"}}));
    // Replacing the content leaves the project bound to its file, and a later save would go there.
    EXPECT_EQ(show.project_file_path(), dir / "show.vexor");
    ASSERT_TRUE(show.replace_full_document({{"items", json::array()}}));
    EXPECT_EQ(show.full_document()["settings"]["defaultOutputDevice"], nullptr);
}

TEST_F(ProjectSave, ABoundCartSlotStillPlaysAfterSaveAndReload) {
    // This test has to hear the cue, so it uses its own engine with a named output that can be
    // captured, and starts it.
    test::NullEngine rig("Main Out,default");
    ProjectState show(*rig.engine);
    ASSERT_TRUE(rig->start());
    // A failed ASSERT leaves only the function it stands in, so here it ends the lambda and the
    // test body goes on.
    const auto reload = [&](const fs::path& path) {
        ASSERT_TRUE(show.load(path));
        ASSERT_TRUE(test::wait_until([&] { return !show.is_audio_loading(); }));
    };
    const fs::path file = dir / "show.vexor";
    const std::string hit = media(dir / "media" / "hit.wav");
    reload(write(file, test::show_document({test::audio_item("hit", "media/hit.wav")})));
    ASSERT_TRUE(show.set_cart_slot(5, "hit"));
    ASSERT_EQ(show.save({}), ProjectDocument::SaveResult::Saved);
    reload(file);

    // The uuid is read back from the slot instead of assuming "hit", because what counts is that
    // the slot leads to a playable item with the right file.
    const std::string uuid = show.cart_slot_item_uuid(5);
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(show.resolve_item_path(uuid), fs::path(hit));
    const std::optional<audio::CueId> cue = show.item_to_cue_id(uuid);
    ASSERT_TRUE(cue);
    const auto tap = rig.backend->capture("Main Out");
    ASSERT_NE(tap, nullptr);
    // Armed before the play call, so that the first sound cannot slip by unseen. The time stays
    // negative until something is heard.
    tap->arm_first_sound();
    ASSERT_TRUE(show.play_item(uuid, -1.0, {}, -1.0));
    EXPECT_TRUE(test::wait_until([&] { return tap->first_sound_time_ns() >= 0; }));
    EXPECT_EQ(show.current_playback_snapshot().item_uuid, uuid);
    // And it stays bound across the next save and reload as well.
    ASSERT_EQ(show.save({}), ProjectDocument::SaveResult::Saved);
    reload(file);
    EXPECT_EQ(show.cart_slot_item_uuid(5), uuid);
}

}  // namespace
}  // namespace tavrosen::core
