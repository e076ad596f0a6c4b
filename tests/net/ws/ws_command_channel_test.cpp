// The command frame of "/ws" against a fake command table: the replies of
// the frame itself, recorded replies by id and type in each client's own
// record, the number checks and the log levels.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "net/json_numbers.h"
#include "net/ws/ws_command_channel.h"
#include "support/net_test_client.h"

namespace tavrosen::net {
namespace {

using nlohmann::json;

// A table whose commands count their runs.
struct FakeCommands {
    std::map<std::string, int> runs;

    WsCommandTable table() {
        WsCommandTable t;
        auto counted = [this, &t](std::string type, WsCommandHandler inner, bool high_rate = false) {
            t.add(type, [this, type, inner](const WsCommand& c) {
                ++runs[type];
                return inner(c);
            }, WsCommandTraits{.high_rate = high_rate, .quick = false});
        };
        counted("ok", [](const WsCommand&) { return WsOutcome::done(); });
        counted("fail", [](const WsCommand&) { return WsOutcome::failed("fail: not today"); });
        counted("throw", [](const WsCommand&) -> WsOutcome { throw std::runtime_error("disk on fire"); });
        counted("throw_int", [](const WsCommand&) -> WsOutcome { throw 7; });
        counted("refuse", [](const WsCommand& c) {
            (void)to_int64(c.message.at("n"), "refuse: n");
            return WsOutcome::done();
        });
        counted("ping", [](const WsCommand&) { return WsOutcome::reply(R"({"type":"pong"})"); });
        counted("fader", [](const WsCommand&) { return WsOutcome::done(); }, true);
        return t;
    }
};

struct Channel {
    FakeCommands fake;
    WsCommandChannel channel{fake.table()};
    WsCommandRecord record;

    std::string send(std::string_view text) { return send(record, text); }
    std::string send(WsCommandRecord& client, std::string_view text) {
        return channel.handle(client, "10.0.0.7", "127.0.0.1:4480", text);
    }
    int runs(const std::string& type) { return fake.runs[type]; }
};

std::string id_of(std::size_t n) {
    return fmt::format("id-{}", n);
}

TEST(WsCommandFrame, RepliesOfTheFrameItself) {
    const std::string id128(128, 'a');
    const std::string id129(129, 'a');
    struct Case {
        const char* name;
        std::string message;
        std::string reply;  // exact
        int ok_runs;
    };
    const Case cases[] = {
        {"array", "[1,2]", R"({"message":"message must be a JSON object","type":"error"})", 0},
        {"string", R"("go")", R"({"message":"message must be a JSON object","type":"error"})", 0},
        {"success without an id", R"({"type":"ok"})", "", 1},
        {"success with an id", R"({"type":"ok","command_id":"X"})", R"({"command_id":"X","ok":true,"type":"command_ack"})",
         1},
        {"numeric id counts as none", R"({"type":"ok","command_id":17})", "", 1},
        {"null id counts as none", R"({"type":"ok","command_id":null})", "", 1},
        {"empty id counts as none", R"({"type":"ok","command_id":""})", "", 1},
        {"id of 128 bytes", R"({"type":"ok","command_id":")" + id128 + "\"}",
         R"({"command_id":")" + id128 + R"(","ok":true,"type":"command_ack"})", 1},
        {"id of 129 bytes", R"({"type":"ok","command_id":")" + id129 + "\"}",
         R"({"message":"command_id exceeds 128 characters","type":"error"})", 0},
        {"unknown type", R"({"type":"Ok"})", R"({"message":"unknown type","type":"error"})", 0},
        {"no type", R"({"command_id":"T"})", R"({"command_id":"T","error":"unknown type","ok":false,"type":"command_ack"})",
         0},
        {"failure without an id", R"({"type":"fail"})", R"({"message":"fail: not today","type":"error"})", 0},
        {"failure with an id", R"({"type":"fail","command_id":"F"})",
         R"({"command_id":"F","error":"fail: not today","ok":false,"type":"command_ack"})", 0},
        {"exception", R"({"type":"throw","command_id":"E"})",
         R"({"command_id":"E","error":"disk on fire","ok":false,"type":"command_ack"})", 0},
        {"non-standard exception", R"({"type":"throw_int"})", R"({"message":"internal error","type":"error"})", 0},
        {"refused number", R"({"type":"refuse","n":1e30})", R"({"message":"refuse: n is out of range","type":"error"})",
         0},
        {"ping without an id", R"({"type":"ping"})", R"({"type":"pong"})", 0},
        {"ping with an id", R"({"type":"ping","command_id":"P"})", R"({"type":"pong"})", 0},
    };
    for (const auto& c : cases) {
        Channel ch;
        EXPECT_EQ(ch.send(c.message), c.reply) << c.name;
        EXPECT_EQ(ch.runs("ok"), c.ok_runs) << c.name;
    }

    Channel ch;
    EXPECT_TRUE(test::log_contains("[ERROR] WS handler threw: disk on fire"));
    EXPECT_TRUE(test::log_contains("[ERROR] WS handler caught unknown exception."));
    EXPECT_TRUE(test::log_contains("[WARNING] WS unknown message type: Ok"));
    EXPECT_TRUE(test::log_contains("[WARNING] WS message rejected: top-level JSON must be an object"));
    // A refusal is the client's mistake, not a fault of the server.
    EXPECT_FALSE(test::log_contains("WS handler threw: refuse"));

    // The parser's own text comes back, also when it quotes bytes that are
    // not UTF-8 (they become U+FFFD, so the reply can be made).
    // A number beyond a double is the parser's overflow error: a reply all the same.
    for (const std::string& bad : {std::string("{bad json"), std::string("{\"type\":\"\xfe\"}"), std::string("{} {}"),
                                   std::string(R"({"type":"ok","n":1e400})")}) {
        const json reply = json::parse(ch.send(bad));
        EXPECT_EQ(reply["type"], "error") << bad;
        EXPECT_EQ(reply["message"].get<std::string>().rfind("[json.exception.", 0), 0u) << bad;
    }
    EXPECT_TRUE(test::log_contains("[WARNING] WS message parse failed: [json.exception.parse_error.101]"));
    EXPECT_TRUE(test::log_contains("[WARNING] WS message parse failed: [json.exception.out_of_range.406]"));
    EXPECT_EQ(ch.runs("ok"), 0);

    // A "type" that is not a string gets no reply: the type error leaves the
    // frame (the message handler logs it) and nothing runs or is recorded.
    EXPECT_THROW(ch.send(R"({"type":5})"), json::type_error);
    EXPECT_THROW(ch.send(R"({"type":5,"command_id":"T5"})"), json::type_error);
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"T5"})"), R"({"command_id":"T5","ok":true,"type":"command_ack"})");
}

TEST(WsCommandFrame, RepeatsAreAnsweredFromTheRecord) {
    Channel ch;
    const std::string ack = R"({"command_id":"A","ok":true,"type":"command_ack"})";
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"A"})"), ack);
    EXPECT_EQ(ch.send(R"({"command_id":"A","type":"ok","extra":1})"), ack);
    EXPECT_EQ(ch.runs("ok"), 1);

    // A failure is recorded like a success.
    const std::string failed = R"({"command_id":"B","error":"fail: not today","ok":false,"type":"command_ack"})";
    EXPECT_EQ(ch.send(R"({"type":"fail","command_id":"B"})"), failed);
    EXPECT_EQ(ch.send(R"({"type":"fail","command_id":"B"})"), failed);
    EXPECT_EQ(ch.runs("fail"), 1);

    // A ping's reply is recorded as it is.
    EXPECT_EQ(ch.send(R"({"type":"ping","command_id":"p"})"), R"({"type":"pong"})");
    EXPECT_EQ(ch.send(R"({"type":"ping","command_id":"p"})"), R"({"type":"pong"})");
    EXPECT_EQ(ch.runs("ping"), 1);

    // The same id with another type runs nothing, is refused without being
    // recorded, and leaves the first record in place: a client that reuses
    // an id for another command never gets the first's result as success.
    EXPECT_EQ(ch.send(R"({"type":"fail","command_id":"A"})"),
              R"({"command_id":"A","error":"command_id was used for another command","ok":false,"type":"command_ack"})");
    EXPECT_EQ(ch.send(R"({"type":"ping","command_id":"A"})"),
              R"({"command_id":"A","error":"command_id was used for another command","ok":false,"type":"command_ack"})");
    EXPECT_EQ(ch.runs("fail"), 1);
    EXPECT_EQ(ch.runs("ping"), 1);
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"A"})"), ack);
    EXPECT_EQ(ch.runs("ok"), 1);
}

// Each client's record is its own: an id another client used, or the same
// client on a new connection, runs its command; repeats on one record do not.
TEST(WsCommandFrame, RecordsAreEachClientsOwn) {
    Channel ch;
    WsCommandRecord other;
    const std::string ack = R"({"command_id":"1","ok":true,"type":"command_ack"})";
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"1"})"), ack);
    EXPECT_EQ(ch.send(other, R"({"type":"ok","command_id":"1"})"), ack);
    EXPECT_EQ(ch.runs("ok"), 2);
    // The other client's failure under an id leaves the first's success.
    EXPECT_EQ(ch.send(other, R"({"type":"fail","command_id":"2"})"),
              R"({"command_id":"2","error":"fail: not today","ok":false,"type":"command_ack"})");
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"2"})"), R"({"command_id":"2","ok":true,"type":"command_ack"})");
    EXPECT_EQ(ch.runs("ok"), 3);
    // Repeats are answered from the repeating client's own record.
    EXPECT_EQ(ch.send(R"({"type":"ok","command_id":"1"})"), ack);
    EXPECT_EQ(ch.send(other, R"({"type":"fail","command_id":"2"})"),
              R"({"command_id":"2","error":"fail: not today","ok":false,"type":"command_ack"})");
    EXPECT_EQ(ch.runs("ok"), 3);
    EXPECT_EQ(ch.runs("fail"), 1);
    // A reconnect is a new record, with nothing in it.
    WsCommandRecord reconnected;
    EXPECT_EQ(ch.send(reconnected, R"({"type":"ok","command_id":"1"})"), ack);
    EXPECT_EQ(ch.runs("ok"), 4);
}

TEST(WsCommandFrame, The257thIdEvictsTheFirst) {
    Channel ch;
    for (std::size_t i = 0; i < 257; ++i) ch.send(fmt::format(R"({{"type":"ok","command_id":"{}"}})", id_of(i)));
    EXPECT_EQ(ch.runs("ok"), 257);
    // The first is gone and runs again; recording it evicts the second; the
    // third is still recorded.
    ch.send(fmt::format(R"({{"type":"ok","command_id":"{}"}})", id_of(0)));
    EXPECT_EQ(ch.runs("ok"), 258);
    ch.send(fmt::format(R"({{"type":"ok","command_id":"{}"}})", id_of(2)));
    EXPECT_EQ(ch.runs("ok"), 258);
    ch.send(fmt::format(R"({{"type":"ok","command_id":"{}"}})", id_of(1)));
    EXPECT_EQ(ch.runs("ok"), 259);
    // Failures and refusals with a reply of the frame itself are never
    // recorded: an over-long id or an id used elsewhere evicts nothing.
    ch.send(fmt::format(R"({{"type":"ping","command_id":"{}"}})", id_of(256)));
    ch.send(fmt::format(R"({{"type":"ok","command_id":"{}"}})", id_of(3)));
    EXPECT_EQ(ch.runs("ok"), 259);
}

TEST(WsCommandFrame, HighRateCommandsLogTheirTrafficAtDebug) {
    Channel ch;
    Logger::set_min_level(LogLevel::Debug);
    ch.send(R"({"type":"fader","n":1})");
    ch.send(R"({"type":"ok","n":2})");
    ch.send(R"({"type":"unknown-fader","n":3})");
    Logger::set_min_level(LogLevel::Info);
    ch.send(R"({"type":"fader","n":4})");
    EXPECT_TRUE(test::log_contains(R"([DBUG] Client (10.0.0.7) -> Server (127.0.0.1:4480) : {"type":"fader","n":1})"));
    EXPECT_TRUE(test::log_contains(R"([API REQUEST] Client (10.0.0.7) -> Server (127.0.0.1:4480) : {"type":"ok","n":2})"));
    EXPECT_TRUE(test::log_contains(
        R"([API REQUEST] Client (10.0.0.7) -> Server (127.0.0.1:4480) : {"type":"unknown-fader","n":3})"));
    // At the usual level an hour of fader moves leaves nothing.
    EXPECT_FALSE(test::log_contains(R"({"type":"fader","n":4})"));
}

// The commands read their numbers through the checks the REST routes use;
// the frame answers a refusal with the member's name and logs no fault.
TEST(WsCommandNumbers, RefusalsNameTheMemberAndAreNoFault) {
    FakeCommands fake;
    WsCommandTable table = fake.table();
    table.add("number", [](const WsCommand& c) {
        const json& n = c.message.at("n");
        const std::string kind = c.message.at("kind");
        double got = 0;
        if (kind == "int64") got = static_cast<double>(to_int64(n, "cmd: n"));
        if (kind == "int32") got = to_int32(n, "cmd: n");
        if (kind == "float") got = to_gain_db(n, "cmd: n");
        return WsOutcome::failed(fmt::format("read {}", got));
    });
    WsCommandChannel channel(std::move(table));
    WsCommandRecord record;
    struct Case {
        const char* kind;
        const char* n;
        const char* error;
    };
    const Case cases[] = {
        {"int64", "1500.9", "read 1500"},
        {"int64", "1e30", "cmd: n is out of range"},
        {"int64", "9223372036854775808", "cmd: n is out of range"},
        {"int32", "2.7", "read 2"},
        {"int32", "1e10", "cmd: n is out of range"},
        {"int32", "-2147483649", "cmd: n is out of range"},
        {"float", "-6.5", "read -6.5"},
        {"float", "1e39", "cmd: n is out of range"},
        {"float", R"("loud")", "[json.exception.type_error.302] type must be number, but is string"},
    };
    for (const auto& c : cases) {
        const std::string message = fmt::format(R"({{"type":"number","kind":"{}","n":{}}})", c.kind, c.n);
        EXPECT_EQ(channel.handle(record, "10.0.0.7", "127.0.0.1:4480", message),
                  json({{"message", c.error}, {"type", "error"}}).dump())
            << c.kind << " " << c.n;
    }
    EXPECT_FALSE(test::log_contains("WS handler threw: cmd: n is out of range"));
    EXPECT_TRUE(test::log_contains("WS handler threw: [json.exception.type_error.302]"));
}

}  // namespace
}  // namespace tavrosen::net
