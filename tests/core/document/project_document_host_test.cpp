// What each change of the document asks of the parts above it, seen by the
// document part's fake host: a removal ends the item's runs and playback and
// a gone arm, an edit hands the item to the show (its records taken out
// while a new media file loads), a replacement ends the playback of the
// items whose media it changed, a load clears the show, announces the fresh
// operator state and arms, and a close clears the show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_engine.h"
#include "core/document/project_document.h"
#include "support/audio_engine_null.h"
#include "support/common_temp_dir.h"
#include "support/common_wait.h"
#include "support/core_document_fake.h"
#include "support/core_show_media.h"

namespace tavrosen::core {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

TEST(DocumentHost, EachChangeAsksTheShowWhatItChanged) {
    test::TempDir dir;
    const std::string tone = test::make_wav(dir.path(), "tone.wav", 0.3, 1).string();
    const std::string other = test::make_wav(dir.path(), "other.wav", 0.3, 1).string();
    const json show = test::show_document({test::audio_item("A", tone), test::audio_item("B", tone)});
    const json b_moved = test::show_document({test::audio_item("A", tone), test::audio_item("B", other)});
    struct Case {
        const char* name;
        std::function<bool(ProjectDocument&)> change;
        Calls asked;
    };
    const Case cases[] = {
        {"a removal", [](ProjectDocument& d) { return d.remove_item("B"); },
         {"cancel_group_runs_for_item B", "drop_item_playback B", "disarm_if_gone"}},
        {"a property edit", [](ProjectDocument& d) { return d.update_item("A", {{"volume", 0.5}}); },
         {"item_edited A"}},
        {"a new media file", [&](ProjectDocument& d) { return d.update_item("A", {{"mediaPath", other}}); },
         {"take_item_records A", "item_edited A"}},
        {"a replacement that changes one item's media",
         [&](ProjectDocument& d) { return d.replace_full_document(b_moved); },
         {"drop_item_playback B", "disarm_if_gone"}},
        {"a load", [&](ProjectDocument& d) { return d.load_from_json(show); },
         {"clear_show", "announce_fresh_operator_state", "arm_first_item_on_open"}},
        {"a close", [](ProjectDocument& d) {
             d.reset();
             return true;
         },
         {"clear_show"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NullEngine engine;
        test::LoneDocument lone(*engine.engine);
        ASSERT_TRUE(lone.document.load_from_json(show));
        lone.document.join_background_mirror();
        ASSERT_TRUE(test::wait_until([&] { return lone.document.item_ready_to_play("B"); }));
        (void)lone.host.take_calls();
        ASSERT_TRUE(c.change(lone.document));
        EXPECT_EQ(lone.host.take_calls(), c.asked);
    }
}

}  // namespace
}  // namespace tavrosen::core
