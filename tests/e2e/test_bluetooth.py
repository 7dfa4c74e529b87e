"""The Bluetooth transport of the real Orvalesca.exe under Wine, which has no adapter: the
listener's error in the log, again about 20 s later; a phone's "bt_pair" answered without an
address and no pairing call made; "welcome" without "bt". A radio, a bond, an RFCOMM connection
and Windows' pairing callback cannot be had here: the host tests cover them with a fake."""

from __future__ import annotations

import re
import time
from datetime import datetime

import pytest

from conftest import pair_by_box, wait_log

pytestmark = pytest.mark.link

DEVICE = "Bluetooth phone"



def _failed_at(program) -> list[datetime]:
    """When the log file says each run failed (to the second); the program's standard error
    repeats its lines and is left out."""
    return [datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")
            for m in re.finditer(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) bluetooth: no Bluetooth adapter \(",
                                 program.log_path.read_text(encoding="utf-8", errors="replace"), re.M)]


def test_without_an_adapter_the_listener_fails_and_tries_again_20_s_later(program):
    end = time.monotonic() + 45
    while len(times := _failed_at(program)) < 2:
        assert time.monotonic() < end, program.log()[-3000:]
        time.sleep(0.5)
    gap = (times[1] - times[0]).total_seconds()
    # Whole seconds in the log, and a run of its own between the two.
    assert 19 <= gap <= 23, gap
    assert "bluetooth: listening on" not in program.log()


def test_bt_pair_is_answered_without_an_address_and_welcome_has_none(program, wine):
    paired = pair_by_box(wine, program, DEVICE)
    assert "bt" not in paired.welcome or paired.welcome["bt"] == "", paired.welcome
    with paired.sign_in() as p:
        p.send({"t": "bt_pair"})
        ready = p.expect("bt_pair_ready", 10)
        assert ready.get("bt", "") == "", ready
        assert wait_log(program, "bluetooth pair: no adapter")
        assert "bluetooth pair: accepting" not in program.log()
        assert "bluetooth pair: register failed" not in program.log()
        # The program lives on, and the link with it.
        p.send({"t": "ping"})
        p.expect("pong", 10)
    assert program.running()
