"""The assistant halo of the "bubble" look on the real X screen: the phone's "look" and "halo"
messages show the halo over the bubble's place, the caption pill below it with the phone's text
as its window text, and an "off" fades both away. Screenshots of the Xvfb display (xwd and
ImageMagick) are compared with one taken before the halo showed."""

from __future__ import annotations

import time

import pytest

from conftest import start_typist, window_texts
from test_island_pixels import screenshot

pytestmark = pytest.mark.link

HALO = 232      # at 96 dpi
CAP_H = 32


def _changed(before: bytes, after: bytes, w: int, box: tuple[int, int, int, int]) -> int:
    left, top, right, bottom = box
    n = 0
    for y in range(top, bottom):
        row = 3 * y * w
        for x in range(left, right):
            i = row + 3 * x
            if before[i:i + 3] != after[i:i + 3]:
                n += 1
    return n


def _navy(px: bytes, w: int, box: tuple[int, int, int, int]) -> int:
    """Pixels of the pill's navy (20, 27, 43), opaque or at its 235 of 255."""
    left, top, right, bottom = box
    n = 0
    for y in range(top, bottom):
        for x in range(left, right):
            i = 3 * (y * w + x)
            p = px[i:i + 3]
            if any(all(abs(a - b) <= 4 for a, b in zip(p, ref)) for ref in ((20, 27, 43), (18, 25, 40))):
                n += 1
    return n


def _boxes(w: int, h: int) -> tuple[tuple[int, int, int, int], tuple[int, int, int, int]]:
    """Where the halo and its caption go with no work area taken by a taskbar: over the bubble's
    place, 28 px above the bottom; the pill 80 px below the halo's centre, over the ring's edge."""
    left = w // 2 - HALO // 2
    top = h - 28 - 54 - HALO + 18
    cy = top + HALO // 2
    halo = (left, top, left + HALO, top + HALO)
    cap = (w // 2 - 30, cy + 80 + 4, w // 2 + 30, cy + 80 + CAP_H - 4)
    return halo, cap


def test_halo_and_caption_show_and_fade(wine, tmp_path):
    display = wine["DISPLAY"]
    t = start_typist(wine, tmp_path, None, device="Halo phone")
    try:
        t.send({"t": "look", "look": "halo"})
        time.sleep(1.0)
        w, h, before = screenshot(display)
        halo, cap = _boxes(w, h)

        t.send({"t": "halo", "text": "think", "n": 30})
        end, drawn = time.monotonic() + 10, 0
        while time.monotonic() < end:
            time.sleep(0.5)
            _, _, now = screenshot(display)
            drawn = _changed(before, now, w, halo)
            if drawn > 2000:
                break
        assert drawn > 2000, f"the halo's square changed in only {drawn} pixels"
        assert _navy(now, w, cap) < 50, "a caption showed on \"think\""

        t.send({"t": "halo", "text": "done", "n": 0, "cap": "Added milk"})
        assert window_texts(t.program.env, "Added milk", wait_ms=10000) is not None, "no caption window"
        time.sleep(0.8)
        _, _, now = screenshot(display)
        assert _navy(now, w, cap) > 300, "no caption pill below the halo"

        t.send({"t": "halo", "text": "off"})
        end, left_over = time.monotonic() + 10, None
        while time.monotonic() < end:
            time.sleep(0.5)
            _, _, now = screenshot(display)
            left_over = (_changed(before, now, w, halo), _changed(before, now, w, cap))
            if left_over == (0, 0):
                break
        assert left_over == (0, 0), f"pixels left after \"off\" (halo, caption): {left_over}"
    finally:
        t.close()
