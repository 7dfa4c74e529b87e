"""The scripted phone's receiving side on its own: a file offered in chunks is saved whole under
the announced name without its folder part, chunks out of order or short are refused, a cancel
leaves nothing behind, and "pcaudio" frames decode as the PC's coder predicts."""

from __future__ import annotations

import base64
import os

import phone as phonelib


class Wire:
    def __init__(self):
        self.sent = []

    def send(self, msg):
        self.sent.append(msg)


def offer(r: phonelib.FileReceiver, fid: str, name: str, data: bytes, chunk: int = 5):
    r.handle({"t": "fx", "key": "start", "id": fid, "name": name, "size": len(data)})
    n = 0
    for at in range(0, len(data), chunk):
        r.handle({"t": "fx", "key": "data", "id": fid, "n": n, "au": base64.b64encode(data[at:at + chunk]).decode()})
        n += 1
    return r.handle({"t": "fx", "key": "end", "id": fid, "n": n})


def test_saves_the_file_under_its_bare_name(tmp_path):
    w = Wire()
    r = phonelib.FileReceiver(w, str(tmp_path))
    assert offer(r, "f1-1", "../../etc/x.txt", b"hello world") == "x.txt"
    assert (tmp_path / "x.txt").read_bytes() == b"hello world"
    assert offer(r, "f1-2", "x.txt", b"") == "x (1).txt"
    keys = [(m["key"], m.get("n")) for m in w.sent]
    assert keys[:5] == [("ready", None), ("ack", 0), ("ack", 1), ("ack", 2), ("saved", None)]
    assert w.sent[4]["name"] == "x.txt" and w.sent[4]["id"] == "f1-1"
    assert sorted(os.listdir(tmp_path)) == ["x (1).txt", "x.txt"]


def test_refuses_gaps_and_short_files_and_cancels_cleanly(tmp_path):
    w = Wire()
    r = phonelib.FileReceiver(w, str(tmp_path))
    r.handle({"t": "fx", "key": "start", "id": "a", "name": "a.bin", "size": 4})
    r.handle({"t": "fx", "key": "data", "id": "a", "n": 1, "au": "AAAA"})
    assert w.sent[-1] == {"t": "fx", "key": "error", "id": "a", "error": "order"}
    r.handle({"t": "fx", "key": "start", "id": "b", "name": "b.bin", "size": 4})
    r.handle({"t": "fx", "key": "data", "id": "b", "au": "AAA="})
    r.handle({"t": "fx", "key": "end", "id": "b", "n": 1})
    assert w.sent[-1]["error"] == "short"
    r.handle({"t": "fx", "key": "start", "id": "c", "name": "c.bin", "size": 4})
    r.handle({"t": "fx", "key": "cancel", "id": "c"})
    assert os.listdir(tmp_path) == []


def test_decodes_pcaudio():
    # Header: prediction 1000, step index 0; then the codes 7 (up) and 15 (down), low nibble first.
    block = (1000).to_bytes(2, "little", signed=True) + bytes([0, 0]) + bytes([0xf7])
    got = phonelib.decode_pcaudio({"t": "pcaudio", "au": base64.b64encode(block).decode(), "n": 2, "ch": 1,
                                   "rate": 8000})
    # Step 7: code 7 adds 0 + 7 + 3 + 1 = 11 (7>>3 is 0); the index moves by 8 to step 16; code 15 takes
    # 2 + 16 + 8 + 4 = 30 away.
    assert got == [1011, 981]
