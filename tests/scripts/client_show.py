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
import threading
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


class Recorder:
    """parecord on the monitor of a sink, read without a break from its
    start (a pipe left unread would hold parecord up and lose sound). Once
    started() has returned the sound is being taken, so what a client does
    after it is heard from its start, however late parecord came up; times
    are counted in the recording's own frames."""

    def __init__(self, sink):
        self.proc = subprocess.Popen(["parecord", f"--device={sink}.monitor", "--raw", "--format=float32le",
                                      f"--rate={RATE}", "--channels=2", "--latency-msec=20"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.data = bytearray()
        self.ended = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            with self.lock:
                self.data += chunk
        self.ended = True

    def frames(self):
        """Stereo frames taken so far."""
        with self.lock:
            return len(self.data) // 8

    def wait_frames(self, frames, seconds=20.0):
        deadline = time.monotonic() + seconds
        while self.frames() < frames:
            check(not self.ended and time.monotonic() < deadline,
                  f"the monitor gave {self.frames()} of {frames} frames")
            time.sleep(0.005)

    def started(self):
        self.wait_frames(1)
        return self

    def left(self, first=0):
        """The left channel from frame first on."""
        samples = array.array("f")
        with self.lock:
            samples.frombytes(bytes(self.data[first * 8:len(self.data) // 8 * 8]))
        return samples[0::2]

    def take(self, seconds):
        """Waits until the recording holds that much more than now, stops it
        and returns its left channel from its start."""
        try:
            self.wait_frames(self.frames() + int(seconds * RATE), 20.0 + seconds)
        finally:
            self.stop()
        return self.left()

    def take_until(self, done, from_frame, most_seconds):
        """Takes sound until done(the left channel from from_frame on) holds,
        looking every 100 ms, or until most_seconds from that frame on; stops
        and returns the left channel from from_frame on."""
        end = from_frame + int(most_seconds * RATE)
        try:
            while self.frames() < end:
                self.wait_frames(min(end, self.frames() + RATE // 10), 20.0)
                if done(self.left(from_frame)):
                    break
        finally:
            self.stop()
        return self.left(from_frame)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join()


class Show:
    def __init__(self, port, token, sink, project):
        self.project = project
        self.base = f"http://127.0.0.1:{port}"
        self.ws_url = f"ws://127.0.0.1:{port}/ws?access_token={token}"
        self.token = token
        self.sink = sink
        self.patches = []
        self.acks = {}
        self.joined = None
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
    def start_recording(self):
        """A recorder of the sink's monitor that is taking sound already."""
        return Recorder(self.sink).started()

    def record(self, seconds):
        """The left channel of the monitor for that long, from now on."""
        recorder = Recorder(self.sink).started()
        return recorder.take(seconds)[:int(seconds * RATE)]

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

    def settled(self, measure, sounding, seconds=5.0, window=0.2):
        """measure(samples) of the back-to-back windows of one recording,
        once two in a row agree within 5 % and sounding(levels) holds (a
        start or a duck on a slow machine reaches the monitor late), at most
        that much sound on; else the last levels."""
        recorder = self.start_recording()
        n = int(window * RATE)
        at = recorder.frames()
        last = None
        try:
            while True:
                recorder.wait_frames(at + n)
                now = measure(recorder.left(at)[:n])
                at += n
                if last is not None and sounding(now) and all(
                        abs(a - b) <= 0.05 * max(a, b, 0.01) for a, b in zip(now, last)):
                    return now
                if at >= int(seconds * RATE):
                    return now
                last = now
        finally:
            recorder.stop()

    def settled_levels(self, heard=(True, False)):
        """Levels of the bed and the sting once settled. The tones marked
        heard must sound first: two silent windows before a late start would
        agree too."""
        return self.settled(lambda w: (self.amplitude(w, BED_HZ), self.amplitude(w, STING_HZ)),
                            lambda now: all(level > HEARD for level, want in zip(now, heard) if want))

    # --- doc_patches and command acknowledgements ---
    async def listen(self, ws):
        async for message in ws:
            if isinstance(message, str):
                frame = json.loads(message)
                if frame.get("type") == "doc_patch":
                    self.patches.append(frame)
                elif frame.get("type") == "command_ack":
                    self.acks[frame.get("command_id")] = frame
                elif frame.get("type") == "playback_snapshot":
                    # The first thing a new client is sent: from here on it
                    # is sent every push.
                    self.joined.set()

    async def join(self, ws):
        """Starts the listener; returns it once the server counts the client in."""
        self.joined = asyncio.Event()
        listener = asyncio.create_task(self.listen(ws))
        await asyncio.wait_for(self.joined.wait(), 30)
        return listener

    async def step(self, method, path, body, want_status, want_reply, want_patches, on_reply=None):
        """A request; its reply and, once they have come, exactly the patches
        it pushes. on_reply() runs as soon as the reply is in."""
        before = len(self.patches)
        status, text = await asyncio.to_thread(self.api, method, path, body)
        if on_reply is not None:
            on_reply()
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
            listener = await self.join(ws)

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
            # Heard from before the request on, and timed in the recording's
            # frames from its reply on.
            recorder = await asyncio.to_thread(self.start_recording)
            stopped = {}
            await self.step("POST", "/api/transport/stop_all", '{"fade_ms":2000}', 200, '{"ok":true}', [],
                            on_reply=lambda: stopped.setdefault("at", recorder.frames()))
            s = await asyncio.to_thread(self.summary)
            check(all(p["transport"] != "playing" for p in s["playing"]), f"after stop all: {s['playing']}")
            window = RATE // 5

            def silent(w):
                return self.amplitude(w, BED_HZ) < 0.005 and self.amplitude(w, STING_HZ) < 0.005

            def sound_end(samples):
                """The window the sound stops in for good, once three
                silent ones follow it; else None."""
                windows = [samples[i:i + window] for i in range(0, len(samples) - window + 1, window)]
                sounding = [i for i, w in enumerate(windows) if not silent(w)]
                end = sounding[-1] + 1 if sounding else 0
                return end if len(windows) - end >= 3 else None

            # 2.5 s at least, then until the sound has stopped (on a slow
            # machine the fade reaches the monitor late), at most 6 s.
            after = await asyncio.to_thread(
                recorder.take_until, lambda got: len(got) >= int(2.5 * RATE) and sound_end(got) is not None,
                stopped["at"], 6.0)
            fading = after[int(0.8 * RATE):int(0.8 * RATE) + window]
            sting = self.amplitude(fading, STING_HZ)
            self.figures["fading_sting"] = round(sting, 4)
            check(0.005 < sting < self.figures["sting"] * 0.8, f"the sting while fading: {sting:.3f}")
            ended = sound_end(after)
            tail = after[-window:]
            check(ended is not None, f"sound after the fade: bed {self.amplitude(tail, BED_HZ):.3f}, "
                                     f"sting {self.amplitude(tail, STING_HZ):.3f}")
            self.figures["silent_after_s"] = round(ended * window / RATE, 2)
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
