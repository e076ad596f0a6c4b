// The crash resume's start of an item, on the show rig: a member of a group
// resumes as part of its group, so the group's end behaviour runs when the
// member and those after it have played out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/supervision.h"
#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "support/core_show_media.h"
#include "support/core_show_rig.h"

namespace tavrosen {
namespace {

using nlohmann::json;
using test::ShowRig;

json end(const std::string& action, const std::string& target = "") {
    return {{"endBehavior", {{"action", action}, {"targetUuid", target}}}};
}

TEST(ResumeShow, AResumedGroupMemberEndsItsGroupAsItsGroupSays) {
    struct Case {
        const char* name;
        json group_end;
        std::string follower;  // what the group's end starts
    };
    const Case cases[] = {
        {"goto-item", end("goto-item", "X"), "X"},
        {"next", end("next"), "Y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowRig rig;
        const auto tone = [&](const char* uuid, double hz, double sec, json extra = json::object()) {
            return test::audio_item(uuid, rig.tone(hz, sec), extra);
        };
        json g = {{"type", "group"},
                  {"uuid", "G"},
                  {"children", {tone("G1", 300, 2.0, end("next")), tone("G2", 500, 0.3)}}};
        g.update(c.group_end);
        ASSERT_TRUE(rig.load(test::show_document({g, tone("Y", 700, 0.5), tone("X", 900, 0.5)})));
        ASSERT_TRUE(rig.begin());
        const ResumeHooks hooks = project_resume_hooks(*rig.state, *rig.engine.engine);
        ASSERT_TRUE(hooks.play_item("G1"));
        hooks.seek_item("G1", 1.6);
        ASSERT_TRUE(rig.run_for(1.2));
        EXPECT_TRUE(rig.state->item_trigger_seq("G2").has_value()) << "G1's own end";
        EXPECT_TRUE(rig.state->item_trigger_seq(c.follower).has_value()) << "the group's end";
        const std::optional<double> on = rig.onset(c.follower == "X" ? 900 : 700);
        ASSERT_TRUE(on.has_value());
        EXPECT_NEAR(*on, 0.4 + 0.3, 0.11) << "after G2";
    }
}

}  // namespace
}  // namespace tavrosen
