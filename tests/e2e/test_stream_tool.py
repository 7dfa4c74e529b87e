"""The scripted phone's screen stream against a stand-in PC on loopback: it asks for the view,
saves every piece as the JPEG it is, keeps an index and a page of what shows, acknowledges each
frame once its end marker came, stops the stream when it ends, and refuses pieces that would lie
outside the picture."""

from __future__ import annotations

import base64
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import phone as phonelib
from fakepc import FakePC, make_cert, openssl_fingerprint

ROOT = Path(__file__).resolve().parents[2]
PHONE = ROOT / "tools" / "phone" / "phone"

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None,
                                reason="openssl is needed to make the test certificate")


def fake_jpeg(w: int, h: int, fill: bytes = b"") -> bytes:
    """A JPEG's start, an APP0 segment to skip, a baseline frame header and its end: enough for
    the phone, which reads only the size."""
    app0 = b"\xff\xe0" + (16).to_bytes(2, "big") + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    sof = (b"\xff\xc0" + (17).to_bytes(2, "big") + b"\x08" + h.to_bytes(2, "big") + w.to_bytes(2, "big")
           + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01")
    return b"\xff\xd8" + app0 + sof + fill + b"\xff\xd9"


SW, SH = 100, 70  # 2 by 2 tiles; the right column 36 wide, the bottom row 6 high
PIECES = {
    1: [(0, 0, fake_jpeg(100, 64, b"a")), (0, 64, fake_jpeg(100, 6, b"b"))],
    2: [(64, 64, fake_jpeg(36, 6, b"c"))],
}


def piece(n: int, x: int, y: int, data: bytes, fin: bool) -> dict:
    m = {"t": "sframe", "n": n, "png": base64.b64encode(data).decode(), "sw": SW, "sh": SH,
         "r": [0, 0, 1000, 700]}
    if x:
        m["x"] = x
    if y:
        m["y"] = y
    if fin:
        m.update(fin=True, cur=[5, 6])
    return m


def streaming_pc(pc: FakePC, conn, sock, line: bytes) -> None:
    msg = json.loads(line)
    t = msg.get("t")
    frame = {"stream": 1, "sack": msg.get("n", 0) + 1}.get(t)
    if t == "stream" and not msg.get("on"):
        return
    if t == "stream":
        pc.send(sock, {"t": "smon", "mons": [{"x": 0, "y": 0, "w": 1000, "h": 700, "p": True}]})
    if frame in PIECES:
        ps = PIECES[frame]
        for i, (x, y, data) in enumerate(ps):
            pc.send(sock, piece(frame, x, y, data, i == len(ps) - 1))
    elif t not in ("stream", "sack"):
        FakePC.default_handler(pc, conn, sock, line)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    cert, key = make_cert(d)
    return {"cert": cert, "key": key, "fp": openssl_fingerprint(cert)}


def test_command_line_saves_the_frames_and_acknowledges_each(certs, tmp_path):
    pc = FakePC(certs["cert"], certs["key"], handler=streaming_pc)
    try:
        out = tmp_path / "screen"
        r = subprocess.run([sys.executable, str(PHONE), "stream", "--state", str(tmp_path / "state.json"),
                            "--host", "127.0.0.1", "--port", str(pc.port), "--fp", certs["fp"],
                            "--token", FakePC.TOKEN, "--pid", "p1", "--dir", str(out), "--width", "800",
                            "--mon", "1", "--rect", "10,20,300,200", "--frames", "2"],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        printed = [json.loads(x) for x in r.stdout.splitlines()]
        assert [m.get("t") or f"frame {m['frame']}" for m in printed] == ["welcome", "smon", "frame 1", "frame 2"]
        assert printed[2]["tiles"] == 4 and printed[3]["tiles"] == 1
        assert printed[3]["cur"] == [5, 6]

        # Each piece as the bytes the PC sent, named by frame and place in it.
        for n, ps in PIECES.items():
            for k, (_, _, data) in enumerate(ps, 1):
                assert (out / f"frame-{n:06d}-{k:02d}.jpg").read_bytes() == data
        index = [json.loads(x) for x in (out / "frames.jsonl").read_text().splitlines()]
        assert [f["frame"] for f in index] == [1, 2]
        assert index[1]["pieces"] == [{"file": "frame-000002-01.jpg", "x": 64, "y": 64, "w": 36, "h": 6}]
        # The page shows what still shows: frame 2's corner painted over the bottom strip, which
        # still owns the bottom-left tile.
        page = (out / "screen.html").read_text()
        assert page.count("<img ") == 3
        assert page.index("frame-000001-02.jpg") < page.index("frame-000002-01.jpg")
        assert "width:100px;height:70px" in page

        pc.wait_conn(1).ended.wait(5)
        sent = [json.loads(x) for x in pc.wait_conn(1).lines]
        assert sent[1] == {"t": "stream", "on": True, "mon": 1, "n": 800, "r": [10, 20, 300, 200]}
        assert [m for m in sent if m["t"] == "sack"] == [{"t": "sack", "n": 1}, {"t": "sack", "n": 2}]
        assert sent[-1] == {"t": "stream"}, "the stream is stopped before the phone goes"
    finally:
        pc.close()


class Wire:
    def __init__(self):
        self.sent = []

    def send(self, msg):
        self.sent.append(msg)


@pytest.mark.parametrize("bad,why", [
    ({"x": 90}, "lies outside"),                        # 36 wide from 90 passes 100
    ({"png": base64.b64encode(b"GIF89a").decode()}, "not a JPEG"),
    ({"png": "not base64!"}, "bad"),
    ({"n": "seven"}, "bad"),
])
def test_a_piece_that_cannot_be_shown_is_refused(tmp_path, bad, why):
    w = Wire()
    r = phonelib.ScreenReceiver(w, str(tmp_path))
    msg = {**piece(1, 64, 64, fake_jpeg(36, 6), True), **bad}
    with pytest.raises(phonelib.PhoneError, match=why):
        r.handle(msg)
    assert w.sent == [] and not list(tmp_path.glob("*.jpg"))


def test_without_acknowledgements_nothing_is_sent_back(tmp_path):
    w = Wire()
    r = phonelib.ScreenReceiver(w, str(tmp_path), ack=False)
    assert r.handle(piece(1, 0, 0, fake_jpeg(64, 64), False)) is None
    frame = r.handle(piece(1, 64, 0, fake_jpeg(36, 64), True))
    assert frame is not None and frame.tiles() == {0, 1}
    assert w.sent == []
    assert phonelib.jpeg_size(fake_jpeg(1280, 1024)) == (1280, 1024)
