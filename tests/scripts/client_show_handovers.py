#!/usr/bin/python3
"""A show run by the operator's client through its hand-overs.

REST through curl, doc_patches and commands through a WebSocket client, the
sound through parecord on the monitor of the server's PulseAudio sink, as
client_show.py does. Two shows in one folder; the first holds a 300 Hz item
that goes on to an 800 Hz one; the second holds a 300 Hz bed, a 1000 Hz
voice-over that ducks what plays and hands over by its early advance to a
600 Hz item that fades everything out, a 1400 Hz item that ducks everything
and stops all by a timed custom action, an 800 Hz check tone, A, B, C (500,
700, 900 Hz) that follow each other, and a 1 s loop (1200 Hz, with a 2 s
fade-out of its own) that continues to a 1600 Hz item. Steps:

1. Open show one (its first item is armed) and start that item by hand: its
   start uses up the arm, and GO goes on to the second. Then open show two
   over it without closing: the arm moves to show two's first item,
   announced, and GO plays it.
2. The voice-over ducks the bed and hands over: the bed, fading out under
   the item that follows, never rises above its ducked level.
3. The ducker stops all by its custom action: nothing plays on, nothing of
   the show follows, and the check tone started after it plays at full
   level.
4. A plays, GO starts B (A fades out under it); a second GO during that fade
   starts C, the follower of the item on air, and the summary says so first.
5. Show two opened again over itself, mid-show and with the check tone
   armed by the operator: the copy starts afresh, armed on its own first
   item, and GO plays that.
6. The loop cued to continue plays out its pass and stops there, without
   its fade-out, and the item it continues to starts at that end.

Show one may be opened over another show left open, as in a rehearsal.
Prints one JSON line of what it measured; exits 1 on the first failed check.

usage: client_show_handovers.py <port> <token> <sink> <show one> <show two>
"""

import asyncio
import json
import sys
import time

import websockets

from client_show import HEARD, RATE, Show, check, run_show

BED_HZ = 300.0
VO_HZ = 1000.0
AFTER_HZ = 600.0
CHECK_HZ = 800.0
LOOP_HZ = 1200.0
TARGET_HZ = 1600.0
A_HZ = 500.0
B_HZ = 700.0
C_HZ = 900.0
WINDOW = 0.02


def envelope(samples, hz):
    """Amplitude of one tone in consecutive windows of WINDOW seconds."""
    n = int(WINDOW * RATE)
    return [Show.amplitude(samples[i:i + n], hz) for i in range(0, len(samples) - n + 1, n)]


class Handovers(Show):
    def __init__(self, port, token, sink, one, two):
        super().__init__(port, token, sink, one)
        self.two = two
        self.commands = 0

    def settled_level(self, hz):
        """A sounding tone's level once settled (two silent windows before a
        late start would agree too)."""
        return self.settled(lambda w: (self.amplitude(w, hz),), lambda now: now[0] > HEARD)[0]

    async def load(self, path, items):
        status, text = await asyncio.to_thread(self.api, "POST", "/api/project/load", json.dumps({"path": path}))
        check(status == 200, f"POST /api/project/load {path} answered {status}: {text}")
        deadline = time.monotonic() + 30
        while True:
            s = await asyncio.to_thread(self.summary)
            if s["project"]["itemCount"] == items and not s["project"]["audioLoading"]:
                return s
            check(time.monotonic() < deadline, f"{path} never loaded: {s['project']}")
            await asyncio.sleep(0.1)

    async def call(self, method, path, body=None, want_status=200):
        status, text = await asyncio.to_thread(self.api, method, path, body)
        check(status == want_status, f"{method} {path} answered {status}: {text}")
        return json.loads(text) if text else None

    async def command(self, ws, message):
        """Sends a command; returns once the server says it is done."""
        self.commands += 1
        command_id = f"handovers-{self.commands}"
        await ws.send(json.dumps(dict(message, command_id=command_id)))
        deadline = time.monotonic() + 30
        while command_id not in self.acks:
            check(time.monotonic() < deadline, f"no acknowledgement of {message}")
            await asyncio.sleep(0.01)
        ack = self.acks[command_id]
        check(ack.get("ok") is True, f"{message} answered {ack}")

    async def run(self):
        async with websockets.connect(self.ws_url, ping_interval=None, compression=None, max_size=None) as ws:
            listener = await self.join(ws)

            # 1. The armed first item started by hand, then a show opened over another one.
            s = await self.load(self.project, 2)
            check(s["next"] is not None and s["next"]["itemUuid"] == "one1", f"show one opened armed on {s['next']}")
            await self.call("POST", "/api/project/items/one1/play")
            s = await asyncio.to_thread(self.summary)
            check(s["next"] is not None and s["next"]["itemUuid"] == "one2" and s["next"]["source"] != "override",
                  f"next once the armed item was started by hand: {s['next']}")
            reply = await self.call("POST", "/api/transport/go")
            check(reply == {"ok": True, "uuid": "one2"}, f"GO after the hand start answered {reply}")
            one2 = await asyncio.to_thread(self.settled_level, CHECK_HZ)
            self.figures["second_item_after_go"] = round(one2, 4)
            check(one2 > 0.2, f"the second item sounds at {one2:.3f} after GO")
            before = len(self.patches)
            s = await self.load(self.two, 10)

            def load_pushes():
                return [(p["op"], p.get("itemUuid")) for p in self.patches[before:]
                        if p.get("op") in ("project_changed", "next_item_set")]

            deadline = time.monotonic() + 10
            while ("next_item_set", "bed") not in load_pushes() and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            # Give a stray push the time to show up.
            await asyncio.sleep(0.3)
            # The old show's arm goes with it: a client starts afresh on
            # project_changed, and the new show's own arm follows.
            pushed = load_pushes()
            check(pushed == [("project_changed", None), ("next_item_set", "bed")],
                  f"pushed over the load: {pushed}")
            check(s["next"] is not None and s["next"]["itemUuid"] == "bed" and s["next"]["source"] == "override",
                  f"show two opened with next {s['next']}")
            reply = await self.call("POST", "/api/transport/go")
            check(reply == {"ok": True, "uuid": "bed"}, f"GO answered {reply}")
            bed_alone = await asyncio.to_thread(self.settled_level, BED_HZ)
            self.figures["bed"] = round(bed_alone, 4)
            check(0.2 < bed_alone < 0.6, f"the bed sounds at {bed_alone:.3f}")

            # 2. A voice-over ducking the bed through its hand-over, heard
            # from before its start.
            recorder = await asyncio.to_thread(self.start_recording)
            await self.call("POST", "/api/project/items/vo/play")
            samples = await asyncio.to_thread(recorder.take, 4.5)
            bed = envelope(samples, BED_HZ)
            after = envelope(samples, AFTER_HZ)
            onset = next((i for i, a in enumerate(after) if a > 0.5 * bed_alone), None)
            check(onset is not None and onset >= 12, f"the item after the voice-over started at window {onset}")
            ducked = sorted(bed[onset - 10:onset - 2])[4]
            peak = max(bed[onset + 1:onset + 100])
            self.figures["ducked_bed"] = round(ducked, 4)
            self.figures["bed_peak_after_handover"] = round(peak, 4)
            check(0.15 < ducked / bed_alone < 0.35, f"the bed ducked to {ducked / bed_alone:.3f} of its level")
            check(peak <= 1.25 * ducked, f"the bed swelled to {peak:.3f} from {ducked:.3f} while it faded out")
            await asyncio.sleep(1.5)
            await self.call("POST", "/api/transport/stop_all", '{"fade_ms":0}')

            # 3. A stop-all action under a ducker.
            await self.call("POST", "/api/project/items/stopper/play")
            # The action fires 1 s into the 20 s stopper and its fade takes
            # 0.5 s; a busy machine may start the stopper late.
            deadline = time.monotonic() + 8
            while True:
                await asyncio.sleep(0.25)
                s = await asyncio.to_thread(self.summary)
                if s["playing"] == [] or time.monotonic() > deadline:
                    break
            check(s["playing"] == [], f"still playing after the stop-all action: {s['playing']}")
            # Past the stopper's duck fade-out: a claim the action left behind
            # would duck the next item for good, one released late only for
            # that long.
            await asyncio.sleep(1.5)
            await self.call("POST", "/api/project/items/check/play")
            check_level = await asyncio.to_thread(self.settled_level, CHECK_HZ)
            self.figures["check_after_stop_all_action"] = round(check_level, 4)
            check(check_level > 0.85 * bed_alone, f"the next item plays at {check_level / bed_alone:.3f} of full")
            s = await asyncio.to_thread(self.summary)
            check([p["itemUuid"] for p in s["playing"]] == ["check"], f"playing after the check: {s['playing']}")
            await self.call("POST", "/api/transport/stop_all", '{"fade_ms":0}')

            # 4. A second GO during a fade-out.
            await self.command(ws, {"type": "set_next_item", "item_uuid": ""})
            await self.call("POST", "/api/project/items/A/play")
            await asyncio.sleep(0.5)
            reply = await self.call("POST", "/api/transport/go")
            check(reply == {"ok": True, "uuid": "B"}, f"the first GO answered {reply}")
            await asyncio.sleep(0.5)
            s = await asyncio.to_thread(self.summary)
            check(s["next"] is not None and s["next"]["itemUuid"] == "C", f"next during A's fade: {s['next']}")
            reply = await self.call("POST", "/api/transport/go")
            check(reply == {"ok": True, "uuid": "C"}, f"the second GO answered {reply}")
            s = await asyncio.to_thread(self.summary)
            states = {p["itemUuid"]: p["transport"] for p in s["playing"]}
            check(states.get("B", "stopped") != "playing", f"B still plays after the second GO: {states}")
            # C is measured alone: while A and B fade out beside it, the
            # master's limiter holds the sum, and C with it.
            deadline = time.monotonic() + 10
            while [p["itemUuid"] for p in s["playing"]] != ["C"] and time.monotonic() < deadline:
                await asyncio.sleep(0.2)
                s = await asyncio.to_thread(self.summary)
            c_level = await asyncio.to_thread(self.settled_level, C_HZ)
            self.figures["c_after_second_go"] = round(c_level, 4)
            check(c_level > 0.85 * bed_alone, f"C sounds at {c_level / bed_alone:.3f} of full")
            s = await asyncio.to_thread(self.summary)
            states = {p["itemUuid"]: p["transport"] for p in s["playing"]}
            check(states.get("C") == "playing", f"after the second GO: {states}")

            # 5. The same show opened again over itself, mid-show.
            await self.command(ws, {"type": "set_next_item", "item_uuid": "check"})
            s = await asyncio.to_thread(self.summary)
            check(s["next"] is not None and s["next"]["itemUuid"] == "check", f"armed before the reload: {s['next']}")
            s = await self.load(self.two, 10)
            check(s["playing"] == [], f"playing after the reload: {s['playing']}")
            check(s["next"] is not None and s["next"]["itemUuid"] == "bed", f"the copy opened with next {s['next']}")
            reply = await self.call("POST", "/api/transport/go")
            check(reply == {"ok": True, "uuid": "bed"}, f"GO after the reload answered {reply}")
            bed = await asyncio.to_thread(self.settled_level, BED_HZ)
            check(bed > 0.85 * bed_alone, f"the bed sounds at {bed / bed_alone:.3f} of full after the reload")
            await self.call("POST", "/api/transport/stop_all", '{"fade_ms":0}')
            await asyncio.sleep(0.3)

            # 6. A loop with a fade-out of its own, cued to continue, heard
            # from before its start.
            recorder = await asyncio.to_thread(self.start_recording)
            await self.call("POST", "/api/project/items/loop/play")
            await asyncio.sleep(0.3)
            await self.command(ws, {"type": "cue_to_continue", "item_uuid": "loop"})
            samples = await asyncio.to_thread(recorder.take, 3.5)
            loop = envelope(samples, LOOP_HZ)
            target = envelope(samples, TARGET_HZ)
            loud = [i for i, a in enumerate(loop) if a > 0.5 * bed_alone]
            check(loud, "the loop never sounded")
            loop_end = loud[-1] + 1
            onset = next((i for i, a in enumerate(target) if a > 0.5 * bed_alone), None)
            check(onset is not None, "the loop's target never started")
            after_end = max(loop[loop_end + 2:loop_end + 50], default=0.0)
            self.figures["loop_after_its_end"] = round(after_end, 4)
            self.figures["target_after_loop_end_s"] = round((onset - loop_end) * WINDOW, 3)
            check(after_end < 0.05 * bed_alone, f"the loop went on at {after_end:.3f} past its end")
            check(-2 <= onset - loop_end <= 10, f"the target started {(onset - loop_end) * WINDOW:.2f} s after the loop's end")
            await self.call("POST", "/api/transport/stop_all", '{"fade_ms":0}')

            listener.cancel()


def main():
    return run_show(Handovers(*sys.argv[1:6]))


if __name__ == "__main__":
    sys.exit(main())
