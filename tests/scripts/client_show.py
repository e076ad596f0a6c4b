#!/usr/bin/python3
"""One short show, run as the operator's client runs it.

REST through curl, doc_patches through a WebSocket client, the sound through
parecord on the monitor of the server's PulseAudio sink. The show holds a
300 Hz bed and a 1000 Hz sting that ducks what plays when it starts. Steps:
open the show, select and arm the bed, GO (the bed sounds), step to the sting, arm it and GO
(it sounds over the ducked bed), stop all with a fade (the sound dies away, then silence).
After every step the reply, the patches pushed, the summary and the sound are
checked. The show may be opened over another one left open, as in a
rehearsal: it must start as on a fresh server, with its own arm and
selection and nothing of the other show sounding. Prints one JSON line of
what it measured; exits 1 on the first failed check.

usage: client_show.py <port> <token> <sink> <project file>
"""

import array
import asyncio
import json
import math
import subprocess
import sys
import time

import websockets

BED_HZ = 300.0
STING_HZ = 1000.0
RATE = 48000
# A tone above this amplitude has reached the monitor.
HEARD = 0.02


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Show:
    def __init__(self, port, token, sink, project):
        self.project = project
        self.base = f"http://127.0.0.1:{port}"
        self.ws_url = f"ws://127.0.0.1:{port}/ws?access_token={token}"
        self.token = token
        self.sink = sink
        self.patches = []
        self.figures = {}

    # --- REST through curl ---
    def api(self, method, path, body=None):
        argv = ["curl", "-sS", "--max-time", "20", "-X", method, "-H", f"Authorization: Bearer {self.token}",
                "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", body]
        argv.append(self.base + path)
        out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
        text, _, status = out.rpartition("\n")
        return int(status), text

    def summary(self):
        status, text = self.api("GET", "/api/state/summary")
        check(status == 200, f"summary answered {status}: {text}")
        return json.loads(text)

    # --- Sound on the sink's monitor ---
    def record(self, seconds):
        """The left channel of the monitor for that long."""
        proc = subprocess.Popen(["parecord", f"--device={self.sink}.monitor", "--raw", "--format=float32le",
                                 f"--rate={RATE}", "--channels=2", "--latency-msec=20"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wanted = int(seconds * RATE) * 8
        data = bytearray()
        deadline = time.monotonic() + 20
        while len(data) < wanted and time.monotonic() < deadline:
            chunk = proc.stdout.read1(65536)
            if not chunk:
                break
            data += chunk
        proc.kill()
        proc.wait()
        check(len(data) >= wanted, f"the monitor gave {len(data)} of {wanted} bytes")
        samples = array.array("f")
        samples.frombytes(bytes(data[:wanted]))
        return samples[0::2]

    @staticmethod
    def amplitude(samples, hz):
        """Amplitude of one tone (Goertzel over a whole number of its cycles)."""
        n = int(len(samples) * hz / RATE) * RATE // int(hz)
        coeff = 2.0 * math.cos(2.0 * math.pi * hz / RATE)
        s1 = s2 = 0.0
        for x in samples[len(samples) - n:]:
            s1, s2 = x + coeff * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        return 2.0 * math.sqrt(max(power, 0.0)) / n

    def levels(self, seconds=0.2):
        samples = self.record(seconds)
        return self.amplitude(samples, BED_HZ), self.amplitude(samples, STING_HZ)

    def settled_levels(self, heard=(True, False)):
        """Levels once two windows in a row agree within 5 % (a start or a
        duck on a slow machine reaches the monitor late), at most 5 s on.
        The tones marked heard must sound first: two silent windows before a
        late start would agree too."""
        last = self.levels()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            now = self.levels()
            sounding = all(level > HEARD for level, want in zip(now, heard) if want)
            if sounding and all(abs(a - b) <= 0.05 * max(a, b, 0.01) for a, b in zip(now, last)):
                return now
            last = now
        return last

    # --- doc_patches ---
    async def listen(self, ws):
        async for message in ws:
            if isinstance(message, str):
                frame = json.loads(message)
                if frame.get("type") == "doc_patch":
                    self.patches.append(frame)

    async def step(self, method, path, body, want_status, want_reply, want_patches):
        """A request; its reply and, once they have come, exactly the patches it pushes."""
        before = len(self.patches)
        status, text = await asyncio.to_thread(self.api, method, path, body)
        check(status == want_status, f"{method} {path} answered {status}: {text}")
        if want_reply is not None:
            check(text == want_reply, f"{method} {path} answered {text}, not {want_reply}")
        deadline = time.monotonic() + 5
        while len(self.patches) - before < len(want_patches) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        # Give a stray second push the time to show up.
        await asyncio.sleep(0.2)
        got = self.patches[before:]
        check(got == want_patches, f"{method} {path} pushed {got}, not {want_patches}")
        return text

    async def run(self):
        # The client opens the show, over whatever is open, then waits for its audio.
        before = await asyncio.to_thread(self.summary)
        self.figures["opened_over"] = before["project"]["name"] if before["project"]["hasOpenProject"] else None
        status, text = await asyncio.to_thread(self.api, "POST", "/api/project/load",
                                               json.dumps({"path": self.project}))
        check(status == 200, f"POST /api/project/load answered {status}: {text}")
        deadline = time.monotonic() + 30
        while True:
            s = await asyncio.to_thread(self.summary)
            if s["project"]["itemCount"] == 2 and not s["project"]["audioLoading"]:
                break
            check(time.monotonic() < deadline, f"the show never loaded: {s['project']}")
            await asyncio.sleep(0.1)
        check(s["playing"] == [], f"something plays before GO: {s['playing']}")
        check(s["next"] is not None and s["next"]["itemUuid"] == "bed", f"opened armed on {s['next']}")
        check(s["server"]["meterBroadcastHz"] == 30, f"server block {s['server']}")
        bed, sting = await asyncio.to_thread(self.levels)
        check(bed < 0.01 and sting < 0.01, f"sound before GO: bed {bed:.3f}, sting {sting:.3f}")

        async with websockets.connect(self.ws_url, ping_interval=None, compression=None, max_size=None) as ws:
            listener = asyncio.create_task(self.listen(ws))
            await asyncio.sleep(0.3)

            await self.step("POST", "/api/selection", '{"itemUuid":"bed"}', 200, '{"itemUuid":"bed","ok":true}',
                            [{"type": "doc_patch", "op": "selection_changed", "itemUuid": "bed"}])
            # The show opened armed on its first item: arming it again pushes nothing.
            await self.step("POST", "/api/transport/arm_selected", None, 200, '{"itemUuid":"bed","ok":true}', [])
            s = await asyncio.to_thread(self.summary)
            check(s["next"] is not None and s["next"]["itemUuid"] == "bed", f"armed: next is {s['next']}")

            # GO uses up the arm.
            await self.step("POST", "/api/transport/go", None, 200, '{"ok":true,"uuid":"bed"}',
                            [{"type": "doc_patch", "op": "next_item_set", "itemUuid": ""}])
            s = await asyncio.to_thread(self.summary)
            check([p["itemUuid"] for p in s["playing"]] == ["bed"], f"after GO: playing {s['playing']}")
            bed_alone, sting = await asyncio.to_thread(self.settled_levels)
            self.figures["bed"] = round(bed_alone, 4)
            check(0.2 < bed_alone < 0.6, f"the bed sounds at {bed_alone:.3f}")
            check(sting < 0.01, f"the sting sounds before its GO: {sting:.3f}")

            # Step to the sting, arm it and GO: it ducks the bed.
            await self.step("POST", "/api/selection", '{"delta":1}', 200, '{"itemUuid":"sting","ok":true}',
                            [{"type": "doc_patch", "op": "selection_changed", "itemUuid": "sting"}])
            await self.step("POST", "/api/transport/arm_selected", None, 200, '{"itemUuid":"sting","ok":true}',
                            [{"type": "doc_patch", "op": "next_item_set", "itemUuid": "sting"}])
            await self.step("POST", "/api/transport/go", None, 200, '{"ok":true,"uuid":"sting"}',
                            [{"type": "doc_patch", "op": "next_item_set", "itemUuid": ""}])
            s = await asyncio.to_thread(self.summary)
            check(sorted(p["itemUuid"] for p in s["playing"]) == ["bed", "sting"], f"after the duck: {s['playing']}")
            bed, sting = await asyncio.to_thread(self.settled_levels, (True, True))
            self.figures["ducked_bed"] = round(bed, 4)
            self.figures["sting"] = round(sting, 4)
            check(0.2 < sting < 0.6, f"the sting sounds at {sting:.3f}")
            check(0.15 < bed / bed_alone < 0.35, f"the bed ducked to {bed / bed_alone:.3f} of its level")

            # Stop all with a 2 s fade: fading at once, silent after the fade.
            await self.step("POST", "/api/transport/stop_all", '{"fade_ms":2000}', 200, '{"ok":true}', [])
            stopped_at = time.monotonic()
            s = await asyncio.to_thread(self.summary)
            check(all(p["transport"] != "playing" for p in s["playing"]), f"after stop all: {s['playing']}")
            await asyncio.sleep(max(0.0, stopped_at + 0.8 - time.monotonic()))
            bed, sting = await asyncio.to_thread(self.levels)
            self.figures["fading_sting"] = round(sting, 4)
            check(0.005 < sting < self.figures["sting"] * 0.8, f"the sting while fading: {sting:.3f}")
            # Silence follows the 2 s fade (on a slow machine it reaches the monitor late).
            while True:
                bed, sting = await asyncio.to_thread(self.levels)
                if bed < 0.005 and sting < 0.005:
                    break
                check(time.monotonic() < stopped_at + 6, f"sound after the fade: bed {bed:.3f}, sting {sting:.3f}")
            self.figures["silent_after_s"] = round(time.monotonic() - stopped_at, 2)
            check(self.figures["silent_after_s"] >= 1.5, f"silent {self.figures['silent_after_s']} s after stop all")
            s = await asyncio.to_thread(self.summary)
            check(s["playing"] == [], f"still playing after the fade: {s['playing']}")
            check(s["next"] is None, f"next after stop all: {s['next']}")

            listener.cancel()


def run_show(show):
    """Runs the show; prints what it measured; the exit code."""
    try:
        asyncio.run(show.run())
    except Failed as failed:
        print(json.dumps({"failed": str(failed), "figures": show.figures, "patches": show.patches}))
        return 1
    print(json.dumps({"ok": True, "figures": show.figures}))
    return 0


def main():
    return run_show(Show(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]))


if __name__ == "__main__":
    sys.exit(main())
