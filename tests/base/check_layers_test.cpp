/*
 * Runs the scripts/check-layers program as a child process and judges it by its exit code and its
 * output. One test builds a throwaway tree for each case, holding the real order lines and a
 * single file with a single include, and expects exit code 1 and a named place for a crossing, or
 * 0 and no such place otherwise. The other test runs the script without a tree argument and
 * expects no crossing at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"

namespace tavrosen {
namespace {

namespace fs = std::filesystem;

// The layer check run over a small tree of its own: the order lines of the
// real server/CMakeLists.txt, and one file that includes what is named.
test::ChildRun check_tree(const std::string& file, const std::string& included) {
    test::TempDir tree;
    // The order is copied from the real CMakeLists.txt, not restated here, so changing the order
    // there can change which of the cases below count as crossings.
    test::write_text_file(tree / "server/CMakeLists.txt",
                          test::read_text_file(fs::path(VEXOR_SOURCE_DIR) / "server/CMakeLists.txt"));
    // The include is the file's first and only line, which is why a finding is expected at ":1:".
    // The included header is not created in the tree, so the verdict has to come from the two
    // paths alone.
    test::write_text_file(tree / ("server/" + file), "#include \"" + included + "\"\n");
    return test::run_child({.argv = {std::string(VEXOR_SOURCE_DIR) + "/scripts/check-layers", tree.path().string()}},
                           std::chrono::seconds(30));
}

TEST(CheckLayers, FailsOnAnIncludeThatCrossesTheOrder) {
    struct Case {
        const char* name;
        std::string file;
        std::string included;
        bool crosses;
    };
    const std::vector<Case> cases = {
        {"base includes audio", "base/logger.cpp", "audio/engine/audio_engine.h", true},
        {"core includes net", "core/project_state.cpp", "net/control_server.h", true},
        {"net includes core", "net/control_server.cpp", "core/project_state.h", false},
        {"every layer includes base", "audio/dsp/limiter.cpp", "base/logger.h", false},
        {"decode includes engine", "audio/decode/decoder.cpp", "audio/engine/audio_engine.h", true},
        {"dsp includes backend", "audio/dsp/mixer_channel.h", "audio/backend/audio_backend.h", false},
        {"lockfree includes dsp", "audio/lockfree/float_ring.h", "audio/dsp/gain.h", true},
        {"http includes routes", "net/http/router.cpp", "net/routes/json_body.h", true},
        {"routes include http", "net/routes/json_body.cpp", "net/http/router.h", false},
        {"document includes show", "core/document/item_walk.cpp", "core/show/show_control.h", true},
        {"loading includes preview", "core/loading/item_loader.cpp", "core/preview/preview.h", true},
        {"preview includes show", "core/preview/preview.cpp", "core/show/duck_table.h", true},
        {"show includes document", "core/show/show_control.cpp", "core/document/item_place.h", false},
        {"ws includes routes", "net/ws/ws_commands.cpp", "net/routes/operator_routes.h", false},
        {"archive includes ws", "net/archive/zip_directory.cpp", "net/ws/push_loop.h", true},
        // The files at the top of a layer's folder stand outside its order,
        // but above the sub-folders stated below them.
        {"the top of net includes routes", "net/control_server.cpp", "net/routes/cue_routes.h", false},
        {"routes include the top of net", "net/routes/cue_routes.cpp", "net/control_server.h", false},
        {"http includes the top of net", "net/http/http_session.cpp", "net/security.h", true},
        {"the top of core includes show", "core/project_state.cpp", "core/show/show_control.h", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ChildRun run = check_tree(c.file, c.included);
        // run.exit is dereferenced below, so a child without an exit status must end the test
        // here.
        ASSERT_TRUE(run.exit) << run.err;
        EXPECT_EQ(run.exit->exit_code(), c.crosses ? 1 : 0) << run.out << run.err;
        // Compared with crosses in both directions: for base/logger.cpp including
        // audio/engine/audio_engine.h the output must hold "server/base/logger.cpp:1: ", and for
        // an allowed include that text must be missing.
        EXPECT_EQ(run.out.find("server/" + c.file + ":1: ") != std::string::npos, c.crosses) << run.out;
    }
}

TEST(CheckLayers, TheServerTreeCrossesNothing) {
    const test::ChildRun run = test::run_child({.argv = {std::string(VEXOR_SOURCE_DIR) + "/scripts/check-layers"}});
    ASSERT_TRUE(run.exit) << run.err;
    EXPECT_EQ(run.exit->exit_code(), 0) << run.out;
}

}  // namespace
}  // namespace tavrosen
