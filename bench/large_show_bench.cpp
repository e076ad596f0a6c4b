// A large show on the real server (null backend), driven through curl as a
// client drives it, against the same server with an empty show measured in
// the same run: resident memory, descriptors and threads at 5,000 items of
// distinct files and at a cart of 16,000 slots bound to one item, the time
// of the PUT and of the first GO after it, and the resident memory after a
// close against the fresh server's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const kToken = "large-show-bench-token-0123456789";

// One reading of a process. The counts are doubles because they go straight into counters and
// ratios; a field stays 0 when its source could not be read.
struct Usage {
    double rss_mib = 0;
    double peak_mib = 0;  // VmHWM
    double fds = 0;
    double threads = 0;
};

// Reads the figures from the Linux /proc entries of the process. If it has already gone, the files
// do not open and the fields stay 0 instead of raising an error.
Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offset skips the label; atof passes over the blanks and stops at the unit. The
        // kernel gives kB, so "VmRSS:   20480 kB" becomes 20.0 MiB.
        if (line.rfind("VmRSS:", 0) == 0) usage.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) usage.peak_mib = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) usage.threads = std::atof(line.c_str() + 8);
    }
    std::error_code ec;
    // An entry in this directory is one open descriptor. The error_code forms end the count
    // instead of throwing if the process exits during the walk.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        usage.fds += 1;
    return usage;
}

// Asks the kernel for an unused loopback port: the zeroed address binds port 0, and getsockname
// then reads back the number chosen. The socket is closed before returning so that the server can
// bind that number itself.
unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Owns one server process for the length of a scope. The constructor starts it and waits for it to
// answer, and the destructor ends it, so a new object gives a fresh memory baseline.
class Server {
public:
    explicit Server(const fs::path& dir) : dir_(dir), port_(free_port()) {
        pid_ = ::fork();
        // The child sets its environment after the fork, so the benchmark process keeps its own
        // unchanged. execl returns only on failure, and _exit then ends the child without running
        // the exit handlers or flushing the stdio buffers copied from the parent.
        if (pid_ == 0) {
            ::setenv("TAVROSEN_STATE_DIR", (dir / "state").c_str(), 1);
            ::setenv("TAVROSEN_ACCESS_TOKEN", kToken, 1);
            ::setenv("TAVROSEN_AUDIO_BACKEND", "null", 1);
            ::unsetenv("TAVROSEN_PORT");
            const std::string port = std::to_string(port_);
            std::freopen("/dev/null", "w", stdout);
            ::execl(VEXOR_SERVER_EXE, VEXOR_SERVER_EXE, "-p", port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the server listens, curl reports code 000, which status() returns as 0, so the
        // loop goes on. 300 tries with 100 ms between them allow about 30 s plus the time of the
        // requests.
        for (int i = 0; i < 300 && status("GET", "/api/health").first != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Waiting after the signal reaps the child, so the process is gone before the media directory
    // is removed or another server starts.
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    // Status and body of a request through curl; a body goes by file.
    std::pair<int, std::string> status(const char* method, const std::string& route, const std::string& body = {}) {
        // Both names are fixed and reused by the next request, so calls on one directory must not
        // overlap.
        const fs::path body_file = dir_ / "body.json", reply = dir_ / "reply.txt";
        // The reply body goes to a file and the status code to standard output, so the pipe below
        // carries nothing but the code.
        std::string cmd = std::string("curl -s --max-time 300 -o '") + reply.string() + "' -w '%{http_code}' -X " +
                          method + " -H 'Authorization: Bearer " + kToken + "'";
        if (!body.empty()) {
            // The temporary stream closes at the end of this statement, so the body is fully on
            // disk before curl opens it. Going by file also keeps a body of many megabytes off the
            // command line, whose length is limited.
            std::ofstream(body_file) << body;
            cmd += " -H 'Content-Type: application/json' --data-binary @'" + body_file.string() + "'";
        }
        cmd += " http://127.0.0.1:" + std::to_string(port_) + route;
        FILE* out = ::popen(cmd.c_str(), "r");
        // Zeroed and read one byte short, so the text stays terminated for atoi.
        char code[8] = {};
        const std::size_t got = out != nullptr ? std::fread(code, 1, sizeof code - 1, out) : 0;
        if (out != nullptr) ::pclose(out);
        std::ifstream in(reply);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return {got > 0 ? std::atoi(code) : 0, text};
    }

    // Until the loads of the show have ended.
    bool wait_loaded() {
        for (int i = 0; i < 6000; ++i) {
            const auto [code, text] = status("GET", "/api/project/progress");
            // A reply without the "loading" field counts as still loading. The code is tested
            // first, so the body of an error reply is not parsed.
            if (code == 200 && !json::parse(text).value("loading", true)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    fs::path dir_;
    unsigned short port_;
    pid_t pid_ = -1;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Makes one tone of 3.5 s and hard links it under `files` names, so thousands of distinct paths
// share the disk space of one file. Returns an empty path if ffmpeg fails. create_hard_link throws
// on a name that exists, so the directory must not hold links from an earlier run.
fs::path make_media(const fs::path& dir, int files) {
    fs::create_directories(dir / "media");
    const fs::path tone = dir / "media" / "tone.wav";
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*440*t)"
                            ":s=48000:d=3.5\" -c:a pcm_s16le '" + tone.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    for (int n = 0; n < files; ++n) fs::create_hard_link(tone, dir / "media" / fmt::format("cue-{}.wav", n));
    return tone;
}

void report(benchmark::State& state, const std::string& prefix, const Usage& empty, const Usage& full, int count) {
    state.counters[prefix + "rss_mib"] = full.rss_mib;
    // Growth over the empty server, spread over the count: from 100 to 400 MiB with 5,000 items is
    // 300 * 1024 / 5000 = 61.4 KiB each, and the goal of 62.5 KiB (64,000 bytes) over that gives
    // about 1.02.
    const double kib_per_item = (full.rss_mib - empty.rss_mib) * 1024.0 / count;
    state.counters[prefix + "kib_per_item"] = kib_per_item;
    // Above 1 meets the goal of 64 KB an idle item.
    state.counters[prefix + "x_goal_64kb"] = kib_per_item > 0 ? 64000.0 / 1024.0 / kib_per_item : 0.0;
    state.counters[prefix + "x_rss_empty"] = full.rss_mib / empty.rss_mib;
    state.counters[prefix + "fds"] = full.fds;
    state.counters[prefix + "x_fds_empty"] = full.fds / empty.fds;
    state.counters[prefix + "threads"] = full.threads;
    state.counters[prefix + "x_threads_empty"] = full.threads / empty.threads;
}

void BM_LargeShowOnTheServer(benchmark::State& state) {
    constexpr int kItems = 5000;
    const int kSlots = static_cast<int>(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("vexor-large-show-bench-" + std::to_string(::getpid()));
    if (make_media(dir, kItems).empty()) {
        state.SkipWithError("the ffmpeg program could not make the media");
        return;
    }
    for (auto _ : state) {
        Server server(dir);
        // Taken before any document is put; the items, the close and the cart are all compared
        // with this one reading.
        const Usage empty = usage_of(server.pid());

        json items = json::array();
        for (int n = 0; n < kItems; ++n)
            items.push_back({{"uuid", fmt::format("i{}", n)}, {"type", "audio"},
                             {"mediaPath", (dir / "media" / fmt::format("cue-{}.wav", n)).string()}});
        // The time covers serialising the JSON, writing the body file and running curl as well as
        // the server's own work.
        auto start = Clock::now();
        if (server.status("PUT", "/api/project/document", json{{"name", "Items"}, {"items", items}}.dump()).first != 200) {
            state.SkipWithError("the PUT of the show failed");
            return;
        }
        state.counters["put_items_s"] = seconds_since(start);
        server.wait_loaded();
        // `start` is not reset after the PUT, so this figure includes put_items_s.
        state.counters["loads_items_s"] = seconds_since(start);
        const Usage shown = usage_of(server.pid());
        report(state, "items_", empty, shown, kItems);
        start = Clock::now();
        const int go = server.status("POST", fmt::format("/api/project/items/i{}/play", kItems - 1)).first;
        state.counters["first_go_last_item_ms"] = seconds_since(start) * 1000.0;
        state.counters["first_go_last_item_ok"] = go == 200 ? 1 : 0;

        server.status("POST", "/api/project/close");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Usage closed = usage_of(server.pid());
        state.counters["closed_rss_mib"] = closed.rss_mib;
        state.counters["closed_over_fresh_mib"] = closed.rss_mib - empty.rss_mib;

        // Every slot names the same item, so the cart grows while the show holds a single media
        // file.
        json cart = json::array();
        for (int slot = 0; slot < kSlots; ++slot) cart.push_back({{"slot", slot}, {"itemUuid", "a"}});
        const json wall = {{"name", "Wall"},
                           {"items", json::array({{{"uuid", "a"}, {"type", "audio"},
                                                   {"mediaPath", (dir / "media" / "tone.wav").string()}}})},
                           {"cartItems", cart}};
        start = Clock::now();
        if (server.status("PUT", "/api/project/document", wall.dump()).first != 200) {
            state.SkipWithError("the PUT of the cart failed");
            return;
        }
        state.counters["put_cart_s"] = seconds_since(start);
        server.wait_loaded();
        state.counters["loads_cart_s"] = seconds_since(start);
        // The same server process held the items before, so memory it kept after the close counts
        // towards the slots here.
        report(state, "cart_", empty, usage_of(server.pid()), kSlots);
        start = Clock::now();
        const int cart_go = server.status("POST", fmt::format("/api/transport/cart/{}/play", kSlots - 1)).first;
        state.counters["first_go_last_slot_ms"] = seconds_since(start) * 1000.0;
        state.counters["first_go_last_slot_ok"] = cart_go == 200 ? 1 : 0;
    }
    std::error_code ec;
    // Needed between the two slot counts too: both run in one process and so use the same
    // directory name, and the links are made anew for each.
    fs::remove_all(dir, ec);
}

// One iteration, since a further one would overwrite the counters.
BENCHMARK(BM_LargeShowOnTheServer)->ArgName("slots")->Arg(2000)->Arg(16000)->Iterations(1)->Unit(benchmark::kSecond);

// A million small items without media, put and loaded on a fresh server
// each: the growth of its peak resident memory against the bar of eight
// times the body and 100 MB ("x_bar" above 1 meets it).
void BM_MillionItemDocument(benchmark::State& state) {
    const bool load = state.range(0) != 0;
    const fs::path dir = fs::temp_directory_path() / ("vexor-million-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    json items = json::array();
    for (int n = 0; n < 1000000; ++n) items.push_back({{"uuid", fmt::format("m{}", n)}, {"type", "memo"}});
    json document = {{"name", "Million"}, {"items", std::move(items)}};
    // Built once, outside the timed part. The load route takes the document wrapped in an object,
    // the PUT route takes it bare; the move happens only in the branch that does not use
    // `document` again.
    const std::string body = load ? json{{"document", std::move(document)}}.dump() : document.dump();
    for (auto _ : state) {
        Server server(dir);
        const Usage fresh = usage_of(server.pid());
        const auto start = Clock::now();
        const int code = load ? server.status("POST", "/api/project/load", body).first
                              : server.status("PUT", "/api/project/document", body).first;
        state.counters["seconds"] = seconds_since(start);
        state.counters["status"] = code;
        // The peak is a high-water mark, so it still shows memory that was freed before this
        // reading, such as a parse buffer. It does not fall within a process, hence a fresh server
        // per iteration.
        const double grown = usage_of(server.pid()).peak_mib - fresh.peak_mib;
        // A body of 31 MiB gives a bar of 8 * 31 + 100 = 348 MiB.
        const double bar = 8.0 * static_cast<double>(body.size()) / (1 << 20) + 100.0;
        state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
        state.counters["peak_growth_mib"] = grown;
        state.counters["x_bar"] = grown > 0 ? bar / grown : 0.0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

BENCHMARK(BM_MillionItemDocument)->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
