/*
 * Checks what a project state reports before any show is loaded: its default paths and lookups,
 * its path setters and the JSON it saves. Each test declares the null engine before the state that
 * refers to it, so the state is destroyed first. The "/shows" paths are only compared as values;
 * the tests create no such files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/engine/audio_engine.h"
#include "support/audio_engine_null.h"
#include "core/project_state.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;

TEST(ProjectStateDocumentSide, StartsWithTheEmptyProject) {
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    ProjectState state(engine);
    // The default follows the process's working directory, so the expected path is computed at run
    // time.
    EXPECT_EQ(state.media_root(), fs::current_path() / "media");
    EXPECT_TRUE(state.project_file_path().empty());
    // With no items, index path {0} finds nothing: this lookup answers with an empty string, the
    // next with nullopt.
    EXPECT_EQ(state.item_uuid_by_index({0}), "");
    EXPECT_EQ(state.resolve_item_path("anything"), std::nullopt);
    EXPECT_EQ(ProjectState::default_empty_document()["name"], "Untitled");
}

TEST(ProjectStateDocumentSide, PathSettersTakeEffect) {
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    ProjectState state(engine);
    state.set_project_file_path("/shows/gala.vexor");
    state.set_media_root("/shows/media");
    EXPECT_EQ(state.project_file_path(), fs::path("/shows/gala.vexor"));
    EXPECT_EQ(state.media_root(), fs::path("/shows/media"));
    // An empty path is accepted and restores the starting condition of having no project file.
    state.set_project_file_path({});
    EXPECT_TRUE(state.project_file_path().empty());
}

TEST(ProjectStateDocumentSide, EmptyCueModelDocument) {
    test::NullEngine null_engine;
    audio::AudioEngine& engine = *null_engine.engine;
    ProjectState state(engine);
    state.set_media_root("/shows/media");
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "schema_version": 2, "project_name": "Untitled", "media_root": "/shows/media",
        "cues": [], "mixer_channels": [], "item_routes": [], "mixer_routes": [], "master_assignments": []})");
    // Compares whole objects: a missing or additional key fails too, while key order does not
    // matter.
    EXPECT_EQ(state.to_json(), expected);
    // The current media root stands in for a legacy document without one.
    EXPECT_EQ(state.document().upgrade_legacy_document(nlohmann::json::parse(R"({"carts": []})"))["media_root"], "/shows/media");
    EXPECT_TRUE(state.document().is_legacy_document(nlohmann::json::parse(R"({"carts": []})")));
}

}  // namespace
}  // namespace tavrosen::core
