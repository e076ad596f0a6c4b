#!/usr/bin/env python3
"""Hostile clients of the control server, for tests/net/hostile_clients_test.cpp.

  hold PORT SECONDS PER_ADDRESS ADDRESS...
      Holds PER_ADDRESS idle connections from each loopback ADDRESS, sending
      nothing, and reopens every one the server closes, for SECONDS. Prints
      "ready" once the first round is open, "reopened" once as many were
      closed (and opened again) as the first round had, then one JSON line
      of counts.

  wsflood URL SECONDS COUNT SIZE TYPE
      Sends up to COUNT messages {"type": TYPE, "pad": SIZE bytes} within
      SECONDS, reading every reply; prints the number sent.

  wssend URL TEXT...
      Sends each text and waits a moment for its reply; prints the replies
      as a JSON list.
"""

import asyncio
import json
import resource
import selectors
import socket
import sys
import time


def hold(port, seconds, per_address, addresses):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = per_address * len(addresses) + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(want, soft)), hard))
    counts = {"connects": 0, "closed": 0, "answered_503": 0, "connect_failed": 0}
    sel = selectors.DefaultSelector()

    def open_one(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, 0))
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            counts["connect_failed"] += 1
            s.close()
            return False
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, address)
        counts["connects"] += 1
        return True

    for address in addresses:
        for _ in range(per_address):
            open_one(address)
    print("ready", flush=True)
    first_round = counts["connects"]

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 503"):
                counts["answered_503"] += 1
            if data:
                continue
            sel.unregister(s)
            s.close()
            counts["closed"] += 1
            # Reopen at once, as an attacker would.
            open_one(key.data)
            if counts["closed"] == first_round:
                print("reopened", flush=True)
    print(json.dumps(counts), flush=True)


async def wsflood(url, seconds, count, size, kind):
    import websockets

    sent = 0
    async with websockets.connect(url, ping_interval=None, compression=None, max_size=None,
                                  max_queue=None) as ws:
        async def drain():
            try:
                while True:
                    await ws.recv()
            except websockets.ConnectionClosed:
                pass

        reader = asyncio.ensure_future(drain())
        text = json.dumps({"type": kind, "pad": "x" * size})
        end = time.monotonic() + seconds
        while sent < count and time.monotonic() < end:
            await ws.send(text)
            sent += 1
        # A moment for the last replies.
        await asyncio.sleep(0.5)
        reader.cancel()
    print(sent, flush=True)


async def wssend(url, texts):
    import websockets

    replies = []
    async with websockets.connect(url, ping_interval=None, compression=None) as ws:
        for text in texts:
            await ws.send(text)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                kind = json.loads(m).get("type")
                if kind in ("meters", "cue_state", "device_state", "playback_snapshot", "doc_patch"):
                    continue
                replies.append(m)
                break
    print(json.dumps(replies), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
    elif mode == "wsflood":
        asyncio.run(wsflood(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]))
    elif mode == "wssend":
        asyncio.run(wssend(sys.argv[2], sys.argv[3:]))
    else:
        sys.exit("unknown mode " + mode)


main()
