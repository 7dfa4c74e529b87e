"""A start with "--send-to-phone PATH" while no Orvalesca runs: the start stages the path and
becomes the running program itself, which waits up to 20 s for a phone and then sends the file to
the phone that signs in."""

from __future__ import annotations

import os

import pytest

from conftest import pair_by_box, wait_log, win_path
from test_files import PhoneSide

pytestmark = pytest.mark.link


def test_a_path_given_at_start_goes_to_the_phone_that_signs_in(start_program, wine, tmp_path):
    # A phone paired in an earlier run, so that it signs in with its protocol number.
    first = start_program("--autostart")
    paired = pair_by_box(wine, first, "Late phone")
    first.stop()

    data = os.urandom(200_000)
    src = tmp_path / "first.bin"
    src.write_bytes(data)
    prog = start_program("--send-to-phone", win_path(src), appdata=first.appdata)
    side = PhoneSide(paired.sign_in(), tmp_path / "Download")
    try:
        assert side.saved(1, timeout=60) == ["first.bin"]
        assert (side.folder / "first.bin").read_bytes() == data
    finally:
        side.close()
    assert wait_log(prog, "send to phone: 1 item(s) from the right-click menu")
