// The full view, the header and the items page: what they add to the
// document, their edge cases, and on a 5000-item show how long they hold the
// state mutex while a cue plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "core/output_target.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "support/audio_engine_null.h"
#include "support/audio_engine_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_loader_gate.h"
#include "support/core_document_fake.h"
#include "support/core_document_probe.h"
#include "support/core_edit_document.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DocumentViews : public ::testing::Test {
protected:
    DocumentViews() : lone(*engine.engine), state(lone.document), probe(lone.document) {}

    void adopt(json doc) {
        probe.adopt_document(std::move(doc));
        state.join_background_mirror();
    }

    test::TempDir dir;
    test::NullEngine engine;
    test::LoneDocument lone;
    ProjectDocument& state;
    test::DocumentProbe probe;
};

TEST_F(DocumentViews, BoundAudioItemsCarryTheirCueIdInEveryList) {
    const std::string tone = test::make_wav(dir.path(), "tone.wav", 0.2).string();
    adopt(test::show_document(
        {test::audio_item("top", tone), test::audio_item("unloaded", ""),
         {{"uuid", "grp"}, {"type", "group"}, {"children", {test::audio_item("child", tone)}}},
         {{"uuid", "note"}, {"type", "note"}}, test::audio_item("never", "")},
        {{"cartOnlyItems",
          {{{"uuid", "cart-grp"}, {"type", "group"}, {"children", {test::audio_item("top", tone)}}}}}}));
    const std::string top = state.item_to_cue_id("top")->str();
    const std::string child = state.item_to_cue_id("child")->str();
    // The loader binds an item the moment its load is queued (held at the
    // gate here, so that it is still queued when the views are read).
    test::LoaderGate gate(dir.path());
    gate.close();
    test::edit_document(lone.data, [](json& doc) { doc["items"][1]["mediaPath"] = "elsewhere.wav"; });
    const std::string queued = probe.queue_item_load("unloaded").str();
    ASSERT_FALSE(queued.empty());

    const json full = state.full_document();
    EXPECT_EQ(full["items"][0]["cueId"], top);
    EXPECT_EQ(full["items"][1]["cueId"], queued);
    EXPECT_FALSE(full["items"][2].contains("cueId"));
    EXPECT_EQ(full["items"][2]["children"][0]["cueId"], child);
    EXPECT_FALSE(full["items"][3].contains("cueId"));
    EXPECT_FALSE(full["items"][4].contains("cueId"));
    // Annotation descends into the groups of the cart-only list as well.
    EXPECT_EQ(full["cartOnlyItems"][0]["children"][0]["cueId"], top);
    EXPECT_FALSE(full["cartOnlyItems"][0].contains("cueId"));
    EXPECT_EQ(state.header_document()["cartOnlyItems"][0]["children"][0]["cueId"], top);
    const json page = state.items_page(2, 1);
    EXPECT_EQ(page["items"][0]["children"][0]["cueId"], child);
    gate.open();
    // The live document itself holds no cue ids.
    test::edit_document(lone.data, [](json& doc) { EXPECT_FALSE(doc["items"][0].contains("cueId")); });
}

TEST_F(DocumentViews, TheHeaderHasItsFourteenKeysAndNoItems) {
    adopt(test::show_document({test::audio_item("a", ""), test::audio_item("b", "")},
                              {{"lastModified", 0}, {"createdAt", "2026-01-01T00:00:00.000Z"}}));
    const json header = state.header_document();
    std::vector<std::string> keys;
    for (const auto& [key, value] : header.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cartItems", "cartOnlyItems", "cartSlotKeys", "createdAt", "folderPath",
                                              "hasOpenProject", "itemCount", "lastModified", "name", "playbackKeys",
                                              "server", "settings", "theme", "version"}));
    EXPECT_EQ(header["itemCount"], 2);
    EXPECT_EQ(header["lastModified"], "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(state.full_document()["lastModified"], 0);
    EXPECT_EQ(header["settings"]["outputTargetLevels"], compute_output_target_levels(json{{"outputTarget", "live"}}));
    EXPECT_EQ(header["server"]["audioReadiness"]["failedCount"], 2);
    EXPECT_EQ(header["server"]["projectFilePath"], "");
    EXPECT_EQ(header["server"]["mediaRoot"], state.media_root().string());

    test::edit_document(lone.data, [](json& doc) { doc["lastModified"] = 1.5; });
    EXPECT_EQ(state.header_document()["lastModified"], "");
}

TEST_F(DocumentViews, AnOpenProjectIsOneWithItemsOrAProjectFile) {
    EXPECT_FALSE(state.header_document()["hasOpenProject"].get<bool>());
    state.set_project_file_path(dir / "show.vexor");
    const json header = state.header_document();
    EXPECT_TRUE(header["hasOpenProject"].get<bool>());
    EXPECT_EQ(header["itemCount"], 0);
    EXPECT_EQ(header["server"]["projectFilePath"], (dir / "show.vexor").string());
}

// The header of a project that has not changed is the copy the last one
// made, read without a hold of the state mutex; a change is in the next one.
TEST_F(DocumentViews, AnUnchangedHeaderTakesNoHoldAndAChangeIsInTheNext) {
    adopt(test::show_document({test::audio_item("a", "")}));
    (void)state.header_document();
    const std::uint64_t holds = lone.data.holds();
    const json again = state.header_document();
    EXPECT_EQ(lone.data.holds(), holds);
    EXPECT_EQ(again["server"]["projectFilePath"], "");
    EXPECT_EQ(again["server"]["audioReadiness"]["failedCount"], 1);

    state.set_project_file_path("/shows/late.vexor");
    EXPECT_EQ(state.header_document()["server"]["projectFilePath"], "/shows/late.vexor");
    ASSERT_TRUE(state.patch_theme({{"accent", "#123456"}}));
    EXPECT_EQ(state.header_document()["theme"]["accent"], "#123456");
    ASSERT_TRUE(state.set_cart_slot(2, "a"));
    EXPECT_EQ(state.header_document()["cartItems"][0]["itemUuid"], "a");
}

TEST_F(DocumentViews, ItemsPagesClampToTheShow) {
    adopt(test::show_document({test::audio_item("a", ""), test::audio_item("b", ""), test::audio_item("c", "")}));
    struct Row {
        std::uint64_t offset, limit;
        std::vector<std::string> uuids;
        std::uint64_t start;
    };
    for (const Row& row : {Row{0, 2, {"a", "b"}, 0}, Row{1, 100, {"b", "c"}, 1}, Row{5, 10, {}, 3},
                           Row{0, 0, {}, 0}, Row{3, UINT64_MAX, {}, 3}, Row{UINT64_MAX, UINT64_MAX, {}, 3}}) {
        const json page = state.items_page(row.offset, row.limit);
        std::vector<std::string> uuids;
        for (const json& item : page["items"]) uuids.push_back(item["uuid"]);
        EXPECT_EQ(uuids, row.uuids) << row.offset << "/" << row.limit;
        EXPECT_EQ(page["offset"], row.start);
        EXPECT_EQ(page["limit"], row.limit);
        EXPECT_EQ(page["total"], 3);
    }
    test::edit_document(lone.data, [](json& doc) { doc.erase("items"); });
    EXPECT_EQ(state.items_page(0, 10), json({{"items", json::array()}, {"offset", 0}, {"limit", 10}, {"total", 0}}));
}

TEST_F(DocumentViews, SettingsOfTheWrongTypeAndMistypedMembers) {
    // The full view shows an object with the fallback target's levels.
    test::edit_document(lone.data, [](json& doc) { doc["settings"] = "loud"; });
    const json full = state.full_document();
    EXPECT_EQ(full["settings"], json({{"outputTargetLevels", compute_output_target_levels(json::object())}}));
    EXPECT_EQ(full["settings"]["outputTargetLevels"], compute_output_target_levels(json{{"outputTarget", "ebu-r128"}}));
    // The header's keyed reads raise the type error that the control API answers with 500.
    EXPECT_THROW(state.header_document(), json::type_error);
    test::edit_document(lone.data, [](json& doc) {
        doc["settings"] = json::object();
        doc["name"] = 5;
    });
    EXPECT_THROW(state.header_document(), json::type_error);
    test::edit_document(lone.data, [](json& doc) {
        doc["name"] = "ok";
        doc["items"] = {{{"uuid", 7}, {"type", "audio"}}};
    });
    EXPECT_THROW(state.items_page(0, 1), json::type_error);
}

// A show of 5000 items (4500 at the top, 50 groups of 10).
json large_show() {
    std::vector<json> items;
    int n = 0;
    const auto item = [&] {
        const int i = n++;
        const std::string media = test::numbered("/missing/media-", i, ".wav");
        return test::audio_item(test::numbered("item-", i), media,
                                {{"displayName", test::numbered("Cue ", i)},
                                 {"color", "#4A90D9"},
                                 {"duration", 12.5},
                                 {"volume", 0.8},
                                 {"playFade", 0.5},
                                 {"fadeOutDuration", 2.0},
                                 {"inPoint", 0.0},
                                 {"outPoint", 0.0},
                                 {"endBehavior", {{"action", "next"}}},
                                 {"customActions", {{{"timePoint", 5.0}, {"action", {{"type", "stop-all"}}}}}}});
    };
    for (int g = 0; g < 50; ++g) {
        json group = {{"uuid", test::numbered("group-", g)}, {"type", "group"}, {"children", json::array()}};
        for (int c = 0; c < 10; ++c) group["children"].push_back(item());
        items.push_back(std::move(group));
    }
    while (n < 5000) items.push_back(item());
    return test::show_document(items);
}

// The figure holds for the build with the lock checks. The address
// sanitizer makes every copy several times slower, and its runs share the
// machine with other sanitized tests: there the ceiling is the one every
// hold has, the sequencer's 50 ms tick.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kViewHoldCeilingNs = 50'000'000;
#else
constexpr std::int64_t kViewHoldCeilingNs = 10'000'000;
#endif

// Holds longer than the ceiling; one in a hundred (one in 200 samples,
// the slowest) may meet a slice of the machine's other work.
std::size_t long_holds(const std::vector<std::int64_t>& samples) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [](std::int64_t ns) { return ns > kViewHoldCeilingNs; }));
}
std::size_t long_holds_allowed(const std::vector<std::int64_t>& samples) {
    return samples.size() - samples.size() * 99 / 100 - 1;
}

// The show as the views meet it while its media are still loading: every
// item bound to the cue its queued load will fill (the loads wait at the
// gate), another cue playing, the sequencer ticking.
TEST(DocumentViewsLargeShow, ViewsOfFiveThousandItemsHoldTheStateMutexBriefly) {
    test::TempDir dir;
    test::NullEngine rig("Main Out,default");
    ProjectState show(*rig.engine);
    test::DocumentProbe probe(show.document());
    test::LoaderGate gate(dir.path());  // opened before the project state goes
    ASSERT_TRUE(rig->start());
    gate.close();
    test::edit_document(show.data(), [](json& doc) { doc = large_show(); });
    probe.queue_all_item_loads();

    const json full = show.full_document();
    ASSERT_EQ(full["items"].size(), 4550u);
    EXPECT_TRUE(full["items"][0]["children"][9].contains("cueId"));
    EXPECT_TRUE(full["items"][4549].contains("cueId"));
    EXPECT_EQ(full["server"]["audioReadiness"]["pendingCount"], 5000);
    const json header = show.header_document();
    EXPECT_EQ(header["itemCount"], 4550);
    EXPECT_FALSE(header.contains("items"));
    const json page = show.items_page(4500, 100);
    EXPECT_EQ(page["items"].size(), 50u);
    EXPECT_EQ(page["items"][0]["uuid"], "item-4950");
    EXPECT_TRUE(page["items"][0].contains("cueId"));

    if (!lock_order::kChecked) GTEST_SKIP() << "hold times are recorded only in builds with VEXOR_LOCK_CHECKS";
    const audio::CueId playing = rig->load_cue(test::make_wav(dir.path(), "tone.wav", 30.0));
    ASSERT_FALSE(playing.empty());
    rig->play(playing);
    // The views' own holds: the sequencer and the queued loads take the lock
    // too. In this thread's processor time: on a machine with a CPU hog per
    // core a hold of 1 ms could wait 10 ms for the processor again.
    lock_order::measure_cpu_holds_on_this_thread(true);
    std::vector<std::int64_t> header_ns, page_ns, full_ns;
    for (int i = 0; i < 200; ++i) {
        lock_order::reset_hold_stats();
        (void)show.header_document();
        header_ns.push_back(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::State));
        lock_order::reset_hold_stats();
        (void)show.items_page(static_cast<std::uint64_t>(i) * 20, 100);
        page_ns.push_back(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::State));
        if (i % 10 == 0) {
            lock_order::reset_hold_stats();
            (void)show.full_document();
            full_ns.push_back(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::State));
        }
    }
    std::printf("state-mutex holds over %.0f ms: header %zu of %zu, items page (100) %zu of %zu, "
                "full view %zu of %zu\n",
                static_cast<double>(kViewHoldCeilingNs) / 1e6, long_holds(header_ns), header_ns.size(),
                long_holds(page_ns), page_ns.size(), long_holds(full_ns), full_ns.size());
    EXPECT_LE(long_holds(header_ns), long_holds_allowed(header_ns));
    EXPECT_LE(long_holds(page_ns), long_holds_allowed(page_ns));
    lock_order::measure_cpu_holds_on_this_thread(false);
    gate.open();
}

}  // namespace
}  // namespace tavrosen::core
