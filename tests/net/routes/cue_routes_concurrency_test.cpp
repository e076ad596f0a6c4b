// Races clients adding the same media file through different paths to it:
// every one of them must get the one cue, and the engine must hold no other.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_engine_server.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CueRoutesRace, OneFileAddedAtOnceByManyPathsIsOneCue) {
    test::TempDir dir;
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 1.0);
    fs::create_directory(dir / "sub");
    fs::create_symlink(tone, dir / "link.wav");
    const std::vector<fs::path> paths = {tone, fs::relative(tone), dir / "sub" / ".." / "tone.wav", dir / "link.wav"};

    test::EngineServer server("Main Out");
    std::vector<std::string> ids(paths.size() * 2);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        clients.emplace_back([&, i] {
            const json body = {{"file_path", paths[i % paths.size()].string()}};
            ids[i] = test::body_of(server.post("/api/cues", body.dump())).value("id", "");
        });
    }
    for (auto& client : clients) client.join();

    ASSERT_FALSE(ids[0].empty());
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    const json list = test::body_of(server.get("/api/cues"));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(server.engine().snapshot_topology()->items.size(), 1u) << "a losing load was left in the engine";
}

}  // namespace
}  // namespace tavrosen::net
