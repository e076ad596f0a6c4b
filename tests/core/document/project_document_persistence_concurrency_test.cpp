// Races saves (into the project's folder and into another), loads of files
// and of cue models, document replacements, the patches, the item edits and
// the views against each other. Whatever the interleaving: every save that
// reports success leaves a file that parses as a whole client document, no
// ".tmp" is left once all have ended, and afterwards the engine holds
// exactly the cues the project records. A save prints the live document
// without the state mutex, so every change of it that does not wait for the
// print shows here as a race under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "core/document/project_document.h"
#include "core/document/item_walk.h"
#include "support/core_document_fake.h"
#include "support/audio_engine_null.h"
#include "support/common_wait.h"
#include "support/common_temp_dir.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ProjectPersistenceConcurrency, SavesLoadsReplacementsPatchesAndViewsTogether) {
    test::TempDir dir;
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 0.1, 1);
    fs::create_directories(dir / "show" / "media");
    fs::create_directories(dir / "elsewhere");
    for (int i = 0; i < 4; ++i) fs::create_hard_link(tone, dir / "show" / "media" / test::numbered("f", i, ".wav"));
    const auto document = [&](int variant) {
        std::vector<json> items;
        for (int i = 0; i < 4; ++i)
            items.push_back(test::audio_item(test::numbered("item", i), test::numbered("media/f", (i + variant) % 4, ".wav")));
        return test::show_document(items, {{"name", test::numbered("variant ", variant)}});
    };
    const fs::path project = dir / "show" / "show.vexor";
    test::write_text_file(project, document(0).dump(2));
    const fs::path model = dir / "show" / "model.vexor";
    test::write_text_file(model, json{{"schema_version", 2},
                                      {"cues", {{{"id", "model-cue"}, {"file_path", tone.string()}}}}}
                                     .dump());

    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    ASSERT_TRUE(state.load(project));

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0}, failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            const fs::path target = i % 3 == 2 ? dir / "elsewhere" / "copy.vexor" : project;
            if (state.save(target) == ProjectDocument::SaveResult::Saved) {
                ++saves;
                const json written = json::parse(test::read_text_file(target), nullptr, false);
                if (written.is_discarded() || !written.contains("items")) ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 5 == 4) state.load(model);
            else if (i % 2 == 0) state.load(project);
            else state.replace_full_document(document(i));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            state.set_cart_slot(i % 8, test::numbered("item", i % 4));
            state.clear_cart_slot((i + 3) % 8);
            state.patch_theme({{"mode", i % 2 == 0 ? "dark" : "light"}});
            state.patch_settings({{"cartSlotCount", 1 + i % 64}});
            (void)state.repair_project();
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            (void)state.full_document();
            (void)state.header_document();
            (void)state.items_page(1, 2);
            (void)state.cart_slot_item_uuid(3);
            (void)state.current_playback_snapshot();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    for (std::thread& t : threads) t.join();

    EXPECT_GT(saves.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(fs::exists(project.string() + ".tmp"));
    EXPECT_FALSE(fs::exists((dir / "elsewhere" / "copy.vexor.tmp")));

    // Settled on a known project file: its cues and nothing else.
    test::write_text_file(project, document(0).dump(2));
    ASSERT_TRUE(state.load(project));
    ASSERT_TRUE(test::wait_until([&] { return !state.is_audio_loading(); }));
    EXPECT_EQ(engine->find_cue(audio::CueId("model-cue")), nullptr);
    std::size_t bound = 0;
    for (int i = 0; i < 4; ++i) {
        const auto cue = state.item_to_cue_id(test::numbered("item", i));
        if (!cue) continue;
        ++bound;
        EXPECT_NE(engine->find_cue(*cue), nullptr);
    }
    EXPECT_EQ(bound, 4u);
    EXPECT_EQ(state.list_cues().size(), 4u);
}

// Saves print the live document while items are added (to the show, to a
// group, to the cart), patched, removed and reordered. Each file written is
// a whole document, and once all have ended the edits are all there: the
// uuids added and not removed are used, the others free.
TEST(ProjectPersistenceConcurrency, SavesPrintWhileItemsAreEdited) {
    test::TempDir dir;
    const fs::path tone = test::make_wav(dir.path(), "tone.wav", 0.1, 1);
    fs::create_directories(dir / "show");
    std::vector<json> items;
    for (int i = 0; i < 40; ++i) items.push_back(test::audio_item(test::numbered("item", i), tone.string()));
    items.push_back({{"type", "group"}, {"uuid", "G"}, {"children", json::array()}});
    const fs::path project = dir / "show" / "show.vexor";
    test::write_text_file(project, test::show_document(items).dump(2));

    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    ASSERT_TRUE(state.load(project));

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0}, failures{0}, added{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            const fs::path target = i % 2 == 1 ? dir / "show" / "copy.vexor" : project;
            if (state.save(target) != ProjectDocument::SaveResult::Saved) continue;
            ++saves;
            const json written = json::parse(test::read_text_file(target), nullptr, false);
            if (written.is_discarded() || !written.contains("items") || !written.contains("lastModified")) ++failures;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load() || i < 8; ++i) {
            const std::string uuid = test::numbered("new", i);
            const std::string parent = i % 3 == 1 ? "G" : "";
            state.add_item(test::audio_item(uuid, tone.string()), parent, i % 3 == 2);
            state.update_item(uuid, {{"volume", 0.5}, {"displayName", test::numbered("cue ", i)}});
            if (i % 2 == 0) state.remove_item(uuid);
            added.store(i + 1);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            state.update_item(test::numbered("item", i % 40), {{"volume", (i % 10) / 10.0}});
            state.reorder_items({test::numbered("item", (i * 7) % 40), test::numbered("item", i % 40)}, "");
            state.patch_theme({{"mode", i % 2 == 0 ? "dark" : "light"}});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop.store(true);
    for (std::thread& t : threads) t.join();

    EXPECT_GT(saves.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // What the edits left: the odd ones stay, the even ones went.
    const json saved = [&] {
        EXPECT_EQ(state.save(project), ProjectDocument::SaveResult::Saved);
        return json::parse(test::read_text_file(project));
    }();
    std::vector<std::string> found;
    for_each_item(saved, [&](const json& item, const std::string&) { found.push_back(item.value("uuid", "")); });
    for (int i = 0; i < added.load(); ++i) {
        const std::string uuid = test::numbered("new", i);
        EXPECT_EQ(std::count(found.begin(), found.end(), uuid), i % 2 == 0 ? 0 : 1) << uuid;
    }
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const std::string& u) { return u.rfind("item", 0) == 0; }), 40);
}

// Saves to the project file while the show is closed and opened again: each
// finds the show's file or no file at all, never the empty path a close left
// (a failure the client was told was the server's), and the show's file only
// ever holds the show, never the empty document of the close.
TEST(ProjectPersistenceConcurrency, ASaveRacingACloseSavesTheShowOrFindsNoFile) {
    test::TempDir dir;
    const fs::path project = dir / "show.vexor";
    test::write_text_file(project, test::show_document({{{"uuid", "m"}, {"type", "memo"}}}, {{"name", "Gala"}}).dump());
    test::NullEngine engine;
    test::LoneDocument lone(*engine.engine);
    ProjectDocument& state = lone.document;
    ASSERT_TRUE(state.load(project));

    std::atomic<bool> stop{false};
    std::atomic<int> saved{0}, no_file{0}, failed{0}, wrong{0};
    std::thread saver([&] {
        while (!stop.load()) {
            switch (state.save({})) {
            case ProjectDocument::SaveResult::Saved: {
                ++saved;
                const json written = json::parse(test::read_text_file(project), nullptr, false);
                if (written.is_discarded() || written.value("name", "") != "Gala") ++wrong;
                break;
            }
            case ProjectDocument::SaveResult::NoProjectFile: ++no_file; break;
            case ProjectDocument::SaveResult::Failed: ++failed; break;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        state.reset();
        ASSERT_TRUE(state.load(project));
        // Now and then the saver gets the open show to itself: on a busy
        // machine it could otherwise lose every race for the save lock.
        if (i % 4 == 0) {
            const int before = saved.load();
            ASSERT_TRUE(test::wait_until([&] { return saved.load() > before; }));
        }
    }
    stop.store(true);
    saver.join();

    EXPECT_GT(saved.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(fs::exists(project.string() + ".tmp"));
}

}  // namespace
}  // namespace tavrosen::core
