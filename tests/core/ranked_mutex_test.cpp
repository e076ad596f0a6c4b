#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "core/project_state.h"
#include "core/ranked_mutex.h"
#include "support/audio_engine_null.h"

namespace tavrosen::core {
namespace {

using SaveLock = RankedMutex<LockRank::Save>;
using DocumentLock = RankedMutex<LockRank::Document>;
using TransportLock = RankedMutex<LockRank::Transport, std::recursive_mutex>;
using DecoderHintsLock = RankedMutex<LockRank::DecoderHints>;
using SequencerLock = RankedMutex<LockRank::Sequencer>;
using MirrorLock = RankedMutex<LockRank::Mirror>;
using RoutingLock = RankedMutex<LockRank::Routing>;
using StateLock = RankedMutex<LockRank::State>;
using LoaderLock = RankedMutex<LockRank::Loader>;
using PreviewStateLock = RankedMutex<LockRank::PreviewState>;

TEST(LockOrder, CheckerIsOnInTestBuilds) { EXPECT_TRUE(lock_order::kChecked); }

TEST(LockOrder, TheDocumentedNestingsPass) {
    SaveLock save;
    DocumentLock document;
    TransportLock transport;
    DecoderHintsLock hints;
    SequencerLock sequencer;
    MirrorLock mirror;
    RoutingLock routing;
    StateLock state;
    LoaderLock loader;
    {
        // A save that replaces the document, down to the loader lock.
        std::lock_guard a(save);
        std::lock_guard b(document);
        std::lock_guard c(transport);
        std::lock_guard d(routing);
        std::lock_guard e(state);
        std::lock_guard f(loader);
    }
    {
        // The play paths re-enter the transport lock while holding it.
        std::lock_guard a(transport);
        { std::lock_guard b(state); }
        std::lock_guard c(transport);
        std::lock_guard d(sequencer);
    }
    {
        std::lock_guard a(document);
        std::lock_guard b(mirror);
        std::lock_guard c(state);
    }
    {
        // A start refreshes the cues kept open: the records, then the arm.
        std::lock_guard a(transport);
        std::lock_guard b(hints);
        { std::lock_guard c(sequencer); }
        std::lock_guard d(state);
    }
    {
        // A close takes the preview's cue in its hold of the state mutex.
        PreviewStateLock preview;
        std::lock_guard a(transport);
        std::lock_guard b(state);
        std::lock_guard c(preview);
    }
    {
        // Locks may be let go in any order.
        std::unique_lock a(routing);
        std::unique_lock b(state);
        a.unlock();
        b.unlock();
        std::lock_guard c(routing);
    }
    SUCCEED();
}

TEST(LockOrder, AWaitReleasesTheLockItWaitsOn) {
    DocumentLock document;
    LoaderLock loader;
    StateLock state;
    std::condition_variable_any done;
    std::lock_guard outer(document);
    std::unique_lock lock(loader);
    done.wait_for(lock, std::chrono::milliseconds(1));
    lock.unlock();
    std::lock_guard after(state);
    SUCCEED();
}

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A hold that waits (as one preempted on a busy machine does) is long on
// the wall clock and short in the thread's processor time, which a thread
// measures only once it asks to.
TEST(LockHolds, AreTimedOnTheWallClockAndInTheThreadsProcessorTime) {
    LoaderLock loader;
    lock_order::reset_hold_stats();
    {
        std::lock_guard hold(loader);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GE(lock_order::max_hold_ns_on_this_thread(LockRank::Loader), 30'000'000);
    EXPECT_EQ(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::Loader), 0);
    lock_order::measure_cpu_holds_on_this_thread(true);
    {
        std::lock_guard hold(loader);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // 5 ms of this thread's own processor time, however long a busy
        // machine takes to give it that.
        const std::int64_t until = thread_cpu_ns() + 5'000'000;
        while (thread_cpu_ns() < until) {
        }
    }
    lock_order::measure_cpu_holds_on_this_thread(false);
    EXPECT_GE(lock_order::max_hold_ns_on_this_thread(LockRank::Loader), 35'000'000);
    EXPECT_GT(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::Loader), 1'000'000);
    EXPECT_LT(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::Loader), 25'000'000);
    lock_order::reset_hold_stats();
    EXPECT_EQ(lock_order::max_cpu_hold_ns_on_this_thread(LockRank::Loader), 0);
}

struct Violation {
    const char* name;
    void (*take)();
    const char* message;
};

void state_then_routing() {
    StateLock state;
    RoutingLock routing;
    std::lock_guard a(state);
    std::lock_guard b(routing);
}
void loader_then_state() {
    LoaderLock loader;
    StateLock state;
    std::lock_guard a(loader);
    std::lock_guard b(state);
}
void preview_state_then_state() {
    PreviewStateLock preview;
    StateLock state;
    std::lock_guard a(preview);
    std::lock_guard b(state);
}
void mirror_then_routing() {
    MirrorLock mirror;
    RoutingLock routing;
    std::lock_guard a(mirror);
    std::lock_guard b(routing);
}
void sequencer_then_state() {
    SequencerLock sequencer;
    StateLock state;
    std::lock_guard a(sequencer);
    std::lock_guard b(state);
}
void state_then_sequencer() {
    StateLock state;
    SequencerLock sequencer;
    std::lock_guard a(state);
    std::lock_guard b(sequencer);
}
void transport_then_document() {
    TransportLock transport;
    DocumentLock document;
    std::lock_guard a(transport);
    std::lock_guard b(document);
}
void state_then_decoder_hints() {
    StateLock state;
    DecoderHintsLock hints;
    std::lock_guard a(state);
    std::lock_guard b(hints);
}
void state_twice() {
    StateLock state;
    state.lock();
    state.lock();
}
void state_read_twice() {
    StateMutex state;
    ReadingHold a(state);
    ReadingHold b(state);
}

void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }

class LockOrderDeath : public ::testing::TestWithParam<Violation> {};

TEST_P(LockOrderDeath, AbortsWithBothLockNames) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().take(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LockOrderDeath,
    ::testing::Values(
        Violation{"StateThenRouting", state_then_routing,
                  "Lock order violation: taking the routing lock while holding the state mutex"},
        Violation{"LoaderIsALeaf", loader_then_state,
                  "Lock order violation: taking the state mutex while holding the loader lock"},
        Violation{"PreviewStateIsALeaf", preview_state_then_state,
                  "Lock order violation: taking the state mutex while holding the preview state lock"},
        Violation{"MirrorAndRoutingApart", mirror_then_routing,
                  "Lock order violation: taking the routing lock while holding the mirror lock"},
        Violation{"SequencerIsALeaf", sequencer_then_state,
                  "Lock order violation: taking the state mutex while holding the sequencer lock"},
        Violation{"SequencerNeverUnderState", state_then_sequencer,
                  "Lock order violation: taking the sequencer lock while holding the state mutex"},
        Violation{"TransportUnderDocumentOnly", transport_then_document,
                  "Lock order violation: taking the document lock while holding the transport lock"},
        Violation{"DecoderHintsAboveTheState", state_then_decoder_hints,
                  "Lock order violation: taking the decoder hints lock while holding the state mutex"},
        Violation{"NoSelfDeadlock", state_twice,
                  "Lock order violation: re-taking the state mutex while holding the state mutex"},
        // A waiting writer holds back the second read of a thread that reads already.
        Violation{"NoSelfDeadlockOfReaders", state_read_twice,
                  "Lock order violation: re-taking the state mutex while holding the state mutex"}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

// The project state's own locks carry their ranks.
TEST(LockOrderDeath, ProjectStateLocksAreRanked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::NullEngine engine;
            ProjectState state(*engine.engine);
            // The loader's own lock is out of reach: one of its rank stands in.
            LoaderLock loader_rank;
            std::lock_guard loader(loader_rank);
            core::ShowData::Writing lock(state.data());
        },
        "taking the state mutex while holding the loader lock");
}

// What the views key on: an exclusive hold of the state mutex is a change, a
// shared one is not, and a run (the outermost hold of the transport lock)
// counts its changes once, when it ends or when it is about to tell anyone.
TEST(StateMutexChanges, CountedOncePerRunAndNeverForReads) {
    StateMutex state;
    TransportMutex transport(state);
    const auto write = [&] { std::lock_guard hold(state); };
    write();
    EXPECT_EQ(state.changes(), 1u);
    { ReadingHold read(state); }
    EXPECT_EQ(state.changes(), 1u);
    {
        std::lock_guard run(transport);
        write();
        {
            std::lock_guard again(transport);
            write();
        }
        EXPECT_EQ(state.changes(), 1u) << "counted before the run ended";
    }
    EXPECT_EQ(state.changes(), 2u);
    {
        std::lock_guard run(transport);
        ReadingHold read(state);
    }
    EXPECT_EQ(state.changes(), 2u) << "a run that only read changed nothing";
    {
        std::lock_guard run(transport);
        write();
        state.count_run_changes();
        EXPECT_EQ(state.changes(), 3u);
    }
    EXPECT_EQ(state.changes(), 3u) << "counted twice";
    {
        // Only the thread in the run defers: another's change counts at once.
        std::lock_guard run(transport);
        std::thread([&] { write(); }).join();
        EXPECT_EQ(state.changes(), 4u);
    }
    EXPECT_EQ(state.changes(), 4u);
}

// Readers share the state mutex: a view's copy never waits for a lookup.
TEST(StateMutexChanges, ReadersHoldItTogether) {
    StateMutex state;
    std::promise<void> held, release;
    std::thread reader([&] {
        ReadingHold read(state);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto second = std::async(std::launch::async, [&] { ReadingHold read(state); });
    // Only a guard against a read that waits for the first: it is let go after.
    const bool read_alongside = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    reader.join();
    EXPECT_TRUE(read_alongside);
}

TEST(LockOrder, LongestHoldIsMeasuredPerRank) {
    lock_order::reset_hold_stats();
    StateLock state;
    {
        std::lock_guard a(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    { std::lock_guard b(state); }
    EXPECT_GE(lock_order::max_hold_ns(LockRank::State), 20'000'000);
    EXPECT_EQ(lock_order::max_hold_ns(LockRank::Loader), 0);
    lock_order::reset_hold_stats();
    EXPECT_EQ(lock_order::max_hold_ns(LockRank::State), 0);
}

// What an operation costs in locks: every take on this thread counts, a
// shared hold and a recursive re-entry too; other threads' takes do not.
TEST(LockOrder, TakesAreCountedPerThread) {
    lock_order::reset_hold_stats();
    StateMutex state;
    TransportMutex transport(state);
    {
        std::lock_guard outer(transport);
        std::lock_guard inner(transport);
        { ReadingHold read(state); }
        { std::lock_guard write(state); }
    }
    std::thread([&] { ReadingHold read(state); }).join();
    EXPECT_EQ(lock_order::acquisitions_on_this_thread(LockRank::Transport), 2u);
    EXPECT_EQ(lock_order::acquisitions_on_this_thread(LockRank::State), 2u);
    EXPECT_EQ(lock_order::acquisitions_on_this_thread(LockRank::Loader), 0u);
    lock_order::reset_hold_stats();
    EXPECT_EQ(lock_order::acquisitions_on_this_thread(LockRank::State), 0u);
}

}  // namespace
}  // namespace tavrosen::core
