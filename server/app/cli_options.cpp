/*
 * Turns the command line and three environment variables into one CliOptions, and checks it.
 * parse_cli does not stop at bad input: it stores the first problem in the error field and reads
 * on, and validate_cli later returns that text before it checks ranges. Callers therefore need to
 * handle the help flag first, then validate, and only then use the values. For the port an
 * argument beats the environment; the access token and the origins come from the environment
 * alone.
 */
#include "app/cli_options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/util.h"

namespace {

// A whole base-10 signed 32-bit integer: optional '-', digits, nothing else.
std::optional<int> parse_int(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // from_chars stops at the first character it cannot use, so comparing ptr with end is what
    // rejects "80x"; a value beyond int, such as 3000000000, comes back as an error code.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

void record_error(CliOptions& o, std::string text) {
    if (o.error.empty()) o.error = std::move(text);
}

// Cuts at commas, trims spaces and tabs, and drops blank pieces: "a, ,b " gives "a" and "b". Text
// without a comma is one piece.
std::vector<std::string> split_origins(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const std::size_t last = piece.find_last_not_of(" \t");
            out.push_back(piece.substr(first, last - first + 1));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool is_lower_hex_token(const std::string& t) {
    if (t.size() != 32) return false;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

CliEnvironment CliEnvironment::from_process() {
    using tavrosen::util::env_value;
    // The order must match the fields of CliEnvironment, which share one type, so a swap would
    // still compile.
    return {env_value("TAVROSEN_PORT"), env_value("TAVROSEN_ACCESS_TOKEN"), env_value("TAVROSEN_ALLOWED_ORIGINS")};
}

CliParse parse_cli(const std::vector<std::string>& args, const CliEnvironment& env) {
    CliParse result;
    CliOptions& o = result.options;
    // A variable that is set but empty counts as unset here, which leaves the token empty.
    if (env.access_token && !env.access_token->empty()) o.access_token = *env.access_token;
    if (env.allowed_origins) o.allowed_origins = split_origins(*env.allowed_origins);

    bool port_on_command_line = false;
    // Always takes the next argument, even when it looks like an option.
    auto read_int = [&](std::size_t& i, const std::string& name, int& target) {
        if (i + 1 >= args.size()) {
            record_error(o, name + " requires an integer value");
            return;
        }
        // Advancing the caller's index makes the main loop skip the value.
        const std::string& value = args[++i];
        if (auto v = parse_int(value)) {
            target = *v;
        } else {
            record_error(o, name + " must be an integer");
        }
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-p" || a == "--port") {
            // Set before the value is read, so a bad or missing value keeps its own error instead
            // of being covered by TAVROSEN_PORT.
            port_on_command_line = true;
            read_int(i, a, o.port);
        } else if (a == "-b" || a == "--bind") {
            if (i + 1 < args.size()) o.bind = args[++i];
        } else if (a == "--pidfile") {
            if (i + 1 < args.size()) o.pidfile = args[++i];
        } else if (a == "--instance-token") {
            if (i + 1 < args.size()) {
                o.instance_token = args[++i];
            } else {
                record_error(o, "--instance-token requires a value");
            }
        } else if (a == "--start-delay-ms") {
            read_int(i, a, o.start_delay_ms);
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "-h" || a == "--help") {
            // Help wins over whatever follows: the remaining arguments and TAVROSEN_PORT are not
            // read.
            result.help = true;
            return result;
        }
    }

    if (!port_on_command_line && env.port && !env.port->empty()) {
        if (auto v = parse_int(*env.port)) {
            o.port = *v;
        } else {
            record_error(o, "TAVROSEN_PORT must be an integer");
        }
    }
    return result;
}

std::string validate_cli(const CliOptions& o) {
    // Must come first: a rejected port text leaves o.port at its earlier value, which can pass the
    // range check below.
    if (!o.error.empty()) return o.error;
    if (o.port < 1 || o.port > 65535) return "Port must be in the range 1..65535.";
    if (o.start_delay_ms < 0 || o.start_delay_ms > kMaxStartDelayMs) {
        return fmt::format("--start-delay-ms must be in the range 0..{}.", kMaxStartDelayMs);
    }
    // An empty token means none was given and passes.
    if (!o.instance_token.empty() && !is_lower_hex_token(o.instance_token)) {
        return "--instance-token must be exactly 32 lowercase hex characters.";
    }
    return {};
}

void print_usage() {
    const char* name = "vexor-server";
    std::printf("Usage: %s [options]\n", name);
    std::printf("  -p, --port <port>     Port to listen on (default %d)\n", kDefaultPort);
    // This address is literal text; unlike the port it does not follow the default in CliOptions.
    std::printf("  -b, --bind <addr>     Interface to bind (default 127.0.0.1)\n");
    std::printf("                         Every bind requires a session token;\n");
    std::printf("                         set TAVROSEN_ACCESS_TOKEN (16+ chars) to supply one\n");
    std::printf("      TAVROSEN_ALLOWED_ORIGINS  Comma-separated browser origins\n");
    std::printf("      --pidfile <path>  Write JSON process identity after binding\n");
    std::printf("      --instance-token <32 hex chars>  Launcher process identity\n");
    std::printf("      --start-delay-ms <n>  Wait <n> ms before binding (used by crash-restart)\n");
    std::printf("  -v, --verbose         Enable debug-level logging\n");
    std::printf("  -h, --help            Show this help and exit\n");
}
