"""The guide's files through the real program: the catalogue kept byte for byte and written only
when it changes, the heard log resolved by the phone's answers and by the PC's own command
results, both kept across a restart, and practice mode asking for its page (under Wine, without
the WebView2 runtime, the runtime's offer is what appears). The page itself is tested in
headless Chromium (tests/page)."""

from __future__ import annotations

import json
import time
from pathlib import Path

import pytest

from conftest import collect, pair_by_box, wait_log

pytestmark = pytest.mark.link

WAIT = 10.0

CATALOGUE = {"lang": "he", "assistant": True, "hidden": [], "missing": [],
             "catalog": {"v": 7, "groups": [{"id": "pc", "en": {"title": "PC"}, "items": [
                 {"id": "lock", "cat": "pc", "en": {"title": "Lock", "say": "lock"}, "he": {"title": "נעילה", "say": "נעל"}}]}]}}


def wire(value) -> bytes:
    # The scripted phone's own encoding of a message's fields.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def eventually(what: str, probe, timeout: float = WAIT):
    end = time.monotonic() + timeout
    while True:
        got = probe()
        if got or time.monotonic() > end:
            assert got, what
            return got
        time.sleep(0.1)


def read_json(path: Path):
    try:
        return json.loads(path.read_bytes())
    except (FileNotFoundError, ValueError):
        return None


def handled(program, phone, mark: str) -> None:
    phone.send({"t": "dbg", "text": mark})
    assert wait_log(program, f'msg dbg text="{mark}"')


def newest(path: Path, text: str, state: str):
    """The newest entry of the heard file, once it is the given one."""
    def probe():
        log = read_json(path)
        return log[-1] if log and log[-1]["text"] == text and log[-1]["state"] == state else None
    return eventually(f"no {state!r} entry {text!r} in {path.name}: {read_json(path)}", probe)


def test_guide_and_heard_files_across_a_restart(start_program, wine):
    first = start_program("--autostart")
    paired = pair_by_box(wine, first, "Guide phone")
    guide, heard = first.config_dir / "guide.json", first.config_dir / "heard.json"
    with paired.sign_in() as phone:
        collect(phone, set(), 0.3)
        # The catalogue as the phone sent it; the same one again is not written again.
        phone.send({"t": "guide", "guide": CATALOGUE})
        eventually("guide.json was not written", lambda: guide.exists() and guide.read_bytes() == wire(CATALOGUE))
        guide.unlink()
        phone.send({"t": "guide", "guide": CATALOGUE})
        handled(first, phone, "same guide")
        time.sleep(1.0)
        assert not guide.exists(), "the same catalogue was written again"
        changed = {**CATALOGUE, "lang": "en"}
        phone.send({"t": "guide", "guide": changed})
        eventually("a changed catalogue was not written", lambda: guide.exists() and guide.read_bytes() == wire(changed))

        # Heard, then answered by the phone's "say".
        phone.send({"t": "heard", "text": " what time is it "})
        newest(heard, "what time is it", "pending")
        phone.send({"t": "say", "text": "It's ten."})
        assert newest(heard, "what time is it", "ok")["reply"] == "It's ten."
        # Heard, then the PC's own result of the command.
        phone.send({"t": "heard", "text": "make me coffee"})
        newest(heard, "make me coffee", "pending")
        phone.send({"t": "cmd", "text": "make me coffee", "lang": "en"})
        phone.expect("cmd_result", WAIT)
        entry = newest(heard, "make me coffee", "fail")
        assert "coffee" in entry["reply"]
        # One left pending at exit.
        phone.send({"t": "heard", "text": "left open"})
        newest(heard, "left open", "pending")
    first.stop()

    again = start_program("--autostart", appdata=first.appdata)
    # The catalogue was loaded at start: the same bytes once more write nothing.
    guide.unlink()
    with paired.sign_in() as phone:
        collect(phone, set(), 0.3)
        phone.send({"t": "guide", "guide": changed})
        handled(again, phone, "loaded guide")
        time.sleep(1.0)
        assert not guide.exists(), "the catalogue was not loaded at start"
        # The next change writes the log as loaded: the pending one is "sent" now.
        phone.send({"t": "heard", "text": "after restart"})
        newest(heard, "after restart", "pending")
        states = {e["text"]: e["state"] for e in read_json(heard)}
        assert states == {"what time is it": "ok", "make me coffee": "fail", "left open": "sent",
                          "after restart": "pending"}, states
        ids = [e["t"] for e in read_json(heard)]
        assert ids == sorted(set(ids)), ids

        # Practice on asks for its page: the window opens, and without its runtime it is offered.
        phone.send({"t": "practice", "on": True, "n": 1, "steps": ["a", "b"], "key": "", "lang": "en", "text": ""})
        assert wait_log(again, "offering to install it")
    again.stop()
