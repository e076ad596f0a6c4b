#pragma once

#include <string>

// The start-up banner on the console (never in the log file). Stands beside
// main, outside the namespace.

// The platform name shown in the banner and the boot line.
inline constexpr const char* kPlatformName = "Linux";

// The first IPv4 address of an interface that is up and not loopback, in
// the order the system lists them; "127.0.0.1" when there is none.
std::string lan_ipv4_address();

void print_banner(const std::string& bind_address, int port);
