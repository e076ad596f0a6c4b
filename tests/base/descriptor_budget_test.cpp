/*
 * Checks how the process's descriptor limit is split between the server and its media files, first
 * as plain arithmetic and then against descriptors really open in the test process. The media
 * limit and the count of slots in use are shared by the whole process, so the tests that set a
 * limit put it back to 0, which means no limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/descriptor_budget.h"

namespace tavrosen::descriptors {
namespace {

// What stays from the media files: the server's own descriptors, what its
// clients' connections may take and the margin for the files it opens.
TEST(DescriptorBudget, TheServersOwnDescriptorsAndItsConnectionsStayFromTheMedia) {
    struct Case {
        const char* name;
        std::uint64_t limit, own, connections, reserve, media;
    };
    // The reserve is own + connections + margin, capped at the limit, and media gets the rest. The
    // rows imply a margin of 64: 16 + 321 + 64 = 401, leaving 1024 - 401 = 623. In the third row
    // 16 + 26 + 64 = 106 exceeds 100, so the reserve is 100 and media 0.
    const Case cases[] = {
        {"a limit of 1024", 1024, 16, 321, 401, 623},
        {"a raised limit", 1u << 20, 20, 1089, 1173, (1u << 20) - 1173},
        {"a limit too small for the reserve", 100, 16, 26, 100, 0},
        {"no connections", 4096, 10, 0, 74, 4022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Budget budget = budget_for_limit(c.limit, c.own, c.connections);
        EXPECT_EQ(budget.limit, c.limit);
        EXPECT_EQ(budget.own, c.own);
        EXPECT_EQ(budget.connections, c.connections);
        EXPECT_EQ(budget.margin, kServerFileMargin);
        EXPECT_EQ(budget.reserve, c.reserve);
        EXPECT_EQ(budget.media, c.media);
    }
}

// The server's own descriptors are those it holds, less the media files
// counted against the budget; configuring keeps them from the media files.
TEST(DescriptorBudget, TheOwnDescriptorsAreCountedAsTheyAreOpen) {
    const std::uint64_t before = own_descriptors();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(own_descriptors(), before + 2);
    {
        MediaFileSlot media;
        ASSERT_TRUE(media.acquire());
        // The slot opens no real file but still counts as one media file, so the two pipe ends
        // less one give before + 1.
        EXPECT_EQ(own_descriptors(), before + 1) << "a media file is counted as media";
    }
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(own_descriptors(), before);

    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const Budget budget = configure_from_process_limit(100);
    if (lim.rlim_cur != RLIM_INFINITY) {
        EXPECT_EQ(budget.limit, lim.rlim_cur);
        EXPECT_EQ(budget.own, before);
        EXPECT_EQ(budget.reserve, std::min<std::uint64_t>(lim.rlim_cur, before + 100 + kServerFileMargin));
        // At least 1 even when the budget leaves nothing, because a media limit of 0 would lift
        // the limit.
        EXPECT_EQ(media_limit(), std::max<std::uint64_t>(budget.media, 1));
    }
    set_media_limit(0);
}

TEST(DescriptorBudget, SlotsPastTheMediaLimitAreRefusedUntilOneIsGiven) {
    // Set relative to the slots already in use, so that exactly two more can be taken.
    set_media_limit(media_files_open() + 2);
    {
        MediaFileSlot a, b, c;
        EXPECT_TRUE(a.acquire());
        EXPECT_TRUE(a.acquire()) << "a slot held is held once";
        EXPECT_TRUE(b.acquire());
        EXPECT_FALSE(c.acquire());
        EXPECT_FALSE(c.held());
        // One release is enough although acquire was called twice on this slot.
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
