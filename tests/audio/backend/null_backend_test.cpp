/*
 * Exercises the null audio backend, which plays to no hardware but calls stream callbacks as a
 * device would. Tests turn a device list into a NullBackend, open and start streams on it, and
 * judge the result by counts kept in the callbacks and by the NullCapture of each device. Some run
 * in real time with generous limits; others use the simulated clock, whose hook runs between
 * callbacks. Callbacks come on the backend's thread, so state shared with a running stream is
 * atomic, locked, or read only after a stop or a flag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/backend/null_backend.h"
#include "support/audio_engine_wait.h"

namespace tavrosen::audio {
namespace {

using test::wait_until;
using namespace std::chrono_literals;

TEST(NullDeviceList, ParsesEntriesAndRefusesMalformedOnes) {
    std::vector<NullDeviceSpec> devices;
    std::string error;
    ASSERT_TRUE(parse_null_devices("", devices, error));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Null Output");
    EXPECT_EQ(devices[0].channels, 2u);
    EXPECT_TRUE(devices[0].is_default);

    // Devices are separated by semicolons and their options by commas, with the name first and
    // outer blanks trimmed. The vector still holds the device from the call above, so a size of 2
    // also shows that parsing replaces its content.
    ASSERT_TRUE(parse_null_devices(" Main Out ; Stage,ch=8,ppm=+150,burst=4,period=512,jitter=2000,heard=0,wander=800,default ",
                                   devices, error))
        << error;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Main Out");
    // Another entry asks to be the default, so being first is not enough here.
    EXPECT_FALSE(devices[0].is_default);
    EXPECT_EQ(devices[0].jitter_us, 0.0);
    EXPECT_LT(devices[0].heard_us, 0.0) << "a host tells nothing of when its frames are heard unless asked to";
    EXPECT_DOUBLE_EQ(devices[1].jitter_us, 2000.0);
    // Given as 0, which is not the same as left out: 0 means told exactly, negative means not
    // told.
    EXPECT_EQ(devices[1].heard_us, 0.0);
    EXPECT_DOUBLE_EQ(devices[1].wander_us, 800.0);
    EXPECT_EQ(devices[0].wander_us, 0.0);
    EXPECT_EQ(devices[1].name, "Stage");
    EXPECT_EQ(devices[1].channels, 8u);
    EXPECT_DOUBLE_EQ(devices[1].skew_ppm, 150.0);
    EXPECT_EQ(devices[1].burst, 4u);
    EXPECT_EQ(devices[1].period_frames, 512u);
    EXPECT_TRUE(devices[1].is_default);

    // One mistake each: zero, missing, negative or non-numeric values, an unknown option, an entry
    // without a name, and a list with no entry at all.
    for (const char* bad : {"A,ch=0", "A,ch=x", "A,foo=1", ",ch=2", "A,ppm=", "A,burst=0", ";;", "A,jitter=-1", "A,heard=-1", "A,heard=", "A,wander=-5"}) {
        // Cleared so that the message checked below comes from this entry.
        error.clear();
        EXPECT_FALSE(parse_null_devices(bad, devices, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// Records what a stream's callbacks and notifications did.
struct Probe {
    // Written by the stream's thread while the test reads them.
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<float> value{0.0f};
    std::mutex mutex;
    std::vector<BackendNotification> events;

    // Static to fit the plain function pointer in the config; user leads back to the Probe. It
    // writes two samples per frame, so it suits only the stereo streams that config asks for.
    static void data(void* user, float* out, std::uint32_t frames) {
        auto* p = static_cast<Probe*>(user);
        const float v = p->value.load();
        for (std::uint32_t i = 0; i < frames * 2; ++i) out[i] = v;
        p->frames += frames;
        p->callbacks += 1;
    }
    static void notify(void* user, BackendNotification n) {
        auto* p = static_cast<Probe*>(user);
        std::lock_guard lock(p->mutex);
        p->events.push_back(n);
    }
    // Hands over the list and leaves it empty, so each call returns just what came since the last
    // one.
    std::vector<BackendNotification> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // The config carries a pointer to this Probe, which must therefore outlive the stream; the
    // tests declare it first so that the stream is destroyed before it.
    BackendStreamConfig config(std::string key) {
        BackendStreamConfig c;
        c.key = std::move(key);
        c.channels = 2;
        c.data = &Probe::data;
        c.notify = &Probe::notify;
        c.user = this;
        return c;
    }
};

// Gives three devices: Main at the nominal rate, Fast at 50000 ppm above it, which is a factor of
// 1.05, and Burst, whose callbacks come in groups of four.
std::vector<NullDeviceSpec> two_devices() {
    std::vector<NullDeviceSpec> d;
    std::string error;
    parse_null_devices("Main;Fast,ppm=50000;Burst,burst=4", d, error);
    return d;
}

TEST(NullBackend, ListsDevicesAndOpensTheDefaultForAnEmptyKey) {
    NullBackend backend(two_devices());
    std::vector<BackendDeviceInfo> list;
    std::string error;
    ASSERT_TRUE(backend.enumerate(list, error));
    ASSERT_EQ(list.size(), 3u);
    // No entry asks to be the default, so the first one is.
    EXPECT_TRUE(list[0].is_default);
    EXPECT_EQ(list[1].key, "Fast");

    Probe probe;
    BackendResult result = BackendResult::Error;
    auto stream = backend.open(probe.config(""), result);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->device_name(), "Main");
    EXPECT_EQ(backend.open(probe.config("Nowhere"), result), nullptr);
    EXPECT_EQ(result, BackendResult::DeviceNotFound);
    BackendStreamConfig too_wide = probe.config("Main");
    // One channel more than the device has: open refuses instead of mixing down.
    too_wide.channels = 3;
    EXPECT_EQ(backend.open(too_wide, result), nullptr);
}

TEST(NullBackend, PacesCallbacksByTheDeviceClockAndBursts) {
    NullBackend backend(two_devices());
    Probe nominal, fast, burst;
    BackendResult result = BackendResult::Ok;
    auto s1 = backend.open(nominal.config("Main"), result);
    auto s2 = backend.open(fast.config("Fast"), result);
    auto s3 = backend.open(burst.config("Burst"), result);
    ASSERT_TRUE(s1 && s2 && s3);
    // The host period spans a whole burst: 4 callbacks of 256 frames.
    EXPECT_EQ(s3->host_period_frames(), 1024u);
    ASSERT_EQ(s1->start(), BackendResult::Ok);
    ASSERT_EQ(s2->start(), BackendResult::Ok);
    ASSERT_EQ(s3->start(), BackendResult::Ok);
    EXPECT_TRUE(s1->is_running());
    std::this_thread::sleep_for(1500ms);
    // All streams are stopped before the counts are read, so they no longer move.
    s1->stop();
    s2->stop();
    s3->stop();
    EXPECT_FALSE(s1->is_running());
    const double seconds_played = static_cast<double>(nominal.frames.load()) / 48000.0;
    EXPECT_GT(seconds_played, 0.8);  // a starved thread skips time rather than bursting
    EXPECT_LT(seconds_played, 1.8);
    // Both threads share the machine's load, so their ratio shows the skew.
    const double ratio = static_cast<double>(fast.frames.load()) / static_cast<double>(nominal.frames.load());
    // The tolerance gives 1.015 to 1.085, which leaves out 1.0, the ratio if the skew were
    // ignored.
    EXPECT_NEAR(ratio, 1.05, 0.035);
    // A stop must not cut a burst short.
    EXPECT_EQ(burst.callbacks.load() % 4, 0u);
    // Stopping a stream on request sends no Stopped; only the start shows up.
    EXPECT_EQ(nominal.take_events(), std::vector<BackendNotification>{BackendNotification::Started});
}

// On the simulated clock the callbacks come in deadline order, as many as
// each device's clock makes, without any sleep; a second stream on the same
// device at another rate gets a capture of its own, and the first stream
// goes on writing into the one it opened with.
TEST(NullBackend, SimulatedClockPlaysDeadlinesInOrderAndKeepsEachStreamsCapture) {
    std::vector<NullDeviceSpec> specs;
    std::string error;
    ASSERT_TRUE(parse_null_devices("Main;Fast,ppm=1000", specs, error));
    // The second argument is how many seconds of output a capture keeps.
    NullBackend backend(specs, 1.0);
    struct Count {
        std::atomic<std::uint64_t> frames{0};
    } main_count, fast_count;
    // Sampled on the clock's thread after every callback, so both counts are
    // read at one simulated instant. The window opens once both streams play:
    // the real time between the two starts (and stops), which the clock runs
    // through at thousands of times real speed, is outside it.
    struct Sample {
        // Negative while the window has not opened.
        std::int64_t ns = -1;
        std::uint64_t main = 0, fast = 0;
    };
    // 100 simulated seconds.
    constexpr std::int64_t kWindowNs = 100'000'000'000LL;
    std::atomic<int> settles{0};
    Sample first, last;  // the clock's thread, until done
    std::atomic<bool> done{false};
    backend.use_simulated_clock([&] {
        ++settles;
        // Once done is set the test's thread reads first and last, so they must not be written
        // again.
        if (done.load()) return true;
        const Sample now{backend.simulated_time_ns(), main_count.frames.load(), fast_count.frames.load()};
        if (first.ns < 0) {
            // Waits until both streams have played, or the head start of the first would count as
            // skew.
            if (now.main > 0 && now.fast > 0) first = now;
        } else if (now.ns >= first.ns + kWindowNs) {
            last = now;
            // Set after last is written: the atomic store is what makes both samples visible to
            // the waiting thread.
            done.store(true);
        }
        return true;
    });
    ASSERT_TRUE(backend.simulated());
    auto count = [](void* user, float* out, std::uint32_t frames) {
        std::fill(out, out + frames * 2, 0.25f);
        static_cast<Count*>(user)->frames += frames;
    };
    BackendStreamConfig config;
    config.data = count;
    config.user = &main_count;
    config.key = "Main";
    BackendResult result = BackendResult::Error;
    auto main = backend.open(config, result);
    config.key = "Fast";
    config.user = &fast_count;
    auto fast = backend.open(config, result);
    ASSERT_TRUE(main && fast);
    // Taken now, because opening the device at another rate later makes capture return a different
    // tap.
    auto first_tap = backend.capture("Main");
    ASSERT_EQ(main->start(), BackendResult::Ok);
    ASSERT_EQ(fast->start(), BackendResult::Ok);
    const auto real_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(60)));
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    main->stop();
    fast->stop();
    const double window = static_cast<double>(last.ns - first.ns) * 1e-9;
    // 100 simulated seconds must take less than 50 real ones.
    EXPECT_LT(real, window / 2) << "the simulated clock does not sleep";
    // Each device plays its own clock's frames for the simulated time, to
    // within the one period a sample can fall into.
    EXPECT_NEAR(static_cast<double>(last.main - first.main), window * 48000.0, 256.0 + 1.0);
    // 1000 ppm over 48000 is 48048 frames a second. Over 100 s that is 4800 frames more than Main,
    // far beyond the tolerance of 257.
    EXPECT_NEAR(static_cast<double>(last.fast - first.fast), window * 48048.0, 256.0 + 1.0);
    const double main_frames = static_cast<double>(main_count.frames.load());
    const double fast_frames = static_cast<double>(fast_count.frames.load());
    // The hook runs once per callback of 256 frames. The 2 allows for one callback per stream
    // whose hook had not run when it was stopped.
    EXPECT_GE(settles.load(), static_cast<int>((main_frames + fast_frames) / 256) - 2);
    // Each frame the callback filled also reached the capture.
    EXPECT_EQ(first_tap->frames_played(), main_count.frames.load());

    // A stream at another rate replaces the device's tap; the old stream's
    // tap is untouched by the new one.
    config.key = "Main";
    config.sample_rate = 44100;
    config.user = &main_count;
    // The first stream is stopped but still open, so both exist on the device at once.
    auto other = backend.open(config, result);
    ASSERT_TRUE(other);
    EXPECT_NE(backend.capture("Main"), first_tap);
    const std::uint64_t before = first_tap->frames_played();
    ASSERT_EQ(other->start(), BackendResult::Ok);
    // More than one second at the new rate, enough to show up in the old tap if it were shared.
    ASSERT_TRUE(test::wait_until([&] { return backend.capture("Main")->frames_played() > 44100; }));
    other->stop();
    EXPECT_EQ(first_tap->frames_played(), before);
    EXPECT_EQ(backend.capture("Main")->sample_rate(), 44100u);
}

// A host that tells when each callback is heard tells the time its
// capture places the callback's first frame at, exactly or within the
// spread asked for; one that does not, tells nothing.
TEST(NullBackend, HeardTimesAreWhereTheCapturePlacesEachCallback) {
    struct Case {
        const char* spec;
        bool told;
        double spread_us;
    };
    // With heard=0 the told time must match exactly, in spite of jitter or wander; heard=600
    // allows a spread, and a row without heard expects no call.
    const Case cases[] = {
        {"Main,jitter=1000,heard=0", true, 0.0},
        {"Main,period=1024,burst=3,ppm=-200,heard=600", true, 600.0},
        {"Main,jitter=1000", false, 0.0},
        // Its wake-ups swing behind what it plays; what is heard keeps its time.
        {"Main,wander=3000,heard=0", true, 0.0},
    };
    for (const Case& k : cases) {
        std::vector<NullDeviceSpec> specs;
        std::string error;
        ASSERT_TRUE(parse_null_devices(k.spec, specs, error)) << error;
        NullBackend backend(specs, 1.0);
        std::shared_ptr<NullCapture> tap;
        // Plain fields, as the clock's thread alone touches them while the stream runs; the test
        // sets capture before the start and reads the rest after the stop.
        struct Heard {
            std::int64_t told = -1;  // of the callback to come
            NullCapture* capture = nullptr;
            std::uint64_t callbacks = 0, told_count = 0;
            double worst_us = 0.0, lowest_us = 0.0, highest_us = 0.0;
        } heard;
        std::atomic<bool> done{false};
        backend.use_simulated_clock([&] {
            // Between callbacks: the last one's first frame is where its
            // capture put it.
            if (heard.capture != nullptr && heard.told >= 0 && heard.capture->frames_played() > 0) {
                // For each callback the backend first tells its time through the heard hook, then
                // asks for data, then runs this check, so told and the capture's last callback
                // belong together. The difference goes from nanoseconds to microseconds.
                const double off_us = static_cast<double>(heard.told - heard.capture->last_callback_time_ns()) * 1e-3;
                heard.worst_us = std::max(heard.worst_us, std::abs(off_us));
                heard.lowest_us = std::min(heard.lowest_us, off_us);
                heard.highest_us = std::max(heard.highest_us, off_us);
                // Used up, so a time is compared once.
                heard.told = -1;
            }
            return true;
        });
        BackendStreamConfig config;
        config.key = "Main";
        config.user = &heard;
        config.data = [](void* user, float* out, std::uint32_t frames) {
            std::fill(out, out + frames * 2, 0.0f);
            ++static_cast<Heard*>(user)->callbacks;
        };
        config.heard = [](void* user, std::int64_t ns) {
            auto* h = static_cast<Heard*>(user);
            h->told = ns;
            ++h->told_count;
        };
        BackendResult result = BackendResult::Error;
        auto stream = backend.open(config, result);
        ASSERT_TRUE(stream) << k.spec;
        // The tap is fetched after open and handed over before start, so the hook has it from the
        // first callback on.
        tap = backend.capture("Main");
        heard.capture = tap.get();
        ASSERT_EQ(stream->start(), BackendResult::Ok);
        // Twenty simulated seconds, enough callbacks to fill the spread.
        ASSERT_TRUE(wait_until([&] { return tap->frames_played() > 48000u * 20; }, std::chrono::seconds(60)));
        stream->stop();
        if (!k.told) {
            EXPECT_EQ(heard.told_count, 0u) << k.spec;
            continue;
        }
        // One told time per callback, also within a burst.
        EXPECT_EQ(heard.told_count, heard.callbacks) << k.spec;
        // The spread is centred: 600 allows 300 us either way. The extra 0.001 us absorbs
        // rounding.
        EXPECT_LE(heard.worst_us, k.spread_us / 2 + 1e-3) << k.spec;
        if (k.spread_us > 0.0) {
            // Spread over all of it, both ways.
            EXPECT_LT(heard.lowest_us, -0.4 * k.spread_us) << k.spec;
            // Past 240 us of the possible 300, so a constant or one-sided offset fails.
            EXPECT_GT(heard.highest_us, 0.4 * k.spread_us) << k.spec;
        }
    }
}

TEST(NullBackend, InjectedFaultsActOnTheStreamAndTheList) {
    NullBackend backend(two_devices());
    Probe probe;
    BackendResult result = BackendResult::Ok;
    auto stream = backend.open(probe.config("Main"), result);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(), BackendResult::Ok);
    // Drops the Started of the first start, so that the lists compared below begin with the
    // faults.
    probe.take_events();
    auto listed = [&] {
        std::vector<BackendDeviceInfo> list;
        std::string error;
        backend.enumerate(list, error);
        for (const auto& d : list)
            if (d.key == "Main") return true;
        return false;
    };
    // Waits for three more callbacks, so that one already under way does not pass for a moving
    // stream.
    auto callbacks_move = [&] {
        const auto before = probe.callbacks.load();
        return wait_until([&] { return probe.callbacks.load() > before + 2; }, 5s);
    };
    auto callbacks_still = [&] {
        std::this_thread::sleep_for(30ms);  // let a callback already under way end
        const auto before = probe.callbacks.load();
        std::this_thread::sleep_for(100ms);
        return probe.callbacks.load() == before;
    };
    using N = BackendNotification;

    ASSERT_TRUE(callbacks_move());
    ASSERT_TRUE(backend.stall("Main"));
    EXPECT_TRUE(callbacks_still());
    // A stalled stream stops calling back yet still claims to run, and sends no notification: none
    // shows up in the list compared after the reroute.
    EXPECT_TRUE(stream->is_running());
    backend.resume("Main");
    EXPECT_TRUE(callbacks_move());

    backend.begin_interruption("Main");
    EXPECT_TRUE(callbacks_still());
    backend.end_interruption("Main");
    EXPECT_TRUE(callbacks_move());
    backend.reroute("Main");
    EXPECT_EQ(probe.take_events(), (std::vector<N>{N::InterruptionBegan, N::InterruptionEnded, N::Rerouted}));

    // A drop is silent: the stream stops without a notification while the device stays listed.
    backend.drop("Main");
    EXPECT_FALSE(stream->is_running());
    EXPECT_TRUE(probe.take_events().empty());
    EXPECT_TRUE(listed());
    // With true the stream starts again by itself, which gives the Started seen after the
    // disconnect below.
    backend.reconnect("Main", true);
    EXPECT_TRUE(stream->is_running());
    EXPECT_TRUE(callbacks_move());

    // Unlike a drop, a disconnect takes the device off the list and sends Stopped.
    backend.disconnect("Main");
    EXPECT_FALSE(stream->is_running());
    EXPECT_FALSE(listed());
    EXPECT_EQ(probe.take_events(), (std::vector<N>{N::Started, N::Stopped}));
    // Without the flag only the device comes back; the stream stays stopped.
    backend.reconnect("Main");
    EXPECT_TRUE(listed());
    EXPECT_FALSE(stream->is_running());

    backend.remove("Main");
    EXPECT_FALSE(listed());
    // An unknown device name is reported by a false return.
    EXPECT_FALSE(backend.drop("Nowhere"));
}

TEST(NullBackend, InjectedOpenAndStartFailuresHitOnce) {
    NullBackend backend(two_devices());
    Probe probe;
    BackendResult result = BackendResult::Ok;
    backend.fail_next_open("Main");
    EXPECT_EQ(backend.open(probe.config("Main"), result), nullptr);
    EXPECT_NE(result, BackendResult::Ok);
    EXPECT_FALSE(backend.result_text(result).empty());
    // The failure was used up by the open before, so the same request now works.
    auto stream = backend.open(probe.config("Main"), result);
    ASSERT_NE(stream, nullptr);
    backend.fail_next_start("Main");
    EXPECT_NE(stream->start(), BackendResult::Ok);
    EXPECT_FALSE(stream->is_running());
    // A failed start leaves the stream usable: the same one starts at the second try.
    EXPECT_EQ(stream->start(), BackendResult::Ok);
}

TEST(NullBackend, CaptureTapKeepsWhatWasPlayed) {
    // Keeps a quarter of a second, 12000 frames at 48000 a second, which the last check relies on.
    NullBackend backend(two_devices(), 0.25);
    Probe probe;
    BackendResult result = BackendResult::Ok;
    auto stream = backend.open(probe.config("Main"), result);
    ASSERT_NE(stream, nullptr);
    auto tap = backend.capture("Main");
    ASSERT_NE(tap, nullptr);
    // Armed before the start, so the first sound cannot slip past. The probe plays zeros until its
    // value is changed.
    tap->arm_first_sound();
    ASSERT_EQ(stream->start(), BackendResult::Ok);
    ASSERT_TRUE(wait_until([&] { return tap->frames_played() >= 4800; }));
    EXPECT_EQ(tap->silent_frames(), tap->frames_played());
    // Negative means no sound yet.
    EXPECT_LT(tap->first_sound_time_ns(), 0);

    probe.value = 0.5f;
    const auto silent_before = tap->silent_frames();
    ASSERT_TRUE(wait_until([&] { return tap->first_sound_time_ns() >= 0; }));
    // With the 4800 frames from before, at least 14400 have now been played, more than the tap
    // keeps, so it is full.
    ASSERT_TRUE(wait_until([&] { return tap->frames_played() - silent_before >= 9600; }));
    const auto last = tap->last_frames(480);
    // One vector per channel, not interleaved.
    ASSERT_EQ(last.size(), 2u);
    ASSERT_EQ(last[0].size(), 480u);
    EXPECT_EQ(last[0].back(), 0.5f);
    EXPECT_EQ(last[1].front(), 0.5f);
    // Up to two periods of 256 frames may still be silent after the value changed.
    EXPECT_LE(tap->silent_frames() - silent_before, 512u);
    EXPECT_EQ(tap->last_frames(1000000)[0].size(), 12000u);  // the kept quarter second
}

TEST(AudioBackendChoice, FollowsTheEnvironmentWithoutFallingBack) {
    struct Case {
        const char* value;
        const char* devices;
        const char* backend;  // nullptr: refused
    };
    // The name has to match exactly, case included. A malformed device list or an unknown name
    // gives an error and no backend, where a quiet fallback would hide the mistake.
    const Case cases[] = {
        {"null", "", "null"},
        {"null", "A,ch=4", "null"},
        {"null", "A,ch=0", nullptr},
        {"Null", "", nullptr},
        {"coreaudio", "", nullptr},
    };
    for (const Case& c : cases) {
        ::setenv("TAVROSEN_AUDIO_BACKEND", c.value, 1);
        ::setenv("TAVROSEN_NULL_DEVICES", c.devices, 1);
        std::string error;
        auto backend = make_audio_backend_from_environment(error);
        if (c.backend == nullptr) {
            EXPECT_EQ(backend, nullptr) << c.value;
            EXPECT_FALSE(error.empty()) << c.value;
        } else {
            ASSERT_NE(backend, nullptr) << c.value << ": " << error;
            EXPECT_EQ(backend->name(), c.backend);
        }
    }
    ::unsetenv("TAVROSEN_AUDIO_BACKEND");
    ::unsetenv("TAVROSEN_NULL_DEVICES");
    // With both variables unset the default backend is made.
    std::string error;
    auto backend = make_audio_backend_from_environment(error);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->name(), "portaudio");
}

}  // namespace
}  // namespace tavrosen::audio
