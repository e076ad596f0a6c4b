#include <gtest/gtest.h>

#include "audio/lockfree/retire_list.h"

namespace tavrosen::audio {
namespace {

// A retired object outlives every reader's copy and is freed by the next
// drain after the last reader let go, never by that reader.
TEST(RetireList, ReleasesOnlyWhatNoOneElseHolds) {
    RetireList list;
    auto snapshot = std::make_shared<const int>(7);
    std::weak_ptr<const int> watch = snapshot;
    std::shared_ptr<const int> reader = snapshot;
    list.retire(std::move(snapshot));
    list.drain();
    EXPECT_FALSE(watch.expired());
    reader.reset();  // the reader's release is not the last one
    EXPECT_FALSE(watch.expired());
    list.drain();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(list.size(), 0u);
    list.retire(std::shared_ptr<int>());
    EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace tavrosen::audio
