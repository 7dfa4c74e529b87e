"""The island reaches the real X screen: a screenshot of the Xvfb display (taken by xwd, turned
into plain pixels by ImageMagick) shows its background at the top of the screen, centred, with
the phone's text on it and the desktop on either side."""

from __future__ import annotations

import os
import shutil
import subprocess
import time

import pytest

from conftest import start_typist, window_texts

pytestmark = pytest.mark.link

# The island's background (src/ui/palette.h), drawn opaque once faded in.
ISLAND_BG = (11, 13, 18)
NEAR = 4


def _convert() -> str:
    # Debian's ImageMagick by its own path: a wrapper elsewhere on PATH may change the pixels.
    for c in ("/usr/bin/convert", shutil.which("convert")):
        if c and os.path.exists(c):
            return c
    pytest.fail("ImageMagick's convert is missing (scripts/setup installs imagemagick)")


def screenshot(display: str) -> tuple[int, int, bytes]:
    """The root window as width, height and RGB bytes, row by row."""
    if not shutil.which("xwd"):
        pytest.fail("xwd is missing (scripts/setup installs x11-apps)")
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True,
                         timeout=30, check=True).stdout
    ppm = subprocess.run([_convert(), "xwd:-", "-depth", "8", "ppm:-"], input=xwd, capture_output=True,
                         timeout=30, check=True).stdout
    # P6: magic, width, height, maximum (comments from "#" to the line's end between them), one
    # whitespace byte, then the pixels.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        if ppm[pos:pos + 1] == b"#":
            pos = ppm.index(b"\n", pos)
            continue
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    w, h = int(fields[1]), int(fields[2])
    px = ppm[pos + 1:]
    assert len(px) == 3 * w * h, (len(px), w, h)
    return w, h, px


def _is_bg(p: tuple[int, int, int]) -> bool:
    return all(abs(a - b) <= NEAR for a, b in zip(p, ISLAND_BG))


def find_island(w: int, h: int, px: bytes) -> tuple[int, int, int, int] | None:
    """The box of the island's background pixels in the top 120 rows: left, top, right, bottom."""
    rows = []
    for y in range(min(h, 120)):
        xs = [x for x in range(w) if _is_bg(tuple(px[3 * (y * w + x):3 * (y * w + x) + 3]))]
        if len(xs) > 20:
            rows.append((y, min(xs), max(xs)))
    if not rows:
        return None
    return (min(r[1] for r in rows), rows[0][0], max(r[2] for r in rows), rows[-1][0])


def test_the_islands_pixels_are_on_the_x_screen_at_the_top_centre(wine, tmp_path):
    display = wine["DISPLAY"]
    t = start_typist(wine, tmp_path, None, device="Island phone")
    try:
        text = "pixels on the screen"
        t.send({"t": "preview", "text": text})
        assert window_texts(t.program.env, text, wait_ms=10000) is not None, "the island never showed the text"
        # Faded in and grown to its layout: the same box on two screenshots in a row.
        box, last, end = None, None, time.monotonic() + 15
        while time.monotonic() < end:
            w, h, px = screenshot(display)
            box = find_island(w, h, px)
            if box is not None and box == last:
                break
            last = box
            time.sleep(0.3)
        assert box is not None and box == last, f"no steady island on the X screen (last {box})"
        left, top, right, bottom = box
        assert top == 0, box
        assert abs((left + right) / 2 - (w - 1) / 2) <= 1.5, (box, w)
        assert right - left > 60 and 10 < bottom - top < 120, box

        def at(x: int, y: int) -> tuple[int, int, int]:
            return tuple(px[3 * (y * w + x):3 * (y * w + x) + 3])

        mid = (top + bottom) // 2
        # The text: bright pixels inside the island.
        bright = [x for y in range(top, bottom + 1) for x in range(left, right + 1) if sum(at(x, y)) > 3 * 150]
        assert len(bright) > 20, f"no text drawn on the island {box}"
        # Beside it, the desktop.
        for x in (left - 3, right + 3):
            assert 0 <= x < w and not _is_bg(at(x, mid)), (x, at(x, mid))
        t.send({"t": "preview", "text": ""})
    finally:
        t.close()
