"""Download notices through the real Orvalesca.exe under Wine: a file that appears in the Downloads
folder of the run's prefix reaches the signed-in phone as one "notice" once its size held over two
looks. Wine reports no battery, so the battery notices are tested on the host with a fake."""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

from conftest import pair_by_box

pytestmark = pytest.mark.link

DEVICE = "Notice phone"
LOOK = 8.0


def downloads(wine) -> Path:
    users = Path(wine["WINEPREFIX"]) / "drive_c" / "users"
    found = [d / "Downloads" for d in users.iterdir() if d.name != "Public" and (d / "Downloads").is_dir()]
    assert found, f"no Downloads folder under {users}"
    return found[0]


def test_a_finished_download_gives_one_notice(program, wine):
    paired = pair_by_box(wine, program, DEVICE)
    name = f"orv-notice-{os.getpid()}-{time.monotonic_ns()}.pdf"
    path = downloads(wine) / name
    with paired.sign_in() as p:
        try:
            path.write_bytes(b"%PDF-1.4 a finished download")
            notices, end = [], time.monotonic() + 3 * LOOK + 10
            while time.monotonic() < end and not notices:
                try:
                    m = p.recv(end - time.monotonic())
                except TimeoutError:
                    break
                if m.get("t") == "notice":
                    notices.append(m)
            assert notices, "no notice in three looks"
            assert notices[0]["key"] == "download"
            assert notices[0]["text"] == "Download finished: " + name
            # Once only, however often the folder is looked at.
            quiet_end = time.monotonic() + LOOK + 2
            while (rest := quiet_end - time.monotonic()) > 0:
                try:
                    m = p.recv(rest)
                except TimeoutError:
                    break
                assert m.get("t") != "notice", m
        finally:
            path.unlink(missing_ok=True)
    assert "notices: a download finished" in program.log()
