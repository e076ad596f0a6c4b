// Races adds, group patches and cart bindings on a show a few items short of
// its limits. Whatever the interleaving, each edit is counted against the
// show as the others left it: the show never passes a limit, exactly as
// many edits are taken as there was room for, and the saved show opens
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "support/audio_engine_null.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;

json memo(const std::string& uuid) { return {{"uuid", uuid}, {"type", "memo"}}; }

TEST(ProjectEditingConcurrency, EditsRacingForTheLastRoomNeverPassTheLimits) {
    constexpr int kRoom = 24;
    std::vector<json> items;
    for (int g = 0; g < 4; ++g) items.push_back({{"uuid", test::numbered("g", g)}, {"type", "group"}, {"children", json::array()}});
    items.push_back({{"uuid", "bound"}, {"type", "audio"}});
    for (std::size_t i = items.size(); i < kMaxShowItems - kRoom; ++i) items.push_back(memo(test::numbered("m", static_cast<int>(i))));
    json doc = test::show_document(items);
    // The cart has room for two of the bindings' one-shots.
    for (std::size_t i = 0; i < kMaxCartItems - 2; ++i)
        doc["cartOnlyItems"].push_back({{"uuid", test::numbered("c", static_cast<int>(i))}, {"oneShot", {{"order", 0}}}});

    test::NullEngine engine;
    ProjectState state(*engine.engine);
    ASSERT_TRUE(state.replace_full_document(doc));

    std::atomic<int> added{0}, patched{0}, bound{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRoom; ++i) {
                std::string refusal;
                state.add_item(memo(test::numbered("add-" + std::to_string(t) + "-", i)), "", false, &refusal);
                if (refusal.empty()) ++added;
            }
        });
    }
    // Each group's patch brings two children: some take the room, the rest are refused.
    threads.emplace_back([&] {
        for (int g = 0; g < 4; ++g) {
            std::string refusal;
            if (state.update_item(test::numbered("g", g), {{"children", {memo(test::numbered("x", g)), memo(test::numbered("y", g))}}}, &refusal))
                ++patched;
        }
    });
    threads.emplace_back([&] {
        for (int slot = 0; slot < 6; ++slot) {
            std::string refusal;
            if (state.set_cart_slot(slot, "bound", &refusal)) ++bound;
        }
    });
    for (std::thread& thread : threads) thread.join();

    const ShowSize size = state.show_size();
    EXPECT_EQ(size.items, kMaxShowItems) << "the room is all taken, and no more";
    EXPECT_EQ(static_cast<std::size_t>(added.load() + 2 * patched.load()), static_cast<std::size_t>(kRoom));
    EXPECT_EQ(size.cart_items, kMaxCartItems);
    EXPECT_EQ(bound.load(), 2);

    test::TempDir dir;
    const std::filesystem::path file = dir / "full.vexor";
    ASSERT_EQ(state.save(file), ProjectState::SaveResult::Saved);
    std::string refusal;
    EXPECT_TRUE(state.load(file, &refusal)) << refusal;
}

}  // namespace
}  // namespace tavrosen::core
