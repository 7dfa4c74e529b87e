"""The global hotkeys and the tray menu of the real Orvalesca.exe under Wine: keys pressed the way
a physical keyboard sends them (untagged SendInput from another process, presskeys.exe) reach the
program's low-level keyboard hook, and the scripted phone sees what they send; a press with no
phone connected waits for the next sign-in; Quit from the tray menu ends the program."""

from __future__ import annotations

import time

import pytest

from conftest import TCP_PORT, Paired, collect, find_helper, pair_by_box, port_open, run_wine, wait_log

pytestmark = pytest.mark.link

DEVICE = "Hotkey phone"
# Long enough for a second message to follow a first one if the program sent two.
QUIET = 2.0


@pytest.fixture(scope="module")
def paired(program, wine) -> Paired:
    return pair_by_box(wine, program, DEVICE)


def press(wine, combo: str, *opts: str) -> None:
    rc, out, err = run_wine(["wine", str(find_helper("presskeys")), combo, *opts], wine, timeout=60)
    assert rc == 0, f"presskeys {combo} failed ({rc}): {err}"


def tray(wine, item: str, *more: str) -> str:
    rc, out, err = run_wine(["wine", str(find_helper("traycmd")), item, *more], wine, timeout=60)
    assert rc == 0, f"traycmd {item} failed ({rc}): {out} {err}"
    return out


def assert_plain_toggle(m: dict) -> None:
    assert m["t"] == "toggle"
    assert "want" not in m, m
    # The layout of the foreground window (presskeys' own, the US layout of the prefix).
    assert m.get("lang") == "en-US", m


def drain(p) -> None:
    """Lets the messages that follow a sign-in arrive before a press is made."""
    collect(p, set(), 1.0)


@pytest.mark.parametrize("combo", ["ctrl+alt+d", "rctrl+ralt+d"])
def test_ctrl_alt_d_sends_one_toggle_with_the_layout_language(program, wine, paired, combo):
    logged = program.log().count(f"hotkey: mic toggle to {DEVICE}")
    with paired.sign_in() as p:
        drain(p)
        press(wine, combo)
        got = collect(p, {"toggle", "lang"}, QUIET + 3)
        assert len(got) == 1, got
        assert_plain_toggle(got[0])
    assert wait_log(program, f"hotkey: mic toggle to {DEVICE}", logged + 1)


def test_holding_the_hotkey_with_auto_repeat_sends_one_toggle(program, wine, paired):
    with paired.sign_in() as p:
        drain(p)
        press(wine, "ctrl+alt+d", "--repeat", "8", "--hold", "150")
        got = collect(p, {"toggle", "lang"}, QUIET + 3)
        # The repeats toggle nothing. Injected keys are slow under Wine: when the press came to
        # last 500 ms it is a hold, whose release asks for the microphone off.
        assert 1 <= len(got) <= 2, got
        assert_plain_toggle(got[0])
        assert all(m["t"] == "toggle" and m.get("want") == "off" for m in got[1:]), got


def test_holding_the_hotkey_talks_only_while_held(program, wine, paired):
    with paired.sign_in() as p:
        drain(p)
        # Well over the 500 ms: injected keys are slow under Wine.
        press(wine, "ctrl+alt+d", "--hold", "1500")
        got = collect(p, {"toggle", "lang"}, QUIET + 3)
        assert len(got) == 2, got
        assert_plain_toggle(got[0])
        assert got[1]["t"] == "toggle" and got[1].get("want") == "off", got
    assert wait_log(program, "hotkey: released after a hold, mic off")


def test_a_click_on_the_tray_icon_sends_a_toggle(program, wine, paired):
    # The icon's own messages, as the shell posts them; no tray press came before, so the click
    # is not skipped.
    with paired.sign_in() as p:
        drain(p)
        for m in ("move", "down", "up"):
            tray(wine, "icon", m)
        got = collect(p, {"toggle"}, QUIET + 3)
        assert len(got) == 1, got
        assert got[0]["t"] == "toggle" and "want" not in got[0], got


def test_ctrl_alt_l_sends_lang_and_no_toggle(program, wine, paired):
    with paired.sign_in() as p:
        drain(p)
        # Only the phone that was last active gets the language switch: a "state" with on
        # makes this phone that one.
        p.send({"t": "state", "on": False})
        p.send({"t": "state", "on": True, "lang": "en-US"})
        p.send({"t": "state", "on": False})
        collect(p, set(), 0.5)
        press(wine, "ctrl+alt+l")
        got = collect(p, {"toggle", "lang"}, QUIET + 3)
        assert [m["t"] for m in got] == ["lang"], got


def test_other_modifiers_with_d_send_nothing(program, wine, paired):
    with paired.sign_in() as p:
        drain(p)
        press(wine, "ctrl+alt+shift+d")
        press(wine, "ctrl+d")
        assert collect(p, {"toggle", "lang"}, QUIET) == []


# With no phone connected the press calls the phone: a broadcast.
@pytest.mark.outside
def test_a_press_with_no_phone_waits_for_the_next_sign_in(program, wine, paired):
    # No phone is connected now (each test above closed its own).
    time.sleep(1.0)
    before = program.log().count("hotkey: no phone connected")
    press(wine, "ctrl+alt+d")
    assert wait_log(program, "hotkey: no phone connected", before + 1), program.log()[-2000:]
    time.sleep(2.0)  # well inside the 20 s
    with paired.sign_in() as p:
        got = collect(p, {"toggle"}, QUIET + 2)
        assert len(got) == 1, got
        assert_plain_toggle(got[0])
    # Replayed once only: the next sign-in gets nothing.
    with paired.sign_in() as p:
        assert collect(p, {"toggle"}, QUIET) == []


# With no phone connected the press calls the phone: a broadcast.
@pytest.mark.outside
def test_a_pending_press_runs_out_after_20_s(program, wine, paired):
    time.sleep(1.0)
    before = program.log().count("hotkey: no phone connected")
    press(wine, "ctrl+alt+d")
    assert wait_log(program, "hotkey: no phone connected", before + 1)
    time.sleep(21.0)
    with paired.sign_in() as p:
        assert collect(p, {"toggle"}, QUIET) == []


def test_the_tray_menu_microphone_item_sends_a_toggle(program, wine, paired):
    with paired.sign_in() as p:
        drain(p)
        tray(wine, "mic")
        got = collect(p, {"toggle"}, QUIET + 3)
        assert len(got) == 1, got
        assert got[0]["t"] == "toggle" and "want" not in got[0], got


def test_quit_from_the_tray_menu_ends_the_program(program, wine):
    assert program.running()
    out = tray(wine, "quit")
    assert "ended with exit code" in out, out
    end = time.monotonic() + 15
    while time.monotonic() < end and (program.running() or port_open(TCP_PORT)):
        time.sleep(0.2)
    assert not program.running(), "orvalesca.exe still runs after Quit"
    assert not port_open(TCP_PORT)
