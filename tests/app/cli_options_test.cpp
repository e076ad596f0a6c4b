/*
 * Feeds argument lists and environment values to parse_cli and checks the options, the help flag
 * and the message from validate_cli. validate_cli is handed nothing but the options, so a problem
 * met during parsing has to travel inside them until it is asked for. Two tests are tables whose
 * rows are independent and carry a name that is printed on failure. The others parse a few fixed
 * inputs for the text options, the origin list and the precedence of help.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli_options.h"

namespace {

// The members start at the defaults, so a row names only the values its input changes and still
// has the other ones checked.
struct Expect {
    int port = kDefaultPort;
    int start_delay_ms = 0;
    bool verbose = false;
};

// A row passes when the first problem met is the one reported. Arguments come before the
// environment, and the port range before the delay range.
TEST(CliOptions, ProblemsAreFoundInOrderAndTheFirstWins) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CliEnvironment env;
        const char* problem;  // "" when valid
    };
    // 31 valid characters and one capital make exactly 32, so the letter case is the only thing
    // that can fail.
    const std::string upper_token = "0123456789abcdef0123456789abcdeA";
    // The limits are tried on both sides: 65535 passes and 65536 fails. A value of -5 parses and
    // then fails the range, while +5000 is not accepted as an integer at all. 4294967296 is 2 to
    // the power 32 and would turn into 0 if cut to 32 bits, so it must give the integer message
    // and not the range one.
    const Case cases[] = {
        {"defaults", {}, {}, ""},
        {"port 0", {"-p", "0"}, {}, "Port must be in the range 1..65535."},
        {"port 65536", {"--port", "65536"}, {}, "Port must be in the range 1..65535."},
        {"port -5", {"-p", "-5"}, {}, "Port must be in the range 1..65535."},
        {"port 65535", {"-p", "65535"}, {}, ""},
        {"port abc", {"-p", "abc"}, {}, "-p must be an integer"},
        {"port with sign", {"-p", "+5000"}, {}, "-p must be an integer"},
        {"port with blank", {"-p", "5000 "}, {}, "-p must be an integer"},
        {"port beyond 32 bits", {"--port", "4294967296"}, {}, "--port must be an integer"},
        {"port last", {"--port"}, {}, "--port requires an integer value"},
        {"first error wins", {"-p", "abc", "-p", "5000"}, {}, "-p must be an integer"},
        {"option taken as the port", {"-p", "-v"}, {}, "-p must be an integer"},
        {"start delay 60000", {"--start-delay-ms", "60000"}, {}, ""},
        {"start delay 60001", {"--start-delay-ms", "60001"}, {}, "--start-delay-ms must be in the range 0..60000."},
        {"start delay -1", {"--start-delay-ms", "-1"}, {}, "--start-delay-ms must be in the range 0..60000."},
        {"start delay text", {"--start-delay-ms", "5s"}, {}, "--start-delay-ms must be an integer"},
        {"start delay last", {"--start-delay-ms"}, {}, "--start-delay-ms requires an integer value"},
        {"instance token of 32", {"--instance-token", "0123456789abcdef0123456789abcdef"}, {}, ""},
        {"instance token with upper case", {"--instance-token", upper_token}, {},
         "--instance-token must be exactly 32 lowercase hex characters."},
        {"instance token of 31", {"--instance-token", "0123456789abcdef0123456789abcde"}, {},
         "--instance-token must be exactly 32 lowercase hex characters."},
        {"instance token not hex", {"--instance-token", "0123456789abcdef0123456789abcdeg"}, {},
         "--instance-token must be exactly 32 lowercase hex characters."},
        {"instance token empty", {"--instance-token", ""}, {}, ""},
        {"instance token last", {"--instance-token"}, {}, "--instance-token requires a value"},
        {"port range checked before delay", {"-p", "0", "--start-delay-ms", "-1"}, {},
         "Port must be in the range 1..65535."},
        {"TAVROSEN_PORT bad", {}, {.port = "50a"}, "TAVROSEN_PORT must be an integer"},
        {"TAVROSEN_PORT out of range", {}, {.port = "70000"}, "Port must be in the range 1..65535."},
        {"TAVROSEN_PORT empty", {}, {.port = ""}, ""},
        {"TAVROSEN_PORT ignored after -p x", {"-p", "x"}, {.port = "50a"}, "-p must be an integer"},
        {"option error before TAVROSEN_PORT", {"--start-delay-ms", "x"}, {.port = "50a"},
         "--start-delay-ms must be an integer"},
    };
    for (const Case& c : cases) {
        const CliParse p = parse_cli(c.args, c.env);
        // A bad value must not be answered by showing help, so this holds for the failing rows
        // too.
        EXPECT_FALSE(p.help) << c.name;
        EXPECT_EQ(validate_cli(p.options), c.problem) << c.name;
    }
}

// validate_cli is not called here, so a row can also pin the values left behind by input that has
// a problem.
TEST(CliOptions, ValuesFromArgumentsAndEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CliEnvironment env;
        Expect expect;
    };
    // The port argument takes whatever follows it: in "-p -v" the -v is eaten as the value, so
    // verbose stays false and the port keeps its default. In "-vp 5000" neither the bundle nor the
    // stray number has an effect.
    const Case cases[] = {
        {"TAVROSEN_PORT used", {}, {.port = "5000"}, {.port = 5000}},
        {"command line beats TAVROSEN_PORT", {"-p", "6000"}, {.port = "5000"}, {.port = 6000}},
        {"later option wins", {"-p", "6000", "--port", "7000"}, {}, {.port = 7000}},
        {"joined form is ignored", {"--port=5000"}, {}, {}},
        {"bundled short options are ignored", {"-vp", "5000"}, {}, {}},
        {"option as the port value keeps verbose off", {"-p", "-v"}, {}, {.port = kDefaultPort}},
        {"verbose", {"--verbose"}, {}, {.verbose = true}},
        {"start delay", {"--start-delay-ms", "5000"}, {}, {.start_delay_ms = 5000}},
    };
    for (const Case& c : cases) {
        const CliOptions o = parse_cli(c.args, c.env).options;
        EXPECT_EQ(o.port, c.expect.port) << c.name;
        EXPECT_EQ(o.start_delay_ms, c.expect.start_delay_ms) << c.name;
        EXPECT_EQ(o.verbose, c.expect.verbose) << c.name;
    }
}

TEST(CliOptions, BindPidfileAndTokens) {
    // The token "ab" is far too short, yet it is stored as given: its length is a matter for
    // validate_cli, not for parsing.
    CliOptions o = parse_cli({"-b", "0.0.0.0", "--pidfile", "/run/x.json", "--instance-token", "ab"},
                             {.access_token = "a-supplied-token-16"})
                       .options;
    EXPECT_EQ(o.bind, "0.0.0.0");
    EXPECT_EQ(o.pidfile, "/run/x.json");
    EXPECT_EQ(o.instance_token, "ab");
    EXPECT_EQ(o.access_token, "a-supplied-token-16");

    // Given last, without a value, they are ignored.
    o = parse_cli({"--bind"}, {}).options;
    // The assignment replaced the whole object, so this is the default and not the address parsed
    // above.
    EXPECT_EQ(o.bind, "127.0.0.1");
    o = parse_cli({"--pidfile"}, {.access_token = ""}).options;
    EXPECT_EQ(o.pidfile, "");
    EXPECT_EQ(o.access_token, "") << "an empty token counts as unset";
    // Unlike --port or --instance-token, a --pidfile without its value is not reported as a
    // problem.
    EXPECT_EQ(validate_cli(o), "");
}

TEST(CliOptions, AllowedOriginsAreSplitAndTrimmed) {
    // The commas cut this into four pieces. Two are empty or only a tab after trimming and are
    // dropped, which leaves the two addresses in their given order.
    const CliOptions o =
        parse_cli({}, {.allowed_origins = " http://a.test ,, https://b.test ,\t"}).options;
    EXPECT_EQ(o.allowed_origins, std::vector<std::string>({"http://a.test", "https://b.test"}));
    // An empty variable must give no entries, not a list holding one empty string.
    EXPECT_TRUE(parse_cli({}, {.allowed_origins = ""}).options.allowed_origins.empty());
}

TEST(CliOptions, HelpWinsOverEarlierProblems) {
    EXPECT_TRUE(parse_cli({"--port", "abc", "-h"}, {}).help);
    // Help also wins over what comes after it: a --port without a value and a bad port from the
    // environment.
    EXPECT_TRUE(parse_cli({"--help", "--port"}, {.port = "bad"}).help);
    EXPECT_FALSE(parse_cli({"-p", "-h"}, {}).help) << "-h here is the port value";
}

}  // namespace
