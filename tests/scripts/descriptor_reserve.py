#!/usr/bin/python3
"""A show that wants more media files than the server may open, run by 250
clients at once against a server whose open-file limit is 1,024 (the caller
starts it under prlimit).

REST through curl, the clients through python3-websockets. Steps: 250
WebSocket clients connect and stay; a project of one play-all group of 1,000
items, each its own file (hard links of one WAV), is opened and played, so
that the media files take every descriptor they may; then a save, a new
WebSocket client (with its snapshot), a new HTTP request and the log line of
the save must all still work, and the server must hold fewer descriptors
than its limit, none refused for want of one. Prints one JSON line of what it
measured; exits 1 on the first failed check.

usage: descriptor_reserve.py <port> <token> <pid> <project file> <log file>
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import websockets

CLIENTS = 250
LIMIT = 1024
MARGIN = 64


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def api(port, token, method, path, body=None, timeout=30):
    argv = ["curl", "-sS", "--max-time", str(timeout), "-X", method, "-H", f"Authorization: Bearer {token}",
            "-w", "\n%{http_code}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    argv.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    text, _, status = out.rpartition("\n")
    return int(status or 0), text


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def log_text(log):
    with open(log, errors="replace") as f:
        return f.read()


async def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        await asyncio.sleep(0.1)
    raise Failed(what)


async def show(port, token, pid, project, log):
    figures = {}
    headers = {"Authorization": f"Bearer {token}"}
    url = f"ws://127.0.0.1:{port}/ws"
    # The clients stay connected and read nothing more: what the server
    # sends them waits in its bounded queues.
    start = time.monotonic()
    clients = []
    for _ in range(CLIENTS):
        clients.append(await websockets.connect(url, extra_headers=headers, max_queue=1, open_timeout=20,
                                                close_timeout=2))
    figures["descriptors_with_clients"] = descriptors(pid)
    figures["connect_s"] = round(time.monotonic() - start, 2)
    start = time.monotonic()

    status, text = await asyncio.to_thread(api, port, token, "POST", "/api/project/load", {"path": project}, 120)
    check(status == 200, f"load answered {status}: {text[:200]}")

    def loaded():
        status, text = api(port, token, "GET", "/api/project/progress")
        return status == 200 and not json.loads(text).get("loading", True)

    await until(loaded, 180, "the show's loads end")
    figures["load_s"] = round(time.monotonic() - start, 2)
    start = time.monotonic()
    # The group at index 0 starts every one of its items.
    status, text = await asyncio.to_thread(api, port, token, "POST", "/api/project/items/by-index/0", None, 120)
    check(status == 200, f"the group's trigger answered {status}: {text[:200]}")
    # Every descriptor the media files may take is taken: the items past it
    # fail to open (or, were the bound too high, the descriptors run out).
    def bound_reached():
        return "media files this server keeps open at the most" in log_text(log) or descriptors(pid) >= LIMIT - 2
    await until(bound_reached, 120, "the media files reach their bound")
    figures["descriptors_playing"] = descriptors(pid)
    figures["play_s"] = round(time.monotonic() - start, 2)
    # What the clients do not hold stays free, the margin for the server's own files at least.
    check(figures["descriptors_playing"] <= LIMIT - MARGIN, f"{figures['descriptors_playing']} descriptors open")

    # A save finds a descriptor for its temporary file.
    start = time.monotonic()
    status, text = await asyncio.to_thread(api, port, token, "POST", "/api/project/save", {})
    figures["save_status"] = status
    check(status == 200, f"save answered {status}: {text[:200]}")
    figures["save_s"] = round(time.monotonic() - start, 3)
    # A new client connects and gets its snapshot; an HTTP request is answered.
    newcomer = await websockets.connect(url, extra_headers=headers, open_timeout=20)
    snapshot = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and snapshot is None:
        message = json.loads(await asyncio.wait_for(newcomer.recv(), 20))
        if message.get("type") == "playback_snapshot":
            snapshot = message
    check(snapshot is not None, "the new client gets its snapshot")
    status, _ = await asyncio.to_thread(api, port, token, "GET", "/api/health")
    check(status == 200, f"health answered {status}")
    # The log goes on: the save's own line is there.
    await until(lambda: "POST /api/project/save OK" in log_text(log), 10, "the save's log line")
    figures["descriptors_at_end"] = descriptors(pid)
    text = log_text(log)
    check("Too many open files" not in text, "no descriptor was refused")
    check("accept failed" not in text, "every client was accepted")

    status, _ = await asyncio.to_thread(api, port, token, "POST", "/api/transport/stop_all", {})
    figures["stop_all_status"] = status
    start = time.monotonic()
    await asyncio.gather(newcomer.close(), *(client.close() for client in clients))
    figures["close_s"] = round(time.monotonic() - start, 2)
    return figures


def main():
    port, token, pid, project, log = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    try:
        figures = asyncio.run(show(port, token, pid, project, log))
    except Failed as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
