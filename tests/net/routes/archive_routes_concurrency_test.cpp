// Races on the archive routes: many clients claiming one download token,
// and many imports into one destination. Each race checks one invariant:
// exactly one winner, and nothing half-made left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/common_temp_dir.h"
#include "support/core_show_media.h"
#include "support/net_file_transfer.h"
#include "support/net_test_client.h"
#include "support/net_test_server.h"
#include "support/net_zip_builder.h"

namespace tavrosen::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBearer = std::string("Bearer ") + test::kTestToken;
const std::string kProjectJson = R"({"name":"Show","items":[{"uuid":"a","type":"audio","name":"A"}]})";
// Six threads give three imports by path and three by upload in the second test. Both tests derive
// their expected number of losers as kClients - 1, here five.
constexpr int kClients = 6;

class ArchiveRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made first, so that TMPDIR names a real folder by the time the server looks for
        // temporary space.
        fs::create_directories(tmp_ / "system-tmp");
        // Exports and staged uploads go to this test's own temporary folder.
        tmpdir_.emplace("TMPDIR", (tmp_ / "system-tmp").string());
        test::write_text_file(tmp_ / "show/show.vexor", kProjectJson);
        test::write_text_file(tmp_ / "show/media/a.wav", test::incompressible_bytes(100000));
        // Started after TMPDIR is set, so temporary paths it resolves at startup also fall inside
        // tmp_.
        server_ = std::make_unique<test::TestServer>();
        ASSERT_TRUE(server_->started);
        // Export works on the open project, so the folder the token test exports has to hold this
        // very file.
        server_->project.set_project_file_path(tmp_ / "show/show.vexor");
    }
    void TearDown() override {
        // The server goes while TMPDIR still points into tmp_; its shutdown may still clean up
        // files there.
        server_.reset();
        tmpdir_.reset();
    }

    // Runs request(i) on kClients threads released together; the statuses.
    std::vector<int> race(const std::function<int(int)>& request) {
        // The gate holds early threads back. Without it the first request could be answered before
        // the last thread exists, and nothing would race.
        std::atomic<bool> go{false};
        // Sized up front, so each thread writes its own element and needs no lock; the vector is
        // read after the joins.
        std::vector<int> statuses(kClients, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i) {
            // The index is copied because the loop changes i while threads run. The rest is
            // captured by reference and outlives the threads thanks to the joins below.
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                statuses[i] = request(i);
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        return statuses;
    }

    // Members are destroyed in reverse order, so the folder outlives both the environment override
    // and the server.
    test::TempDir tmp_;
    std::optional<test::ScopedEnv> tmpdir_;
    std::unique_ptr<test::TestServer> server_;
};

TEST_F(ArchiveRaceTest, OneTokenIsDownloadedOnce) {
    const auto exported = test::http_request(server_->port(), "POST", "/api/project/export",
                                             {{"Authorization", kBearer}},
                                             json({{"folderPath", (tmp_ / "show").string()}}).dump());
    ASSERT_EQ(exported.status, 200) << exported.body;
    const std::string token = json::parse(exported.body).at("downloadToken");
    // The index is ignored: the racers send identical requests, so only timing picks the winner.
    const auto statuses = race([&](int) {
        return test::http_request(server_->port(), "GET", "/api/file/download?token=" + token,
                                  {{"Authorization", kBearer}})
            .status;
    });
    // The two counts add up to kClients, so a racer that got some third status, such as a 500,
    // fails the test.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), kClients - 1);
}

// Half the racers import by path, half finish a chunked upload of the same
// archive: one import wins, the others find the destination taken, and the
// losing uploads are handed back.
TEST_F(ArchiveRaceTest, OneDestinationTakesOneImport) {
    const fs::path archive = tmp_ / "in.vexorpack";
    test::write_zip(archive, {test::deflated_file("show.vexor", kProjectJson),
                              test::stored_file("media/a.wav", test::incompressible_bytes(50000))});
    const std::string bytes = test::read_text_file(archive);
    const fs::path destination = tmp_ / "dest";
    // Uploads are started and filled before the race, leaving only the finishing step to compete
    // with the path imports.
    std::vector<std::string> uploads;
    for (int i = 0; i < kClients / 2; ++i) {
        const auto start = test::start_upload(server_->port(), {{"filename", "in.vexorpack"},
                                                                {"size", bytes.size()},
                                                                {"purpose", "project_import"},
                                                                {"extract_path", destination.string()}});
        ASSERT_EQ(start.status, 200) << start.body;
        uploads.push_back(json::parse(start.body).at("upload_id"));
        ASSERT_EQ(test::put_chunk(server_->port(), uploads.back(), "0", bytes).status, 200);
    }
    const auto statuses = race([&](int i) {
        // Odd racers 1, 3 and 5 finish uploads 0, 1 and 2; even racers 0, 2 and 4 import the file
        // by path.
        if (i % 2 == 1) return test::finish_upload(server_->port(), uploads[static_cast<std::size_t>(i / 2)]).status;
        return test::http_request(server_->port(), "POST", "/api/project/import",
                                  {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                                  json({{"archivePath", archive.string()}, {"extractPath", destination.string()}})
                                      .dump())
            .status;
    });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kClients - 1);
    EXPECT_EQ(test::staging_leftovers(tmp_.path()), std::vector<std::string>{});
    // The archive's two files and the media folder make three entries, so the winner's tree is
    // complete and no loser added to it.
    EXPECT_EQ(test::folder_snapshot(destination).size(), 3u);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        // Upload i was finished by racer 2 * i + 1, so upload 2 belongs to racer 5. The winner's
        // upload is used up and cancelling it gives 404. If a path import won, all three uploads
        // are still there to cancel.
        const bool won = statuses[2 * i + 1] == 200;
        EXPECT_EQ(test::cancel_upload(server_->port(), uploads[i]).status, won ? 404 : 200) << "upload " << i;
    }
}

}  // namespace
}  // namespace tavrosen::net
