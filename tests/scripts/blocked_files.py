#!/usr/bin/python3
"""One cue's file blocked, against the real server: one row of the table per
run.

A FIFO in place of a file stands in for a file whose open never returns; a
folder passed through stall_fs.py (FUSE) whose opens and reads are held
stands in for a network share that stalls. With one cue's file blocked,
every other cue plays on without an underrun, the requests of the show are
answered, and SIGTERM still ends the server.

usage: blocked_files.py <port> <token> <work folder> <server pid> <row>
       blocked_files.py --list
Prints what it found (figures as JSON on the last line); exits 0 when the
row holds, 1 when it does not, 77 when the machine cannot mount FUSE.
"""

import json
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import wave


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


# How long an answer may take while another cue's file is blocked: far more
# than any of them takes, far less than for ever (what a blocked thread
# costs).
ANSWER_S = 20


class Server:
    def __init__(self, port, token, work, pid):
        self.base = f"http://127.0.0.1:{port}"
        self.token = token
        self.work = work
        self.pid = pid
        self.figures = {}

    def api(self, method, path, body=None, timeout=ANSWER_S):
        """(status, reply text); status 0 when no answer came in time."""
        argv = ["curl", "-sS", "--max-time", str(timeout), "-X", method, "-H",
                f"Authorization: Bearer {self.token}", "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        argv.append(self.base + path)
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        text, _, status = out.rpartition("\n")
        return int(status or 0), text

    def answered(self, what, method, path, body=None, status=None):
        got = self.api(method, path, body)
        check(got[0] != 0, f"{what}: no answer in {ANSWER_S} s")
        if status is not None:
            check(got[0] == status, f"{what}: {got[0]} {got[1][:300]}")
        return got

    def load(self, project):
        self.answered("load", "POST", "/api/project/load", {"path": project}, 200)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            progress = json.loads(self.answered("progress", "GET", "/api/project/progress", status=200)[1])
            if not progress.get("loading", True):
                return progress
            time.sleep(0.05)
        raise Failed("the show did not finish loading")

    def cue_of(self, path):
        cues = json.loads(self.answered("cues", "GET", "/api/cues", status=200)[1])
        listed = cues if isinstance(cues, list) else cues.get("cues", [])
        for cue in listed:
            if os.path.realpath(cue.get("file_path", "")) == os.path.realpath(path):
                return cue
        raise Failed(f"no cue of {path}: {cues}")

    def descriptors(self):
        return os.listdir(f"/proc/{self.pid}/fd")

    def holds(self, path):
        """Whether the server has a descriptor of the file open."""
        real = os.path.realpath(path)
        for fd in self.descriptors():
            try:
                if os.readlink(f"/proc/{self.pid}/fd/{fd}") == real:
                    return True
            except OSError:
                pass
        return False

    def exited(self):
        """Gone, or a zombie its parent has not reaped yet."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True


# ------------------------------------------------------------------ media

def write_wav(path, seconds, channels=2, rate=48000, hz=440.0):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        one = [int(8000 * math.sin(2 * math.pi * hz * n / rate)) for n in range(rate)]
        block = b"".join(struct.pack("<" + "h" * channels, *([s] * channels)) for s in one)
        whole, part = divmod(frames, rate)
        w.writeframes(block * whole + block[:part * 2 * channels])


def write_cd_bin(path, seconds):
    rate = 44100
    one = b"".join(struct.pack("<hh", s, s) for s in
                   (int(8000 * math.sin(2 * math.pi * 330 * n / rate)) for n in range(rate)))
    with open(path, "wb") as f:
        f.write(one * int(seconds))


def midi_chords(seconds):
    ev = bytearray([0x00, 0xC0, 0x00])
    for i in range(seconds):
        key = 60 + i % 5
        ev += bytes([0x00, 0x90, key, 80, 0x00, 0x90, key + 4, 80])
        ev += bytes([0x87, 0x40, 0x80, key, 0, 0x00, 0x80, key + 4, 0])
    ev += bytes([0x00, 0xFF, 0x2F, 0x00])
    return b"MThd" + bytes([0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0]) + b"MTrk" + struct.pack(">I", len(ev)) + bytes(ev)


def fifo_in_place(path):
    os.remove(path)
    os.mkfifo(path)


def audio_item(uuid, path, **extra):
    item = {"uuid": uuid, "type": "audio", "displayName": uuid, "mediaPath": path}
    item.update(extra)
    return item


def write_show(s, name, items, media):
    """A project folder: media is {relative path: writer(path)}; returns the project file."""
    folder = os.path.join(s.work, name)
    os.makedirs(os.path.join(folder, "media"), exist_ok=True)
    for relative, writer in media.items():
        writer(os.path.join(folder, relative))
    for item in items:
        item["mediaPath"] = os.path.join(folder, item["mediaPath"])
        # A start stops nothing else: the bed plays on through the victim's.
        item.setdefault("duckingBehavior", {"mode": "none"})
    project = os.path.join(folder, name + ".vexor")
    with open(project, "w") as f:
        json.dump({"name": name, "items": items, "settings": {"autoCueNextWithoutEndBehavior": False}}, f)
    return folder, project


# ------------------------------------------------------------------ checks

class Request(threading.Thread):
    """A request on a thread of its own: one that may wait on its file."""

    def __init__(self, s, method, path, body=None, timeout=ANSWER_S * 3):
        super().__init__(daemon=True)
        self.s, self.method, self.path, self.body, self.timeout = s, method, path, body, timeout
        self.reply = None
        self.start()

    def run(self):
        self.reply = self.s.api(self.method, self.path, self.body, timeout=self.timeout)


def bed_plays_on(s, bed_path, seconds=0.5):
    """The bed's playhead moves on by `seconds` without an underrun."""
    first = s.cue_of(bed_path)
    deadline = time.monotonic() + ANSWER_S
    cue = first
    while time.monotonic() < deadline:
        cue = s.cue_of(bed_path)
        if cue["playhead_seconds"] >= first["playhead_seconds"] + seconds:
            break
        time.sleep(0.02)
    check(cue["playhead_seconds"] >= first["playhead_seconds"] + seconds,
          f"the bed stands still: {first['playhead_seconds']} -> {cue['playhead_seconds']}")
    check(cue["read_ahead_underruns"] == 0, f"the bed ran dry {cue['read_ahead_underruns']} times")


def show_carries_on(s, bed_uuid, bed_path, seconds=0.5):
    """While another cue's file is blocked: the bed plays on, and a GO, an
    edit and the summary are answered."""
    s.answered("summary", "GET", "/api/state/summary", status=200)
    s.answered("an edit of another item", "PATCH", f"/api/project/items/{bed_uuid}", {"displayName": "Bed"}, 200)
    s.answered("GO", "POST", "/api/transport/go")
    bed_plays_on(s, bed_path, seconds)
    s.answered("summary", "GET", "/api/state/summary", status=200)


def ends_the_show(s):
    """stop_all and a load are answered, and SIGTERM ends the server."""
    s.answered("stop_all", "POST", "/api/transport/stop_all", status=200)
    _, other = write_show(s, "other", [audio_item("o", "media/o.wav")],
                          {"media/o.wav": lambda p: write_wav(p, 1.0)})
    s.answered("load of another show", "POST", "/api/project/load", {"path": other}, 200)
    sigterm(s)


def sigterm(s):
    start = time.monotonic()
    os.kill(s.pid, signal.SIGTERM)
    while not s.exited() and time.monotonic() - start < ANSWER_S:
        time.sleep(0.01)
    took = time.monotonic() - start
    s.figures["sigterm_s"] = round(took, 3)
    check(s.exited(), f"SIGTERM did not end the server in {ANSWER_S} s")


def blocked_row(s, victim_items, media, block, play_path, reaches=None):
    """A show of a bed and the victim; the bed plays, the victim's file is
    blocked, the victim is played, and the show carries on. reaches: the
    victim's media file and the playhead at which it comes to the blocked
    file (a later segment or entry), awaited before the show is checked
    again."""
    media = dict(media)
    media["media/bed.wav"] = lambda p: write_wav(p, 120.0)
    folder, project = write_show(s, "show", [audio_item("bed", "media/bed.wav")] + victim_items, media)
    s.load(project)
    bed = os.path.join(folder, "media/bed.wav")
    s.answered("play of the bed", "POST", "/api/project/items/bed/play", status=200)
    bed_plays_on(s, bed, 0.1)
    block(folder)
    victim = Request(s, "POST", play_path)
    show_carries_on(s, "bed", bed)
    victim.join(ANSWER_S * 3)
    check(victim.reply is not None and victim.reply[0] != 0, "the victim's play was never answered")
    s.figures["victim_play"] = victim.reply[0]
    s.figures["victim_reply"] = victim.reply[1][:200]
    if reaches is not None:
        path, at = reaches
        path = os.path.join(folder, path)
        deadline = time.monotonic() + ANSWER_S
        while s.cue_of(path)["playhead_seconds"] < at and time.monotonic() < deadline:
            time.sleep(0.02)
        s.figures["victim_reached_s"] = s.cue_of(path)["playhead_seconds"]
        check(s.figures["victim_reached_s"] >= at, "the victim never came to its blocked file")
        # Longer than the bed's read-ahead: it is fed all the while.
        show_carries_on(s, "bed", bed, 4.0)
    ends_the_show(s)


def idle_item_row(s, uuid, play_path):
    """blocked_row for a plain item closed while idle, a FIFO in place of its file."""
    relative = f"media/{uuid}.wav"

    def block(folder):
        path = os.path.join(folder, relative)
        wait_closed(s, path)
        fifo_in_place(path)
    blocked_row(s, [audio_item(uuid, relative)], {relative: lambda p: write_wav(p, 10.0)}, block, play_path)


# ------------------------------------------------------------------ rows

def fifo_plain_item(s):
    # Closed while idle after the load: its play opens it again.
    idle_item_row(s, "v", "/api/project/items/v/play")
    check(s.figures["victim_play"] == 404, "a FIFO in place of the file fails the play")
    check(json.loads(s.figures["victim_reply"]).get("error") == "item media could not be opened: Invalid file",
          "the play says why")


def fifo_cue_sheet_segment(s):
    sheet = ('FILE "a.bin" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n'
             'FILE "b.bin" BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n')
    media = {"media/a.bin": lambda p: write_cd_bin(p, 2), "media/b.bin": lambda p: write_cd_bin(p, 2),
             "media/disc.cue": lambda p: open(p, "w").write(sheet)}
    blocked_row(s, [audio_item("c", "media/disc.cue")], media,
                lambda folder: fifo_in_place(os.path.join(folder, "media/b.bin")), "/api/project/items/c/play",
                ("media/disc.cue", 1.95))


def fifo_playlist_entry(s):
    media = {"media/p1.wav": lambda p: write_wav(p, 2.0), "media/p2.wav": lambda p: write_wav(p, 2.0),
             "media/list.m3u": lambda p: open(p, "w").write("p1.wav\np2.wav\n")}
    blocked_row(s, [audio_item("p", "media/list.m3u")], media,
                lambda folder: fifo_in_place(os.path.join(folder, "media/p2.wav")), "/api/project/items/p/play",
                ("media/list.m3u", 1.95))


def fifo_midi_file(s):
    media = {"media/m.mid": lambda p: open(p, "wb").write(midi_chords(130))}
    blocked_row(s, [audio_item("m", "media/m.mid", inPoint=100.0, outPoint=124.0)], media,
                lambda folder: fifo_in_place(os.path.join(folder, "media/m.mid")), "/api/project/items/m/play")


def fifo_idle_cue_reopen(s):
    # A trigger by index (answered on a network thread, which never waits
    # for a file): the idle cue's head plays from memory, its reopen in the
    # background finds the FIFO.
    idle_item_row(s, "i", "/api/project/items/by-index/1")
    check(s.figures["victim_play"] == 200, "the trigger plays the head it holds")


def unreadable_after_load(s):
    spoil = {
        "gone": os.remove,
        "noise": lambda p: open(p, "wb").write(os.urandom(65536)),
        "mono": lambda p: write_wav(p, 10.0, channels=1),
    }
    media = {f"media/{name}.wav": (lambda p: write_wav(p, 10.0)) for name in spoil}
    media["media/fine.wav"] = lambda p: write_wav(p, 10.0)
    items = [audio_item(name, f"media/{name}.wav") for name in spoil] + [audio_item("fine", "media/fine.wav")]
    folder, project = write_show(s, "show", items, media)
    s.load(project)
    for name, how in spoil.items():
        path = os.path.join(folder, f"media/{name}.wav")
        wait_closed(s, path)
        how(path)
        status, text = s.answered(f"play of {name}", "POST", f"/api/project/items/{name}/play")
        check(status == 404, f"{name}: {status} {text}")
        reason = json.loads(text).get("error", "")
        check(reason.startswith("item media could not be opened: "), f"{name}: {text}")
        s.figures[name] = reason
    s.answered("play of fine", "POST", "/api/project/items/fine/play", status=200)


def midi_in_point(s):
    """MIDI items far into their file, one looping there: each is ready
    only with its head read at its in point, so a GO, a seek and an edit of
    its in point render nothing up to it on the request's thread (their
    answers are timed in idle_cue_bench, not here)."""
    media = {"media/m.mid": lambda p: open(p, "wb").write(midi_chords(130))}
    items = [audio_item("M", "media/m.mid", inPoint=100.0, outPoint=124.0),
             audio_item("L", "media/m.mid", inPoint=100.0, outPoint=124.0, endBehavior={"action": "loop"})]
    folder, project = write_show(s, "show", items, media)
    s.load(project)
    cues = json.loads(s.answered("cues", "GET", "/api/cues", status=200)[1])
    listed = cues if isinstance(cues, list) else cues.get("cues", [])
    check(len(listed) == 2, f"two cues: {cues}")
    for cue in listed:
        check(abs(cue["playhead_seconds"] - 100.0) < 1e-3, f"not primed at its in point: {cue}")
        check(cue["read_ahead_blocks"] > 0, f"no head read: {cue}")
    for uuid in ("M", "L"):
        s.answered(f"play of {uuid}", "POST", f"/api/project/items/{uuid}/play", status=200)
    s.answered("seek of M", "POST", "/api/project/items/M/seek", {"seconds": 120.0}, 200)
    s.answered("in point of L", "PATCH", "/api/project/items/L", {"inPoint": 110.0}, 200)
    s.answered("summary", "GET", "/api/state/summary", status=200)


def looping_descriptors(s):
    # Run under prlimit --nofile=1024:1024.
    count = 400
    media = {f"media/l{n}.wav": (lambda p: write_wav(p, 1.0, channels=1, rate=8000)) for n in range(count)}
    items = [audio_item(f"l{n}", f"media/l{n}.wav", endBehavior={"action": "loop"}) for n in range(count)]
    _, project = write_show(s, "loops", items, media)
    idle = len(s.descriptors())
    s.load(project)
    loaded = settled(s)
    for n in range(count):
        s.answered(f"play of l{n}", "POST", f"/api/project/items/l{n}/play", status=200)
        s.answered(f"stop of l{n}", "POST", f"/api/project/items/l{n}/stop", status=200)
    s.answered("stop_all", "POST", "/api/transport/stop_all", status=200)
    after = settled(s)
    s.figures.update({"descriptors_idle_server": idle, "descriptors_loaded": loaded,
                      "descriptors_after_stop": after, "held_by_media": after - idle})
    check(after - idle <= 128, f"{after - idle} descriptors held by 400 stopped loops, more than the idle bound")
    s.answered("save", "POST", "/api/project/save", {}, 200)
    s.answered("play after the loops", "POST", "/api/project/items/l0/play", status=200)


def stalled_share(s):
    share = os.path.join(s.work, "share")
    source = os.path.join(s.work, "share-source")
    hold = os.path.join(s.work, "hold")
    os.makedirs(share, exist_ok=True)
    os.makedirs(source, exist_ok=True)
    write_wav(os.path.join(source, "s.wav"), 10.0)
    mount = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "stall_fs.py"), source,
                              share, hold])
    try:
        deadline = time.monotonic() + ANSWER_S
        while not os.path.exists(os.path.join(share, "s.wav")) and time.monotonic() < deadline:
            check(mount.poll() is None, "the FUSE fixture did not mount")
            time.sleep(0.05)
        check(os.path.exists(os.path.join(share, "s.wav")), "the FUSE fixture did not mount")
        folder, project = write_show(s, "show", [audio_item("bed", "media/bed.wav"),
                                                 audio_item("s", os.path.join(share, "s.wav"))],
                                     {"media/bed.wav": lambda p: write_wav(p, 120.0)})
        s.load(project)
        bed = os.path.join(folder, "media/bed.wav")
        s.answered("play of the bed", "POST", "/api/project/items/bed/play", status=200)
        wait_closed(s, os.path.join(share, "s.wav"))
        open(hold, "w").close()  # the share stalls from now on
        victim = Request(s, "POST", "/api/project/items/s/play")
        show_carries_on(s, "bed", bed)
        # Its own play waits for it a bounded while, then answers (its
        # head plays from memory; the rest once the share answers).
        victim.join(ANSWER_S)
        check(victim.reply is not None and victim.reply[0] != 0, "the stalled play was never answered")
        s.figures["stalled_play"] = victim.reply[0]
        s.answered("stop_all", "POST", "/api/transport/stop_all", status=200)
        # SIGTERM with the share still stalled.
        sigterm(s)
    finally:
        if os.path.exists(hold):
            os.remove(hold)
        if subprocess.run(["fusermount", "-u", share], capture_output=True).returncode != 0:
            subprocess.run(["fusermount", "-u", "-z", share], capture_output=True)
        try:
            mount.wait(10)
        except subprocess.TimeoutExpired:
            mount.kill()


def wait_closed(s, path):
    """Until the server holds no descriptor of the file (an idle cue closed
    it after its load)."""
    deadline = time.monotonic() + ANSWER_S
    while s.holds(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(not s.holds(path), f"{path} stays open while idle")


def settled(s):
    """The descriptor count once it stops falling (closes run in the background)."""
    count = len(s.descriptors())
    deadline = time.monotonic() + ANSWER_S
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = len(s.descriptors())
        if now >= count:
            return now
        count = now
    return count


def fuse_available():
    if not os.path.exists("/dev/fuse"):
        return False
    try:
        import fusepy  # noqa: F401
    except ImportError:
        return False
    return True


# The rows, in the order the table runs them.
ROWS = {
    "fifo-plain-item": fifo_plain_item,
    "fifo-cue-sheet-segment": fifo_cue_sheet_segment,
    "fifo-playlist-entry": fifo_playlist_entry,
    "fifo-midi-file": fifo_midi_file,
    "fifo-idle-cue-reopen": fifo_idle_cue_reopen,
    "unreadable-after-load": unreadable_after_load,
    "midi-in-point": midi_in_point,
    "looping-descriptors": looping_descriptors,
    "stalled-share": stalled_share,
}


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(ROWS))
        return 0
    port, token, work, pid, name = sys.argv[1:6]
    s = Server(int(port), token, work, int(pid))
    if name == "stalled-share" and not fuse_available():
        print("no FUSE here (/dev/fuse and python3-fusepy)")
        return 77
    try:
        ROWS[name](s)
        if not s.exited():
            check(s.api("GET", "/api/health")[0] == 200, "the server no longer answers")
    except (Failed, OSError, ValueError, KeyError) as e:
        print(f"FAILED {name}: {type(e).__name__}: {e}")
        print(json.dumps(s.figures))
        return 1
    print(json.dumps(s.figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
