#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

namespace tavrosen::net {

struct DiscoveryConfig {
    std::uint16_t beacon_port = 4481;  // bound, and sent to
    std::uint16_t control_port = 0;    // announced as "port"
    std::uint64_t interval_ms = 3000;
    std::string instance_id;  // empty: the constructor makes one
    std::string multicast_group = "239.255.69.80";
    bool multicast = true;
};

// Announces the server on the local network by UDP: every interval to each
// directed broadcast address, to 255.255.255.255 and to the multicast group,
// and at once to a client that solicits it. Carries no access token.
// start and stop run on one thread; between them the beacon thread alone
// uses the socket.
class DiscoveryBeacon {
public:
    explicit DiscoveryBeacon(DiscoveryConfig config);
    ~DiscoveryBeacon();  // stops

    DiscoveryBeacon(const DiscoveryBeacon&) = delete;
    DiscoveryBeacon& operator=(const DiscoveryBeacon&) = delete;

    // True when the beacon thread runs (also when it already did); false,
    // with nothing left open, when there is no usable socket.
    bool start();
    // Idempotent; returns once the thread has ended and the socket is closed.
    void stop();

    const std::string& instance_id() const { return config_.instance_id; }

private:
    void run_loop();

    DiscoveryConfig config_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    core::UniqueFd socket_;
};

// The beacon's pieces, apart so that they can be checked without a network.
// IPv4 addresses are in network byte order throughout.
namespace detail {

// One up IPv4 address of this machine.
struct LocalInterface {
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;  // 0 when the system gives none
    unsigned ifindex = 0;       // 0 when unknown
    bool loopback = false;
};

// Every up IPv4 address, in the system's order; empty when the list cannot
// be read.
std::vector<LocalInterface> local_interfaces();

// One destination of the periodic beacon.
struct SendTarget {
    std::uint32_t address = 0;
    std::uint32_t interface_address = 0;  // outgoing multicast interface; 0: the default
    bool is_multicast = false;

    bool operator==(const SendTarget&) const = default;
};

// Each non-loopback address's directed broadcast, then 255.255.255.255, then
// the group through each non-loopback address (or the default interface
// when there is none) when multicast is on and the group is dotted IPv4.
std::vector<SendTarget> build_send_targets(const std::vector<LocalInterface>& interfaces, std::string_view group,
                                           bool multicast);

// The announcement: compact JSON, keys sorted; bytes of the host name that
// are not UTF-8 become U+FFFD.
std::string beacon_datagram(std::string_view host_name, std::string_view version, std::uint16_t control_port,
                            std::string_view instance_id);

// A JSON object whose "type" is exactly "tavrosen-solicit".
bool is_solicitation(std::string_view datagram);

// Answered only from an unprivileged port (a reply can never be aimed at a
// system service), and from this machine or a subnet of the interface the
// datagram came in on (arrival_ifindex 0: unknown, any interface), so a
// forged sender off the local network cannot turn the beacon on a third host.
bool acceptable_solicitor(const std::vector<LocalInterface>& interfaces, std::uint32_t source,
                          std::uint16_t source_port, unsigned arrival_ifindex);

// When the beacon after one due at previous goes: one interval later, or one
// interval after now when that moment has passed already (missed periods
// are dropped).
std::chrono::steady_clock::time_point next_send_after(std::chrono::steady_clock::time_point previous,
                                                      std::chrono::milliseconds interval,
                                                      std::chrono::steady_clock::time_point now);

// Token buckets on the replies: per source address a burst of
// kSourceBurst, then kSourceRate a second; all sources together a burst of
// kOverallBurst, then kOverallRate a second. At most kMaxSources are
// tracked; a new source beyond them, once the idle ones are dropped, is
// refused.
class SolicitationLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kSourceBurst = 5;
    static constexpr double kSourceRate = 1;
    static constexpr double kOverallBurst = 32;
    static constexpr double kOverallRate = 16;
    static constexpr std::size_t kMaxSources = 256;

    // True when a reply to source may go now (and counts it).
    bool allow(std::uint32_t source, Clock::time_point now);
    std::size_t tracked_sources() const { return sources_.size(); }

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    Bucket overall_{kOverallBurst, {}};
    std::unordered_map<std::uint32_t, Bucket> sources_;
};

}  // namespace detail
}  // namespace tavrosen::net
