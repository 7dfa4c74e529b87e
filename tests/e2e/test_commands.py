"""Voice commands through the real Orvalesca.exe under Wine: the scripted phone sends "cmd" texts
and gets exactly one answer for each; a note lands in the Wine user's Documents folder, which
points at a folder of the test's own while the module runs (the prefix's user folders are links
into the Linux home)."""

from __future__ import annotations

import re
import time
from pathlib import Path

import pytest

from conftest import Paired, collect, pair_by_box, run_wine, wait_log, win_path

pytestmark = pytest.mark.link

DEVICE = "Command phone"
EXPLORER = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer"
# Where the shell looks the folder up, and where it keeps what it found.
FOLDER_KEYS = (EXPLORER + r"\User Shell Folders", EXPLORER + r"\Shell Folders")
REPLY_WAIT = 15.0


def _reg_value(env: dict, key: str, name: str):
    """(type, data) of a registry value of the prefix, or None when it is absent."""
    rc, out, _ = run_wine(["wine", "reg", "query", key, "/v", name], env, timeout=60)
    if rc != 0:
        return None
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[0].lower() == name.lower() and parts[1].startswith("REG_"):
            return parts[1], parts[2] if len(parts) > 2 else ""
    return None


def _reg_set(env: dict, key: str, name: str, typ: str, data: str) -> None:
    rc, _, err = run_wine(["wine", "reg", "add", key, "/v", name, "/t", typ, "/d", data, "/f"], env, timeout=60)
    assert rc == 0, f"reg add {name} failed: {err}"


@pytest.fixture(scope="module")
def documents(wine, tmp_path_factory):
    """The Wine user's Documents folder, moved to a fresh folder until the module ends."""
    folder = tmp_path_factory.mktemp("documents")
    old = {key: _reg_value(wine, key, "Personal") for key in FOLDER_KEYS}
    try:
        for key in FOLDER_KEYS:
            _reg_set(wine, key, "Personal", "REG_EXPAND_SZ" if "User" in key else "REG_SZ", win_path(folder))
        yield folder
    finally:
        for key, value in old.items():
            if value is None:
                run_wine(["wine", "reg", "delete", key, "/v", "Personal", "/f"], wine, timeout=60)
            else:
                _reg_set(wine, key, "Personal", value[0], value[1])


@pytest.fixture(scope="module")
def paired(documents, program, wine) -> Paired:
    return pair_by_box(wine, program, DEVICE)


@pytest.fixture
def phone(paired):
    p = paired.sign_in()
    collect(p, set(), 0.3)
    yield p
    p.close()


def answers(p, seconds: float = REPLY_WAIT, until: int = 1) -> list[dict]:
    """The command answers that arrive ("cmd_result", "cmd_confirm", "say", "shot"), waiting up to
    the time for `until` of them and then a moment more for any that should not come."""
    kinds = {"cmd_result", "cmd_confirm", "say", "shot"}
    got: list[dict] = []
    end = time.monotonic() + seconds
    while len(got) < until and time.monotonic() < end:
        got += collect(p, kinds, min(0.5, max(0.0, end - time.monotonic())))
    got += collect(p, kinds, 1.0)
    return got


def test_what_can_i_say_shows_the_command_list(program, phone):
    phone.send({"t": "cmd", "text": "what can I say", "lang": "en-US"})
    got = answers(phone)
    assert got == [{"t": "cmd_result", "ok": True, "text": "Showing the command list"}]
    assert wait_log(program, 'command help ""')
    # The command list is a page of the main window; without WebView2 (Wine) its download is offered.
    assert wait_log(program, "offering to install it")


def test_a_note_lands_in_the_documents_folder(program, phone, documents: Path):
    mark = f"buy milk {int(time.time() * 1000) % 100000}"
    phone.send({"t": "cmd", "text": f"take a note:   {mark.replace(' ', '   ')}", "lang": "en"})
    assert answers(phone) == [{"t": "cmd_result", "ok": True, "text": "Noted"}]
    notes = documents / "Orvalesca" / "Notes.md"
    text = notes.read_text(encoding="utf-8")
    assert re.search(r"^- \d{4}-\d\d-\d\d \d\d:\d\d  " + re.escape(mark) + "\n", text, re.M), text


def test_turn_off_asks_first_and_does_nothing_unconfirmed(program, phone):
    phone.send({"t": "cmd", "text": "turn off", "lang": "en"})
    got = answers(phone, until=2)  # the question, and nothing after it
    assert len(got) == 1, got
    assert got[0]["t"] == "cmd_confirm"
    assert re.fullmatch(r"[0-9a-f]{12}", got[0]["id"])
    assert re.fullmatch(r"Shut down .+\?", got[0]["text"])
    log = program.log()
    assert "command shutdown" not in log


def test_a_confirmation_nobody_asked_for_has_expired(phone):
    phone.send({"t": "cmd_confirm", "id": "0123456789ab"})
    assert answers(phone) == [{"t": "cmd_result", "ok": False, "text": "That request expired"}]


def test_a_hebrew_command_is_answered_in_hebrew(phone):
    phone.send({"t": "cmd", "text": "מה אפשר להגיד?", "lang": "he"})
    assert answers(phone) == [{"t": "cmd_result", "ok": True, "text": "מציג את רשימת הפקודות"}]
    phone.send({"t": "cmd", "text": "תכין לי קפה", "lang": "he-IL"})
    assert answers(phone) == [{"t": "cmd_result", "ok": False, "text": "לא הבנתי: תכין לי קפה"}]


def test_volume_is_set_or_the_missing_playback_device_is_said(program, phone):
    phone.send({"t": "cmd", "text": "volume 30", "lang": "en"})
    got = answers(phone)
    assert got in ([{"t": "cmd_result", "ok": True, "text": "Volume 30%"}],
                   [{"t": "cmd_result", "ok": False, "text": "Couldn't set the volume"}]), got
    if not got[0]["ok"]:
        assert wait_log(program, "set volume: no playback device")
