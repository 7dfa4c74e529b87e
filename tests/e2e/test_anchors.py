"""Focus anchors through the real Orvalesca.exe under Wine and the scripted phone: a sentence that
starts (first "preview") in one typesink.exe window goes on being typed there after the focus moved
to a second one; the user is given the second one back; and a sentence whose window closed lands
on the clipboard."""

from __future__ import annotations

import time

import pytest

from conftest import Sink, start_typist

pytestmark = pytest.mark.link

RETURN_WAIT = 1.5  # the worker gives the user back 400 ms after the sentence's last message


@pytest.fixture(scope="module")
def two(wine, tmp_path_factory):
    root = tmp_path_factory.mktemp("anchors")
    t = start_typist(wine, root, "unicode", device="Anchor phone")
    second = Sink(wine, root / "sink2")
    try:
        yield t, second
    finally:
        second.close()
        t.close()


def test_the_sentence_follows_its_anchor_and_the_user_gets_the_focus_back(two):
    t, second = two
    first = t.sink
    first.focus()
    p = t.signed_in()
    # Typed once here first, so that nothing counts as a switch before the sentence and its
    # leading spaces stay whether or not Wine's UI Automation can read the caret.
    p.send({"t": "type", "text": "Start"})
    assert first.wait_text("Start") == "Start"
    p.send({"t": "preview", "text": "hello"})
    p.send({"t": "dbg", "text": "anchored"})
    assert _logged(t, 'msg dbg text="anchored"')
    second.focus()
    # Short: under a loaded Wine each key event takes up to 100 ms to reach the control, and the
    # worker gives the focus back about half a second after the last message.
    p.send({"t": "type", "text": " hi"})
    assert first.wait_text("Start hi") == "Start hi"
    assert second.settle() == ""
    assert "typing where the sentence started" in t.program.log()
    # Back in the second window: a text without a sentence goes where the focus is.
    time.sleep(RETURN_WAIT)
    p.send({"t": "type", "text": "after"})
    assert second.wait_text("after") == "after"
    assert first.settle() == "Start hi"


def test_a_sentence_whose_window_closed_is_put_on_the_clipboard(two, wine):
    t, second = two
    third = Sink(wine, t.sink.dir.parent / "sink3")
    third.focus()
    p = t.signed_in()
    p.send({"t": "preview", "text": "for the third"})
    p.send({"t": "dbg", "text": "third anchored"})
    assert _logged(t, 'msg dbg text="third anchored"')
    # The phone goes on sending partial results while the user speaks: the sentence stays fresh
    # (an anchor not refreshed for 10 s is dropped) however slowly Wine lets the window go.
    speak = lambda: p.send({"t": "preview", "text": "for the third"})
    second.focus()
    speak()
    assert third.command("quit", timeout=5) == "ok\n"
    assert _wait_gone(third, tick=speak), "typesink.exe did not end"
    third.close()
    speak()
    p.send({"t": "type", "text": " for the third window"})
    assert second.wait_clipboard("for the third window", 10) == "for the third window"
    assert second.settle() == ""
    assert "can't get back to where the sentence started: type not typed" in t.program.log()


def _logged(t, needle: str, timeout: float = 10.0) -> bool:
    end = time.monotonic() + timeout
    while needle not in t.program.log():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def _wait_gone(sink: Sink, timeout: float = 20.0, tick=lambda: None) -> bool:
    """Whether the sink's process ended in time; `tick` runs about once a second meanwhile."""
    end = time.monotonic() + timeout
    next_tick = time.monotonic() + 1
    while sink.proc.poll() is None:
        now = time.monotonic()
        if now > end:
            return False
        if now >= next_tick:
            tick()
            next_tick = now + 1
        time.sleep(0.05)
    return True
