"""Phone control through the real Orvalesca.exe under Wine: the hotkey hands the PC's keyboard and
mouse to the scripted phone and takes them back; real X input (xdotool) stands for the user's own
mouse and keys, since events from SendInput carry the injected flag that the mouse hook passes on.
The phone's refusal, its copied text and its disconnect end or use control as the phone would.

What Wine cannot show is tested on the host with fakes: the X pointer is not held at the pin,
there is one keyboard layout and no AltGr."""

from __future__ import annotations

import shutil
import subprocess
import time

import pytest

from conftest import collect, find_helper, phonelib, run_wine, start_typist

pytestmark = pytest.mark.link

DEVICE = "Remote phone"
WAIT = 10.0

needs_xdotool = pytest.mark.skipif(shutil.which("xdotool") is None, reason="xdotool is not installed")


@pytest.fixture(scope="module")
def typist(wine, tmp_path_factory):
    t = start_typist(wine, tmp_path_factory.mktemp("remote"), None, device=DEVICE)
    try:
        yield t
    finally:
        t.close()


def press(wine, combo: str) -> None:
    rc, out, err = run_wine(["wine", str(find_helper("presskeys")), combo], wine, timeout=60)
    assert rc == 0, f"presskeys {combo} failed ({rc}): {err}"


def xdo(wine, *args: str) -> None:
    subprocess.run(["xdotool", *args], env={"DISPLAY": wine["DISPLAY"]}, check=True, timeout=30)


def cover_the_screen(wine) -> None:
    """The X server delivers pointer events to the window under the pointer, and control holds the
    pointer at the screen's centre: the sink is made to cover it."""
    xdo(wine, "search", "--name", "Orvalesca type sink", "windowmove", "%@", "0", "0", "windowsize", "%@",
        "1280", "1024")


def until(p, want: dict, seconds: float = WAIT) -> list[dict]:
    """The phone's messages until one holds every field of `want` (or the time ran out)."""
    seen = []
    end = time.monotonic() + seconds
    while (rest := end - time.monotonic()) > 0:
        try:
            m = p.recv(rest)
        except TimeoutError:
            break
        seen.append(m)
        if all(m.get(k, type(v)()) == v for k, v in want.items()):
            return seen
    raise AssertionError(f"the phone did not get {want} (it got {seen})")


def control_on(wine, t):
    p = t.signed_in()
    collect(p, set(), 1.0)
    press(wine, "ctrl+alt+m")
    until(p, {"t": "rc", "on": True})
    assert t.program.log().count("remote: on to") >= 1
    return p


def control_off_by_hotkey(wine, p) -> None:
    press(wine, "ctrl+alt+m")
    until(p, {"t": "rc", "on": False})


@needs_xdotool
def test_the_hotkey_hands_keys_and_mouse_to_the_phone_and_back(wine, typist):
    t = typist
    cover_the_screen(wine)
    t.sink.focus()
    p = control_on(wine, t)
    # Letters of presskeys: the keyboard hook takes them whatever their origin.
    press(wine, "h")
    got = until(p, {"t": "rk", "text": "h"})
    assert all(m.get("t") != "rk" or m.get("text") in ("h", None) for m in got), got
    # The pointer and the wheel as the X server delivers them.
    xdo(wine, "mousemove_relative", "--", "15", "10")
    until(p, {"t": "rm"})
    xdo(wine, "click", "1")
    until(p, {"t": "rb", "btn": "left", "on": True})
    until(p, {"t": "rb", "btn": "left"})
    xdo(wine, "click", "5")
    until(p, {"t": "rw", "dy": -1})
    # The typing window gets none of it while control is on.
    t.sink.command("focus")
    xdo(wine, "type", "--delay", "60", "zq")
    until(p, {"t": "rk", "text": "q"})
    assert t.sink.settle() == ""
    control_off_by_hotkey(wine, p)
    assert "remote: off (hotkey)" in t.program.log()
    # The PC's keyboard is the PC's again.
    t.sink.focus()
    xdo(wine, "type", "--delay", "60", "ok")
    assert t.sink.wait_text("ok") == "ok"
    assert not [m for m in collect(p, {"rk", "rm", "rb", "rw"}, 1.0)]


@needs_xdotool
def test_a_phone_that_refuses_at_once_leaves_the_keyboard_working(wine, typist):
    t = typist
    p = t.signed_in()
    collect(p, set(), 1.0)
    logged = t.program.log().count("remote: off (phone: no_a11y)")
    press(wine, "ctrl+alt+m")
    # Answered as `phone listen --answer-rc no_a11y` answers.
    got = until(p, {"t": "rc", "on": True})
    p.send(phonelib.rc_answer(got[-1], "no_a11y"))
    until(p, {"t": "rc", "on": False})
    end = time.monotonic() + WAIT
    while t.program.log().count("remote: off (phone: no_a11y)") <= logged:
        assert time.monotonic() < end, "control did not end on the phone's refusal"
        time.sleep(0.1)
    t.sink.focus()
    xdo(wine, "type", "--delay", "60", "free")
    assert t.sink.wait_text("free") == "free"


def clipboard_soon(sink, want: str, seconds: float) -> str:
    """The clipboard's text once it is `want` or the time ran out; an answer of "locked" (the
    program holds the clipboard open while it writes) is asked again."""
    got, end = "", time.monotonic() + seconds
    while True:
        state, _, text = sink.command("getclip").partition("\n")
        assert state in ("ok", "none", "locked"), state
        if state == "ok":
            got = text
        if got == want or time.monotonic() > end:
            return got
        time.sleep(0.1)


def test_text_copied_on_the_phone_lands_on_the_clipboard_while_control_is_on(wine, typist):
    t = typist
    t.sink.set_clipboard("the PC's own")
    p = control_on(wine, t)
    p.send({"t": "rclip", "text": "copied on the phone"})
    assert clipboard_soon(t.sink, "copied on the phone", 5) == "copied on the phone"
    control_off_by_hotkey(wine, p)
    p.send({"t": "rclip", "text": "after the end"})
    p.send({"t": "ping"})
    p.expect("pong", 5)
    assert clipboard_soon(t.sink, "after the end", 2) == "copied on the phone"


def test_a_disconnect_ends_control(wine, typist):
    t = typist
    p = control_on(wine, t)
    p.close()
    t.phone = None
    end = time.monotonic() + WAIT
    while "remote: off (phone disconnected)" not in t.program.log():
        assert time.monotonic() < end, "control did not end with the phone's disconnect"
        time.sleep(0.1)
    t.sink.focus()
    p = t.signed_in()
    p.send({"t": "type", "text": "back"})
    assert t.sink.wait_text("back") == "back"
