// What each WebSocket client receives, in which order and with which frame
// class: the snapshot first, then what was held for it; patches and replies
// held while a client is owed its snapshot; a snapshot never sent over a
// patch the client missed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/ws/ws_client_registry.h"
#include "support/net_fake_connection.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using test::FakeConnection;
using Strings = std::vector<std::string>;

SharedText text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

struct Rig {
    WsClientRegistry clients;

    std::shared_ptr<FakeConnection> connect() {
        auto c = std::make_shared<FakeConnection>();
        clients.add(c);
        return c;
    }
    // One tick with a snapshot built now (when anyone is owed one).
    void tick(const std::string& snapshot = "S", std::vector<SharedText> cue_states = {}) {
        const auto due = clients.snapshot_due();
        WsClientRegistry::Tick t;
        if (due.pending > 0) {
            t.snapshot = text(snapshot);
            t.snapshot_patch_seq = due.patch_seq;
        }
        t.meters = text("M");
        t.cue_states = std::move(cue_states);
        t.device_states = {text("D")};
        clients.send_tick(t);
    }
};

TEST(WsClients, SnapshotFirstThenTheTickOnceEach) {
    Rig rig;
    auto a = rig.connect();
    EXPECT_TRUE(test::log_contains("WS client connected (1 total)"));
    auto b = rig.connect();
    EXPECT_EQ(rig.clients.snapshot_due().pending, 2u);
    rig.tick("S1", {text("C")});
    rig.tick("S2");
    EXPECT_EQ(a->texts(), (Strings{"S1", "M", "C", "D", "M", "D"}));
    EXPECT_EQ(b->texts(), a->texts());
    // One text for everyone: the same bytes, not merely equal ones.
    EXPECT_EQ(a->sent()[0].text.get(), b->sent()[0].text.get());
    EXPECT_EQ(rig.clients.snapshot_due().pending, 0u);
    // Meters may be dropped for a slow client; nothing else may.
    for (const auto& s : a->sent()) {
        EXPECT_EQ(s.frame_class, *s.text == "M" ? FrameClass::Droppable : FrameClass::Reliable) << *s.text;
    }
    rig.clients.remove(a, "bye");
    EXPECT_TRUE(test::log_contains("WS client disconnected (bye); 1 remaining"));
}

TEST(WsClients, APatchBetweenASnapshotsBuildAndSendFollowsIt) {
    Rig rig;
    auto a = rig.connect();
    const auto due = rig.clients.snapshot_due();
    // The snapshot is being built (outside the lock) when a patch goes out.
    rig.clients.broadcast(text("P"));
    rig.clients.send_reply(a, text("R"));
    WsClientRegistry::Tick t;
    t.snapshot = text("S");
    t.snapshot_patch_seq = due.patch_seq;
    t.meters = text("M");
    rig.clients.send_tick(t);
    EXPECT_EQ(a->texts(), (Strings{"S", "P", "R", "M"}));
    // Once it has its snapshot, patches and replies go out at once.
    rig.clients.broadcast(text("P2"));
    rig.clients.send_reply(a, text("R2"));
    EXPECT_EQ(a->texts(), (Strings{"S", "P", "R", "M", "P2", "R2"}));
}

TEST(WsClients, AClientThatMissedAPatchWaitsForTheNextSnapshot) {
    Rig rig;
    auto a = rig.connect();
    const auto due = rig.clients.snapshot_due();
    // Between the build and the send: a patch, then a new client that never
    // saw it. The snapshot in hand may predate the patch.
    rig.clients.broadcast(text("P"));
    auto late = rig.connect();
    WsClientRegistry::Tick t;
    t.snapshot = text("S-old");
    t.snapshot_patch_seq = due.patch_seq;
    t.meters = text("M");
    rig.clients.send_tick(t);
    EXPECT_EQ(a->texts(), (Strings{"S-old", "P", "M"}));
    EXPECT_EQ(late->texts(), (Strings{"M"}));
    EXPECT_EQ(rig.clients.snapshot_due().pending, 1u);
    rig.tick("S-new");
    EXPECT_EQ(late->texts(), (Strings{"M", "S-new", "M", "D"}));
}

TEST(WsClients, AClientOwedItsSnapshotTooLongIsClosed) {
    Rig rig;
    auto a = rig.connect();
    auto b = rig.connect();
    rig.tick();
    auto c = rig.connect();
    b->clear();
    for (std::size_t i = 0; i < WsClientRegistry::kMaxHeldFrames; ++i) rig.clients.broadcast(text("P"));
    EXPECT_EQ(c->close_code(), 0);
    rig.clients.broadcast(text("P"));
    EXPECT_EQ(c->close_code(), 1008);
    EXPECT_TRUE(c->texts().empty());
    EXPECT_EQ(b->texts().size(), WsClientRegistry::kMaxHeldFrames + 1);
    // Nothing more is built or sent for it while it closes.
    EXPECT_EQ(rig.clients.snapshot_due().pending, 0u);
    rig.clients.remove(c, "");
    EXPECT_EQ(rig.clients.snapshot_due().pending, 0u);
    EXPECT_EQ(rig.clients.size(), 2u);
}

}  // namespace
}  // namespace tavrosen::net
