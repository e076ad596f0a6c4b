#include <gtest/gtest.h>

#include <cstdint>

#include "base/descriptor_budget.h"

namespace tavrosen::descriptors {
namespace {

TEST(DescriptorBudget, AQuarterOfTheLimitStaysForClientsWithinItsBounds) {
    struct Case {
        std::uint64_t limit, reserve, media;
    };
    for (const Case& c : {Case{1024, 256, 768}, Case{100, 64, 36}, Case{40, 40, 0}, Case{1u << 20, 1024, (1u << 20) - 1024},
                          Case{8192, 1024, 7168}}) {
        SCOPED_TRACE(c.limit);
        const Budget budget = budget_for_limit(c.limit);
        EXPECT_EQ(budget.limit, c.limit);
        EXPECT_EQ(budget.reserve, c.reserve);
        EXPECT_EQ(budget.media, c.media);
    }
}

TEST(DescriptorBudget, SlotsPastTheMediaLimitAreRefusedUntilOneIsGiven) {
    set_media_limit(media_files_open() + 2);
    {
        MediaFileSlot a, b, c;
        EXPECT_TRUE(a.acquire());
        EXPECT_TRUE(a.acquire()) << "a slot held is held once";
        EXPECT_TRUE(b.acquire());
        EXPECT_FALSE(c.acquire());
        EXPECT_FALSE(c.held());
        a.release();
        EXPECT_TRUE(c.acquire());
    }
    EXPECT_EQ(media_files_open(), 0u) << "every slot goes with its holder";
    set_media_limit(0);
    MediaFileSlot unbounded[3];
    for (MediaFileSlot& slot : unbounded) EXPECT_TRUE(slot.acquire());
}

}  // namespace
}  // namespace tavrosen::descriptors
