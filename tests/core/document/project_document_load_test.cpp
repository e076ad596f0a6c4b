// Loading project files of every kind into a live project over the real
// engine (null backend): adoption, repair reports, the legacy import beside
// the file, and failures that must leave the open project alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "core/document/legacy_import.h"
#include "core/document/project_document.h"
#include "core/document/item_walk.h"
#include "support/core_document_fake.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_project_fixtures.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Loads project files into one document that stays alive across loads, on a real engine with a
// null backend. The fixture copies a sample project into a temporary folder, makes the relative
// media it names, loads it and waits for the audio to settle. Tests then compare the client
// document, the server's cue model, the engine's cues and the log. Several load one project over
// another, to show that a success replaces the earlier cues and a failure changes nothing. Log
// checks count matching lines before and after, because the log is not emptied between loads.
class ProjectLoad : public ::testing::Test {
protected:
    ProjectLoad() : lone(*engine.engine), state(lone.document) {}

    // The fixture copied into the test folder, with a short tone for every
    // relative media path it names.
    fs::path stage(const std::string& fixture, const std::string& as) {
        const fs::path target = dir / as;
        fs::copy_file(test::project_fixture_path(fixture), target, fs::copy_options::overwrite_existing);
        const json staged = test::read_project_fixture(fixture);
        for_each_item(staged, [&](const json& item, const std::string&) {
            const std::string media = item.value("mediaPath", std::string());
            // Absolute paths get no tone, so an item that points to a file on another machine
            // stays without media. With "media/a.wav" the tone would land in the media folder
            // below the test folder.
            if (media.empty() || media.front() == '/') return;
            const fs::path file = dir.path() / media;
            fs::create_directories(file.parent_path());
            // Items may share one media path; the first writes the tone and later ones reuse it.
            if (!fs::exists(file)) test::make_wav(file.parent_path(), file.filename().string(), 0.2);
        });
        return target;
    }
    fs::path write(const std::string& name, const std::string& text) {
        test::write_text_file(dir / name, text);
        return dir / name;
    }
    // load() can return while media is still being read, so this waits until loading is over and
    // then passes on load's own result. A timeout marks the test failed but does not stop it.
    bool load_and_settle(const fs::path& path) {
        const bool ok = state.load(path);
        EXPECT_TRUE(test::wait_until([&] { return !state.is_audio_loading(); }));
        return ok;
    }
    // An unknown item and an item without a cue both come back as an empty id, so tests can check
    // for "no cue" without handling an optional.
    audio::CueId cue_of(const std::string& uuid) { return state.item_to_cue_id(uuid).value_or(audio::CueId()); }

    // The engine is declared before the document that is built on it, so it is also destroyed
    // after it.
    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
};

TEST_F(ProjectLoad, AClientDocumentBecomesTheLiveProjectWithItsMediaLoaded) {
    const fs::path file = stage("show.vexor", "show.vexor");
    ASSERT_TRUE(load_and_settle(file));

    EXPECT_EQ(state.project_file_path(), file);
    EXPECT_EQ(state.media_root(), dir.path() / "media");
    const json doc = state.full_document();
    EXPECT_EQ(doc["name"], "Spring Gala 2026");
    // The folder the file is in now, whatever the file said.
    EXPECT_EQ(doc["folderPath"], dir.path().string());
    for (const char* uuid : {"house-music", "welcome", "overture", "storm", "thunder-1", "finale"})
        EXPECT_FALSE(cue_of(uuid).empty()) << uuid;
    EXPECT_TRUE(cue_of("thunder-2").empty());  // its file is on another machine
    // The current-form cart bindings were migrated into the one-shots they name.
    EXPECT_EQ(doc["cartItems"], json::array());
    EXPECT_EQ(state.cart_slot_item_uuid(0), "applause");
    EXPECT_EQ(state.cart_slot_item_uuid(1), "airhorn");
    // Moving the cart bindings into the one-shots is a migration and does not count as a repair.
    EXPECT_FALSE(state.consume_repair_info().repaired);
}

TEST_F(ProjectLoad, ServerCueModelsAreAdoptedAtOnceAndLegacyOnesUpgraded) {
    // One expected result for each cue model fixture. The three counts are the sizes of the arrays
    // in to_json().
    struct Row {
        const char* fixture;
        const char* name;
        std::size_t cues;
        std::size_t mixers;
        std::size_t assignments;
        bool upgraded;
        fs::path media_root;  // the upgrade keeps the legacy root, a model follows its folder
    };
    // Both rows run on the same document, so the second load also has to replace the first one's
    // model: two mixer channels become none.
    for (const Row& row : {Row{"cue-model-v2.vexor", "Touring Playback Rig", 2, 2, 3, false, dir / "media"},
                           Row{"cue-model-v1.vexor", "Old Cart Show", 4, 0, 2, true, "/srv/old-show/media"}}) {
        SCOPED_TRACE(row.fixture);
        const std::size_t upgrades = test::log_lines_containing("detected legacy 1.x document, upgrading.");
        const fs::path file = stage(row.fixture, row.fixture);
        // Plain load without the settling wait, because the model has to be readable as soon as
        // the call returns.
        ASSERT_TRUE(state.load(file));
        EXPECT_EQ(test::log_lines_containing("detected legacy 1.x document, upgrading."), upgrades + (row.upgraded ? 1 : 0));
        const json model = state.to_json();
        EXPECT_EQ(model["project_name"], row.name);
        EXPECT_EQ(model["cues"].size(), row.cues);
        EXPECT_EQ(model["mixer_channels"].size(), row.mixers);
        EXPECT_EQ(model["master_assignments"].size(), row.assignments);
        EXPECT_EQ(state.project_file_path(), file);
        // The client side is the empty project in the file's folder.
        const json header = state.header_document();
        // A cue model fills the server's cues and leaves the client's playlist empty, so the
        // header counts no items although to_json() lists two or four cues.
        EXPECT_EQ(header["itemCount"], 0);
        EXPECT_EQ(header["folderPath"], dir.path().string());
        EXPECT_TRUE(header["hasOpenProject"].get<bool>());
        EXPECT_EQ(state.media_root(), row.media_root);
    }
}

TEST_F(ProjectLoad, AnEmptyObjectIsTheEmptyProject) {
    ASSERT_TRUE(state.load(write("blank.vexor", "{}")));
    EXPECT_EQ(state.full_document()["name"], "Untitled");
    EXPECT_EQ(state.to_json()["cues"], json::array());
    EXPECT_EQ(state.project_file_path(), dir / "blank.vexor");
}

// A new cue model replaces the previous project's cues of both kinds, and a
// model read again gets its own ids back.
TEST_F(ProjectLoad, EveryCueOfThePreviousProjectIsUnloaded) {
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 0.2);
    // The extra pair of braces round the id and file_path object makes "cues" an array with one
    // object in it.
    const fs::path model = write("rig.vexor", json{{"schema_version", 2},
                                                   {"cues", {{{"id", "rig-cue"}, {"file_path", tone.string()}}}}}
                                                  .dump());
    ASSERT_TRUE(load_and_settle(stage("show.vexor", "show.vexor")));
    const audio::CueId show_cue = cue_of("overture");
    ASSERT_NE(engine->find_cue(show_cue), nullptr);

    // The first round replaces the show. The second loads the same model over itself, where the
    // outgoing and incoming cue share the id "rig-cue", so unloading the old one must not take the
    // new one with it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(state.load(model));
        EXPECT_EQ(engine->find_cue(show_cue), nullptr);
        EXPECT_TRUE(cue_of("overture").empty());
        EXPECT_NE(engine->find_cue(audio::CueId("rig-cue")), nullptr) << round;
    }
    // The way back is checked as well: the model's cue goes and the show's item gets a cue again.
    ASSERT_TRUE(load_and_settle(dir / "show.vexor"));
    EXPECT_EQ(engine->find_cue(audio::CueId("rig-cue")), nullptr);
    EXPECT_FALSE(cue_of("overture").empty());
}

TEST_F(ProjectLoad, RepairsAreLoggedAndReportedOnce) {
    // The 3 counts issue lines, not removed items: one for the date, one for the playlist and one
    // for the cart, although the last two together stand for five removed duplicates.
    const std::size_t summary = test::log_lines_containing("ProjectState::load_from_json: project repaired (3 issue(s)).");
    ASSERT_TRUE(state.load(stage("broken/duplicate-uuids.vexor", "dups.vexor")));
    EXPECT_EQ(test::log_lines_containing("ProjectState::load_from_json: project repaired (3 issue(s))."), summary + 1);
    // The order matters, since the whole list is compared with the reported issues below.
    const std::vector<std::string> issues = {"lastModified was stored as a number; converted to ISO 8601 string",
                                             "Removed 3 duplicate item(s) from the playlist",
                                             "Removed 2 duplicate item(s) from the cart"};
    for (const std::string& issue : issues) EXPECT_GE(test::log_lines_containing("  - " + issue), 1u) << issue;

    const project_file::DocumentRepair first = state.consume_repair_info();
    EXPECT_TRUE(first.repaired);
    EXPECT_EQ(first.issues, issues);
    // Reading the report clears it, so a second reader is told that nothing was repaired.
    EXPECT_FALSE(state.consume_repair_info().repaired);
    // The live document is clean now.
    EXPECT_FALSE(state.repair_project().repaired);
}

TEST_F(ProjectLoad, ALegacyProjectIsImportedIntoANewFileBesideIt) {
    const fs::path legacy = dir / "panto.tavrosen";
    fs::copy_file(test::project_fixture_path("legacy.tavrosen"), legacy);
    // Occupies the name the import would otherwise take, so the destination has to move on to
    // "panto (2).vexor".
    test::write_text_file(dir / "panto.vexor", "taken");
    const std::string legacy_text = test::read_text_file(legacy);

    project_file::PreparedDocument prepared;
    std::string error;
    // The import runs in steps: read the legacy file into a prepared document, pick a free name,
    // write it there, and only then load it like any native project. The open document is not
    // touched before that last step.
    ASSERT_TRUE(project_file::read_legacy_project(legacy, prepared, error)) << error;
    const std::optional<fs::path> destination = project_file::unique_legacy_destination(legacy, error);
    ASSERT_TRUE(destination);
    EXPECT_EQ(*destination, dir / "panto (2).vexor");
    std::error_code ec;
    ASSERT_TRUE(project_file::write_new_canonical_project(*destination, prepared.document, ec)) << ec.message();
    ASSERT_TRUE(state.load(*destination));

    EXPECT_EQ(state.project_file_path(), *destination);
    EXPECT_EQ(state.full_document()["folderPath"], dir.path().string());
    EXPECT_EQ(state.full_document()["name"], "Community Panto 2019");
    // Neither the legacy file nor the file that already held the name may change during the
    // import.
    EXPECT_EQ(test::read_text_file(legacy), legacy_text);
    EXPECT_EQ(test::read_text_file(dir / "panto.vexor"), "taken");
    // Its cart came over as one-shots with the slots they were bound to.
    EXPECT_FALSE(state.cart_slot_item_uuid(0).empty());
    EXPECT_FALSE(state.cart_slot_item_uuid(2).empty());
}

TEST_F(ProjectLoad, AFailedLoadLeavesTheOpenProjectAsItWas) {
    const fs::path show = stage("show.vexor", "show.vexor");
    ASSERT_TRUE(load_and_settle(show));
    const audio::CueId cue = cue_of("overture");
    // Taken after the audio has settled, so that media still loading cannot alter the document
    // between this copy and the comparisons below.
    const json before = state.full_document();

    ::mkfifo((dir / "pipe.vexor").c_str(), 0600);
    fs::create_directory(dir / "folder.vexor");
    fs::copy_file(test::project_fixture_path("broken/bad-item-types.vexor"), dir / "bad-types.vexor");
    // The log text may be just the start of a line. Rows ending in "failed: " leave out the reason
    // that follows.
    struct Row {
        fs::path path;
        std::string log;
    };
    // show.json does not exist, yet the message is about its extension, so that check comes before
    // opening. The last row is well-formed JSON, 300 arrays inside one another, so it gets past
    // the parser and is refused by the limit of 256 levels.
    const std::vector<Row> rows = {
        {dir / "show.json", "ProjectState::load: native project path must use .vexor: '" + (dir / "show.json").string() + "'"},
        {dir / "missing.vexor", "ProjectState::load: cannot open '" + (dir / "missing.vexor").string() + "'"},
        {dir / "pipe.vexor", "ProjectState::load: cannot open '" + (dir / "pipe.vexor").string() + "'"},
        {dir / "folder.vexor", "ProjectState::load: cannot open '" + (dir / "folder.vexor").string() + "'"},
        {write("array.vexor", "[]"), "ProjectState::load failed: "},
        {write("number.vexor", "42"), "ProjectState::load failed: "},
        {write("truncated.vexor", "{\"items\": ["), "ProjectState::load failed: "},
        {dir / "bad-types.vexor", "ProjectState::load failed: "},
        {write("deep.vexor", std::string(300, '[') + std::string(300, ']')),
         "ProjectState::load_from_json: project document is nested deeper than 256 levels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.string());
        // Counted afresh for each row, because several rows expect the same text.
        const std::size_t seen = test::log_lines_containing(row.log);
        EXPECT_FALSE(state.load(row.path));
        EXPECT_EQ(test::log_lines_containing(row.log), seen + 1);
        EXPECT_EQ(state.project_file_path(), show);
        // The same id and a cue still loaded in the engine show that the media was kept, not
        // unloaded and loaded again under a new id.
        EXPECT_EQ(cue_of("overture"), cue);
        EXPECT_NE(engine->find_cue(cue), nullptr);
        json now = state.full_document();
        // The "server" part is left out of the comparison on both sides. erase returns the number
        // of keys removed, so 1 also proves the part was there.
        EXPECT_EQ(now.erase("server"), 1u);
        json was = before;
        was.erase("server");
        EXPECT_EQ(now, was);
    }
}

}  // namespace
}  // namespace tavrosen::core
