#!/usr/bin/python3
"""Hostile requests against the real server: one row of the table per run.

Each row attacks one surface from outside, as an attacker holding the token
would (http.client and raw sockets for REST, python3-websockets for /ws,
archives built here with zipfile or byte by byte), and then checks what the
server answered, what it left on disk, and that it still answers.

usage: hostile_paths.py <port> <token> <work folder> <server pid> <row>
       hostile_paths.py --list
Prints what it found; exits 0 when the row holds, 1 when it does not.
"""

import asyncio
import http.client
import json
import multiprocessing
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib

import websockets


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Server:
    def __init__(self, port, token, work, pid):
        self.port = port
        self.token = token
        self.work = work
        self.pid = pid

    def api(self, method, path, body=None, raw=None, headers=None, timeout=120):
        """(status, reply text); body is sent as JSON, raw as bytes."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        sent = {"Authorization": f"Bearer {self.token}"}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        if headers:
            sent.update(headers)
        try:
            conn.request(method, path, body=data, headers=sent)
            reply = conn.getresponse()
            return reply.status, reply.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def alive(self):
        try:
            return self.api("GET", "/api/health", timeout=30)[0] == 200
        except OSError:
            return False

    def expect(self, what, got, status, error=None):
        check(got[0] == status, f"{what}: status {got[0]}, wanted {status}: {got[1][:300]}")
        if error is not None:
            check(json.loads(got[1]).get("error") == error,
                  f"{what}: error {got[1][:300]!r}, wanted {error!r}")

    def open_show(self, name="show"):
        """A project folder with one audio item and a media folder; loaded."""
        folder = os.path.join(self.work, name)
        os.makedirs(os.path.join(folder, "media"), exist_ok=True)
        project = os.path.join(folder, name + ".vexor")
        with open(project, "w") as f:
            json.dump({"name": name, "items": [{"uuid": "a", "type": "audio", "displayName": "A",
                                                "path": "media/a.wav"}]}, f)
        self.expect("load", self.api("POST", "/api/project/load", {"path": project}), 200)
        return folder, project

    def rss_peak(self):
        """VmHWM of the server in bytes."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise Failed("no VmHWM")

    def reset_rss_peak(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")


def deep_object(levels):
    return '{"x":' * levels + "1" + "}" * levels


def nested(levels, leaf=1):
    """A JSON value of exactly this many levels (objects in a chain)."""
    value = leaf
    for _ in range(levels):
        value = {"x": value}
    return value


# ------------------------------------------------------------------ archives

def zip_of(entries):
    """entries: (name, bytes) pairs, deflated, written with zipfile."""
    path = os.path.join(os.environ["HOSTILE_WORK"], "made.vexorpack")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    with open(path, "rb") as f:
        return f.read()


PROJECT = json.dumps({"name": "Imported", "items": [{"uuid": "i", "type": "audio", "path": "media/x.wav"}]}).encode()


def raw_deflate(data, level):
    squeeze = zlib.compressobj(level, zlib.DEFLATED, -15)
    return squeeze.compress(data) + squeeze.flush()


def raw_zip(entries, shared=None):
    """A ZIP written byte by byte. entries: (raw name bytes, data bytes,
    method) with method 0 (stored), 8 (deflate, level 9) or 1 (deflate at
    level 1, stored as method 8). shared: the central
    directory holds `shared[1]` more entries that all point at the local
    header and data of entry shared[0] (an overlapping-entry bomb)."""
    out = bytearray()
    central = bytearray()
    records = []
    for name, data, method in entries:
        payload = raw_deflate(data, 9 if method == 8 else 1) if method in (1, 8) else data
        method = 8 if method == 1 else method
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(payload), len(data),
                           len(name), 0)
        out += name + payload
        records.append((name, method, crc, len(payload), len(data), offset))
    if shared is not None:
        first, count = shared
        name, method, crc, comp, size, offset = records[first]
        for i in range(count):
            records.append((b"media/copy%d.bin" % i, method, crc, comp, size, offset))
    for name, method, crc, comp, size, offset in records:
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, method, 0, 0, crc, comp, size,
                               len(name), 0, 0, 0, 0, 0o100644 << 16, offset)
        central += name
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(central), start, 0)
    return bytes(out)


def multipart(fields, files):
    boundary = "HostileBoundary7"
    body = bytearray()
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n").encode()
        body += value.encode() + b"\r\n"
    for name, filename, data in files:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                 f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
        body += data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return bytes(body), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def chunked_import(s, archive, extract):
    """The three steps of a chunked "project_import" upload; the finish's reply."""
    status, text = s.api("POST", "/api/upload/start", {"filename": "in.vexorpack", "size": len(archive),
                                                        "purpose": "project_import", "extract_path": extract})
    check(status == 200, f"upload start: {status} {text}")
    upload = json.loads(text)["upload_id"]
    offset = 0
    while offset < len(archive):
        piece = archive[offset:offset + 4194304]
        status, text = s.api("PUT", f"/api/upload/{upload}?offset={offset}", raw=piece)
        check(status == 200, f"chunk: {status} {text}")
        offset += len(piece)
    return s.api("POST", f"/api/upload/{upload}/finish")


def three_imports(s, archive, what, status, error):
    """The archive through each import route: multipart, by path, chunked."""
    path = os.path.join(s.work, "hostile.vexorpack")
    with open(path, "wb") as f:
        f.write(archive)
    for n, route in enumerate(["form", "path", "chunked"]):
        dest = os.path.join(s.work, f"{what}-{route}")
        if route == "form":
            body, headers = multipart([("extractPath", dest)], [("file", "in.vexorpack", archive)])
            got = s.api("POST", "/api/project/import", raw=body, headers=headers)
        elif route == "path":
            got = s.api("POST", "/api/project/import", {"archivePath": path, "extractPath": dest})
        else:
            got = chunked_import(s, archive, dest)
        s.expect(f"{route} import", got, status, error)
        check(not os.path.exists(dest), f"{route} import left {dest}")


# ------------------------------------------------------------------ rows

ROWS = {}


def row(name):
    def add(function):
        ROWS[name] = function
        return function
    return add


DEEP = 60000  # 351 KB of '{"x":' levels, far below any body limit


@row("deep-theme-patch")
def deep_theme_patch(s):
    s.expect("theme", s.api("PATCH", "/api/project/theme", raw=deep_object(DEEP).encode()), 400)


@row("deep-settings-patch")
def deep_settings_patch(s):
    s.expect("settings", s.api("PATCH", "/api/project/settings", raw=deep_object(DEEP).encode()), 400)


@row("deep-item-patch")
def deep_item_patch(s):
    s.open_show()
    s.expect("patch", s.api("PATCH", "/api/project/items/a", raw=deep_object(DEEP).encode()), 400)


@row("deep-item-add")
def deep_item_add(s):
    s.open_show()
    body = '{"item":{"uuid":"deep","type":"group","x":' + deep_object(DEEP) + "}}"
    s.expect("add", s.api("POST", "/api/project/items", raw=body.encode()), 400)


@row("deep-websocket-message")
def deep_websocket_message(s):
    async def reply_to(ws, text):
        """The next message that answers a command (pushes pass by)."""
        await ws.send(text)
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if message.get("type") in ("error", "pong", "command_ack"):
                return message

    async def attack():
        url = f"ws://127.0.0.1:{s.port}/ws?access_token={s.token}"
        async with websockets.connect(url, max_size=None) as ws:
            # A command with a member 30,000 levels deep, within the 64 KiB
            # a message may hold: refused before anything walks it.
            deep = '{"type":"ping","command_id":"deep","x":' + "[" * 30000 + "]" * 30000 + "}"
            reply = await reply_to(ws, deep)
            check(reply == {"type": "error", "message": "JSON nested deeper than 257 levels"}, f"reply {reply}")
            reply = await reply_to(ws, json.dumps({"type": "ping"}))
            check(reply == {"type": "pong"}, f"then {reply}")
    asyncio.run(attack())


@row("theme-that-saves-opens-again")
def theme_that_saves_opens_again(s):
    folder, project = s.open_show()
    # The theme sits one level below the document: a body of 256 levels
    # would give a document of 257.
    s.expect("theme of 256", s.api("PATCH", "/api/project/theme", nested(256)), 400)
    s.expect("theme of 255", s.api("PATCH", "/api/project/theme", nested(255)), 200)
    s.expect("save", s.api("POST", "/api/project/save", {}), 200)
    s.expect("reopen", s.api("POST", "/api/project/load", {"path": project}), 200)


@row("groups-nested-past-the-limit")
def groups_nested_past_the_limit(s):
    folder, project = s.open_show()
    parent = ""
    refused = None
    for n in range(200):
        got = s.api("POST", "/api/project/items", {"item": {"uuid": f"g{n}", "type": "group", "children": []},
                                                   "parentUuid": parent})
        if got[0] != 200:
            refused = (n, got)
            break
        parent = f"g{n}"
    check(refused is not None, "nesting groups 200 deep was never refused")
    s.expect("the add too deep", refused[1], 400)
    # Group g(n) lies at level 3 + 2n: the last one that fits is at 255.
    check(refused[0] == 127, f"refused at group {refused[0]}, wanted 127")
    s.expect("save", s.api("POST", "/api/project/save", {}), 200)
    s.expect("reopen", s.api("POST", "/api/project/load", {"path": project}), 200)


def victim(s, name="important.txt"):
    path = os.path.join(s.work, name)
    with open(path, "w") as f:
        f.write("keep me")
    return path


def unchanged(path):
    with open(path) as f:
        return f.read() == "keep me"


@row("nul-in-save-path")
def nul_in_save_path(s):
    s.open_show()
    target = victim(s)
    s.expect("save", s.api("POST", "/api/project/save", {"path": target + "\u0000.vexor"}), 400,
             "path contains NUL")
    check(unchanged(target), "the file before the NUL was replaced")


@row("save-path-of-another-type")
def save_path_of_another_type(s):
    _, project = s.open_show()
    with open(project) as f:
        before = f.read()
    s.expect("save", s.api("POST", "/api/project/save", {"path": 5}), 400, "path must be a string")
    with open(project) as f:
        check(f.read() == before, "the open show's file was written")


@row("nul-in-export-output")
def nul_in_export_output(s):
    folder, _ = s.open_show()
    target = victim(s, "important.bin")
    s.expect("export", s.api("POST", "/api/project/export",
                             {"folderPath": folder, "outputPath": target + "\u0000.vexorpack"}),
             400, "outputPath contains NUL")
    check(unchanged(target), "the file before the NUL was replaced")


@row("nul-in-media-path")
def nul_in_media_path(s):
    target = victim(s, "secret.txt")
    s.expect("media", s.api("GET", "/api/media?path=" + urllib.parse.quote(target) + "%00.wav"), 400,
             "path contains NUL")


@row("nul-in-mkdir-path")
def nul_in_mkdir_path(s):
    base = os.path.join(s.work, "ok")
    s.expect("mkdir", s.api("POST", "/api/fs/mkdir", {"path": base + "\u0000/.."}), 400, "path contains NUL")
    check(not os.path.exists(base), "mkdir created the folder before the NUL")
    newline = os.path.join(s.work, "a\nb")
    s.expect("mkdir", s.api("POST", "/api/fs/mkdir", {"path": newline}), 400, "path contains a control character")
    check(not os.path.exists(newline), "mkdir created a name with a newline")


@row("nul-in-every-file-route")
def nul_in_every_file_route(s):
    folder, project = s.open_show()
    target = victim(s, "other.txt")
    bad = target + "\u0000.wav"
    quoted = urllib.parse.quote(target) + "%00.wav"
    checks = [
        ("load", "POST", "/api/project/load", {"path": target + "\u0000.vexor"}, "path"),
        ("import-legacy", "POST", "/api/project/import-legacy", {"path": target + "\u0000.tavrosen"}, "path"),
        ("copy", "POST", "/api/copy_to_media", {"source_path": bad}, "source_path"),
        ("waveform", "POST", "/api/waveform_generate", {"path": bad, "item_uuid": "a"}, "path"),
        ("export folder", "POST", "/api/project/export", {"folderPath": folder + "\u0000x"}, "folderPath"),
        ("import archive", "POST", "/api/project/import",
         {"archivePath": target + "\u0000.vexorpack", "extractPath": os.path.join(s.work, "d")}, "archivePath"),
        ("import dest", "POST", "/api/project/import",
         {"archivePath": target + ".vexorpack", "extractPath": os.path.join(s.work, "d\u0000")}, "extractPath"),
        ("chunked dest", "POST", "/api/upload/start",
         {"filename": "a.vexorpack", "size": 1, "purpose": "project_import",
          "extract_path": os.path.join(s.work, "d\u0000")}, "extract_path"),
        ("metadata", "GET", "/api/metadata?path=" + quoted, None, "path"),
        ("waveform path", "GET", "/api/waveform_path?path=" + quoted, None, "path"),
        ("list", "GET", "/api/fs/list?path=" + urllib.parse.quote(s.work) + "%00", None, "path"),
    ]
    for what, method, path, body, member in checks:
        s.expect(what, s.api(method, path, body), 400, f"{member} contains NUL")
    check(unchanged(target), "a file was changed")


@row("mistyped-members-are-named")
def mistyped_members_are_named(s):
    s.open_show()
    checks = [
        ("master gain", "/api/master/gain", {"db": "loud"}, "db must be a number"),
        ("seek", "/api/project/items/a/seek", {"seconds": "soon"}, "seconds must be a number"),
        ("cart", "/api/project/cart", {"slot": 1, "itemUuid": True}, "itemUuid must be a string"),
        ("load", "/api/project/load", {"path": 5}, "path must be a string"),
        ("waveform", "/api/waveform_generate", {"path": "/x.wav", "item_uuid": 5}, "item_uuid must be a string"),
        ("waveform, no object", "/api/waveform_generate", [1], "the body must be a JSON object"),
    ]
    for what, path, body, error in checks:
        s.expect(what, s.api("POST", path, body), 400, error)


@row("nul-in-item-media-path")
def nul_in_item_media_path(s):
    folder, project = s.open_show()
    target = victim(s, "real.wav")
    bad = target + "\u0000.wav"
    document = json.loads(s.api("GET", "/api/project")[1])
    shown = {k: v for k, v in document.items() if k != "server"}
    broken = dict(shown, items=[dict(document["items"][0], mediaPath=bad)])
    checks = [
        ("edit", "PATCH", "/api/project/items/a", {"mediaPath": bad}, "mediaPath contains NUL"),
        ("add", "POST", "/api/project/items", {"item": {"uuid": "b", "type": "audio", "mediaPath": bad}},
         "mediaPath of item 'b' contains NUL"),
        ("document put", "PUT", "/api/project/document", broken, "mediaPath of item 'a' contains NUL"),
        ("load", "POST", "/api/project/load", {"document": broken}, "mediaPath of item 'a' contains NUL"),
    ]
    for what, method, path, body, error in checks:
        s.expect(what, s.api(method, path, body), 400, error)
    s.expect("save", s.api("POST", "/api/project/save", {}), 200)
    with open(project) as f:
        text = f.read()
    check("\\u0000" not in text and "\u0000" not in text, "the show file holds the NUL")
    check(unchanged(target), "the file before the NUL was changed")


@row("nul-in-archive-entry")
def nul_in_archive_entry(s):
    archive = raw_zip([(b"show.vexor", PROJECT, 8), (b"media/safe.txt\x00evil.exe", b"evil", 0)])
    three_imports(s, archive, "nul", 400, "archive entry path contains NUL")


@row("overlapping-archive-entries")
def overlapping_archive_entries(s):
    # 500 central entries over one 4.5 KB deflate stream of 1 MiB of zeros
    # (ratio 228 each, well inside the per-entry limit): 32 KB that would
    # expand to 500 MiB.
    archive = raw_zip([(b"show.vexor", PROJECT, 8), (b"media/zeros.bin", b"\0" * (1 << 20), 1)], shared=(1, 500))
    three_imports(s, archive, "bomb", 400, "archive entries overlap")


@row("archive-project-over-the-cap")
def archive_project_over_the_cap(s):
    # A project file of 64 MiB and one byte, of data that deflate cannot
    # squeeze past the ratio limit.
    pad = os.urandom(3 << 19).hex()  # 3 MiB of hex text
    text = b'{"name":"Big","items":[{"uuid":"a","type":"audio"}],"pad":"'
    text += (pad.encode() * 22)[: (64 << 20) + 1 - len(text) - 2] + b'"}'
    check(len(text) == (64 << 20) + 1, f"project of {len(text)} bytes")
    path = os.path.join(s.work, "big.vexorpack")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.vexor", text)
    dest = os.path.join(s.work, "big-dest")
    s.expect("import", s.api("POST", "/api/project/import", {"archivePath": path, "extractPath": dest}), 413,
             "archived project exceeds 64 MiB")
    check(not os.path.exists(dest), "the refused import left its destination")


def show_document(target_bytes, script_words=0, most_items=None):
    """A show of ordinary audio cues, as large as asked (or of most_items);
    with script_words, each cue carries a page of its script in "notes"."""
    words = "the cue light stands by while the house settles before the overture and the curtain".split()
    items = []
    size = 0
    n = 0
    while size < target_bytes and (most_items is None or n < most_items):
        item = {"uuid": f"cue-{n:07d}", "type": "audio", "displayName": f"Cue {n} of the big show",
                "mediaPath": f"media/cue-{n:07d}.wav", "mediaFileName": f"cue-{n:07d}.wav", "duration": 12.5,
                "volume": 0.8, "playFade": 0.5, "stopFade": 1.0, "fadeOutDuration": 2.0, "color": "#3355aa",
                "endBehavior": {"action": "next"}}
        if script_words:
            item["notes"] = " ".join(words[(n + i) % len(words)] for i in range(script_words))
        items.append(item)
        size += len(json.dumps(item)) + 1
        n += 1
    return {"name": "Big show", "items": items}


# What a document or archive may cost: eight times its size plus 100 MB.
def memory_bar(document_bytes):
    return 8 * document_bytes + 100 * 1000 * 1000


@row("largest-document-memory")
def largest_document_memory(s):
    s.open_show()
    # The largest document the route takes: as many cues as a show may hold,
    # each with a page of its script, up to the body limit.
    taken = json.dumps(show_document((64 << 20) - (1 << 20), script_words=650, most_items=16384)).encode()
    # Of the costliest kind a show has: some 100,000 short cues (each parsed
    # value is a node of its own), refused for their number.
    refused = json.dumps(show_document((64 << 20) - (1 << 20))).encode()
    count = len(json.loads(refused)["items"])
    for body, status, error in ((taken, 200, None),
                                (refused, 413, f"too many items: {count} (the server takes at most 16384)")):
        s.reset_rss_peak()
        s.expect("document", s.api("PUT", "/api/project/document", raw=body), status, error)
        peak = s.rss_peak()
        print(json.dumps({"document_bytes": len(body), "status": status, "peak_rss": peak,
                          "bar": memory_bar(len(body))}))
        check(peak <= memory_bar(len(body)), f"peak {peak} bytes for a {len(body)}-byte document")


@row("largest-archive-memory")
def largest_archive_memory(s):
    text = json.dumps(show_document((64 << 20) - (1 << 20))).encode()
    path = os.path.join(s.work, "largest.vexorpack")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("largest.vexor", text)
    dest = os.path.join(s.work, "largest-dest")
    s.reset_rss_peak()
    s.expect("import", s.api("POST", "/api/project/import", {"archivePath": path, "extractPath": dest}), 200)
    peak = s.rss_peak()
    print(json.dumps({"project_bytes": len(text), "peak_rss": peak, "bar": memory_bar(len(text))}))
    check(peak <= memory_bar(len(text)), f"peak {peak} bytes for a {len(text)}-byte project")


@row("link-at-a-staged-upload")
def link_at_a_staged_upload(s):
    folder, _ = s.open_show()
    media = os.path.join(folder, "media")
    target = victim(s, "victim.txt")

    def start():
        status, text = s.api("POST", "/api/upload/start", {"filename": "take.wav", "size": 4})
        check(status == 200, f"start: {status} {text}")
        upload = json.loads(text)["upload_id"]
        staged = os.path.join(media, f".vexor-upload-{upload}.part")
        check(os.path.exists(staged), "no staged file")
        return upload, staged

    def plant(staged):
        os.remove(staged)
        os.symlink(target, staged)

    # A link planted before the chunk: the chunk is not written through it.
    upload, staged = start()
    plant(staged)
    status, text = s.api("PUT", f"/api/upload/{upload}?offset=0", raw=b"EVIL")
    check(status == 500, f"chunk through the link: {status} {text}")
    check(unchanged(target), "the chunk was written through the link")
    # A link planted after the last chunk: the finish does not publish it.
    upload, staged = start()
    s.expect("chunk", s.api("PUT", f"/api/upload/{upload}?offset=0", raw=b"GOOD"), 200)
    plant(staged)
    status, text = s.api("POST", f"/api/upload/{upload}/finish")
    check(status == 500, f"finish over the link: {status} {text}")
    links = [n for n in os.listdir(media) if os.path.islink(os.path.join(media, n)) and not n.startswith(".")]
    check(not links, f"a link was published as {links}")
    check(unchanged(target), "the finish changed the link's target")


@row("export-while-uploads-come-and-go")
def export_while_uploads_come_and_go(s):
    folder, _ = s.open_show()
    media = os.path.join(folder, "media")
    for n in range(2000):
        with open(os.path.join(media, f"f{n:04d}.txt"), "w") as f:
            f.write("x")
    stop = threading.Event()
    errors = []

    def churn():
        while not stop.is_set():
            status, text = s.api("POST", "/api/upload/start", {"filename": "t.wav", "size": 1})
            if status != 200:
                errors.append(text)
                return
            s.api("DELETE", "/api/upload/" + json.loads(text)["upload_id"])

    threads = [threading.Thread(target=churn) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 6
        exports = 0
        while time.monotonic() < deadline:
            got = s.api("POST", "/api/project/export", {"folderPath": folder})
            check(got[0] == 200, f"export {exports} while uploads churn: {got[0]} {got[1][:300]}")
            exports += 1
    finally:
        stop.set()
        for t in threads:
            t.join()
    check(not errors, f"upload churn failed: {errors[:1]}")
    print(json.dumps({"exports": exports}))


def select_many(args):
    """One client process: its share of the selections; the refusals."""
    port, token, n = args
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
    refusals = []
    for i in range(1500):
        conn.request("POST", "/api/selection", body=json.dumps({"itemUuid": "ab"[(i + n) % 2]}), headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode()
        if reply.status != 200:
            refusals.append(text)
    conn.close()
    return refusals


@row("concurrent-selections")
def concurrent_selections(s):
    s.open_show()
    # Processes, not threads: the clients really run at once.
    with multiprocessing.Pool(16) as pool:
        results = pool.map(select_many, [(s.port, s.token, n) for n in range(16)])
    refusals = [r for one in results for r in one]
    check(not refusals, f"{len(refusals)} of {16 * 1500} refused: {refusals[:1]}")


HOSTILE = raw_zip([(b"show.vexor", PROJECT, 8), (b"../escape", b"x", 0)])


@row("failed-import-keeps-no-parents")
def failed_import_keeps_no_parents(s):
    path = os.path.join(s.work, "hostile.vexorpack")
    with open(path, "wb") as f:
        f.write(HOSTILE)
    top = os.path.join(s.work, "deep")
    s.expect("import", s.api("POST", "/api/project/import",
                             {"archivePath": path, "extractPath": os.path.join(top, "a", "b", "c")}),
             400, "unsafe archive entry path")
    check(not os.path.exists(top), "the parents made for the import stayed")
    body, headers = multipart([("extractPath", os.path.join(top, "x", "y"))], [("file", "in.vexorpack", HOSTILE)])
    s.expect("form import", s.api("POST", "/api/project/import", raw=body, headers=headers), 400)
    check(not os.path.exists(top), "the parents made for the form import stayed")
    s.expect("chunked import", chunked_import(s, HOSTILE, os.path.join(top, "z")), 400)
    check(not os.path.exists(top), "the parents made for the chunked import stayed")


@row("import-destinations-the-client-got-wrong")
def import_destinations_the_client_got_wrong(s):
    archive = zip_of([("show.vexor", PROJECT)])
    path = os.path.join(s.work, "good.vexorpack")
    with open(path, "wb") as f:
        f.write(archive)
    a_file = victim(s, "plain.txt")
    before = sorted(os.listdir(s.work))
    cases = [
        ("a 1024-byte name", os.path.join(s.work, "n" * 1024, "dest")),
        ("a 1024-byte last name", os.path.join(s.work, "n" * 1024)),
        ("under a file", os.path.join(a_file, "dest")),
        ("under a file, deeper", os.path.join(a_file, "x", "dest")),
        ("too long", os.path.join(s.work, *(["d" * 200] * 30))),
    ]
    for what, dest in cases:
        got = s.api("POST", "/api/project/import", {"archivePath": path, "extractPath": dest})
        check(got[0] == 400, f"{what}: {got[0]} {got[1][:200]}")
    check(unchanged(a_file), "the file was changed")
    after = sorted(os.listdir(s.work))
    check(after == before, f"refused imports left {sorted(set(after) - set(before))}")


@row("names-that-are-not-utf8")
def names_that_are_not_utf8(s):
    folder, _ = s.open_show()
    media = os.path.join(folder, "media").encode()
    with open(os.path.join(media, b"caf\xe9.wav"), "wb") as f:
        f.write(b"RIFF")
    with open(os.path.join(media, b"ok.wav"), "wb") as f:
        f.write(b"RIFF")
    status, text = s.api("GET", "/api/fs/list?path=" + urllib.parse.quote(media))
    check(status == 200, f"list: {status} {text[:200]}")
    names = [e["name"] for e in json.loads(text)["entries"]]
    check(names == ["ok.wav"], f"listed {names}")
    quoted = urllib.parse.quote(os.path.join(media, b"caf\xe9.wav"))
    for route in ("/api/metadata", "/api/media", "/api/waveform_path"):
        s.expect(route, s.api("GET", f"{route}?path={quoted}"), 400, "path is not valid UTF-8")
    got = s.api("POST", "/api/project/export", {"folderPath": folder})
    s.expect("export", got, 200)
    archive = raw_zip([(b"show.vexor", PROJECT, 8), (b"media/caf\xe9.wav", b"RIFF", 0)])
    three_imports(s, archive, "latin1", 400, "archive entry path is not valid UTF-8")


# ------------------------------------------------------------------ kills

def kill_mid_import(s):
    """Kills the server while a form import extracts its archive; prints
    what it left on disk: the staging folder beside the destination and the
    uploaded archive staged in the imports folder."""
    media = b"\0" * (512 << 20)
    archive = raw_zip([(b"show.vexor", PROJECT, 8), (b"media/silence.raw", media, 1)])
    del media
    body, headers = multipart([("extractPath", os.path.join(s.work, "killed"))], [("file", "huge.vexorpack", archive)])
    # The server's TMPDIR is the work folder's parent.
    imports = os.path.join(os.path.dirname(s.work), f"tavrosen-imports-{os.getuid()}")
    threading.Thread(target=lambda: s.api("POST", "/api/project/import", raw=body, headers=headers),
                     daemon=True).start()
    deadline = time.monotonic() + 120
    staging = []
    staged = []
    while time.monotonic() < deadline and not (staging and staged):
        staging = [n for n in os.listdir(s.work) if n.startswith(".killed.import-")]
        staged = [n for n in os.listdir(imports) if n.endswith(".part")] if os.path.isdir(imports) else []
        time.sleep(0.002)
    check(staging and staged, f"no import in flight to kill: {staging} {staged}")
    os.kill(s.pid, 9)
    print(json.dumps({"staging": [os.path.join(s.work, n) for n in staging],
                      "staged": [os.path.join(imports, n) for n in staged]}))


ACTIONS = {"kill-mid-import": kill_mid_import}


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(ROWS))
        return 0
    port, token, work, pid, name = sys.argv[1:6]
    os.environ["HOSTILE_WORK"] = work
    server = Server(int(port), token, work, int(pid))
    if name in ACTIONS:
        try:
            ACTIONS[name](server)
        except (Failed, OSError) as e:
            print(f"FAILED {name}: {type(e).__name__}: {e}")
            return 1
        return 0
    try:
        ROWS[name](server)
        check(server.alive(), "the server no longer answers")
    except (Failed, OSError, ValueError, KeyError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        print(f"FAILED {name}: {type(e).__name__}: {e}")
        if not server.alive():
            print("the server no longer answers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
