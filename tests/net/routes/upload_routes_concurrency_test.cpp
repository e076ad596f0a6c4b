// Races eight uploads of the same name: the media-import lock must give
// each its own free name, and no upload may overwrite another's file.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/net_file_transfer.h"

namespace tavrosen::net {
namespace {

TEST(UploadConcurrency, EightUploadsOfOneNameGetEightFiles) {
    test::MediaServer server;
    constexpr int kUploads = 8;
    std::vector<std::string> saved(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
        threads.emplace_back([&, i] {
            const auto res = test::upload_parts(server.port(), {{"a.wav", std::string(100000, static_cast<char>('a' + i))}});
            if (res.status == 200) saved[i] = test::json_of(res)["saved"][0].get<std::string>();
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(saved.begin(), saved.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kUploads));
    for (int i = 0; i < kUploads; ++i) {
        ASSERT_FALSE(saved[i].empty()) << "upload " << i << " failed";
        EXPECT_EQ(test::read_text_file(saved[i]), std::string(100000, static_cast<char>('a' + i))) << saved[i];
    }
    EXPECT_EQ(server.media_names().size(), static_cast<std::size_t>(kUploads));
}

}  // namespace
}  // namespace tavrosen::net
