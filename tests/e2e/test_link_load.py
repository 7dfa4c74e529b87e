"""The link load test (tests/load/link_load.py) against the real Orvalesca.exe under Wine, shorter
than on the host: held connections from 10 loopback addresses, bad lines, pairing floods, a typing
phone and a second phone pairing by the code in the box."""

from __future__ import annotations

import re
import sys
import time
from pathlib import Path
from typing import Optional

import pytest

from conftest import PAIR_BOX, TCP_PORT, window_texts, windows_processes

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "load"))

import link_load  # noqa: E402

pytestmark = pytest.mark.link

_BOX = re.compile(r"Enter this code on the phone:\s*(\d{3}) (\d{3})\b")


class WineTarget(link_load.Target):
    box_every = 2.0  # each look at the boxes starts a Wine process

    def __init__(self, program, env):
        self.program, self.env = program, env
        self.port, self.fp = TCP_PORT, program.cert_fingerprint()
        self._boxes_at = 0.0
        self._boxes = 0

    def memory(self) -> int:
        total = 0
        for pid in windows_processes(self.env, "Orvalesca.exe"):
            try:
                for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
            except OSError:
                pass
        return total

    def boxes(self) -> int:
        if time.monotonic() - self._boxes_at >= self.box_every:
            text = window_texts(self.env, PAIR_BOX) or ""
            self._boxes = len(_BOX.findall(text))
            self._boxes_at = time.monotonic()
        return self._boxes

    def code_for(self, device: str, timeout: float) -> str:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            # Floods replace the box's code every few seconds; wintext watches for this device's.
            text = window_texts(self.env, PAIR_BOX, wait_ms=5000, holding=device) or ""
            if device in text and (m := _BOX.search(text)):
                return m.group(1) + m.group(2)
            time.sleep(0.2)
        raise TimeoutError(f"no box with a code for {device!r}")

    def typed(self) -> Optional[int]:
        # The log file only: program.log() also holds the standard error, which repeats it.
        try:
            return self.program.log_path.read_text(encoding="utf-8", errors="replace").count("msg type ")
        except FileNotFoundError:
            return 0

    def alive(self) -> bool:
        return self.program.running()


def test_the_link_holds_under_a_hostile_local_network(program, wine):
    target = WineTarget(program, wine)
    scale = link_load.Scale(conns=300, sources=10, bad_each=2, floods=2, seconds=20, pause=0.25)
    # Wine runs the program several times slower than Windows, on a shared machine.
    bounds = link_load.Bounds(memory=64 * link_load.MiB, round_trip=3.0, boxes=1)
    r = link_load.run(target, scale, bounds)
    print(r.summary())
    assert not r.problems, "; ".join(r.problems)
