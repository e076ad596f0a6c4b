#pragma once

#include <cstdint>
#include <string>

namespace tavrosen {

// Binds an IPv4 TCP socket with address reuse to the bind address (text that
// is not IPv4 means the wildcard) and the port, then closes it. False only
// when that bind failed; true also when no socket could be made.
bool port_is_free(const std::string& bind_address, std::uint16_t port);

// Whether any TCP socket of this network namespace listens on the port, on
// any address (IPv4 or IPv6), as the kernel's socket tables show.
bool port_has_listener(std::uint16_t port);

}  // namespace tavrosen
