#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "audio/backend/portaudio_backend.h"
#include "support/audio_engine_pulse_server.h"
#include "support/common_missing_tool.h"

namespace tavrosen::audio {
namespace {

using test::PulseServer;

struct Tone {
    double phase = 0.0;
    double step = 2.0 * M_PI * 1000.0 / 48000.0;
    static void data(void* user, float* out, std::uint32_t frames) {
        auto* t = static_cast<Tone*>(user);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = 0.5f * static_cast<float>(std::sin(t->phase));
            out[2 * i] = v;
            out[2 * i + 1] = 0.0f;
            t->phase = std::fmod(t->phase + t->step, 2.0 * M_PI);
        }
    }
};

// Plays a 1 kHz tone through PortAudio's ALSA host into one of two private
// PulseAudio null sinks and records it back from that sink's monitor.
TEST(PortAudioBackend, PlaysIntoAPulseAudioNullSink) {
    if (const std::string why = PulseServer::missing_reason(); !why.empty()) VEXOR_SKIP_MISSING_TOOL(why);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();

    auto backend = make_portaudio_backend();
    std::vector<BackendDeviceInfo> list;
    std::string error;
    ASSERT_TRUE(backend->enumerate(list, error)) << error;
    const BackendDeviceInfo* target = nullptr;
    bool saw_b = false;
    for (const auto& d : list) {
        if (d.name == "vexor_a") target = &d;
        if (d.name == "vexor_b") saw_b = true;
    }
    ASSERT_NE(target, nullptr) << "vexor_a not listed";
    EXPECT_TRUE(saw_b);

    Tone tone;
    BackendStreamConfig config;
    config.key = target->key;
    config.channels = 2;
    config.data = &Tone::data;
    config.user = &tone;
    BackendResult result = BackendResult::Ok;
    auto stream = backend->open(config, result);
    ASSERT_NE(stream, nullptr) << backend->result_text(result);
    EXPECT_GE(stream->host_period_frames(), 256u);
    ASSERT_EQ(stream->start(), BackendResult::Ok);
    EXPECT_TRUE(stream->is_running());

    const std::vector<float> recorded = pulse.record_monitor("vexor_a", 1.5);
    const std::vector<float> other = pulse.record_monitor("vexor_b", 0.5);
    EXPECT_EQ(stream->stop(), BackendResult::Ok);
    EXPECT_FALSE(stream->is_running());
    stream.reset();

    ASSERT_GT(recorded.size(), 2u * 24000u);
    // The last half second, well after any start-up silence.
    const std::vector<float> tail(recorded.end() - 2 * 24000, recorded.end());
    // Peak and spectrum rather than RMS: a dropout of a loaded machine must
    // not read as a wrong level.
    EXPECT_NEAR(test::dominant_frequency(tail, 2, 0, 48000.0, 500.0, 1500.0), 1000.0, 2.0);
    EXPECT_NEAR(test::channel_peak(tail, 2, 0), 0.5, 0.01);
    EXPECT_LT(test::channel_rms(tail, 2, 1), 1e-4);
    EXPECT_LT(test::channel_rms(other, 2, 0), 1e-4);
}

}  // namespace
}  // namespace tavrosen::audio
