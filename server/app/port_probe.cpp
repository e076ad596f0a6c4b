/*
 * Answers two separate questions about a TCP port: whether a bind to it succeeds, tried with a
 * real socket, and whether something listens on it, read from the kernel's tables under /proc/net.
 * The two functions share no state and keep nothing open afterwards, so an answer describes only
 * the moment of the call.
 */
#include "app/port_probe.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/util.h"

namespace tavrosen {

bool port_is_free(const std::string& bind_address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No socket means nothing was learned about the port, so it is not reported as taken.
    if (fd < 0) return true;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

bool port_has_listener(std::uint16_t port) {
    constexpr const char* kListen = "0A";
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::optional<std::string> text = util::read_whole_file(table);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the column titles
        while (std::getline(lines, line)) {
            // "  sl  local_address rem_address st ...": the address ends in ":PORT" (hex).
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != kListen) continue;
            // The port is hexadecimal: a local address of 0100007F:1F90 compares as 8080.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace tavrosen
