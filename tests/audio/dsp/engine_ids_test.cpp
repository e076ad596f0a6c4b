/*
 * Checks generated ids, string ids used as map keys, and the engine's configuration defaults. The
 * id tests treat the part after the dash as one counter shared by the whole process and the part
 * before it as random digits. The remaining tests build their own values and share no state.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio/engine/engine_config.h"
#include "audio/dsp/engine_ids.h"

namespace tavrosen::audio {
namespace {

// Accepts 16 lowercase hex digits, a dash at index 16, then 16 more: 33 characters. The size check
// comes first so that id[16] is never read out of range.
bool well_formed(const std::string& id) {
    if (id.size() != 33 || id[16] != '-') return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 16) continue;
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Each test runs in its own process, so this sees the first ids of a run.
TEST(GeneratedIds, CounterStartsAtZeroAndCountsAcrossThreads) {
    const std::string first = detail::gen_uuid_like();
    std::string second;
    // Joining at once orders the two calls, so the second thread must get 1; a per-thread counter
    // would give 0 again.
    std::thread([&] { second = detail::gen_uuid_like(); }).join();
    EXPECT_TRUE(first.ends_with("-0000000000000000")) << first;
    EXPECT_TRUE(second.ends_with("-0000000000000001")) << second;
}

TEST(GeneratedIds, WellFormedAndUniqueUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The outer vector is sized beforehand and each thread appends only to its own list, so no
        // lock is needed; t is copied because the loop changes it.
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(detail::gen_uuid_like());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> counters;
    std::set<std::string> randoms_of_thread0;
    for (const auto& list : made) {
        for (const auto& id : list) {
            ASSERT_TRUE(well_formed(id)) << id;
            counters.insert(id.substr(17));
        }
    }
    for (const auto& id : made[0]) randoms_of_thread0.insert(id.substr(0, 16));
    // All 4 * 2000 = 8000 counters must differ, whereas the random halves are compared within
    // thread 0 only.
    EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(randoms_of_thread0.size(), static_cast<std::size_t>(kPerThread));
}

TEST(StringIds, EqualAndLookedUpByText) {
    std::unordered_map<CueId, int> table;
    table[CueId(std::string("cue-a"))] = 1;
    EXPECT_EQ(table.count(CueId("cue-a")), 1u);
    EXPECT_EQ(table.count(CueId("cue-b")), 0u);
    EXPECT_TRUE(CueId().empty());
    EXPECT_NE(CueId("x"), CueId("y"));
}

TEST(EngineConfigDefaults, DefaultsAndZeroReplacement) {
    const EngineConfig defaults;
    EXPECT_EQ(defaults.sample_rate, 48000u);
    EXPECT_EQ(defaults.block_frames, 256u);
    EXPECT_EQ(defaults.master_channels, 32u);
    EXPECT_FLOAT_EQ(defaults.ceiling_db, -0.1f);

    const EngineConfig zeros = with_defaults_for_zeros(EngineConfig{0, 0, 0, 0.0f});
    EXPECT_EQ(zeros.sample_rate, 48000u);
    EXPECT_EQ(zeros.block_frames, 256u);
    // A zero channel count becomes 64, not the 32 of a default-constructed config, while a zero
    // ceiling stays 0 dB.
    EXPECT_EQ(zeros.master_channels, 64u);
    EXPECT_EQ(zeros.ceiling_db, 0.0f);

    const EngineConfig kept = with_defaults_for_zeros(EngineConfig{44100, 128, 8, -1.0f});
    EXPECT_EQ(kept.sample_rate, 44100u);
    EXPECT_EQ(kept.block_frames, 128u);
    EXPECT_EQ(kept.master_channels, 8u);
}

}  // namespace
}  // namespace tavrosen::audio
