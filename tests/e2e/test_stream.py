"""The screen stream through the real Orvalesca.exe under Wine: the scripted phone asks for the
PC's screen, gets the monitor list and a complete first frame of the screen's size, and, once a
small square on the screen changes colour, a frame that holds only the tile under the square."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

import phone as phonelib
from conftest import PAIR_BOX, end_process, find_helper, pair_by_box, wait_log, win_path, window_texts

pytestmark = pytest.mark.link

TILE = 64
# Inside tile (11, 7) of a picture one to one with the screen.
BOX_X, BOX_Y, BOX_SIDE = 712, 456, 40
STILL = 1.5  # seconds without a frame that count as a screen standing still


class Box:
    """stream_box.exe: a square of one colour on top, repainted on request."""

    def __init__(self, env: dict, folder: Path):
        self.dir = folder
        folder.mkdir(parents=True, exist_ok=True)
        self._out = open(folder / "wine-output.txt", "wb")
        self.proc = subprocess.Popen(
            ["wine", str(find_helper("stream_box")), win_path(folder), str(BOX_X), str(BOX_Y), str(BOX_SIDE)],
            env=env, stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)
        self._wait(folder / "shown", "show its square")
        self.flips = 0

    def _wait(self, path: Path, what: str, timeout: float = 60) -> None:
        end = time.monotonic() + timeout
        while not path.exists():
            assert time.monotonic() < end and self.proc.poll() in (None, 0), f"stream_box.exe did not {what}"
            time.sleep(0.05)

    def flip(self) -> None:
        self.flips += 1
        (self.dir / f"flip-{self.flips}").touch()
        self._wait(self.dir / f"flipped-{self.flips}", "repaint")

    def close(self) -> None:
        (self.dir / "quit").touch()
        end_process(self.proc)
        self._out.close()


class Viewer:
    """The phone's side: frames saved as images and acknowledged, other messages kept."""

    def __init__(self, phone: phonelib.Phone, folder: Path):
        self.phone = phone
        self.screen = phonelib.ScreenReceiver(phone, str(folder))
        self.others: list[dict] = []

    def next_frame(self, timeout: float):
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                msg = self.phone.recv(left)
            except TimeoutError:
                return None
            frame = self.screen.handle(msg) if msg.get("t") == "sframe" else self.others.append(msg)
            if frame:
                return frame
        return None

    def until_still(self, most: float) -> None:
        end = time.monotonic() + most
        while self.next_frame(STILL) is not None:
            assert time.monotonic() < end, f"the screen never stood still for {STILL} s"


def test_the_phone_sees_the_screen_then_only_what_changed(start_program, wine, tmp_path):
    prog = start_program("--autostart")
    paired = pair_by_box(wine, prog, "Screen phone")
    # The pairing box closes on its own thread once the phone paired: on a loaded machine it can
    # still stand when the first frame is taken, and its going would be a change of its own.
    end = time.monotonic() + 20
    while window_texts(wine, PAIR_BOX) is not None:
        assert time.monotonic() < end, "the pairing box stayed after the phone paired"
        time.sleep(0.2)
    box = Box(wine, tmp_path / "box")
    try:
        with paired.sign_in() as p:
            view = Viewer(p, tmp_path / "frames")
            p.send({"t": "stream", "on": True, "mon": 0, "n": 0})
            first = view.next_frame(20)
            assert first is not None, f"no frame came; the phone got {view.others}"
            smon = [m for m in view.others if m.get("t") == "smon"]
            assert smon, "the monitor list comes before the first frame"
            mon = smon[0]["mons"][0]
            assert mon.get("p") is True
            # No width asked: 1600 pixels, or the screen's own when narrower (Xvfb's 1280 by 1024).
            assert (first.sw, first.sh) == (mon["w"], mon["h"]) == (1280, 1024)
            assert first.r == [mon["x"], mon["y"], mon["w"], mon["h"]]
            across, down = -(-first.sw // TILE), -(-first.sh // TILE)
            assert first.tiles() == set(range(across * down)), "the first frame is complete"
            assert (tmp_path / "frames" / "screen.html").exists()
            assert wait_log(prog, "stream: on (monitor 0, 0 px)")

            view.until_still(30)
            box.flip()
            changed = view.next_frame(10)
            assert changed is not None, "no frame after the square changed colour"
            assert changed.tiles() == {BOX_X // TILE + across * (BOX_Y // TILE)}
            assert changed.n > first.n

            p.send({"t": "stream"})
            assert wait_log(prog, "stream: off after ")
    finally:
        box.close()
    saved = sorted(os.listdir(tmp_path / "frames"))
    assert "frames.jsonl" in saved and any(n.endswith(".jpg") for n in saved)
