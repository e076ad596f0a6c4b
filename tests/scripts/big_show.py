#!/usr/bin/python3
"""A large show, run as its client runs it, against a server whose open-file
limit is 1,024 (the caller starts it under prlimit).

REST through curl. Steps: open a project of 5,000 items, each its own file
(hard links of one WAV), and wait for the loads to end while the health
route keeps answering: every item loads, idle items holding no descriptor;
the first item plays, and GO on the last one plays it; a PUT of 20,000 items is
refused with the count; the project is closed; then a PUT of a cart of
100,000 slots bound to one item is sent and the server is told to stop
while it works on it: it must be gone within 2 s and the project file must
be as it was. Prints one JSON line of what it measured; exits 1 on the first
failed check.

usage: big_show.py <port> <token> <pid> <project file>
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ITEMS = 5000
REFUSED_ITEMS = 20000
MIGRATED_SLOTS = 100000
# The server's own (about 15) and the bound of 128 decoders open for a GO.
IDLE_DESCRIPTORS_AT_MOST = 160


def check(condition, what):
    """Ends the script at the first failed check, saying which."""
    if not condition:
        print(f"FAILED: {what}")
        sys.exit(1)


class Client:
    def __init__(self, port, token):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token

    def api(self, method, path, body=None, timeout=20):
        argv = ["curl", "-sS", "--max-time", str(timeout), "-X", method, "-H",
                f"Authorization: Bearer {self.token}", "-w", "\n%{http_code}"]
        body_file = None
        if body is not None:
            # A large body goes by file: an argument list has a limit.
            body_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
            body_file.write(body)
            body_file.close()
            argv += ["-H", "Content-Type: application/json", "--data-binary", "@" + body_file.name]
        argv.append(self.base + path)
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout
        finally:
            if body_file is not None:
                os.unlink(body_file.name)
        text, _, status = out.rpartition("\n")
        return int(status or 0), text


def items_document(name, count):
    return {"name": name, "items": [{"uuid": f"m{n}", "type": "memo", "displayName": f"m{n}"} for n in range(count)]}


def exited(pid):
    """Gone, or a zombie its parent has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def main():
    port, token, pid, project = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    client = Client(port, token)
    figures = {}
    with open(project, "rb") as f:
        project_digest = hashlib.sha256(f.read()).hexdigest()
    shows = json.load(open(project))["items"]
    check(len(shows) == ITEMS, "the project holds the show")

    # The show opens; while its items load, health answers.
    start = time.monotonic()
    status, text = client.api("POST", "/api/project/load", json.dumps({"path": project}), timeout=60)
    check(status == 200, f"load answered {status}: {text[:200]}")
    figures["load_s"] = round(time.monotonic() - start, 2)
    slowest_health = 0.0
    progress = {}
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        t0 = time.monotonic()
        status, _ = client.api("GET", "/api/health", timeout=5)
        slowest_health = max(slowest_health, time.monotonic() - t0)
        check(status == 200, f"health answered {status} while the show loaded")
        status, text = client.api("GET", "/api/project/progress")
        check(status == 200, f"progress answered {status}")
        progress = json.loads(text)
        if progress.get("ready") or not progress.get("loading", True):
            break
        time.sleep(0.2)
    figures["loads_s"] = round(time.monotonic() - start, 2)
    figures["slowest_health_s"] = round(slowest_health, 3)
    figures["loaded"] = progress.get("loaded")
    figures["failed"] = progress.get("failedCount")
    check(not progress.get("loading", True), f"the loads ended: {progress}")
    status, _ = client.api("GET", "/api/health", timeout=5)
    check(status == 200, "health answers after the loads")

    check(figures["failed"] == 0 and figures["loaded"] == ITEMS, f"every item loaded: {progress}")
    figures["descriptors_loaded"] = len(os.listdir(f"/proc/{pid}/fd"))
    # An idle cue holds no descriptor; the few kept open for their GO are bounded.
    check(figures["descriptors_loaded"] <= IDLE_DESCRIPTORS_AT_MOST,
          f"idle items hold no descriptor: {figures['descriptors_loaded']} open")

    # The first item plays, and so does the last, each opened again from idle.
    for uuid in (shows[0]["uuid"], shows[-1]["uuid"]):
        status, text = client.api("POST", f"/api/project/items/{uuid}/play")
        check(status == 200, f"play of {uuid} answered {status}: {text}")
        playhead = 0.0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and playhead < 0.5:
            status, text = client.api("GET", "/api/state/summary")
            check(status == 200, f"the summary answered {status}")
            rows = [row for row in json.loads(text).get("playing", []) if row.get("itemUuid") == uuid]
            playhead = rows[0]["playheadSec"] if rows else 0.0
            time.sleep(0.05)
        check(playhead >= 0.5, f"{uuid} plays on past its head: playhead {playhead}")

    # Beyond the limit: refused with what was too many.
    status, text = client.api("PUT", "/api/project/document", json.dumps(items_document("Huge", REFUSED_ITEMS)),
                              timeout=60)
    check(status == 413, f"a PUT of {REFUSED_ITEMS} items answered {status}")
    check(json.loads(text) == {"error": f"too many items: {REFUSED_ITEMS} (the server takes at most 16384)"}, text)
    status, text = client.api("POST", "/api/project/close")
    check(status == 200, f"close answered {status}")

    # A huge old cart, and a stop while it is worked on.
    wall = {"name": "Wall", "items": [{"uuid": "a1", "type": "audio"}],
            "cartItems": [{"slot": slot, "itemUuid": "a1"} for slot in range(MIGRATED_SLOTS)]}
    body = json.dumps(wall)
    sender = threading.Thread(target=lambda: client.api("PUT", "/api/project/document", body, timeout=60))
    sender.start()
    time.sleep(0.5)
    asked = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    while not exited(pid) and time.monotonic() - asked < 10:
        time.sleep(0.02)
    figures["exit_after_sigterm_s"] = round(time.monotonic() - asked, 2)
    sender.join()
    check(exited(pid), "the server ended after SIGTERM")
    check(figures["exit_after_sigterm_s"] <= 2.0, f"the server ended {figures['exit_after_sigterm_s']} s after SIGTERM")
    with open(project, "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == project_digest, "the project file is as it was")
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
