#include <gtest/gtest.h>

#include <string>

#include "support/audio_engine_pulse_server.h"
#include "support/common_missing_tool.h"

namespace tavrosen {
namespace {

using test::PulseServer;

// A null sink with no stream that asks for a latency renders 2 s ahead; a
// stream the ALSA plugin reconnects after an xrun can rewind it by only
// about 10 ms and then waits for the rest. The rig's sinks must render no
// further ahead than a real sink with a low-latency stream on it.
TEST(PulseTestRig, EverySinkRendersOnlyAFewMillisecondsAhead) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    PulseServer pulse({"vexor_a", "vexor_b", "vexor_c"});
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    for (const std::string sink : {"vexor_a", "vexor_b", "vexor_c"}) {
        const double ms = pulse.configured_latency_ms(sink);
        EXPECT_GE(ms, 0.0) << sink << ": the daemon gave no latency";
        EXPECT_LE(ms, 50.0) << sink;
    }
}

}  // namespace
}  // namespace tavrosen
