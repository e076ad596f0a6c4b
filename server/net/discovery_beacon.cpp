// The LAN discovery beacon: start and stop on the process shell's thread,
// run_loop on the beacon thread.
#include "net/discovery_beacon.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <random>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/util.h"

namespace tavrosen::net {

namespace {

using Clock = std::chrono::steady_clock;

// Interfaces come and go (a cable, a Wi-Fi network); the targets and the
// subnets that may solicit follow them this often.
constexpr auto kRebuildPeriod = std::chrono::seconds(15);
// The longest wait of the loop, so that stop is prompt.
constexpr auto kMaxWait = std::chrono::milliseconds(200);
// The most read of one incoming datagram; recvmsg cuts off and drops the rest.
constexpr std::size_t kMaxDatagram = 1023;
constexpr const char* kFallbackHostName = "vexor";

// The address in network byte order, as the socket structures hold it; empty unless the text is a
// full dotted quad ("10.0.0" is refused). The copy supplies the terminating zero that inet_pton
// needs and a string_view lacks.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    in_addr parsed{};
    const std::string copy(text);
    if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    return parsed.s_addr;
}

// Up to 16 hex digits, without leading zeros. Both opening the random device and reading it may
// throw, so both sit inside the try.
std::string generate_instance_id() {
    std::uint32_t seed = 0;
    try {
        std::random_device device("/dev/urandom");
        seed = device();
    } catch (const std::exception&) {
        // Only tells two servers apart; the clock is enough for that.
        seed = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^ ::getpid());
    }
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::uint64_t> draw;
    return fmt::format("{:x}", draw(generator));
}

std::string host_name() {
    char name[256] = {};
    // The last byte is kept out of the call and stays zero, so a name cut to fit is still
    // terminated.
    if (::gethostname(name, sizeof name - 1) != 0) return kFallbackHostName;
    return name;
}

void set_option(int fd, int level, int name, const void* value, socklen_t size) {
    // Each option is a refinement; the beacon works without it.
    (void)::setsockopt(fd, level, name, value, size);
}

}  // namespace

DiscoveryBeacon::DiscoveryBeacon(DiscoveryConfig config) : config_(std::move(config)) {
    // Drawn once per object, so a stop followed by a start keeps the same id.
    if (config_.instance_id.empty()) config_.instance_id = generate_instance_id();
}

DiscoveryBeacon::~DiscoveryBeacon() {
    stop();
}

// Claims running_ first, so a second call returns true without opening another socket; each
// failure below gives the claim back. Only the socket, the broadcast option and the thread are
// essential: without the bind the beacon still sends.
bool DiscoveryBeacon::start() {
    if (running_.exchange(true)) return true;

    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        Logger::warn("DiscoveryBeacon: socket() failed; LAN discovery disabled.");
        running_.store(false);
        return false;
    }
    const int on = 1;
    // Without this option the kernel refuses a send to a broadcast address, and those targets are
    // the core of the beacon.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        Logger::warn("DiscoveryBeacon: setsockopt(SO_BROADCAST) failed; LAN discovery disabled.");
        running_.store(false);
        return false;  // fd closes here
    }
    // Takes effect only when set before the bind.
    set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The arrival interface tells a neighbour from a forged sender.
    set_option(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(config_.beacon_port);
    // Not fatal: an unbound UDP socket is given a port by the kernel with its first send.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        Logger::warn("DiscoveryBeacon: bind(:{}) failed; solicitation replies disabled (passive broadcast still active).",
                     config_.beacon_port);
    } else if (config_.multicast) {
        if (const auto group = parse_ipv4(config_.multicast_group)) {
            std::vector<std::uint32_t> addresses;
            for (const detail::LocalInterface& itf : detail::local_interfaces()) {
                if (!itf.loopback) addresses.push_back(itf.address);
            }
            // With no LAN address known, INADDR_ANY leaves the choice of interface to the kernel.
            if (addresses.empty()) addresses.push_back(htonl(INADDR_ANY));
            for (const std::uint32_t address : addresses) {
                ip_mreq membership{};
                membership.imr_multiaddr.s_addr = *group;
                membership.imr_interface.s_addr = address;
                // An interface with two addresses is joined twice; the second attempt fails and
                // the first membership stands, so the ignored result does no harm.
                set_option(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
            }
        }
    }

    // Must precede the thread, whose loop reads the descriptor from socket_ as it begins.
    socket_ = std::move(fd);
    try {
        thread_ = std::thread([this] {
            util::install_thread_signal_stack();
            // An exception that left the thread function would terminate the process. After one is
            // logged here, the thread stays joinable and stop still collects it.
            try {
                run_loop();
            } catch (const std::exception& e) {
                Logger::error("DiscoveryBeacon: the beacon thread ended: {}", e.what());
            }
        });
    } catch (const std::exception& e) {
        Logger::warn("DiscoveryBeacon: could not start its thread ({}); LAN discovery disabled.", e.what());
        socket_.close();
        running_.store(false);
        return false;
    }
    Logger::success("Discovery beacon active on UDP/{} (broadcast + multicast + solicitation)", config_.beacon_port);
    return true;
}

// Only the call that flips running_ does the work. The loop notices the flag after at most one
// wait of 200 ms; the socket is closed after the join, since the loop would otherwise use a closed
// descriptor, or one already reused elsewhere.
void DiscoveryBeacon::stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    socket_.close();
    Logger::info("Discovery beacon stopped.");
}

// Beacon thread.
void DiscoveryBeacon::run_loop() {
    const int fd = socket_.get();
    // Built once for beacons and replies alike; a host name changed later shows only after a
    // restart.
    const std::string datagram =
        detail::beacon_datagram(host_name(), VEXOR_VERSION, config_.control_port, config_.instance_id);
    const unsigned char ttl = 1;  // the local network only
    set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

    // At least 1 ms: an interval of 0 would keep the loop sending without a pause.
    const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(config_.interval_ms, 1));
    // Both deadlines are due at once, so the first pass builds the targets and then sends to them;
    // the rebuild has to come before the send in the loop.
    auto next_send = Clock::now();
    auto next_rebuild = next_send;
    std::vector<detail::LocalInterface> interfaces;
    std::vector<detail::SendTarget> targets;
    detail::SolicitationLimiter limiter;
    char buffer[kMaxDatagram + 1];
    // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];

    // Takes the address in network byte order but the port in host order.
    const auto send_to = [&](std::uint32_t address, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(port);
        // A full buffer or an unreachable network costs this one datagram.
        (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    };

    // Each pass refreshes the interfaces if due, sends the beacon if due, then waits for and
    // answers at most one datagram. Every rejection below goes back to the top, so neither the
    // schedule nor a stop is held up.
    while (running_.load()) {
        auto now = Clock::now();
        if (now >= next_rebuild) {
            // If the listing fails, the list is empty until the next rebuild: the beacon still
            // goes to the limited broadcast address, but no solicitor is accepted.
            interfaces = detail::local_interfaces();
            targets = detail::build_send_targets(interfaces, config_.multicast_group, config_.multicast);
            next_rebuild = now + kRebuildPeriod;
        }
        if (now >= next_send) {
            for (const detail::SendTarget& target : targets) {
                if (target.is_multicast) {
                    in_addr via{};
                    via.s_addr = target.interface_address;
                    // The outgoing interface is a setting of the socket, not of the datagram, so
                    // it is set anew before each multicast send; address 0 returns the choice to
                    // the kernel.
                    set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
                }
                send_to(target.address, config_.beacon_port);
            }
            next_send = detail::next_send_after(next_send, interval, Clock::now());
        }

        now = Clock::now();
        const auto until = std::min(next_send, next_rebuild);
        // Rounded up, since 0.4 ms left would otherwise become a poll of 0 ms, repeated until the
        // deadline. An overdue deadline gives 0 rather than a negative timeout, which poll takes
        // as endless; 12 s left gives 200 ms.
        const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                                     std::chrono::milliseconds(0), std::chrono::milliseconds(kMaxWait));
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) continue;
        if ((readable.revents & POLLIN) == 0) {
            // A pending socket error would wake every poll at once; reading it clears it.
            int error = 0;
            socklen_t size = sizeof error;
            (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            continue;
        }

        sockaddr_in from{};
        iovec io{buffer, kMaxDatagram};
        // Rebuilt each pass because recvmsg overwrites the name and control lengths with what it
        // received.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Does not block: a datagram poll announced can still be dropped by the kernel, and a
        // blocking read would then hold up stop.
        const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (got <= 0 || message.msg_namelen < sizeof from || from.sin_family != AF_INET) continue;

        // 0 means the interface is unknown; acceptable_solicitor then judges by subnet alone.
        unsigned arrival = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out because the payload of a control message need not be aligned for the
                // struct.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                arrival = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        const std::uint16_t source_port = ntohs(from.sin_port);
        // The order matters: the address test spares strangers' datagrams the JSON parse, and the
        // limiter comes last so that only real solicitations use up its tokens.
        if (!detail::acceptable_solicitor(interfaces, from.sin_addr.s_addr, source_port, arrival)) continue;
        if (!detail::is_solicitation(std::string_view(buffer, static_cast<std::size_t>(got)))) continue;
        if (!limiter.allow(from.sin_addr.s_addr, Clock::now())) continue;
        send_to(from.sin_addr.s_addr, source_port);
    }
}

namespace detail {

// One entry per IPv4 address of an interface that is up, so an interface with two addresses
// appears twice. Empty when the system call fails.
std::vector<LocalInterface> local_interfaces() {
    std::vector<LocalInterface> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        LocalInterface itf;
        itf.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (entry->ifa_netmask != nullptr) {
            itf.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        }
        // An alias label ("eth0:1") names its device before the colon.
        std::string device = entry->ifa_name != nullptr ? entry->ifa_name : "";
        device = device.substr(0, device.find(':'));
        // 0 when the name is no longer known, which acceptable_solicitor treats as matching any
        // arrival interface.
        itf.ifindex = ::if_nametoindex(device.c_str());
        itf.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        result.push_back(itf);
    }
    ::freeifaddrs(list);
    return result;
}

std::vector<SendTarget> build_send_targets(const std::vector<LocalInterface>& interfaces, std::string_view group,
                                           bool multicast) {
    std::vector<SendTarget> targets;
    std::vector<std::uint32_t> addresses;
    for (const LocalInterface& itf : interfaces) {
        if (itf.loopback) continue;
        addresses.push_back(itf.address);
        // Without a netmask the address is its own broadcast.
        targets.push_back({itf.netmask != 0 ? ~itf.netmask | itf.address : itf.address, 0, false});
    }
    // Added even when no interface is known, so the list is never empty.
    targets.push_back({htonl(INADDR_BROADCAST), 0, false});
    if (!multicast) return targets;
    const auto group_address = parse_ipv4(group);
    if (!group_address) return targets;
    if (addresses.empty()) {
        targets.push_back({*group_address, 0, true});
    } else {
        for (const std::uint32_t address : addresses) targets.push_back({*group_address, address, true});
    }
    return targets;
}

std::string beacon_datagram(std::string_view host_name, std::string_view version, std::uint16_t control_port,
                            std::string_view instance_id) {
    const nlohmann::json beacon = {
        {"instanceId", instance_id}, {"name", host_name},       {"port", control_port},
        {"type", "tavrosen-beacon"}, {"version", version},
    };
    // A host name is bytes, not necessarily UTF-8; a strict dump would throw.
    return beacon.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_solicitation(std::string_view datagram) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // Members other than "type" are ignored.
    const nlohmann::json parsed = nlohmann::json::parse(datagram, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto type = parsed.find("type");
    return type != parsed.end() && type->is_string() && type->get_ref<const std::string&>() == "tavrosen-solicit";
}

// Accepts this machine's own addresses and neighbours on an attached subnet. The addresses are in
// network byte order, source_port in host order.
bool acceptable_solicitor(const std::vector<LocalInterface>& interfaces, std::uint32_t source,
                          std::uint16_t source_port, unsigned arrival_ifindex) {
    // Ports below 1024 belong to system services; a client's ephemeral port lies above them.
    if (source_port < 1024) return false;
    // A client on this machine, whichever way its datagram came round (a
    // broadcast loops back on the LAN interface): the kernel drops our own
    // addresses as the source of a datagram from outside.
    if (std::any_of(interfaces.begin(), interfaces.end(),
                    [&](const LocalInterface& itf) { return itf.address == source; })) {
        return true;
    }
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const LocalInterface& itf) {
        if (arrival_ifindex != 0 && itf.ifindex != 0 && itf.ifindex != arrival_ifindex) return false;
        // A /32 or a missing netmask attaches no neighbours.
        if (itf.netmask == 0 || itf.netmask == 0xFFFFFFFFu) return false;
        if ((source & itf.netmask) != (itf.address & itf.netmask)) return false;
        // The subnet's broadcast address is nobody (a /31 has no broadcast).
        const std::uint32_t host_bits = ~itf.netmask;
        // In a /24, host bits of 255 are refused. In a /31 the single host bit set is an ordinary
        // host, hence the exception, compared in host order.
        return (source & host_bits) != host_bits || ntohl(itf.netmask) == 0xFFFFFFFEu;
    });
}

// Keeps the cadence after a small delay and skips missed beats after a long one. With 1000 ms and
// a previous send due at 5000, a now of 5030 gives 6000, while 7200 gives 8200 instead of a burst
// of late sends.
Clock::time_point next_send_after(Clock::time_point previous, std::chrono::milliseconds interval,
                                  Clock::time_point now) {
    const Clock::time_point next = previous + interval;
    return next > now ? next : now + interval;
}

namespace {

// Adds the tokens earned since the last update, capped at burst. With burst 5 and rate 2, 1 token
// becomes 4 after 1.5 s and 5 after 10 s. A time not later than the last update changes nothing.
void refill(SolicitationLimiter::Clock::time_point now, double burst, double rate, double& tokens,
            SolicitationLimiter::Clock::time_point& updated) {
    if (now > updated) {
        const double seconds = std::chrono::duration<double>(now - updated).count();
        tokens = std::min(burst, tokens + seconds * rate);
        updated = now;
    }
}

}  // namespace

// A reply needs a whole token from both the source's bucket and the shared one. A refusal takes
// from neither, so one busy source cannot drain the shared bucket by being refused.
bool SolicitationLimiter::allow(std::uint32_t source, Clock::time_point now) {
    refill(now, kOverallBurst, kOverallRate, overall_.tokens, overall_.updated);
    auto found = sources_.find(source);
    if (found == sources_.end()) {
        if (sources_.size() >= kMaxSources) {
            // A source whose bucket is full again is as good as new.
            for (auto it = sources_.begin(); it != sources_.end();) {
                refill(now, kSourceBurst, kSourceRate, it->second.tokens, it->second.updated);
                it = it->second.tokens >= kSourceBurst ? sources_.erase(it) : std::next(it);
            }
            // The table stays bounded: a new source is turned away while all entries are still
            // refilling, and known ones go on as before.
            if (sources_.size() >= kMaxSources) return false;
        }
        // Starts full and dated now, so the refill below adds nothing to it.
        found = sources_.emplace(source, Bucket{kSourceBurst, now}).first;
    }
    Bucket& own = found->second;
    refill(now, kSourceBurst, kSourceRate, own.tokens, own.updated);
    // Tokens are fractions: 0.6 is refused but kept, and goes on growing.
    if (own.tokens < 1 || overall_.tokens < 1) return false;
    own.tokens -= 1;
    overall_.tokens -= 1;
    return true;
}

}  // namespace detail
}  // namespace tavrosen::net
