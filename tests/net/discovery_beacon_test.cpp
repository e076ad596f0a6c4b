// The LAN discovery beacon: its targets, datagrams and reply rules checked
// directly, and the beacon itself (as an object and inside the real
// program) between two network namespaces that the test creates and joins
// with a veth pair. Nothing here sends on a real interface.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "net/discovery_beacon.h"
#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/common_missing_tool.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using detail::LocalInterface;
using detail::SendTarget;
using Clock = std::chrono::steady_clock;

std::uint32_t ip(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string dotted(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string describe(const std::vector<SendTarget>& targets) {
    std::string out;
    for (const SendTarget& t : targets) {
        out += fmt::format("[{}{}] ", dotted(t.address), t.is_multicast ? " via " + dotted(t.interface_address) : "");
    }
    return out;
}

const LocalInterface kLoopback{ip("127.0.0.1"), ip("255.0.0.0"), 1, true};
const LocalInterface kLan{ip("192.168.1.20"), ip("255.255.255.0"), 2, false};

// --- Pieces without a network -------------------------------------------

TEST(BeaconTargets, FollowTheInterfacesAndTheMulticastSwitch) {
    const LocalInterface wifi{ip("10.0.8.7"), ip("255.255.0.0"), 3, false};
    const LocalInterface no_mask{ip("172.16.0.5"), 0, 4, false};
    const SendTarget limited{ip("255.255.255.255"), 0, false};
    struct Case {
        const char* name;
        std::vector<LocalInterface> interfaces;
        std::string group;
        bool multicast;
        std::vector<SendTarget> expected;
    };
    const Case cases[] = {
        {"one LAN interface",
         {kLoopback, kLan},
         "239.255.69.80",
         true,
         {{ip("192.168.1.255"), 0, false}, limited, {ip("239.255.69.80"), ip("192.168.1.20"), true}}},
        {"loopback only", {kLoopback}, "239.255.69.80", true, {limited, {ip("239.255.69.80"), 0, true}}},
        {"nothing readable", {}, "239.255.69.80", true, {limited, {ip("239.255.69.80"), 0, true}}},
        {"two interfaces keep their order",
         {kLan, kLoopback, wifi},
         "239.255.69.80",
         true,
         {{ip("192.168.1.255"), 0, false},
          {ip("10.0.255.255"), 0, false},
          limited,
          {ip("239.255.69.80"), ip("192.168.1.20"), true},
          {ip("239.255.69.80"), ip("10.0.8.7"), true}}},
        {"an address without a netmask is its own broadcast",
         {no_mask},
         "239.255.69.80",
         false,
         {{ip("172.16.0.5"), 0, false}, limited}},
        {"multicast off", {kLan}, "239.255.69.80", false, {{ip("192.168.1.255"), 0, false}, limited}},
        {"group not dotted IPv4", {kLan}, "239.255.69", true, {{ip("192.168.1.255"), 0, false}, limited}},
        {"group as IPv6", {kLan}, "ff02::1", true, {{ip("192.168.1.255"), 0, false}, limited}},
        {"empty group", {kLan}, "", true, {{ip("192.168.1.255"), 0, false}, limited}},
    };
    for (const Case& c : cases) {
        const auto targets = detail::build_send_targets(c.interfaces, c.group, c.multicast);
        EXPECT_EQ(targets, c.expected) << c.name << ": " << describe(targets);
    }
}

TEST(BeaconDatagram, IsCompactSortedJsonEvenForAHostNameThatIsNotUtf8) {
    EXPECT_EQ(detail::beacon_datagram("stage-left", "2.0.0", 4480, "9f3a"),
              R"({"instanceId":"9f3a","name":"stage-left","port":4480,"type":"tavrosen-beacon","version":"2.0.0"})");

    // Latin-1 "café" and a lone continuation byte: the announcement still
    // goes out, with the bad bytes replaced.
    std::string datagram;
    ASSERT_NO_THROW(datagram = detail::beacon_datagram("caf\xE9-\x80", "2.0.0", 4480, "1"));
    const auto parsed = nlohmann::json::parse(datagram);
    EXPECT_EQ(parsed.at("name"), "caf\uFFFD-\uFFFD");
    EXPECT_EQ(parsed.at("type"), "tavrosen-beacon");
}

TEST(Solicitation, IsAnObjectWhoseTypeIsExactlyTheSolicitText) {
    struct Case {
        std::string_view datagram;
        bool solicitation;
    };
    const Case cases[] = {
        {R"({"type":"tavrosen-solicit"})", true},
        {R"({"type":"tavrosen-solicit","x":1})", true},
        {R"(  {"x":[1,2],"type":"tavrosen-solicit"} )", true},
        {R"("tavrosen-solicit")", false},
        {R"(["tavrosen-solicit"])", false},
        {"tavrosen-solicit", false},
        {R"({"type":"tavrosen-solicit")", false},
        {R"({"type":"Tavrosen-Solicit"})", false},
        {R"({"type":"tavrosen-solicit "})", false},
        {R"({"type":"tavrosen-beacon"})", false},
        {R"({"type":1})", false},
        {R"({"kind":"tavrosen-solicit"})", false},
        {R"({})", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::is_solicitation(c.datagram), c.solicitation) << c.datagram;
}

TEST(Solicitor, IsAnsweredOnlyFromAnAttachedSubnetAndAnUnprivilegedPort) {
    const LocalInterface point_to_point{ip("192.168.77.1"), ip("255.255.255.255"), 3, false};
    const LocalInterface link31{ip("10.9.9.0"), ip("255.255.255.254"), 4, false};
    const std::vector<LocalInterface> interfaces{kLoopback, kLan, point_to_point, link31};
    struct Case {
        const char* name;
        const char* source;
        std::uint16_t port;
        unsigned arrival;
        bool answered;
    };
    const Case cases[] = {
        {"neighbour", "192.168.1.77", 50000, 2, true},
        {"neighbour, arrival unknown", "192.168.1.77", 50000, 0, true},
        {"lowest unprivileged port", "192.168.1.77", 1024, 2, true},
        {"privileged port", "192.168.1.77", 1023, 2, false},
        {"a system service's port", "192.168.1.77", 53, 2, false},
        {"port 0", "192.168.1.77", 0, 2, false},
        {"off-subnet sender", "192.168.2.77", 50000, 2, false},
        {"far away", "8.8.8.8", 50000, 2, false},
        {"neighbour's address from another link", "192.168.1.77", 50000, 3, false},
        {"the subnet's broadcast address", "192.168.1.255", 50000, 2, false},
        {"this machine's own address, over loopback", "192.168.1.20", 50000, 1, true},
        {"this machine's own address, a broadcast looped back", "192.168.1.20", 50000, 2, true},
        {"loopback client", "127.0.0.1", 50000, 1, true},
        {"this machine, but a privileged port", "127.0.0.1", 80, 1, false},
        {"beyond a /32", "192.168.77.2", 50000, 3, false},
        {"either end of a /31", "10.9.9.1", 50000, 4, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::acceptable_solicitor(interfaces, ip(c.source), c.port, c.arrival), c.answered) << c.name;
    }
    EXPECT_FALSE(detail::acceptable_solicitor({}, ip("192.168.1.77"), 50000, 0)) << "no interfaces";
}

TEST(BeaconSchedule, DropsMissedPeriods) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        Clock::duration previous;
        Clock::duration now;
        Clock::duration expected;
    };
    const Case cases[] = {
        {"on time", 3s, 3s + 2ms, 6s},
        {"late, but before the next period", 3s, 5s, 6s},
        // Sent at 0, the thread stalls from 1 s to 6 s: the beacon due at 3 s
        // goes at once, the next one a full period later.
        {"stalled through a whole period", 3s, 6s, 9s},
        {"stalled through several periods", 3s, 20s + 1ms, 23s + 1ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::next_send_after(t0 + c.previous, 3000ms, t0 + c.now), t0 + c.expected) << c.name;
    }
}

TEST(SolicitationLimiter, LimitsEachSourceAndAllSourcesTogether) {
    using L = detail::SolicitationLimiter;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    {
        L limiter;
        int answered = 0;
        for (int i = 0; i < 50; ++i) answered += limiter.allow(ip("10.0.0.2"), t0) ? 1 : 0;
        EXPECT_EQ(answered, static_cast<int>(L::kSourceBurst)) << "a burst from one source";
        EXPECT_TRUE(limiter.allow(ip("10.0.0.3"), t0)) << "another source is not held back";
        EXPECT_FALSE(limiter.allow(ip("10.0.0.2"), t0 + 500ms));
        EXPECT_TRUE(limiter.allow(ip("10.0.0.2"), t0 + 1s)) << "one more a second";
        EXPECT_FALSE(limiter.allow(ip("10.0.0.2"), t0 + 1s));
    }
    {
        L limiter;
        int answered = 0;
        for (std::uint32_t host = 1; host <= 100; ++host) answered += limiter.allow(htonl(0x0A000000u + host), t0);
        EXPECT_EQ(answered, static_cast<int>(L::kOverallBurst)) << "a burst from many sources";
        answered = 0;
        for (std::uint32_t host = 101; host <= 200; ++host) {
            answered += limiter.allow(htonl(0x0A000000u + host), t0 + 1s);
        }
        EXPECT_EQ(answered, static_cast<int>(L::kOverallRate)) << "then the overall rate";
    }
    {
        // Forged sources cannot grow the table without bound, and a real
        // client is still served among them.
        L limiter;
        Clock::time_point now = t0;
        for (std::uint32_t host = 1; host <= 3000; ++host) {
            now += 10ms;
            limiter.allow(htonl(0x0A000000u + host), now);
            ASSERT_LE(limiter.tracked_sources(), L::kMaxSources);
        }
        EXPECT_TRUE(limiter.allow(ip("192.168.1.77"), now + 1s));
    }
}

TEST(BeaconInstanceId, IsRandomLowerCaseHexUnlessGiven) {
    const std::regex hex("[1-9a-f][0-9a-f]{0,15}|0");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const DiscoveryBeacon beacon{DiscoveryConfig{}};
        EXPECT_TRUE(std::regex_match(beacon.instance_id(), hex)) << beacon.instance_id();
        seen.insert(beacon.instance_id());
    }
    EXPECT_EQ(seen.size(), 8u);
    DiscoveryConfig config;
    config.instance_id = "launcher-given-id";
    EXPECT_EQ(DiscoveryBeacon(config).instance_id(), "launcher-given-id");
}

// --- Two network namespaces joined by a veth pair -----------------------

constexpr const char* kNamespacePrefix = "vexor-beacon-";
constexpr std::uint16_t kBeaconPort = 4481;
constexpr const char* kGroup = "239.255.69.80";
// The server side, two clients on its subnet, and one address off it that
// the server can still route to (so a reply would arrive if one were sent).
constexpr const char* kServerAddress = "10.201.0.1";
constexpr const char* kClientAddress = "10.201.0.2";
constexpr const char* kSecondClientAddress = "10.201.0.3";
constexpr const char* kSubnetBroadcast = "10.201.0.255";
constexpr const char* kOffSubnetAddress = "10.202.0.9";

std::string ip_tool() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// Runs the ip tool; the error text when it fails.
std::optional<std::string> run_ip(const std::vector<std::string>& args) {
    test::ChildSpec spec;
    spec.argv = {ip_tool()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const test::ChildRun run = test::run_child(spec, 20s);
    if (run.exit && run.exit->exit_code() == 0) return std::nullopt;
    std::string command = "ip";
    for (const std::string& a : args) command += " " + a;
    return command + ": " + run.err;
}

// Namespaces left by an earlier run of this program that was killed before
// it could delete them.
void remove_stale_namespaces() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kNamespacePrefix, 0) != 0) continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kNamespacePrefix)));
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
            (void)run_ip({"netns", "del", name});
        }
    }
}

// A UDP socket created inside the named namespace (it stays there whichever
// thread uses it later), bound to address:port.
core::UniqueFd udp_socket_in(const std::string& ns, const char* address, std::uint16_t port) {
    core::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    core::UniqueFd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !target || ::setns(target.get(), CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter namespace " << ns << ": " << std::strerror(errno);
        return {};
    }
    core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::setns(own.get(), CLONE_NEWNET) != 0) std::abort();  // the test would go on in the wrong network
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip(address);
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ADD_FAILURE() << "bind " << address << ":" << port << ": " << std::strerror(errno);
        return {};
    }
    return fd;
}

void send_to(int fd, std::string_view payload, const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip(address);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
}

struct Datagram {
    std::string payload;
    std::string source;
    std::uint16_t source_port = 0;
    std::string destination;
};

std::optional<Datagram> receive(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in from{};
    iovec io{buffer, sizeof buffer};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    Datagram d{std::string(buffer, static_cast<std::size_t>(got)), dotted(from.sin_addr.s_addr), ntohs(from.sin_port),
               {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.destination = dotted(info.ipi_addr.s_addr);
        }
    }
    return d;
}

// Every datagram that arrives within the window.
std::vector<Datagram> drain(int fd, std::chrono::milliseconds window) {
    std::vector<Datagram> all;
    const auto end = Clock::now() + window;
    for (;;) {
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()), 0ms);
        if (auto d = receive(fd, left)) {
            all.push_back(std::move(*d));
        } else if (Clock::now() >= end) {
            return all;
        }
    }
}

std::string local_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "vexor";
    return name;
}

std::string expected_announcement(const std::string& instance_id, std::uint16_t control_port) {
    return fmt::format(R"({{"instanceId":"{}","name":{},"port":{},"type":"tavrosen-beacon","version":"{}"}})",
                       instance_id, nlohmann::json(local_host_name()).dump(), control_port, VEXOR_VERSION);
}

constexpr std::string_view kSolicit = R"({"type":"tavrosen-solicit"})";

// A beacon in a forked child that has entered the server namespace. It
// stops when the pipe from this process closes, so it never outlives the
// test, even one that crashes.
class BeaconChild {
public:
    // A host name given is set in a UTS namespace of the child's own.
    BeaconChild(const std::string& ns, DiscoveryConfig config, const std::string& host_name = {}) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) ::_exit(3);
            if (!host_name.empty() &&
                (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host_name.data(), host_name.size()) != 0)) {
                ::_exit(5);
            }
            char started = 0;
            {
                DiscoveryBeacon beacon(std::move(config));
                started = beacon.start() ? 1 : 0;
                (void)!::write(from_child[1], &started, 1);
                char byte;
                while (::read(to_child[0], &byte, 1) > 0) {
                }
            }
            std::fflush(nullptr);
            ::_exit(started == 1 ? 0 : 4);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        control_ = core::UniqueFd(to_child[1]);
        core::UniqueFd status(from_child[0]);
        char started = 0;
        started_ = pid_ > 0 && ::read(status.get(), &started, 1) == 1 && started == 1;
    }
    ~BeaconChild() { finish(); }

    BeaconChild(const BeaconChild&) = delete;
    BeaconChild& operator=(const BeaconChild&) = delete;

    bool started() const { return started_; }

    // Stops the beacon and reaps the child; its exit code (-1: killed).
    int finish() {
        if (pid_ <= 0) return exit_code_;
        control_.close();
        int status = 0;
        const bool ended = test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        exit_code_ = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    core::UniqueFd control_;
    bool started_ = false;
    int exit_code_ = -1;
};

class BeaconNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; the beacon is not tested here";
        if (ip_tool().empty()) VEXOR_SKIP_MISSING_TOOL("no ip tool (iproute2); the beacon is not tested here");
        remove_stale_namespaces();
        static std::atomic<int> serial{0};
        const int n = serial++;
        server_ns_ = fmt::format("{}{}-{}-srv", kNamespacePrefix, ::getpid(), n);
        client_ns_ = fmt::format("{}{}-{}-cli", kNamespacePrefix, ::getpid(), n);
        // Interface names are at most 15 characters.
        const std::string server_link = fmt::format("vb{}s{}", ::getpid(), n);
        const std::string client_link = fmt::format("vb{}c{}", ::getpid(), n);
        if (auto failed = run_ip({"netns", "add", server_ns_})) {
            server_ns_.clear();
            GTEST_SKIP() << "cannot create a network namespace (" << *failed << "); the beacon is not tested here";
        }
        created_.push_back(server_ns_);
        ASSERT_EQ(run_ip({"netns", "add", client_ns_}), std::nullopt);
        created_.push_back(client_ns_);
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", server_link, "netns", server_ns_, "type", "veth", "peer", "name", client_link, "netns",
             client_ns_},
            {"-n", server_ns_, "addr", "add", std::string(kServerAddress) + "/24", "brd", "+", "dev", server_link},
            {"-n", client_ns_, "addr", "add", std::string(kClientAddress) + "/24", "brd", "+", "dev", client_link},
            {"-n", client_ns_, "addr", "add", std::string(kSecondClientAddress) + "/24", "dev", client_link},
            {"-n", client_ns_, "addr", "add", std::string(kOffSubnetAddress) + "/32", "dev", client_link},
            {"-n", server_ns_, "link", "set", "lo", "up"},
            {"-n", client_ns_, "link", "set", "lo", "up"},
            {"-n", server_ns_, "link", "set", server_link, "up"},
            {"-n", client_ns_, "link", "set", client_link, "up"},
            // The server can reach the off-subnet sender, so only the beacon's
            // own rule keeps a reply from going there.
            {"-n", server_ns_, "route", "add", "10.202.0.0/24", "dev", server_link},
        };
        for (const auto& step : steps) ASSERT_EQ(run_ip(step), std::nullopt);
    }

    void TearDown() override {
        // Deleting a namespace also deletes the veth end inside it, and the
        // pair goes with either end.
        for (const std::string& ns : created_) EXPECT_EQ(run_ip({"netns", "del", ns}), std::nullopt);
    }

    // A socket on the client side that hears the beacon's broadcasts and
    // its group.
    core::UniqueFd listener() {
        core::UniqueFd fd = udp_socket_in(client_ns_, "0.0.0.0", kBeaconPort);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ip(kGroup);
        membership.imr_interface.s_addr = ip(kClientAddress);
        EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0)
            << std::strerror(errno);
        return fd;
    }

    static DiscoveryConfig config(std::uint64_t interval_ms) {
        DiscoveryConfig c;
        c.control_port = 4480;
        c.interval_ms = interval_ms;
        c.instance_id = "7e57beac0001";
        return c;
    }

    // Asks from a second client until one answer arrives: once it has, every
    // datagram sent before it has been handled.
    void expect_answer_to_second_client() {
        const core::UniqueFd fd = udp_socket_in(client_ns_, kSecondClientAddress, 0);
        std::optional<Datagram> answer;
        for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
            send_to(fd.get(), kSolicit, kServerAddress, kBeaconPort);
            answer = receive(fd.get(), 500ms);
        }
        ASSERT_TRUE(answer.has_value()) << "the beacon no longer answers";
        EXPECT_EQ(answer->payload, expected_announcement("7e57beac0001", 4480));
    }

    std::string server_ns_;
    std::string client_ns_;
    std::vector<std::string> created_;
};

TEST_F(BeaconNetwork, AnnouncesItsPayloadToTheSubnetBroadcastAndTheGroupEveryPeriod) {
    const core::UniqueFd fd = listener();
    BeaconChild beacon(server_ns_, config(200));
    ASSERT_TRUE(beacon.started());

    const std::string expected = expected_announcement("7e57beac0001", 4480);
    int broadcasts = 0;
    int multicasts = 0;
    const bool periodic = test::wait_until(
        [&] {
            while (auto d = receive(fd.get(), 0ms)) {
                EXPECT_EQ(d->payload, expected);
                EXPECT_EQ(d->source, kServerAddress);
                EXPECT_EQ(d->source_port, kBeaconPort);
                if (d->destination == kSubnetBroadcast) {
                    ++broadcasts;
                } else if (d->destination == kGroup) {
                    ++multicasts;
                } else if (d->destination != "255.255.255.255") {
                    ADD_FAILURE() << "to " << d->destination;
                }
            }
            return broadcasts >= 3 && multicasts >= 3;
        },
        15s);
    EXPECT_TRUE(periodic) << broadcasts << " broadcasts, " << multicasts << " to the group";
    EXPECT_EQ(beacon.finish(), 0);
}

TEST_F(BeaconNetwork, AnnouncesAHostNameThatIsNotUtf8) {
    const core::UniqueFd fd = listener();
    BeaconChild beacon(server_ns_, config(200), "caf\xE9-stage");
    ASSERT_TRUE(beacon.started());
    const auto announcement = receive(fd.get(), 10s);
    ASSERT_TRUE(announcement.has_value());
    EXPECT_EQ(nlohmann::json::parse(announcement->payload).at("name"), "caf\uFFFD-stage");
    EXPECT_EQ(beacon.finish(), 0) << "the beacon did not stop cleanly";
}

TEST_F(BeaconNetwork, AnswersASolicitationFromTheSubnetToItsSender) {
    BeaconChild beacon(server_ns_, config(60000));
    ASSERT_TRUE(beacon.started());
    const core::UniqueFd fd = udp_socket_in(client_ns_, kClientAddress, 0);

    for (std::string_view ignored : {std::string_view(R"("tavrosen-solicit")"), std::string_view("tavrosen-solicit"),
                                     std::string_view(R"({"type":"tavrosen-beacon"})")}) {
        send_to(fd.get(), ignored, kServerAddress, kBeaconPort);
    }
    send_to(fd.get(), R"({"type":"tavrosen-solicit","x":1})", kServerAddress, kBeaconPort);
    const auto answer = receive(fd.get(), 5s);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(answer->payload, expected_announcement("7e57beac0001", 4480));
    EXPECT_EQ(answer->source, kServerAddress);
    EXPECT_EQ(answer->source_port, kBeaconPort);

    send_to(fd.get(), kSolicit, kServerAddress, kBeaconPort);
    ASSERT_TRUE(receive(fd.get(), 5s).has_value()) << "no answer to the second solicitation";
    EXPECT_TRUE(drain(fd.get(), 300ms).empty()) << "answered a datagram that is not a solicitation";
    EXPECT_EQ(beacon.finish(), 0);
}

TEST_F(BeaconNetwork, AnswersAClientOnTheSameMachine) {
    BeaconChild beacon(server_ns_, config(60000));
    ASSERT_TRUE(beacon.started());
    struct Case {
        const char* name;
        const char* bind;
        const char* to;
    };
    const Case cases[] = {
        {"by broadcast", kServerAddress, kSubnetBroadcast},
        {"to its LAN address", kServerAddress, kServerAddress},
        {"over loopback", "127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        const core::UniqueFd fd = udp_socket_in(server_ns_, c.bind, 0);
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        send_to(fd.get(), kSolicit, c.to, kBeaconPort);
        const auto answer = receive(fd.get(), 5s);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->payload, expected_announcement("7e57beac0001", 4480)) << c.name;
    }
    EXPECT_EQ(beacon.finish(), 0);
}

TEST_F(BeaconNetwork, IgnoresForgedOffSubnetAndPrivilegedSenders) {
    BeaconChild beacon(server_ns_, config(60000));
    ASSERT_TRUE(beacon.started());
    const core::UniqueFd off_subnet = udp_socket_in(client_ns_, kOffSubnetAddress, 0);
    const core::UniqueFd privileged = udp_socket_in(client_ns_, kClientAddress, 999);
    for (int i = 0; i < 3; ++i) {
        send_to(off_subnet.get(), kSolicit, kServerAddress, kBeaconPort);
        send_to(privileged.get(), kSolicit, kServerAddress, kBeaconPort);
    }
    expect_answer_to_second_client();
    EXPECT_TRUE(drain(off_subnet.get(), 300ms).empty()) << "answered a sender off the subnet";
    EXPECT_TRUE(drain(privileged.get(), 0ms).empty()) << "answered a privileged port";
    EXPECT_EQ(beacon.finish(), 0);
}

TEST_F(BeaconNetwork, AnswersAFloodWithAFewRepliesAndStillServesOthers) {
    BeaconChild beacon(server_ns_, config(60000));
    ASSERT_TRUE(beacon.started());
    const core::UniqueFd flooder = udp_socket_in(client_ns_, kClientAddress, 0);
    constexpr int kFlood = 200;
    for (int i = 0; i < kFlood; ++i) send_to(flooder.get(), kSolicit, kServerAddress, kBeaconPort);
    expect_answer_to_second_client();

    const std::size_t answered = drain(flooder.get(), 300ms).size();
    EXPECT_GE(answered, 1u);
    // The burst, and the refill of the few seconds a loaded machine may
    // need to send the flood.
    EXPECT_LE(answered, static_cast<std::size_t>(detail::SolicitationLimiter::kSourceBurst) + 5) << "of " << kFlood;
    EXPECT_EQ(beacon.finish(), 0);
}

TEST_F(BeaconNetwork, StartsOneThreadAndStopsOnceEvenWhenItsPortIsTaken) {
    const int code = test::run_in_fork([&] {
        const int target = ::open(("/run/netns/" + server_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return 10;
        const auto threads = [] {
            std::error_code ec;
            const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
            return std::distance(begin(tasks), end(tasks));
        };
        const auto count = [](const std::string& text) {
            const std::string history = Logger::dump_history();
            std::size_t n = 0;
            for (auto at = history.find(text); at != std::string::npos; at = history.find(text, at + 1)) ++n;
            return n;
        };
        // Someone else holds the port without sharing it.
        const int squatter = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kBeaconPort);
        if (::bind(squatter, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 11;

        // Counted against the first start: a sanitizer may add a thread of
        // its own when the first one starts.
        DiscoveryBeacon beacon(config(60000));
        if (!beacon.start()) return 12;
        const auto running = threads();
        if (!beacon.start() || threads() != running) return 13;
        if (count("Discovery beacon active on UDP/4481 (broadcast + multicast + solicitation)") != 1) return 14;
        if (count("DiscoveryBeacon: bind(:4481) failed; solicitation replies disabled (passive broadcast still "
                  "active).") != 1) {
            return 15;
        }
        beacon.stop();
        beacon.stop();
        if (threads() != running - 1) return 16;
        if (count("Discovery beacon stopped.") != 1) return 17;
        // Started again after a stop, it runs again.
        if (!beacon.start() || threads() != running) return 18;
        return 0;
    });
    EXPECT_EQ(code, 0) << "see the numbered checks";
}

// --- The real program ---------------------------------------------------

class BeaconInProgram : public BeaconNetwork {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(VEXOR_SERVER_EXE)) << VEXOR_SERVER_EXE << " is not built";
        BeaconNetwork::SetUp();
    }

    test::ChildSpec server_spec(const std::string& bind, std::uint16_t port) {
        test::ChildSpec spec;
        spec.argv = {ip_tool(),        "netns",  "exec", server_ns_, VEXOR_SERVER_EXE, "--bind", bind, "--port",
                     std::to_string(port), "--pidfile", (home_ / "run/server.pid").string()};
        spec.env = {{"HOME", home_.path().string()},
                    {"TMPDIR", home_.path().string()},
                    {"TAVROSEN_STATE_DIR", std::nullopt},
                    {"TAVROSEN_PORT", std::nullopt},
                    {"TAVROSEN_ACCESS_TOKEN", "beacon-test-token-0123456789"},
                    {"TAVROSEN_ALLOWED_ORIGINS", std::nullopt},
                    {"TAVROSEN_AUDIO_BACKEND", "null"},
                    {"NO_COLOR", "1"}};
        return spec;
    }

    // Stops the server with SIGTERM; what it printed.
    static std::string stop(test::ChildProcess& server) {
        server.send_signal(SIGTERM);
        const auto exit = server.wait(30s);
        EXPECT_TRUE(exit.has_value() && exit->exit_code() == 0) << server.out() << server.err();
        return server.out();
    }

    test::TempDir home_;
};

TEST_F(BeaconInProgram, NoBeaconOnALoopbackBind) {
    test::ChildProcess server(server_spec("127.0.0.1", 4490));
    ASSERT_TRUE(test::wait_until([&] { return server.out().find("Control server listening on") != std::string::npos; },
                                 30s))
        << server.out() << server.err();
    const std::string out = stop(server);
    EXPECT_NE(out.find("Control server stopped."), std::string::npos) << out;
    EXPECT_EQ(out.find("Discovery beacon"), std::string::npos) << out;
    EXPECT_EQ(out.find("LAN discovery"), std::string::npos) << out;
}

TEST_F(BeaconInProgram, AnnouncesAndAnswersOnANamespaceAddress) {
    const core::UniqueFd heard = listener();
    test::ChildProcess server(server_spec(kServerAddress, 4490));

    std::optional<Datagram> announcement;
    ASSERT_TRUE(test::wait_until(
        [&] {
            announcement = receive(heard.get(), 0ms);
            return announcement.has_value();
        },
        30s))
        << server.out() << server.err();
    const auto beacon = nlohmann::json::parse(announcement->payload);
    const std::string id = beacon.value("instanceId", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{1,16}"))) << id;
    EXPECT_EQ(announcement->payload, expected_announcement(id, 4490));

    const core::UniqueFd asking = udp_socket_in(client_ns_, kClientAddress, 0);
    send_to(asking.get(), kSolicit, kServerAddress, kBeaconPort);
    const auto answer = receive(asking.get(), 5s);
    ASSERT_TRUE(answer.has_value()) << "no answer to a solicitation";
    EXPECT_EQ(answer->payload, announcement->payload);

    const std::string out = stop(server);
    const auto active = out.find("Discovery beacon active on UDP/4481 (broadcast + multicast + solicitation)");
    const auto stopped = out.find("Discovery beacon stopped.");
    const auto server_stopped = out.find("Control server stopped.");
    EXPECT_NE(active, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopped, server_stopped) << "the beacon stops before the control server";
}

}  // namespace
}  // namespace tavrosen::net
