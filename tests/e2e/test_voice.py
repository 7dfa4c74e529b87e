"""Voice messages through the real Orvalesca.exe under Wine.

A second start with a voice file's path (what "Open with" runs) stores the file in "incoming" and
wakes the running program through its named event; the program sends the file in "vn" pieces over
the real link to the scripted phone, whose receiver (tools/phone) rebuilds it and answers; the
answer's text is logged as transcribed (test_kinds.py checks it reaches the clipboard). The
open-with registration written at start is read back with Wine's own `reg query`.

Wine has no loopback device: "Transcribe what plays" can only end there with its "nosound" line,
so the recording is tested on the host against a fake capture (tests/unit/media/pclisten_test.cpp)."""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

import phone as phonelib
from conftest import run_wine, wait_log, win_path, winepath
from test_files import PhoneSide, paired  # noqa: F401 - the module's phone and its fixture

pytestmark = pytest.mark.link

ARRIVE_WAIT = 60.0


class Voice:
    """The phone's voice-message side on the files phone's thread: what the PC sends of kind "vn"
    is fed to tools/phone's receiver, whose answers go out through that thread."""

    def __init__(self, side: PhoneSide, answer: str = "done", text: str = "the words in it"):
        self.side = side
        self.fed = 0
        self.receiver = phonelib.VoiceReceiver(self, str(side.folder), answer, text)

    def send(self, msg: dict) -> None:
        self.side.send(msg)

    def saved(self, count: int, timeout: float = ARRIVE_WAIT) -> list[str]:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            vn = self.side.of_kind("vn")
            for m in vn[self.fed:]:
                self.receiver.handle(m)
            self.fed = len(vn)
            if len(self.receiver.saved) >= count:
                return list(self.receiver.saved)
            time.sleep(0.05)
        raise AssertionError(f"the phone rebuilt {self.receiver.saved} of {count}")


@pytest.fixture(scope="module", autouse=True)
def no_open_with_entries(wine):
    """Makes this module's program the start that writes the open-with entries: an earlier start
    in the prefix wrote them already, and a start that finds them in place writes and logs nothing.
    Autouse, so it runs before the module's program starts."""
    for key in (r"HKCU\Software\Classes\Orvalesca.VoiceMessage",
                r"HKCU\Software\Classes\Applications\Orvalesca.exe"):
        run_wine(["wine", "reg", "delete", key, "/f"], wine, timeout=60)


@pytest.fixture
def phone_side(paired, tmp_path):  # noqa: F811 - paired is the fixture imported above
    side = PhoneSide(paired.sign_in(), tmp_path / "Voice")
    yield side
    side.close()


def open_with(wine: dict, program, path: Path) -> None:
    """A second start as "Open with" makes it: it hands the file over and ends."""
    app, exe = winepath(wine, program.appdata), winepath(wine, program.exe)
    rc, out, err = run_wine(["wine", "cmd", "/c", "set", f"APPDATA={app}&&", exe, win_path(path)], wine,
                            timeout=120)
    assert rc == 0, f"the second start failed ({rc}): {out} {err}"


def name_of(saved: str) -> str:
    return saved.split("-", 2)[-1]


def test_voice_files_opened_with_the_program_reach_the_phone_whole(wine, program, phone_side, tmp_path):
    voice = Voice(phone_side)
    data = os.urandom(2 * 196608 + 777)
    src = tmp_path / "PTT-0001.opus"
    src.write_bytes(data)
    done = program.log().count("voice message transcribed: 15 characters")
    open_with(wine, program, src)
    saved = voice.saved(1)
    assert name_of(saved[0]) == "PTT-0001.opus"
    assert (phone_side.folder / saved[0]).read_bytes() == data
    ends = [m for m in phone_side.of_kind("vn") if m.get("key") == "end"]
    assert ends[-1]["n"] == 3 and ends[-1]["name"] == "PTT-0001.opus"
    assert wait_log(program, "voice message transcribed: 15 characters", count=done + 1, timeout=20)
    # Nothing is left staged behind.
    incoming = program.config_dir / "incoming"
    assert not [p for p in incoming.iterdir() if p.is_file()]

    # Three quick starts: each file arrives once, in order.
    names = ["one.ogg", "two.m4a", "three.wav"]
    for i, n in enumerate(names):
        (tmp_path / n).write_bytes(n.encode() * (1000 * (i + 1)))
    for n in names:
        open_with(wine, program, tmp_path / n)
    saved = voice.saved(4)[1:]
    assert [name_of(s) for s in saved] == names
    for s, n, i in zip(saved, names, range(3)):
        assert (phone_side.folder / s).read_bytes() == n.encode() * (1000 * (i + 1))


def reg_query(wine: dict, key: str) -> str:
    rc, out, err = run_wine(["wine", "reg", "query", key], wine, timeout=60)
    return out if rc == 0 else ""


def test_the_open_with_entries_are_written_at_start(wine, program):
    assert wait_log(program, "open with: Orvalesca offered for voice message files", timeout=20)
    command = reg_query(wine, r"HKCU\Software\Classes\Orvalesca.VoiceMessage\shell\open\command")
    assert f'{program.exe.name}" "%1"' in command
    types = reg_query(wine, r"HKCU\Software\Classes\Applications\Orvalesca.exe\SupportedTypes")
    for ext in (".opus", ".ogg", ".oga", ".m4a", ".aac", ".amr", ".mp3", ".wav"):
        assert ext in types
    assert "Orvalesca.VoiceMessage" in reg_query(wine, r"HKCU\Software\Classes\.opus\OpenWithProgids")
