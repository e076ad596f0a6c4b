/*
 * Captures what print_banner writes for loopback and wildcard bind addresses and checks that the
 * advertised scope matches: local only for the first, a LAN address to connect to for the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/banner.h"
#include "base/logger.h"

namespace {

std::string banner_for(const std::string& bind) {
    tavrosen::Logger::init();
    // Colour codes would split the text that the searches below expect in one piece.
    tavrosen::Logger::set_color_enabled(false);
    // Googletest allows one stdout capture at a time, so each call must end its own before the
    // next begins.
    testing::internal::CaptureStdout();
    print_banner(bind, 4480);
    return testing::internal::GetCapturedStdout();
}

TEST(Banner, ScopeFollowsTheBindAddress) {
    for (const char* local : {"127.0.0.1", "localhost", "::1"}) {
        const std::string b = banner_for(local);
        // The closing newline pins the end of the line: for localhost, nothing may follow 4480.
        EXPECT_NE(b.find(std::string("    REST       http://") + local + ":4480\n"), std::string::npos) << b;
        EXPECT_NE(b.find(std::string("    WebSocket  ws://") + local + ":4480/ws\n"), std::string::npos);
        EXPECT_NE(b.find("    Scope      local computer only\n"), std::string::npos);
        EXPECT_EQ(b.find("LAN reach"), std::string::npos);
        EXPECT_EQ(b.find('\x1b'), std::string::npos) << "no escapes without colour";
    }
    // Looked up at run time, so the expected lines fit whichever machine runs the test.
    const std::string lan = lan_ipv4_address();
    const std::string b = banner_for("0.0.0.0");
    EXPECT_NE(b.find("    LAN reach  http://" + lan + ":4480\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\n  Connect a Tarnvale Cue client\n"), std::string::npos);
    EXPECT_NE(b.find("\n       " + lan + ":4480\n"), std::string::npos);
    EXPECT_EQ(b.find("local computer only"), std::string::npos);
    EXPECT_NE(b.find("  Tarnvale Cue Server v" VEXOR_VERSION "  (Linux)\n"), std::string::npos);
    EXPECT_NE(b.find("    Close this window to stop the server.\n\n" + std::string(80, '-') + "\n\n"), std::string::npos);
}

}  // namespace
