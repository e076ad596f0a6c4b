#include "app/banner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "base/logger.h"
#include "net/security.h"

namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kAccent = "\x1b[38;5;69m";
constexpr const char* kGreen = "\x1b[32m";

}  // namespace

std::string lan_ipv4_address() {
    ifaddrs* list = nullptr;
    // On failure there is no list to free, so this return may skip freeifaddrs.
    if (::getifaddrs(&list) != 0) return "127.0.0.1";
    std::string found;
    // Testing found in the loop condition makes the first match win; a failed conversion leaves it
    // empty and the search goes on.
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        // An interface can be listed without an address, so the null test must come before
        // sa_family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    ::freeifaddrs(list);
    return found.empty() ? "127.0.0.1" : found;
}

void print_banner(const std::string& bind_address, int port) {
    using tavrosen::Logger;
    Logger::raw("");
    Logger::raw(fmt::format("{}  \u25b6{}\u2b24{}", kReset, kAccent, kReset));
    Logger::raw(fmt::format("{}  Tarnvale Cue Server {}{}v{}{}{}  ({}){}", kBold, kReset, kDim, VEXOR_VERSION, kReset,
                            kDim, kPlatformName, kReset));
    Logger::raw(fmt::format("{}  Headless cue playback for live shows{}", kDim, kReset));
    Logger::raw("");
    Logger::rule();
    Logger::raw("");
    Logger::raw(fmt::format("{}{}  Listening{}", kGreen, kBold, kReset));
    Logger::raw(fmt::format("    REST       {}http://{}:{}{}", kBold, bind_address, port, kReset));
    Logger::raw(fmt::format("    WebSocket  {}ws://{}:{}/ws{}", kBold, bind_address, port, kReset));
    if (tavrosen::net::security::is_loopback_address(bind_address)) {
        Logger::raw(fmt::format("    Scope      {}local computer only{}", kDim, kReset));
    } else {
        const std::string lan = lan_ipv4_address();
        Logger::raw(fmt::format("    LAN reach  {}http://{}:{}{}", kBold, lan, port, kReset));
        Logger::raw("");
        Logger::raw(fmt::format("{}{}  Connect a Tarnvale Cue client{}", kAccent, kBold, kReset));
        Logger::raw("    1) Launch the Tarnvale Cue desktop client on this network.");
        Logger::raw("    2) On the welcome screen, select Remote and either use auto discovery or enter the Server "
                    "Address:");
        Logger::raw(fmt::format("       {}{}{}:{}{}", kAccent, kBold, lan, port, kReset));
    }
    Logger::raw("    Close this window to stop the server.");
    Logger::raw("");
    Logger::rule();
    Logger::raw("");
}
