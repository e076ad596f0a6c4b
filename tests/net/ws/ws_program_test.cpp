// "/ws" of the real program, driven by the clients operators' tools use:
// python3-websockets and node's ws. Every reply of the frame's table comes
// back byte for byte to both; a message over the limit closes with 1009;
// a client that stops reading is cut off without holding up the others.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/common_child_process.h"
#include "support/common_temp_dir.h"
#include "support/net_server_program.h"
#include "support/net_test_client.h"
#include "support/net_ws_pushes.h"

namespace tavrosen::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the server as a separate process and drives its socket with Python and Node scripts,
// written to a temporary directory and started as child processes. A table of rows reaches a
// script as a JSON file; the script sends a row, then a marker command of unknown type, and
// gathers what arrives before the marker's failure, leaving pushes out. It prints the lists as
// JSON, which the test compares with the expected ones. Other scripts cover the size limit, a
// client that stops reading and the scope of command ids.
const std::string kToken = "program-token-0123456789abcdef";

// Sends each row, then a marker command whose failure ends the row's
// replies; prints the replies of every row (pushes left out) as JSON.
constexpr const char* kPythonReplies = R"PY(
import asyncio, json, sys
import websockets

PUSHES = {"meters", "cue_state", "device_state", "playback_snapshot"}

def kind(text):
    try:
        v = json.loads(text)
        return v.get("type") if isinstance(v, dict) else None
    except ValueError:
        return None

async def main(url, rows_file):
    rows = json.load(open(rows_file))
    out = []
    async with websockets.connect(url, ping_interval=None, compression=None, max_size=None) as ws:
        for n, row in enumerate(rows):
            marker = "marker-%d" % n
            await ws.send(row["binary"].encode() if "binary" in row else row["text"])
            await ws.send(json.dumps({"type": "marker", "command_id": marker}))
            end = '{"command_id":"%s","error":"unknown type","ok":false,"type":"command_ack"}' % marker
            got = []
            while True:
                m = await ws.recv()
                if isinstance(m, bytes) or kind(m) in PUSHES:
                    continue
                if m == end:
                    break
                got.append(m)
            out.append(got)
    print(json.dumps(out))

asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";

// Does for Node what the Python script above does, but driven by events: next() sends row n and
// its marker, and the message handler calls it again once the marker's failure arrives, so one row
// is in flight at a time. The variable end is compared as text, so it must match the server's
// compact dump with sorted keys to the letter; otherwise the row would not finish. After the last
// row the lists are printed and the socket closes with 1000. A socket error exits with 2, which
// fails the caller's check of the exit code.
constexpr const char* kNodeReplies = R"JS(
const WebSocket = require('ws');
const fs = require('fs');
const PUSHES = new Set(['meters', 'cue_state', 'device_state', 'playback_snapshot']);
const rows = JSON.parse(fs.readFileSync(process.argv[3]));
const ws = new WebSocket(process.argv[2], { perMessageDeflate: false });
const out = [];
let n = 0, got = [], end = '';
function kind(t) { try { const v = JSON.parse(t); return v && typeof v === 'object' ? v.type : undefined; } catch (e) { return undefined; } }
function next() {
  if (n === rows.length) { console.log(JSON.stringify(out)); ws.close(1000); return; }
  const row = rows[n];
  const marker = 'marker-' + n;
  end = '{"command_id":"' + marker + '","error":"unknown type","ok":false,"type":"command_ack"}';
  got = [];
  if (row.binary !== undefined) ws.send(Buffer.from(row.binary), { binary: true }); else ws.send(row.text);
  ws.send(JSON.stringify({ type: 'marker', command_id: marker }));
}
ws.on('open', next);
ws.on('message', (data, isBinary) => {
  if (isBinary) return;
  const text = data.toString();
  if (PUSHES.has(kind(text))) return;
  if (text === end) { out.push(got); n++; next(); return; }
  got.push(text);
});
ws.on('error', (e) => { console.error(String(e)); process.exit(2); });
)JS";

// One message over the limit; prints the close code.
constexpr const char* kPythonTooBig = R"PY(
import asyncio, sys
import websockets

async def main(url):
    async with websockets.connect(url, ping_interval=None, compression=None, max_size=None) as ws:
        await ws.send('{"type":"ping","pad":"' + 'x' * 65536 + '"}')
        try:
            while True:
                await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.code)

asyncio.run(main(sys.argv[1]))
)PY";

// Client A, on a plain socket with a small receive buffer, stops reading
// and floods the server with messages whose replies are as large (a parse
// error quotes the unterminated string); client B (websockets) meanwhile
// pings one after another. Once the file named last exists, A reads until
// its connection ends.
constexpr const char* kPythonStalled = R"PY(
import asyncio, base64, json, os, socket, struct, sys, time
import websockets

PUSHES = {"meters", "cue_state", "device_state", "playback_snapshot"}

def masked_frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack("!Q", n)
    key = (mask * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    return head + mask + body

class RawClient:
    def __init__(self, port, token):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.s.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /ws?access_token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                        % (token, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(4096)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def take(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def close_code(self):
        # Frames until the close frame; 1006 when the connection just ends.
        try:
            while True:
                b0, b1 = self.take(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self.take(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self.take(8))[0]
                payload = self.take(n)
                if b0 & 0x0F == 8:
                    return struct.unpack("!H", payload[:2])[0]
        except (EOFError, ConnectionResetError):
            return 1006

async def main(port, token, floods, go):
    url = "ws://127.0.0.1:%d/ws?access_token=%s" % (port, token)
    a = RawClient(port, token)
    b = await websockets.connect(url, ping_interval=None, compression=None, max_size=None)
    result = {"pongs": 0, "meters": 0, "a_code": None}
    bad = masked_frame(('{"a":"' + "x" * 60000).encode())

    def flood():
        try:
            for _ in range(floods):
                a.s.sendall(bad)
        except OSError:
            pass
        while not os.path.exists(go):
            time.sleep(0.01)
        result["a_code"] = a.close_code()

    async def pinging():
        for _ in range(100):
            await b.send('{"type":"ping"}')
            while True:
                m = await b.recv()
                kind = json.loads(m).get("type")
                if kind == "meters":
                    result["meters"] += 1
                if kind in PUSHES:
                    continue
                if m == '{"type":"pong"}':
                    result["pongs"] += 1
                break

    await asyncio.gather(asyncio.to_thread(flood), pinging())
    # B is still served after A is gone.
    await b.send('{"type":"ping"}')
    while json.loads(await b.recv()).get("type") != "pong":
        pass
    result["pongs"] += 1
    await b.close()
    print(json.dumps(result))

asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]))
)PY";

// Two clients that number their commands alike, then the first again
// after a reconnect; prints each connection's replies to each message
// (pushes left out) as JSON.
constexpr const char* kPythonTwoClients = R"PY(
import asyncio, json, sys
import websockets

PUSHES = {"meters", "cue_state", "device_state", "playback_snapshot"}

def kind(text):
    v = json.loads(text)
    return v.get("type") if isinstance(v, dict) else None

async def replies(ws, message, marker):
    await ws.send(json.dumps(message))
    await ws.send(json.dumps({"type": "marker", "command_id": marker}))
    end = '{"command_id":"%s","error":"unknown type","ok":false,"type":"command_ack"}' % marker
    got = []
    while True:
        m = await ws.recv()
        if kind(m) in PUSHES:
            continue
        if m == end:
            return got
        got.append(m)

def connect(url):
    return websockets.connect(url, ping_interval=None, compression=None, max_size=None)

async def main(url):
    out = {}
    a = await connect(url)
    out["a"] = [await replies(a, {"type": "set_next_item", "item_uuid": "L", "command_id": "1"}, "m1"),
                await replies(a, {"type": "go", "command_id": "2"}, "m2")]
    async with connect(url) as b:
        out["b"] = [await replies(b, {"type": "set_next_item", "item_uuid": "B", "command_id": "1"}, "m1"),
                    await replies(b, {"type": "go", "command_id": "2"}, "m2"),
                    await replies(b, {"type": "set_next_item", "item_uuid": "A", "command_id": "1"}, "m3")]
    await a.close()
    async with connect(url) as again:
        out["again"] = [await replies(again, {"type": "set_next_item", "item_uuid": "A", "command_id": "1"}, "m1")]
    print(json.dumps(out))

asyncio.run(main(sys.argv[1]))
)PY";

// A show for the commands, loaded at start-up as after a crash: audio items
// A, B, a looping L and a group G with C, of a 30 s tone made by sox (no
// item ends, or goes on to the next, by itself while the rows run).
void write_show(const std::filesystem::path& home) {
    // The media directory lies beside the project file because the items name their media by a
    // relative path: show/show.vexor refers to media/long.wav, which is show/media/long.wav under
    // home.
    const auto media = home / "show" / "media";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(home / "state");
    // With -n sox reads no input file, and synth makes the signal: 30 s of a 440 Hz sine at half
    // volume, in 48 kHz stereo with 16 bits. No media has to be supplied, but sox must be
    // installed at this path.
    test::ChildSpec sox;
    sox.argv = {"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", (media / "long.wav").string(), "synth",
                "30", "sine", "440", "vol", "0.5"};
    const auto made = test::run_child(sox);
    ASSERT_TRUE(made.exit && made.exit->exit_code() == 0) << made.err;
    // The four audio items name the same file and are told apart by their uuids. Each still gets a
    // cue of its own, which the start-up check counts.
    auto audio = [](const char* uuid, const char* file) {
        return json{{"uuid", uuid}, {"type", "audio"}, {"mediaPath", std::string("media/") + file}};
    };
    json loop = audio("L", "long.wav");
    loop["endBehavior"] = {{"action", "loop"}};
    const auto project = home / "show" / "show.vexor";
    test::write_text_file(
        project, json{{"name", "Commands"},
                      {"items",
                       {audio("A", "long.wav"), audio("B", "long.wav"), loop,
                        {{"uuid", "G"}, {"type", "group"}, {"children", {audio("C", "long.wav")}}}}}}
                     .dump());
    // The record names the project to open but no item to go on with: itemUuid is empty and the
    // position is 0.
    test::write_text_file(home / "state" / ".crash-resume.json",
                          json{{"projectFile", project.string()}, {"itemUuid", ""}, {"positionSec", 0.0}}.dump());
}

// The constructor's order matters: the scripts and the show must be on disk before the server
// process starts, as it loads the show at start-up. A failed start is not thrown but kept in up,
// which a test asserts before it uses the port, printing the server's output if it is false.
struct Program {
    explicit Program(bool with_show = false) {
        test::write_text_file(home / "replies.py", kPythonReplies);
        test::write_text_file(home / "replies.js", kNodeReplies);
        test::write_text_file(home / "too_big.py", kPythonTooBig);
        test::write_text_file(home / "stalled.py", kPythonStalled);
        test::write_text_file(home / "two_clients.py", kPythonTwoClients);
        if (with_show) write_show(home.path());
        // Each Program has its own home, so the servers of different tests share no files there.
        // With a show, TAVROSEN_STATE_DIR points at the directory that holds .crash-resume.json;
        // without one, the variable is given no value.
        server.emplace(test::ServerProgram::Options{
            .home = home.path(),
            .token = kToken,
            .env = {{"TAVROSEN_STATE_DIR", with_show ? std::optional((home / "state").string()) : std::nullopt}}});
        port = server->port();
        up = server->up();
        // Every item's cue is loaded.
        if (up && with_show) {
            // A server that is up may still be loading its media, and the rows count on loaded
            // cues. The poll lasts up to 30 s; running out of time leaves up false, just as a
            // failed start does.
            up = test::wait_until(
                [&] {
                    const auto cues = test::http_request(port, "GET", "/api/cues",
                                                         {{"Authorization", "Bearer " + kToken}});
                    // The third argument turns parse exceptions off: an empty or broken body gives
                    // a discarded value, which is not an array, so the poll goes on instead of
                    // throwing. The four cues are those of A, B, L and C; the group G has none of
                    // its own.
                    const json list = json::parse(cues.body, nullptr, false);
                    if (cues.status != 200 || !list.is_array() || list.size() != 4) return false;
                    for (const json& cue : list) {
                        if (!cue.value("file_loaded", false)) return false;
                    }
                    return true;
                },
                30s);
        }
    }

    // The token travels in the query, so the scripts need to set no header; the HTTP requests in
    // these tests send it as a bearer header instead.
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/ws?access_token={}", port, kToken); }

    // Runs the script to its end, with a limit of 120 s, and returns its output and exit. Callers
    // check the exit code before they parse the output, since a script that failed may have
    // printed nothing.
    test::ChildRun run(std::vector<std::string> argv, bool node = false) const {
        test::ChildSpec spec;
        spec.argv = std::move(argv);
        // Node's require falls back on NODE_PATH for modules it does not find near the script, and
        // the script lies in a temporary directory that has no node_modules.
        if (node) spec.env = {{"NODE_PATH", "/usr/share/nodejs"}};
        return test::run_child(spec, 120s);
    }

    // Must stay before server: members are destroyed in reverse order, so the server goes first
    // and the directory it works in after it.
    test::TempDir home;
    unsigned short port = 0;
    // Optional because the server can start only once the constructor's body has written the
    // files; a plain member would be constructed before the body runs.
    std::optional<test::ServerProgram> server;
    bool up = false;
};

struct ReplyRow {
    json message;  // {"text": ...} or {"binary": ...}
    // In order of arrival and without pushes; empty for a message that gets no answer.
    std::vector<std::string> replies;
};

// Runs the rows with python3-websockets and node's ws, each against a
// server of its own (the commands change the show), and compares every
// reply byte for byte.
void expect_replies_from_both_clients(const std::vector<ReplyRow>& rows, bool with_show) {
    json messages = json::array();
    json expected = json::array();
    for (const auto& row : rows) {
        messages.push_back(row.message);
        expected.push_back(row.replies);
    }
    for (const bool node : {false, true}) {
        Program p(with_show);
        // A failed ASSERT returns from this helper at once, so a failed run with Python leaves
        // Node untried. A wrong reply in the loop below is an EXPECT, and the rows after it are
        // still compared.
        ASSERT_TRUE(p.up) << p.server->process().out();
        test::write_text_file(p.home / "rows.json", messages.dump());
        const std::string rows_file = (p.home / "rows.json").string();
        const auto run = node ? p.run({"/usr/bin/node", (p.home / "replies.js").string(), p.url(), rows_file}, true)
                              : p.run({"/usr/bin/python3", (p.home / "replies.py").string(), p.url(), rows_file});
        const char* client = node ? "node" : "python";
        ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << client << ": " << run.err;
        const json got = json::parse(run.out);
        // Checked before the loop, because indexing a const json array past its end is undefined
        // behaviour.
        ASSERT_EQ(got.size(), rows.size()) << client;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A reply is a JSON string within the printed array, so parsing undoes the script's
            // quoting and leaves the reply's own text, key order included, for the comparison.
            EXPECT_EQ(got[i], expected[i]) << client << ": " << rows[i].message.dump();
        }
    }
}

TEST(WsProgram, BothClientsGetEveryReplyByteForByte) {
    const std::string id128(128, 'i');
    // No show is loaded, so a cue_id such as nope matches nothing. Two pings with the id p get two
    // pongs, and a pause with p is then refused, so a ping's id is recorded as well. The seek with
    // a text for seconds fails on the type and not on the unknown cue: the number is read before
    // the cue is looked up. 1e999 fails earlier still, in the parser.
    const std::vector<ReplyRow> rows = {
        {{{"text", "[1,2]"}}, {R"({"message":"message must be a JSON object","type":"error"})"}},
        {{{"text", "{bad json"}},
         {R"({"message":"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{b'; expected string literal","type":"error"})"}},
        {{{"text", R"({"type":5})"}}, {}},
        {{{"binary", R"({"type":"ping"})"}}, {}},
        {{{"text", R"({"type":"ping"})"}}, {R"({"type":"pong"})"}},
        {{{"text", R"({"type":"ping","command_id":"p"})"}}, {R"({"type":"pong"})"}},
        {{{"text", R"({"type":"ping","command_id":"p"})"}}, {R"({"type":"pong"})"}},
        {{{"text", R"({"type":"pause","command_id":"p"})"}},
         {R"({"command_id":"p","error":"command_id was used for another command","ok":false,"type":"command_ack"})"}},
        {{{"text", R"({"type":"ping","command_id":7})"}}, {R"({"type":"pong"})"}},
        {{{"text", R"({"type":"ping","command_id":")" + id128 + "\"}"}}, {R"({"type":"pong"})"}},
        {{{"text", R"({"type":"ping","command_id":")" + id128 + "i\"}"}},
         {R"({"message":"command_id exceeds 128 characters","type":"error"})"}},
        {{{"text", R"({"type":"Play"})"}}, {R"({"message":"unknown type","type":"error"})"}},
        {{{"text", R"({"type":"Play","command_id":"u1"})"}},
         {R"({"command_id":"u1","error":"unknown type","ok":false,"type":"command_ack"})"}},
        {{{"text", R"({"type":"pause"})"}}, {R"({"message":"pause: no valid cue target","type":"error"})"}},
        {{{"text", R"({"type":"resume","cue_id":"nope","command_id":"r1"})"}},
         {R"({"command_id":"r1","error":"resume: cue not loaded into engine","ok":false,"type":"command_ack"})"}},
        {{{"text", R"({"type":"seek"})"}}, {R"({"message":"seek: no valid cue target","type":"error"})"}},
        {{{"text", R"({"type":"seek","cue_id":"nope","seconds":"x"})"}},
         {R"({"message":"[json.exception.type_error.302] type must be number, but is string","type":"error"})"}},
        {{{"text", R"({"type":"seek","cue_id":"nope","seconds":1e999})"}},
         {R"({"message":"[json.exception.out_of_range.406] number overflow parsing '1e999'","type":"error"})"}},
        {{{"text", R"({"type":"seek","cue_id":"nope","seconds":-3,"command_id":"s1"})"}},
         {R"({"command_id":"s1","error":"seek: cue not loaded into engine","ok":false,"type":"command_ack"})"}},
    };
    expect_replies_from_both_clients(rows, false);
}

using test::ws_ack;
using test::ws_error;
using test::ws_nack;
using test::ws_patch;

TEST(WsProgram, BothClientsGetEveryReplyOfTheShowCommandsByteForByte) {
    auto text = [](const std::string& message) { return json{{"text", message}}; };
    const std::string type_error = "[json.exception.type_error.302] type must be ";
    // The rows form one session, so a row added in the middle can change the answers after it.
    // Where a command yields both a patch and an ack, the patch comes first. Arming L and then GO
    // clears the arm, and L can be cued to continue while B cannot. select_step drops the
    // fraction: from A, 2.7 becomes 2 and lands on L, past B; rounded to 3 it would go further.
    // set_show_mode without enabled answers true, then with a text false.
    const std::vector<ReplyRow> rows = {
        // The show opens armed on its first item; clearing the arm leaves GO nothing.
        {text(R"({"type":"set_next_item","item_uuid":"","command_id":"n9"})"),
         {ws_patch("next_item_set", "itemUuid", ""), ws_ack("n9")}},
        {text(R"({"type":"go","command_id":"g0"})"), {ws_nack("g0", "nothing armed to GO to")}},
        {text(R"({"type":"play","item_uuid":"A","start_seconds":"12"})"), {ws_error("play: start_seconds must be a number")}},
        {text(R"({"type":"play","item_uuid":"A","start_seconds":-1})"), {ws_error("play: invalid start_seconds")}},
        {text(R"({"type":"play","item_uuid":"G","start_seconds":1})"),
         {ws_error("play: start_seconds requires an audio item")}},
        {text(R"({"type":"play","item_uuid":"ghost","command_id":"p0"})"),
         {ws_nack("p0", "play: item not loaded into engine")}},
        {text(R"({"type":"play"})"), {ws_error("play: no valid cue target")}},
        {text(R"({"type":"play","cue_id":"nope"})"), {ws_error("play: cue not loaded into engine")}},
        {text(R"({"type":"play","item_uuid":"A","start_seconds":12.5,"command_id":"p1"})"), {ws_ack("p1")}},
        {text(R"({"type":"stop","cue_id":"nope"})"), {ws_error("stop: cue not loaded into engine")}},
        {text(R"({"type":"stop"})"), {ws_error("stop: no valid cue target")}},
        {text(R"({"type":"stop","item_uuid":"ghost"})"), {ws_error("stop: item not loaded into engine")}},
        // Stopping an item arms the one after it.
        {text(R"({"type":"stop","item_uuid":"A","command_id":"s0"})"),
         {ws_patch("next_item_set", "itemUuid", "B"), ws_ack("s0")}},
        {text(R"({"type":"stop_all","fade_ms":1e30})"), {ws_error("stop_all: fade_ms is out of range")}},
        {text(R"({"type":"stop_all","fade_ms":250.9,"command_id":"x0"})"), {ws_ack("x0")}},
        {text(R"({"type":"set_next_item","item_uuid":null})"), {ws_error("set_next_item: item_uuid must be a string")}},
        {text(R"({"type":"set_next_item","item_uuid":"ghost"})"), {ws_error("set_next_item: target does not exist")}},
        {text(R"({"type":"set_next_item","item_uuid":"L","command_id":"n0"})"),
         {ws_patch("next_item_set", "itemUuid", "L"), ws_ack("n0")}},
        {text(R"({"type":"go","command_id":"g1"})"), {ws_patch("next_item_set", "itemUuid", ""), ws_ack("g1")}},
        {text(R"({"type":"cue_to_continue"})"), {ws_error("cue_to_continue: missing item_uuid")}},
        {text(R"({"type":"cue_to_continue","item_uuid":"B"})"), {ws_error("cue_to_continue: item cannot be cued")}},
        {text(R"({"type":"cue_to_continue","item_uuid":"L","command_id":"c0"})"), {ws_ack("c0")}},
        {text(R"({"type":"preview_range","in_seconds":1,"out_seconds":2})"), {ws_error("preview_range: no preview cue")}},
        {text(R"({"type":"preview_range","out_seconds":"x"})"), {ws_error(type_error + "number, but is string")}},
        {text(R"({"type":"set_selection","item_uuid":"A","command_id":"e0"})"),
         {ws_patch("selection_changed", "itemUuid", "A"), ws_ack("e0")}},
        {text(R"({"type":"select_step","delta":0})"), {ws_error("select_step: delta must be non-zero")}},
        {text(R"({"type":"select_step","delta":1e10})"), {ws_error("select_step: delta is out of range")}},
        {text(R"({"type":"select_step","delta":2.7,"command_id":"t0"})"),
         {ws_patch("selection_changed", "itemUuid", "L"), ws_ack("t0")}},
        {text(R"({"type":"set_selection"})"), {ws_patch("selection_changed", "itemUuid", "")}},
        {text(R"({"type":"set_show_mode","command_id":"m0"})"), {ws_patch("show_mode_changed", "enabled", true), ws_ack("m0")}},
        {text(R"({"type":"set_show_mode","enabled":"yes"})"), {ws_patch("show_mode_changed", "enabled", false)}},
        {text(R"({"type":"set_locale","locale":""})"), {ws_error("set_locale: locale must be a non-empty string")}},
        {text(R"({"type":"set_locale","locale":"de-DE","command_id":"l0"})"),
         {ws_patch("locale_changed", "locale", "de-DE"), ws_ack("l0")}},
        {text(R"({"type":"set_locale","locale":"pt_BR"})"), {ws_patch("locale_changed", "locale", "pt_BR")}},
        {text(R"({"type":"set_locale","locale":"de\u0001"})"),
         {ws_error("set_locale: locale must be at most 64 bytes of printable text")}},
        {text(R"({"type":"stop_all","fade_ms":0})"), {}},
    };
    expect_replies_from_both_clients(rows, true);
}

// Command ids are each connection's own: the second client's commands run
// under the ids the first used, and so do the first's after a reconnect.
TEST(WsProgram, TwoClientsNumberingAlikeBothHaveTheirCommandsRun) {
    Program p(true);
    ASSERT_TRUE(p.up) << p.server->process().out();
    const auto run = p.run({"/usr/bin/python3", (p.home / "two_clients.py").string(), p.url()});
    ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
    const json got = json::parse(run.out);
    using Replies = std::vector<std::vector<std::string>>;
    const auto armed = [](const char* uuid) { return ws_patch("next_item_set", "itemUuid", uuid); };
    // GO clears the arm, so its patch is that of an empty uuid. The second client's third command
    // repeats id 1 with A instead of B: it gets the bare ack without a patch, so a repeat is
    // recognised although its item differs.
    EXPECT_EQ(got["a"].get<Replies>(), (Replies{{armed("L"), ws_ack("1")}, {armed(""), ws_ack("2")}}));
    // B's arm and GO ran; its own repeat of "1" is answered from its record.
    EXPECT_EQ(got["b"].get<Replies>(), (Replies{{armed("B"), ws_ack("1")}, {armed(""), ws_ack("2")}, {ws_ack("1")}}));
    // The same command on a new connection does arm A: here the patch comes before the ack.
    EXPECT_EQ(got["again"].get<Replies>(), (Replies{{armed("A"), ws_ack("1")}}));

    // B plays, as its GO said.
    const test::Headers auth{{"Authorization", "Bearer " + kToken}};
    // The script has ended and its sockets are closed, so the server is asked over HTTP what the
    // commands left behind. The project gives the cueId for the item's uuid, which the cue request
    // below needs.
    const json project = json::parse(test::http_request(p.port, "GET", "/api/project", auth).body);
    std::string b_cue;
    for (const json& item : project["items"]) {
        // An item without the field yields an empty string instead of an exception, and the
        // assertion below catches a cue that was not found.
        if (item.value("uuid", "") == "B") b_cue = item.value("cueId", "");
    }
    ASSERT_FALSE(b_cue.empty()) << project.dump();
    const json cue = json::parse(test::http_request(p.port, "GET", "/api/cues/" + b_cue, auth).body);
    // The endpoint tests see transport 1 pushed after a play and 0 after a stop. The last
    // connection's arming of A must not have stopped B.
    EXPECT_TRUE(cue["transport"] == 1 || cue["transport"] == 2) << cue.dump();
}

TEST(WsProgram, AMessageOverTheLimitClosesWith1009) {
    Program p;
    ASSERT_TRUE(p.up) << p.server->process().out();
    // The script's message is 22 + 65536 + 2 = 65560 bytes, 24 over the limit. The script reads on
    // until the close, so pushes that arrive first do no harm.
    const auto run = p.run({"/usr/bin/python3", (p.home / "too_big.py").string(), p.url()});
    ASSERT_TRUE(run.exit && run.exit->exit_code() == 0) << run.err;
    EXPECT_EQ(run.out, "1009\n");
}

TEST(WsProgram, AClientThatStopsReadingIsCutOffWithoutHoldingUpTheOthers) {
    Program p;
    ASSERT_TRUE(p.up) << p.server->process().out();
    // 15 MB of replies: far more than the kernel's buffers and the 4 MiB queue.
    const auto go = p.home / "go";
    // A flood message is 6 + 60000 = 60006 bytes, below the 65536 limit, so it is answered with a
    // parse error and not closed with 1009; 250 of them make the 15 MB. The script sends them from
    // a thread, so a blocked send does not stop the pings on its event loop. The last argument is
    // the file that thread waits for before it reads again.
    test::ChildSpec spec;
    spec.argv = {"/usr/bin/python3", (p.home / "stalled.py").string(), std::to_string(p.port), kToken, "250",
                 go.string()};
    // Started in the background and not with run_child, because the test has to watch the server's
    // log and create the go file while the script runs.
    test::ChildProcess clients(spec);
    const std::string closing = "is not reading; its send queue is full, closing it (1008)";
    // Warnings go to standard error.
    const bool closed =
        test::wait_until([&] { return p.server->process().err().find(closing) != std::string::npos; }, 60s);
    // Written whether or not the warning came. Without the file the flooding thread would go on
    // waiting and the script would not exit, so the assertion on closed has to come after the
    // wait.
    test::write_text_file(go, "");
    const auto exit = clients.wait(60s);

    ASSERT_TRUE(closed) << clients.err();
    ASSERT_TRUE(exit && exit->exit_code() == 0) << clients.err();
    const json result = json::parse(clients.out());
    // 100 pings sent alongside the flood and one more after the stalled client is gone. During the
    // hundred, a reply other than the exact pong would leave the count short.
    EXPECT_EQ(result["pongs"], 101);
    // Meters are counted during the hundred pings, so they show that pushes as well as replies
    // went on reaching the client that reads.
    EXPECT_GT(result["meters"].get<int>(), 0);
    // The close frame waits behind what the client holds up; one that reads
    // again within the grace finds 1008, a later one a cut connection.
    EXPECT_TRUE(result["a_code"] == 1008 || result["a_code"] == 1006) << result.dump();
}

}  // namespace
}  // namespace tavrosen::net
